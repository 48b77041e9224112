// The one seam between the reader protocol and the operating system.
//
// Everything above this interface (frames, scanners, the report ring, every
// command) is plain C++ and runs against any implementation of it: the Win32
// and POSIX links in production, scripted fakes in tests.
//
// Rules every implementation keeps:
//  - write(bytes, count): returns the number of bytes written; 0 on any
//    failure (never opened, closed, peer gone, time-out). Never throws.
//  - read(buffer, capacity): returns 0..capacity bytes without waiting long
//    (at once on serial, about 1 ms on TCP). 0 means nothing arrived, the peer
//    closed, or a failure: callers cannot tell these apart. Never writes more
//    than capacity bytes. Never throws.
//  - purge(): discards whatever waits in either direction (serial only; the
//    TCP link does nothing, by design of the protocol).
//  - sleepMs(ms): waits ms milliseconds; fakes record the request instead.
//  - waitForBytes(ms): waits until bytes wait to be read or ms milliseconds
//    have passed, whichever comes first. Used where a poll found nothing on
//    a port whose reads do not wait themselves (serial). By default the port
//    cannot wait on its bytes and sleeps ms.
//  - restMs(ms): waits ms milliseconds, or less once endRest() is called
//    from another thread. The inventory worker rests between the reads of
//    a stream so that it wakes a few hundred times a second, not thousands.
//    endRest() ends the rest in progress, or else the next one at once (a
//    missed call would leave a stop unseen for a whole rest). By default a
//    rest is a sleep and cannot be ended early.
//  - awaitBytes(ms): the inventory worker's wait on a quiet link: until bytes
//    wait to be read (or the stream has ended), endRest() is called, someone
//    else needs the link, or ms milliseconds have passed; true when it waited
//    so. False at once, without waiting, where the port cannot be waited on
//    together with the rest's end (the default): the worker then rests.
//  - clockUs(): a monotonic clock in microseconds, for deadlines; by default
//    the steady clock. Fakes keep a fake one that their sleeps and waits
//    move on.
//  - kind(): the transport, which selects poll sizes and sleep lengths.
//  - connection(): a number that changes whenever the link in use is opened,
//    closed, replaced or found lost; readFrom(connection, ...) reads like
//    read() while the number is still `connection`, and returns -1 (reading
//    nothing) once it is not. Links that never change keep 0.
//  - scheduleChoice(): how transactions on this link await their replies
//    (transaction.h); set by its session, paced unless chosen otherwise.
//  - lost(): whether the link in use was found lost (peer closed or reset,
//    device gone): nothing more will arrive on it. Links that cannot tell
//    say false.
//  - ClosePending (any thread): while one lives, a close of the link is
//    waiting for the call in progress, so a transaction ends its reply wait
//    at once instead of holding the close up to its deadline.
//
// Thread-safety: the host thread and at most one inventory worker use the
// same port; the worker only reads (readFrom), rests (restMs) and waits
// (awaitBytes), and the host may end its rest or wait (endRest) at any
// time. Which bytes reach which reader is the caller's business: the system
// links only guard their handles, so that no read meets one that is being
// closed or replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavoro {

enum class LinkKind : uint8_t { Serial = 0, Tcp = 1 };

// How a transaction waits for its reply (transaction.h says what each does).
enum class PollStyle : uint8_t { Paced, Responsive };

// A session's choice for its link: the style, and for Responsive the whole
// wait for a reply (0 keeps the paced schedule's bound).
struct ScheduleChoice {
    PollStyle style = PollStyle::Paced;
    uint32_t deadlineMs = 0;
};

class LinkPort {
public:
    virtual ~LinkPort() = default;
    virtual LinkKind kind() const = 0;
    virtual int32_t write(const uint8_t* bytes, int32_t count) = 0;
    virtual int32_t read(uint8_t* buffer, int32_t capacity) = 0;
    virtual void purge() = 0;
    virtual void sleepMs(uint32_t milliseconds) = 0;
    virtual void waitForBytes(uint32_t milliseconds) { sleepMs(milliseconds); }
    virtual void restMs(uint32_t milliseconds) { sleepMs(milliseconds); }
    virtual void endRest() {}
    virtual bool awaitBytes(uint32_t milliseconds) {
        (void)milliseconds;
        return false;
    }
    // Set and read by the host's calls, one at a time.
    ScheduleChoice scheduleChoice() const { return scheduleChoice_; }
    void setScheduleChoice(ScheduleChoice choice) { scheduleChoice_ = choice; }

    virtual uint64_t clockUs() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    virtual bool lost() const { return false; }
    virtual uint64_t connection() const { return 0; }
    virtual int32_t readFrom(uint64_t connection, uint8_t* buffer, int32_t capacity) {
        return this->connection() == connection ? read(buffer, capacity) : -1;
    }

    class ClosePending {
    public:
        explicit ClosePending(LinkPort& link) : link_(link) { link_.closesPending_.fetch_add(1); }
        ~ClosePending() { link_.closesPending_.fetch_sub(1); }
        ClosePending(const ClosePending&) = delete;
        ClosePending& operator=(const ClosePending&) = delete;

    private:
        LinkPort& link_;
    };
    bool closePending() const { return closesPending_.load() != 0; }

private:
    ScheduleChoice scheduleChoice_;
    std::atomic<int> closesPending_{0};
};

}  // namespace tavoro
