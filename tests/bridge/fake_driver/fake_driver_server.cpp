// In-process server of the stand-in component: class object, exports and a
// per-machine registration under the real component's ProgID.
#include "fake_driver.h"

#include <objbase.h>

#include <string>

namespace {

using fake_driver::state;

// Both registration and removal use this name, and the activation tests expect it in the probe's
// output, so the three must change together.
constexpr wchar_t progId[] = L"AddIn.Orvalis.RfidDriver_Impl";

// Looks the module up by the address of a function inside it, which yields this DLL and not the
// executable that loaded it. The reference count is left alone, so the handle needs no
// FreeLibrary.
HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

std::wstring clsidText() {
    // A GUID in braces takes 38 characters plus the terminator, so 40 are enough.
    wchar_t text[40] = {};
    StringFromGUID2(fake_driver::CLSID_FakeRfidDriver, text, 40);
    return text;
}

// A null valueName writes the key's default value, any other name a named one. Missing parent keys
// are created on the way and an existing key is opened, so registering twice just rewrites the
// values.
HRESULT setDefaultValue(const std::wstring& keyPath, const std::wstring& value,
                        const wchar_t* valueName = nullptr) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0,
                                     KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    // The size is in bytes and includes the terminator: "Apartment" has 9 characters, so 20 bytes
    // are written.
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    // ERROR_SUCCESS maps to S_OK, so one return serves both outcomes.
    return HRESULT_FROM_WIN32(status);
}

// The class object lives as long as the module; its count does not matter.
class FakeDriverFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            // No AddRef is needed, as the factory is a static object that is never deleted.
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed non-zero counts, so that no caller takes the object for destroyed.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // A configured failure returns before any object exists, so objectsCreated and liveObjects
        // do not change.
        if (FAILED(state().behaviour.createResult)) return state().behaviour.createResult;
        return fake_driver::createFakeDriver(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

FakeDriverFactory factory;

}  // namespace

extern "C" {

// The pointer refers to a static inside this DLL and is valid only while the module stays loaded.
fake_driver::State* __cdecl fakeDriverState() { return &state(); }

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    *out = nullptr;
    if (clsid != fake_driver::CLSID_FakeRfidDriver) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, out);
}

// The test process keeps the module loaded for its control export.
HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }

HRESULT STDAPICALLTYPE DllRegisterServer() {
    wchar_t path[MAX_PATH] = {};
    if (!GetModuleFileNameW(thisModule(), path, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
    const std::wstring clsid = clsidText();
    const std::wstring classKey = L"CLSID\\" + clsid;
    // Each step runs only if the previous one succeeded, and the first failure is returned. Keys
    // written before it stay until DllUnregisterServer removes them.
    HRESULT hr = setDefaultValue(std::wstring(progId) + L"\\CLSID", clsid);
    if (SUCCEEDED(hr)) hr = setDefaultValue(classKey, L"Stand-in RFID driver component");
    if (SUCCEEDED(hr)) hr = setDefaultValue(classKey + L"\\InprocServer32", path);
    if (SUCCEEDED(hr))
        hr = setDefaultValue(classKey + L"\\InprocServer32", L"Apartment", L"ThreadingModel");
    return hr;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
    // The results are ignored, so removal also succeeds when nothing was registered. The test
    // fixture relies on this, as it unregisters after every test.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, progId);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText()).c_str());
    return S_OK;
}

}  // extern "C"
