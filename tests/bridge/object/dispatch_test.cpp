// IDispatch of IOrvalisTagPort over the registered type library.
#include "bridge_test_support.h"

namespace bridge_test {
namespace {

using orvalis::IID_IOrvalisTagPort;
using orvalis::LIBID_OrvalisTagPortLib;

using DispatchTest = AbsentComponentTest;

// The fixture has taken the component's registration away, so these answers come without it.
TEST_F(DispatchTest, OneTypeInfoDescribingIOrvalisTagPortKeptOnceLoaded) {
    ComPtr<IDispatch> dispatch = createBridge<IDispatch>(IID_IDispatch);
    UINT count = 0;
    EXPECT_HR(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_HR(dispatch->GetTypeInfoCount(nullptr), E_POINTER);

    ComPtr<ITypeInfo> info;
    // Bad index and null pointer together: DISP_E_BADINDEX shows which check comes first. With
    // index 0 the same null gives E_POINTER.
    EXPECT_HR(dispatch->GetTypeInfo(1, 0, nullptr), DISP_E_BADINDEX) << "the index is tested first";
    EXPECT_HR(dispatch->GetTypeInfo(1, 0, info.put()), DISP_E_BADINDEX);
    EXPECT_HR(dispatch->GetTypeInfo(0, 0, nullptr), E_POINTER);
    ASSERT_HR(dispatch->GetTypeInfo(0, 0, info.put()), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_HR(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, IID_IOrvalisTagPort);
    info->ReleaseTypeAttr(attributes);

    ComPtr<ITypeInfo> again;
    // Another locale still yields the same pointer, so the locale does not select a separate type
    // info.
    ASSERT_HR(dispatch->GetTypeInfo(0, 0x419, again.put()), S_OK);
    EXPECT_EQ(again.get(), info.get()) << "loaded once, then kept";
}

TEST_F(DispatchTest, NamesAndInvocationsGoToTheTypeInfo) {
    ComPtr<IDispatch> dispatch = createBridge<IDispatch>(IID_IDispatch);
    OLECHAR name[] = L"GetVersion";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    // The described interface declares no members of its own, so even GetVersion, a name from the
    // method catalogue, is unknown here, and Invoke finds no member either.
    EXPECT_HR(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_HR(dispatch->Invoke(1013, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, FailureToLoadTheTypeLibraryIsReturned) {
    ComPtr<IDispatch> dispatch = createBridge<IDispatch>(IID_IDispatch);
    // The kept type info has to go first; otherwise GetTypeInfo would answer from it and never
    // notice that the library is unregistered.
    orvalis::releaseTagPortTypeInfo();
    ASSERT_HR(UnRegisterTypeLib(LIBID_OrvalisTagPortLib, 1, 0, 0, SYS_WIN32), S_OK);
    ComPtr<ITypeInfo> info;
    // The result is only stored here and checked after the library is registered again, so later
    // tests find it whatever this call returned.
    const HRESULT unregistered = dispatch->GetTypeInfo(0, 0, info.put());
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    ComPtr<ITypeLib> library;
    ASSERT_HR(LoadTypeLibEx(path, REGKIND_REGISTER, library.put()), S_OK);

    EXPECT_HR(unregistered, TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(info.get(), nullptr);
    // A failed load is not remembered: the same object succeeds once the library is back.
    EXPECT_HR(dispatch->GetTypeInfo(0, 0, info.put()), S_OK) << "loaded at the next request";
}

}  // namespace
}  // namespace bridge_test
