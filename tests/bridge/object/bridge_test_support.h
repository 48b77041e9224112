// Shared fixtures of the AddIn object tests: the stand-in component's state,
// reference counting checks and strict fakes of what the platform passes in.
#pragma once

#include "bridge/addin_interfaces.h"
#include "bridge/com/com_ptr.h"
#include "bridge/tag_port.h"
#include "fake_driver_control.h"
#include "support/com_expect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge_test {

using orvalis::ComPtr;
using fake_driver::Slot;

// The component's state, shared with the loaded stand-in DLL.
fake_driver::State& fake();

// Registration of the stand-in under the component's ProgID (the test
// environment registers it once; "absent" cases take it away for a while).
void registerFakeDriver();
void unregisterFakeDriver();

// The calls the component received since the last take, oldest first.
std::vector<fake_driver::Call> takeCalls();
const char* slotName(Slot slot);

inline std::u16string textOf(BSTR text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text))
                : std::u16string();
}

// The platform's connection object: counts its references, and any call
// beyond IUnknown fails the test (the bridge only holds and passes it).
class TestConnection final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refCount; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override;

private:
    ULONG m_refCount = 1;  // the test's own
};

// A one-dimensional, zero-based SAFEARRAY of VARIANTs, as the platform passes.
class VariantArray {
public:
    explicit VariantArray(ULONG count) : m_array(SafeArrayCreateVector(VT_VARIANT, 0, count)) {}
    ~VariantArray() { SafeArrayDestroy(m_array); }
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;

    SAFEARRAY** put() { return &m_array; }
    SAFEARRAY* get() const { return m_array; }
    VARIANT& operator[](LONG index) {
        return static_cast<VARIANT*>(m_array->pvData)[index];
    }

private:
    SAFEARRAY* m_array;
};

// Every test starts with a fresh component behaviour and an empty call log,
// and must have looked at every call the component received.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fake_driver::Behaviour& behaviour() { return fake().behaviour; }
    void failEverySlot(HRESULT failure);

    // A new CTagPort through orvalis::createTagPort.
    template <class Interface>
    ComPtr<Interface> createBridge(REFIID iid) {
        ComPtr<Interface> object;
        EXPECT_EQ(orvalis::createTagPort(nullptr, iid, object.put_void()), S_OK);
        return object;
    }
    template <class Interface, class From>
    static ComPtr<Interface> query(From* from, REFIID iid) {
        ComPtr<Interface> result;
        EXPECT_EQ(from->QueryInterface(iid, result.put_void()), S_OK);
        return result;
    }

    // Exactly one call, of this slot, since the last take.
    fake_driver::Call expectSingleCall(Slot slot);
    void expectNoCalls();

private:
    long m_lockBaseline = 0;
};

// Takes the stand-in's registration away for the life of the fixture.
class AbsentComponentTest : public BridgeTest {
protected:
    void SetUp() override {
        unregisterFakeDriver();
        BridgeTest::SetUp();
    }
    void TearDown() override {
        BridgeTest::TearDown();
        registerFakeDriver();
    }
};

constexpr HRESULT componentFailure = static_cast<HRESULT>(0x8004D00AL);

}  // namespace bridge_test
