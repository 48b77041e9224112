// Both components registered in the prefix for the test program's life, the
// way register-machine.cmd does it, and the registry put back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bridge/guids.h"
#include "com_expect.h"
#include "driver/guids.h"
#include "guid_text.h"
#include "saved_registry_key.h"

namespace {

using registry_test::guidText;

// Brings the registry into a known state before the first test and undoes it after the last. SetUp
// records the listed keys, starts COM and has each DLL register itself; TearDown unregisters them
// in the opposite order and puts the keys back. The two share m_saved, which has to be filled
// before anything is registered, or restore() would bring back this run's own entries.
class RegisteredComponents final : public ::testing::Environment {
public:
    void SetUp() override {
        for (const std::wstring& key :
             {std::wstring(L"AddIn.Orvalis.TagPort"), L"CLSID\\" + guidText(orvalis::CLSID_OrvalisTagPort),
              L"TypeLib\\" + guidText(orvalis::LIBID_OrvalisTagPortLib),
              L"Interface\\" + guidText(orvalis::IID_IOrvalisTagPort),
              std::wstring(L"AddIn.Orvalis.RfidDriver_Impl"),
              L"CLSID\\" + guidText(orvalis::CLSID_OrvalisRfidDriver)})
            m_saved.push_back(std::make_unique<registry_test::SavedRegistryKey>(HKEY_CLASSES_ROOT, key));
        ASSERT_HR(CoInitialize(nullptr), S_OK);
        for (const wchar_t* file : {L"Orvalis.TagPort.dll", L"Orvalis.RfidDriver.dll"}) ASSERT_HR(run(file, "DllRegisterServer"), S_OK);
    }
    void TearDown() override {
        // A zero delay makes COM drop idle component DLLs at once, while it is still initialised.
        CoFreeUnusedLibrariesEx(0, 0);
        for (const wchar_t* file : {L"Orvalis.RfidDriver.dll", L"Orvalis.TagPort.dll"})
            EXPECT_HR(run(file, "DllUnregisterServer"), S_OK);
        CoUninitialize();
        // Restored last, since unregistering would change the keys again.
        for (const auto& key : m_saved) EXPECT_TRUE(key->restore()) << "registry left changed";
    }

private:
    // Loaded, called and freed again, as regsvr32 does.
    static HRESULT run(const wchar_t* file, const char* entry) {
        HMODULE module = LoadLibraryW(file);
        if (!module) return HRESULT_FROM_WIN32(GetLastError());
        using Entry = HRESULT(STDAPICALLTYPE*)();
        // The step through void* avoids compiler warnings about casting between unlike function
        // types.
        auto call = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
        const HRESULT hr = call ? call() : E_NOINTERFACE;
        FreeLibrary(module);
        return hr;
    }

    std::vector<std::unique_ptr<registry_test::SavedRegistryKey>> m_saved;
};

// googletest owns and deletes the object; the variable only makes the call happen during static
// initialisation, before the tests run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RegisteredComponents);

}  // namespace
