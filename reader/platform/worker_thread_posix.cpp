// The inventory worker on POSIX systems. As on Windows, the thread holds its
// own reference on the shared object that holds this code, from before it is
// created until it has ended, so a host that dlcloses the library while the
// worker runs only drops its own reference.
#include <dlfcn.h>
#include <pthread.h>

#include "reader/inventory/worker_thread.h"

namespace tavoro::inventory {

namespace {

// The reference is dropped by the thread-specific value's destructor, which
// is dlclose itself: it runs in the C library's thread exit, after the last
// instruction of this object, so unmapping it cannot pull code from under the
// thread. (A dlclose called from code of this object would return into
// nothing.) dlclose's int result is ignored through the destructor's type,
// which the supported ABIs allow.
class LibraryPinKey {
public:
    LibraryPinKey() {
        const auto destructor = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose));
        valid_ = pthread_key_create(&key_, destructor) == 0;
    }
    ~LibraryPinKey() {
        if (valid_) pthread_key_delete(key_);
    }
    LibraryPinKey(const LibraryPinKey&) = delete;
    LibraryPinKey& operator=(const LibraryPinKey&) = delete;

    // Keeps `library` loaded until the calling thread has ended.
    void holdUntilThreadEnd(void* library) const {
        if (library != nullptr && (!valid_ || pthread_setspecific(key_, library) != 0))
            dlclose(library);  // cannot hand it on: better unpinned than leaked
    }

private:
    pthread_key_t key_{};
    bool valid_ = false;
};

const LibraryPinKey libraryPinKey;

// A new reference on the loaded object holding this code; null when the code
// is not in a shared object (a test program), where nothing can be unloaded.
void* referenceOwnLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&referenceOwnLibrary), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

class PosixWorkerThread final : public WorkerThread {
public:
    bool start(Routine routine, void* context) override {
        launch_ = Launch{routine, context, referenceOwnLibrary()};
        if (pthread_create(&thread_, nullptr, &PosixWorkerThread::entry, &launch_) != 0) {
            if (launch_.library != nullptr) dlclose(launch_.library);
            return false;
        }
        held_ = true;
        return true;
    }

    void join() override {
        if (!held_) return;
        pthread_join(thread_, nullptr);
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
        void* library;
    };

    static void* entry(void* parameter) {
        // Copied before the routine runs: the next start may overwrite it.
        const Launch launch = *static_cast<const Launch*>(parameter);
        libraryPinKey.holdUntilThreadEnd(launch.library);
        launch.routine(launch.context);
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
