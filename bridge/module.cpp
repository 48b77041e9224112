#include "bridge/module.h"

#include "com/hresult_from_exception.h"
#include "bridge/guids.h"
#include "bridge/resources/resource_ids.h"
#include "bridge/tag_port.h"
#include "com/module_lock.h"

#include <new>

// The image this code is linked into: the DLL, or a test program that links
// the bridge's objects directly.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace orvalis {

namespace {

COrvalisTagPortModule theModule;

constexpr ServerScripts tagPortScripts = {IDR_ORVALIS_APPID, IDR_ORVALIS_TAGPORT,
                                          ORVALIS_APPID_TAGPORT_TEXT, true};

}  // namespace

bool COrvalisTagPortModule::initialize() noexcept {
    if (!InitializeCriticalSectionAndSpinCount(&m_classObjectLock, 0)) return false;
    m_initialized = true;
    return true;
}

void COrvalisTagPortModule::terminate() noexcept {
    if (m_classObject) {
        m_classObject->Release();
        m_classObject = nullptr;
    }
    releaseTagPortTypeInfo();
    // A failed attach is followed by a detach call, so a section that was not created must not be
    // deleted.
    if (m_initialized) {
        DeleteCriticalSection(&m_classObjectLock);
        m_initialized = false;
    }
}

TagPortClassFactory* COrvalisTagPortModule::classObject() noexcept {
    EnterCriticalSection(&m_classObjectLock);
    if (!m_classObject) {
        m_classObject = new (std::nothrow) TagPortClassFactory();
        if (m_classObject) m_classObject->AddRef();
    }
    // The caller gets the pointer without a reference of its own; DllGetClassObject obtains one
    // through QueryInterface.
    TagPortClassFactory* result = m_classObject;
    LeaveCriticalSection(&m_classObjectLock);
    return result;
}

void lockModule() { theModule.lock(); }
void unlockModule() { theModule.unlock(); }
long moduleLockCount() { return theModule.lockCount(); }
HINSTANCE moduleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

}  // namespace orvalis

using orvalis::theModule;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        return theModule.initialize() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        theModule.terminate();
        return TRUE;
    default:
        return TRUE;
    }
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != orvalis::CLSID_OrvalisTagPort) return CLASS_E_CLASSNOTAVAILABLE;
    orvalis::TagPortClassFactory* factory = theModule.classObject();
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    // A success code with a null pointer would mislead the caller, so it becomes a failure.
    if (SUCCEEDED(hr) && !*out) hr = CLASS_E_CLASSNOTAVAILABLE;
    return hr;
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return theModule.lockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() try {
    return orvalis::registerServer(orvalis::moduleInstance(), theModule.scope(),
                                   orvalis::tagPortScripts);
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() try {
    return orvalis::unregisterServer(orvalis::moduleInstance(), theModule.scope(),
                                     orvalis::tagPortScripts);
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR commandLine) {
    // Must come before either registration call, because both read the scope from the module.
    if (commandLine && orvalis::isUserSwitch(commandLine)) theModule.setPerUser();
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    // Undo whatever the failed registration wrote; its failure is the answer.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
