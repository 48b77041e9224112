#pragma once
// Guards the link's handle or socket between the host's thread and the
// inventory worker's.
//
// The worker reads on its own thread while the host closes or replaces the
// link. A read holds the lock (ReadGuard) and so does every change of handle
// (HandleChange), so no read reaches a number the system has handed out
// again. The worker reads without pause: while a change waits, reads give 0
// without taking the lock, so the worker cannot take it back before the host.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavoro::link {

class HandleGuard {
public:
    class HandleChange {
    public:
        explicit HandleChange(HandleGuard& guard) : guard_(guard) {
            guard_.changesWaiting_.fetch_add(1);
            guard_.lock_.lock();
        }
        ~HandleChange() {
            guard_.lock_.unlock();
            guard_.changesWaiting_.fetch_sub(1);
        }
        HandleChange(const HandleChange&) = delete;
        HandleChange& operator=(const HandleChange&) = delete;

    private:
        HandleGuard& guard_;
    };

    // Runs read() under the lock, or gives 0 at once while a change waits.
    template <class Read>
    int32_t read(Read&& read) {
        if (changesWaiting_.load() != 0) return 0;
        std::lock_guard<std::mutex> reading(lock_);
        return read();
    }

private:
    std::mutex lock_;
    std::atomic<int> changesWaiting_{0};
};

}  // namespace tavoro::link
