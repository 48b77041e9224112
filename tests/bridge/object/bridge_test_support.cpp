#include "bridge_test_support.h"

#include "com/module_lock.h"
#include "support/guid_text.h"
#include "support/saved_registry_key.h"

#include <memory>
#include <string>

namespace bridge_test {

namespace {

HMODULE fakeModule = nullptr;
// Points into the loaded DLL, so it is valid only while that module stays loaded; nothing here
// unloads it.
fake_driver::State* fakeState = nullptr;

// The detour through void* allows a cast from FARPROC to any signature without a warning about
// mismatched function types.
template <class Function>
Function exportOf(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(fakeModule, name)));
}

std::wstring exePath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

using registry_test::guidText;

// One STA for the whole run on gtest's thread; the stand-in component is
// loaded first so its state export can be reached, then registered; the
// type library comes from this program's own TYPELIB resource. Every key
// those registrations write is put back as it was when the run ends, so the
// prefix shows a later program only what that program registered.
class ComEnvironment final : public ::testing::Environment {
public:
    // The keys are saved before the first registration, because a later copy would already hold
    // what this run wrote.
    void SetUp() override {
        for (const std::wstring& path :
             {std::wstring(L"AddIn.Orvalis.RfidDriver_Impl"),
              L"CLSID\\" + guidText(fake_driver::CLSID_FakeRfidDriver),
              L"TypeLib\\" + guidText(orvalis::LIBID_OrvalisTagPortLib),
              L"Interface\\" + guidText(orvalis::IID_IOrvalisTagPort)})
            m_savedKeys.push_back(
                std::make_unique<registry_test::SavedRegistryKey>(HKEY_CLASSES_ROOT, path));
        ASSERT_HR(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        fakeModule = LoadLibraryW(L"fake_rfid_driver.dll");
        ASSERT_NE(fakeModule, nullptr) << "fake_rfid_driver.dll next to the test program";
        auto stateFunction = exportOf<fake_driver::StateFunction>("fakeDriverState");
        ASSERT_NE(stateFunction, nullptr);
        fakeState = stateFunction();
        registerFakeDriver();
        ComPtr<ITypeLib> library;
        ASSERT_HR(LoadTypeLibEx(exePath().c_str(), REGKIND_REGISTER, library.put()), S_OK);
    }
    void TearDown() override {
        // The kept type info is a COM object, so it has to be released before CoUninitialize. The
        // keys are restored last, when the tests no longer need the registrations.
        orvalis::releaseTagPortTypeInfo();
        CoUninitialize();
        for (const auto& key : m_savedKeys) EXPECT_TRUE(key->restore()) << "registry left changed";
    }

private:
    std::vector<std::unique_ptr<registry_test::SavedRegistryKey>> m_savedKeys;
};

// Initialising this variable adds the environment before main runs the tests. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

}  // namespace

// Usable only after ComEnvironment::SetUp has set the pointer, so not from static initialisers.
fake_driver::State& fake() { return *fakeState; }

void registerFakeDriver() {
    using Register = HRESULT(STDAPICALLTYPE*)();
    ASSERT_HR(exportOf<Register>("DllRegisterServer")(), S_OK);
}

void unregisterFakeDriver() {
    using Unregister = HRESULT(STDAPICALLTYPE*)();
    ASSERT_HR(exportOf<Unregister>("DllUnregisterServer")(), S_OK);
}

// Reading the log also empties it, so a call is seen by one check only. A count beyond
// callCapacity is reported, and the copy stops at callCapacity.
std::vector<fake_driver::Call> takeCalls() {
    fake_driver::State& state = fake();
    EXPECT_LE(state.callCount, fake_driver::callCapacity) << "call log overflow";
    const int kept = std::min(state.callCount, fake_driver::callCapacity);
    std::vector<fake_driver::Call> calls(state.calls, state.calls + kept);
    state.callCount = 0;
    return calls;
}

// The names must stand in the order of the Slot values. The assertion catches a missing or extra
// name, but not two that are swapped.
const char* slotName(Slot slot) {
    static const char* const names[] = {
        "Init", "Done", "GetInfo", "RegisterExtensionAs", "GetNProps", "FindProp", "GetPropName",
        "GetPropVal", "SetPropVal", "IsPropReadable", "IsPropWritable", "GetNMethods",
        "FindMethod", "GetMethodName", "GetNParams", "GetParamDefValue", "HasRetVal",
        "CallAsProc", "CallAsFunc", "Invoke", "OtherDispatch"};
    static_assert(std::size(names) == static_cast<size_t>(Slot::Count));
    return names[static_cast<int>(slot)];
}

HRESULT TestConnection::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}
HRESULT TestConnection::GetTypeInfoCount(UINT*) {
    // ADD_FAILURE records the failure without stopping the test, so the bridge still gets an
    // ordinary error code back.
    ADD_FAILURE() << "unexpected call to the connection: GetTypeInfoCount";
    return E_NOTIMPL;
}
HRESULT TestConnection::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    ADD_FAILURE() << "unexpected call to the connection: GetTypeInfo";
    return E_NOTIMPL;
}
HRESULT TestConnection::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    ADD_FAILURE() << "unexpected call to the connection: GetIDsOfNames";
    return E_NOTIMPL;
}
HRESULT TestConnection::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                               UINT*) {
    ADD_FAILURE() << "unexpected call to the connection: Invoke";
    return E_NOTIMPL;
}

// With no buffer the call returns the size needed, so the result is true whenever the variable is
// set, whatever its value.
bool bstrCacheOff() { return GetEnvironmentVariableW(L"OANOCACHE", nullptr, 0) != 0; }

// COM accepts one spy at a time, so two of these objects must not overlap.
TaskAllocationCount::TaskAllocationCount() {
    EXPECT_HR(CoRegisterMallocSpy(this), S_OK);
}

TaskAllocationCount::~TaskAllocationCount() {
    // Revoking succeeds only when the blocks allocated under the spy have been freed, so release
    // them before this object's scope ends.
    EXPECT_HR(CoRevokeMallocSpy(), S_OK);
}

HRESULT TaskAllocationCount::QueryInterface(REFIID iid, void** out) {
    if (iid == IID_IUnknown || iid == IID_IMallocSpy) {
        *out = static_cast<IMallocSpy*>(this);
        // No reference is counted: the object lives by its scope, and AddRef and Release return
        // constants.
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

void BridgeTest::SetUp() {
    fake().behaviour = fake_driver::Behaviour{};
    fake().callCount = 0;
    // Locks are compared with their count at the start, so those held from before do not fail this
    // test.
    m_lockBaseline = orvalis::moduleLockCount();
}

// A derived fixture has to release its bridge objects before calling this, or they show up here as
// live instances or locks.
void BridgeTest::TearDown() {
    for (const fake_driver::Call& call : takeCalls())
        ADD_FAILURE() << "call the test did not expect: " << slotName(call.slot);
    EXPECT_EQ(fake().liveObjects, 0) << "component instances left alive";
    EXPECT_EQ(orvalis::moduleLockCount(), m_lockBaseline) << "module locks left";
}

void BridgeTest::failEverySlot(HRESULT failure) {
    for (HRESULT& result : behaviour().slotResult) result = failure;
}

// On a mismatch it lists the slots seen and returns an empty Call, so the test runs on. The log is
// emptied either way, and TearDown does not report the same calls again.
fake_driver::Call BridgeTest::expectSingleCall(Slot slot) {
    const std::vector<fake_driver::Call> calls = takeCalls();
    if (calls.size() != 1 || calls[0].slot != slot) {
        std::string seen;
        for (const auto& call : calls) seen += std::string(" ") + slotName(call.slot);
        ADD_FAILURE() << "expected exactly one " << slotName(slot) << ", got:" << seen;
        return fake_driver::Call{};
    }
    return calls[0];
}

void BridgeTest::expectNoCalls() {
    for (const fake_driver::Call& call : takeCalls())
        ADD_FAILURE() << "component reached: " << slotName(call.slot);
}

}  // namespace bridge_test
