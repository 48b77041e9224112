#pragma once
// Guards the link's handle or socket between the host's thread and the
// inventory worker's.
//
// The worker reads on its own thread while the host closes or replaces the
// link. A read holds the lock (ReadGuard) and so does every change of handle
// (HandleChange), so no read reaches a number the system has handed out
// again. The worker reads without pause: while a change waits, reads give 0
// without taking the lock, so the worker cannot take it back before the host.
//
// The worker also waits under the lock for bytes to come (wait()), for as
// long as a quiet link stays quiet. Whoever else needs the lock meanwhile
// (a change, a read, a look at the link's health) first ends that wait with
// the interrupt the link gives (its worker's alarm), so nobody queues
// behind a quiet link.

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
            guard_.othersWaiting_.fetch_add(1);
            guard_.interruptWait();
            guard_.lock_.lock();
            guard_.othersWaiting_.fetch_sub(1);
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
        othersWaiting_.fetch_add(1);
        interruptWait();
        std::lock_guard<std::mutex> reading(lock_);
        othersWaiting_.fetch_sub(1);
        return read();
    }

    // Runs wait() under the lock, a wait that `interrupt` ends; gives 0 at
    // once, without waiting, while anyone else wants the lock.
    template <class Wait>
    int32_t wait(Wait&& wait) {
        if (changesWaiting_.load() != 0) return 0;
        std::lock_guard<std::mutex> waiting(lock_);
        waiting_.store(true);
        // Either they see the wait and interrupt it, or it sees them here.
        const int32_t result = othersWaiting_.load() != 0 ? 0 : wait();
        waiting_.store(false);
        return result;
    }

    // Set once, before any wait: what ends a wait in progress (or the next).
    void setInterrupt(void (*interrupt)(void*), void* context) {
        interrupt_ = interrupt;
        interruptContext_ = context;
    }

private:
    void interruptWait() {
        if (waiting_.load() && interrupt_ != nullptr) interrupt_(interruptContext_);
    }

    std::mutex lock_;
    std::atomic<int> changesWaiting_{0};
    std::atomic<int> othersWaiting_{0};
    std::atomic<bool> waiting_{false};
    void (*interrupt_)(void*) = nullptr;
    void* interruptContext_ = nullptr;
};

}  // namespace tavoro::link
