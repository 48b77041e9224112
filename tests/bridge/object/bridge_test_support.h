// Shared fixtures of the AddIn object tests: the stand-in component's state,
// reference counting checks and strict fakes of what the platform passes in.
#pragma once

#include "com/addin_interfaces.h"
#include "com/com_ptr.h"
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

// Counts the blocks allocated through the task allocator while it lives;
// single-threaded use. BSTRs are among them only with OLE Automation's string
// cache off (OANOCACHE=1 in the environment, which CTest sets): with it on, a
// cached string is handed out without the allocator, and Wine's allocator
// faults when a string it did not see allocated is freed under a spy.
bool bstrCacheOff();
class TaskAllocationCount final : public IMallocSpy {
public:
    TaskAllocationCount();
    ~TaskAllocationCount();
    TaskAllocationCount(const TaskAllocationCount&) = delete;
    TaskAllocationCount& operator=(const TaskAllocationCount&) = delete;

    long allocations() const { return m_allocations; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override {
        ++m_allocations;
        return size;
    }
    void* STDMETHODCALLTYPE PostAlloc(void* block) override { return block; }
    void* STDMETHODCALLTYPE PreFree(void* block, BOOL) override { return block; }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** newBlock, BOOL) override {
        ++m_allocations;
        *newBlock = block;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override { return block; }
    void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int allocated) override { return allocated; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

private:
    long m_allocations = 0;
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
