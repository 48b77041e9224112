// What every system link keeps beside its platform's handles: the kind in
// use, the handle guard, the health record, the last open's error and the
// rest alarm. Each platform's SystemLink::State (posix_link.h, win32_link.h)
// begins with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "handle_guard.h"
#include "link_health.h"
#include "system_link.h"

namespace tavoro::link {

// Ends the inventory worker's rests early: an eventfd on Linux, an
// auto-reset event on Windows, set by ring() until the rest it ends has
// taken it.
class RestAlarm {
public:
    RestAlarm();
    ~RestAlarm();
    RestAlarm(const RestAlarm&) = delete;
    RestAlarm& operator=(const RestAlarm&) = delete;

    void ring();
    void rest(uint32_t milliseconds);
#if defined(_WIN32)
    // For a wait on the alarm beside other handles; null when there is none.
    void* event() const { return event_; }
#else
    // For a wait on the alarm beside other descriptors; -1 when there is none.
    int descriptor() const { return fd_; }
    void take();
#endif

private:
#if defined(_WIN32)
    void* event_;  // HANDLE
#else
    int fd_;
#endif
};

struct LinkRecord {
    // Changed under the call lock and the handle guard, read by the worker and by
    // health queries from any thread.
    std::atomic<LinkKind> kind{LinkKind::Serial};
    HandleGuard guard;
    HealthBook health;
    int32_t openError = 0;
    bool connectTimedOut = false;
    // A serial device that goes away may keep reading as 0 bytes: the empty
    // reads look at it now and then (worker's thread only).
    std::chrono::steady_clock::time_point nextHangUpCheck{};
    RestAlarm restAlarm;
};

}  // namespace tavoro::link
