// The module of Orvalis.TagPort.dll: one per process, set up by DllMain.
#pragma once

#include "bridge/class_factory.h"
#include "com/registrar.h"

#include <windows.h>

namespace orvalis {

class COrvalisTagPortModule {
public:
    COrvalisTagPortModule() noexcept = default;
    COrvalisTagPortModule(const COrvalisTagPortModule&) = delete;
    COrvalisTagPortModule& operator=(const COrvalisTagPortModule&) = delete;

    // Process attach: false when the critical section cannot be created, and
    // the library then refuses to load.
    bool initialize() noexcept;
    // Process detach: the class object and the cached type information go.
    void terminate() noexcept;

    void lock() noexcept { InterlockedIncrement(&m_lockCount); }
    void unlock() noexcept { InterlockedDecrement(&m_lockCount); }
    long lockCount() const noexcept { return InterlockedCompareExchange(&m_lockCount, 0, 0); }

    // Created at the first request under the critical section, then kept;
    // nullptr when it cannot be allocated. The module's own reference.
    TagPortClassFactory* classObject() noexcept;

    // Set by DllInstall "user"; never cleared for the life of the process.
    void setPerUser() noexcept { InterlockedExchange(&m_perUser, 1); }
    RegistrationScope scope() const noexcept {
        return InterlockedCompareExchange(&m_perUser, 0, 0) ? RegistrationScope::User
                                                            : RegistrationScope::Machine;
    }

private:
    mutable LONG m_lockCount = 0;
    mutable LONG m_perUser = 0;
    bool m_initialized = false;
    CRITICAL_SECTION m_classObjectLock{};
    TagPortClassFactory* m_classObject = nullptr;
};

}  // namespace orvalis
