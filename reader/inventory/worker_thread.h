// The one thread continuous inventory starts, behind an interface so that the
// engine stays platform-free. Implementations: Win32 (CreateThread, holding a
// reference on the module while the thread runs) and POSIX (pthreads).
#pragma once

#include <memory>

namespace tavoro::inventory {

class WorkerThread {
public:
    using Routine = void (*)(void* context);

    virtual ~WorkerThread() = default;
    // Starts routine(context) on a new thread with the default stack size;
    // false when no thread could be created (then nothing runs).
    virtual bool start(Routine routine, void* context) = 0;
    // Waits until the thread has ended, then releases it.
    virtual void join() = 0;
    // Releases the thread without waiting; it runs on to its end.
    virtual void release() = 0;
};

// The platform's implementation (reader/platform, with the system link).
std::unique_ptr<WorkerThread> createPlatformWorkerThread();

}  // namespace tavoro::inventory
