// The inventory worker on Windows. The thread holds its own reference on this
// module from before it is created until FreeLibraryAndExitThread, so a host
// that unloads the library while the worker runs only drops its own
// reference: the code the worker runs stays mapped until the worker ends.
#include <windows.h>

#include "reader/inventory/worker_thread.h"

namespace tavoro::inventory {

namespace {

class Win32WorkerThread final : public WorkerThread {
public:
    bool start(Routine routine, void* context) override {
        HMODULE module = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&Win32WorkerThread::entry), &module))
            return false;
        launch_ = Launch{routine, context, module};
        handle_ = CreateThread(nullptr, 0, &Win32WorkerThread::entry, &launch_, 0, nullptr);
        if (handle_ == nullptr) {
            FreeLibrary(module);
            return false;
        }
        return true;
    }

    void join() override {
        if (handle_ == nullptr) return;
        WaitForSingleObject(handle_, INFINITE);
        release();
    }

    void release() override {
        if (handle_ == nullptr) return;
        CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    struct Launch {
        Routine routine;
        void* context;
        HMODULE module;
    };

    static DWORD WINAPI entry(LPVOID parameter) {
        // Copied before the routine runs: the next start may overwrite it.
        const Launch launch = *static_cast<const Launch*>(parameter);
        launch.routine(launch.context);
        FreeLibraryAndExitThread(launch.module, 0);
    }

    Launch launch_{};
    HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<WorkerThread> createPlatformWorkerThread() {
    return std::make_unique<Win32WorkerThread>();
}

}  // namespace tavoro::inventory
