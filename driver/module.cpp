// Orvalis.RfidDriver.dll: the exports of the COM server, the module's lock
// count and its registration (per machine, or per user with DllInstall "user").
#include <windows.h>

#include "com/hresult_from_exception.h"
#include "com/module_lock.h"
#include "com/registrar.h"
#include "driver/class_factory.h"
#include "driver/event_window.h"
#include "driver/guids.h"
#include "resources/resource_ids.h"

// COM enters through DllGetClassObject, which hands out interfaces of one static class object, and
// DllCanUnloadNow answers from a counter that lockModule and unlockModule move. Both registration
// exports take their target from one shared flag, so DllInstall sets the flag first and then calls
// those same exports. Where an export has a function try block, an exception ends there and comes
// back as an HRESULT.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace orvalis {

namespace {

LONG lockCount = 0;
LONG perUser = 0;  // set by DllInstall "user", never cleared
RfidDriverClassFactory classObject;

constexpr ServerScripts driverScripts = {IDR_RFID_DRIVER_APPID, IDR_RFID_DRIVER_CLASS,
                                         ORVALIS_APPID_RFID_DRIVER_TEXT, false};

RegistrationScope scope() {
    // Comparing with 0 and storing 0 changes nothing; it is an atomic read of the flag.
    return InterlockedCompareExchange(&perUser, 0, 0) ? RegistrationScope::User : RegistrationScope::Machine;
}

}  // namespace

void lockModule() { InterlockedIncrement(&lockCount); }
void unlockModule() { InterlockedDecrement(&lockCount); }
long moduleLockCount() { return InterlockedCompareExchange(&lockCount, 0, 0); }
// The linker places __ImageBase at the module's load address, which is the HINSTANCE value, so
// DllMain need not store its argument.
HINSTANCE moduleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

}  // namespace orvalis

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    // Windows does not remove a DLL's window classes on unload, and a class left behind would
    // point at a window procedure that is no longer mapped.
    if (reason == DLL_PROCESS_DETACH) orvalis::EventWindow::unregisterClass();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != orvalis::CLSID_OrvalisRfidDriver) return CLASS_E_CLASSNOTAVAILABLE;
    // The caller's reference comes from QueryInterface itself; a refused iid returns its error
    // unchanged.
    return orvalis::classObject.QueryInterface(iid, out);
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return orvalis::moduleLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() try {
    return orvalis::registerServer(orvalis::moduleInstance(), orvalis::scope(), orvalis::driverScripts);
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() try {
    return orvalis::unregisterServer(orvalis::moduleInstance(), orvalis::scope(), orvalis::driverScripts);
} catch (...) {
    return orvalis::hresultFromCaughtException();
}

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR commandLine) {
    if (commandLine && orvalis::isUserSwitch(commandLine)) InterlockedExchange(&orvalis::perUser, 1);
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    // What a failed registration wrote goes again; its failure is the answer.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
