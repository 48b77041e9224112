// The inventory worker on POSIX systems.
#include <pthread.h>

#include "reader/inventory/worker_thread.h"

namespace tavoro::inventory {

namespace {

// The new thread reads launch_ through a pointer into this object, so the object must outlive at
// least the start of entry().
class PosixWorkerThread final : public WorkerThread {
public:
    bool start(Routine routine, void* context) override {
        launch_ = Launch{routine, context};
        if (pthread_create(&thread_, nullptr, &PosixWorkerThread::entry, &launch_) != 0)
            return false;
        // Set only once a thread exists, so join() or release() after a failed start returns
        // without using thread_.
        held_ = true;
        return true;
    }

    void join() override {
        if (!held_) return;
        pthread_join(thread_, nullptr);
        // A pthread may be joined or detached only once; clearing this turns a second join() or a
        // later release() into a no-op.
        held_ = false;
    }

    void release() override {
        if (!held_) return;
        pthread_detach(thread_);
        held_ = false;
    }

private:
    struct Launch {
        Routine routine;
        void* context;
    };

    static void* entry(void* parameter) {
        const Launch* launch = static_cast<const Launch*>(parameter);
        launch->routine(launch->context);
        return nullptr;
    }

    Launch launch_{};
    pthread_t thread_{};
    bool held_ = false;
};

}  // namespace

std::unique_ptr<WorkerThread> createPlatformWorkerThread() {
    return std::make_unique<PosixWorkerThread>();
}

}  // namespace tavoro::inventory
