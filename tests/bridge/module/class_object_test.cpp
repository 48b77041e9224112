// The module's class object and lock count, reached through the exports the
// way COM reaches them: DllGetClassObject, then IClassFactory.
#include "module_test_support.h"
#include "support/com_expect.h"

#include "com/addin_interfaces.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using module_test::bridgePath;

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// A stand-in outer object: counts what the aggregate asks of it and offers
// no interface of its own.
class OuterObject final : public IUnknown {
public:
    // Fails each query after nulling the out pointer, and counts it. A test can thus tell from the
    // count whether a call on the aggregate reached this object, and from E_NOINTERFACE that this
    // object's answer came back.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        ++queries;
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is only observed: reaching zero deletes nothing, because the tests put this object
    // on the stack. It starts at 1 for the test itself, so a value of 2 means the aggregate took
    // one reference. Being a plain long, it must be used from one thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refCount); }

    long refCount = 1;
    int queries = 0;
};

// Loads the module and finds its exports anew for each test, and insists that no lock is held at
// the start. A test has to release its interface pointers before it ends, since TearDown drops the
// module that holds their code.
class ClassObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HR(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        m_module = LoadLibraryW(bridgePath().c_str());
        ASSERT_NE(m_module, nullptr) << "Orvalis.TagPort.dll next to the test program";
        m_getClassObject = exportOf<GetClassObjectFunction>("DllGetClassObject");
        m_canUnloadNow = exportOf<CanUnloadNowFunction>("DllCanUnloadNow");
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
        ASSERT_HR(m_canUnloadNow(), S_OK) << "a freshly loaded module holds no lock";
    }
    void TearDown() override {
        if (m_module) FreeLibrary(m_module);
        CoUninitialize();
    }

    // Yields null when the module lacks the export; SetUp asserts on that before a test can call
    // through it. The step through void* avoids compiler warnings about casting between unrelated
    // function pointer types.
    template <class Function>
    Function exportOf(const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    // The caller owns the returned reference and must release it, and while it is held the module
    // counts as locked. EXPECT does not end the test, so a failed request shows up as a null
    // return.
    IClassFactory* classFactory() {
        IClassFactory* factory = nullptr;
        EXPECT_HR(getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IClassFactory,
                                 reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }

    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) {
        return m_getClassObject(clsid, iid, out);
    }
    HRESULT canUnloadNow() { return m_canUnloadNow(); }

private:
    HMODULE m_module = nullptr;
    GetClassObjectFunction m_getClassObject = nullptr;
    CanUnloadNowFunction m_canUnloadNow = nullptr;
};

// A non-null marker that is never dereferenced: finding null afterwards proves that the call
// cleared the out pointer itself.
void* const kStale = reinterpret_cast<void*>(0x1234);

TEST_F(ClassObjectTest, GetClassObjectRefusesWhatItDoesNotServe) {
    EXPECT_HR(getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IClassFactory, nullptr),
              E_POINTER);

    void* out = kStale;
    EXPECT_HR(getClassObject(orvalis::LIBID_OrvalisTagPortLib, IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);

    out = kStale;
    EXPECT_HR(getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_HR(canUnloadNow(), S_OK) << "the module's own reference is no lock";
}

TEST_F(ClassObjectTest, OneClassObjectWhoseOutsideReferencesHoldOneLock) {
    IClassFactory* first = classFactory();
    ASSERT_NE(first, nullptr);
    // The count of 2 is the module's own reference plus this one. Only the second kind locks the
    // module, as the S_FALSE below shows.
    EXPECT_REF(first, 2);
    EXPECT_HR(canUnloadNow(), S_FALSE);

    IUnknown* second = nullptr;
    ASSERT_HR(getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IUnknown,
                             reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(first), second);
    EXPECT_REF(first, 3);

    // Going from 3 to 2 leaves an outside reference and the lock stays; going from 2 to 1 leaves
    // only the module's reference and the lock is gone.
    EXPECT_EQ(second->Release(), 2u);
    EXPECT_HR(canUnloadNow(), S_FALSE);
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, FirstRequestsFromManyThreadsShareOneClassObject) {
    constexpr int threads = 8;
    std::array<IUnknown*, threads> objects{};
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value because the loop changes it. Each thread writes only its
        // own array slot, and the join below comes before the array is read, so the slots need no
        // lock.
        workers.emplace_back([&, i] {
            // All threads ask at once: the first request races the others.
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IUnknown,
                           reinterpret_cast<void**>(&objects[i]));
        });
    }
    for (std::thread& worker : workers) worker.join();

    ASSERT_NE(objects[0], nullptr);
    // Eight threads and the module's own reference make 9. A smaller count would mean that a
    // racing request created a second object or lost a reference.
    EXPECT_REF(objects[0], threads + 1);
    for (IUnknown* object : objects) {
        EXPECT_EQ(object, objects[0]);
        if (object) object->Release();
    }
    EXPECT_HR(canUnloadNow(), S_OK);
}

// Threads that each take and give back an outside reference drive the class
// object's count across 1 -> 2 -> 1 over and over; whoever holds a reference
// must never see the module unloadable. Bounded by count, not by time.
TEST_F(ClassObjectTest, ModuleStaysLockedWhileAnyThreadHoldsAClassObjectReference) {
    constexpr int threads = 8;
    constexpr int rounds = 200'000;
    IClassFactory* factory = classFactory();
    ASSERT_NE(factory, nullptr);
    std::atomic<int> ready{0};
    std::atomic<long> unlockedWhileHeld{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Workers wait until the counter passes 8, so the ninth increment, made by the main
            // thread after its Release, starts them. The factory pointer stays valid with no
            // outside reference left because the module keeps its own.
            ++ready;
            while (ready.load() <= threads) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                factory->AddRef();
                // This thread holds a reference between its AddRef and Release, so S_OK here is
                // wrong whatever the other threads are doing.
                if (canUnloadNow() == S_OK) ++unlockedWhileHeld;
                factory->Release();
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // The test's own reference goes as the workers start: only theirs remain.
    EXPECT_EQ(factory->Release(), 1u);
    ++ready;
    for (std::thread& worker : workers) worker.join();

    EXPECT_EQ(unlockedWhileHeld.load(), 0) << "DllCanUnloadNow said S_OK under a live reference";
    EXPECT_HR(canUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, LockServerHoldsTheModuleUntilMatched) {
    IClassFactory* factory = classFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_HR(factory->LockServer(TRUE), S_OK);
    EXPECT_HR(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_FALSE);

    // Requesting the factory again adds an outside reference, which locks too; it is released
    // before each check so that only the LockServer balance counts: 2, then 1, then 0.
    factory = classFactory();
    EXPECT_HR(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_FALSE) << "one LockServer(TRUE) is still unmatched";

    factory = classFactory();
    EXPECT_HR(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, EachLiveObjectHoldsTheModule) {
    IClassFactory* factory = classFactory();
    ASSERT_NE(factory, nullptr);
    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_HR(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&first)),
              S_OK);
    ASSERT_HR(factory->CreateInstance(nullptr, orvalis::IID_IInitDone,
                                      reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_NE(first, second);
    EXPECT_REF(first, 1);
    EXPECT_REF(second, 1);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_FALSE) << "two objects alive";

    EXPECT_EQ(first->Release(), 0u);
    EXPECT_HR(canUnloadNow(), S_FALSE) << "one object alive";
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_HR(canUnloadNow(), S_OK);
}

TEST_F(ClassObjectTest, CreateInstanceFailuresLeaveNothingBehind) {
    IClassFactory* factory = classFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_HR(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

    void* out = kStale;
    EXPECT_HR(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    OuterObject outer;
    out = kStale;
    // Aggregation requires asking for IID_IUnknown. The refusal of IID_IDispatch must leave the
    // outer object untouched: its count stays 1 and it sees no query.
    EXPECT_HR(factory->CreateInstance(&outer, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outer.refCount, 1);
    EXPECT_EQ(outer.queries, 0);

    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_HR(canUnloadNow(), S_OK) << "a refused or failed instance holds no lock";
}

TEST_F(ClassObjectTest, AggregateAnswersWithItsOwnUnknownAndDelegatesTheRest) {
    IClassFactory* factory = classFactory();
    ASSERT_NE(factory, nullptr);
    OuterObject outer;
    IUnknown* inner = nullptr;
    ASSERT_HR(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
              S_OK);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(outer.refCount, 1) << "the aggregate holds no reference to its outer object";
    EXPECT_REF(inner, 1);

    IUnknown* innerAgain = nullptr;
    ASSERT_HR(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), S_OK);
    EXPECT_EQ(innerAgain, inner);
    innerAgain->Release();

    orvalis::ILanguageExtender* extender = nullptr;
    ASSERT_HR(inner->QueryInterface(orvalis::IID_ILanguageExtender,
                                    reinterpret_cast<void**>(&extender)),
              S_OK);
    EXPECT_EQ(outer.refCount, 2) << "the contained interface counts on the outer object";
    EXPECT_REF(inner, 1);
    void* viaOuter = kStale;
    // Fetching the extender asked the inner unknown and did not reach the outer object; this is
    // the first query that does, hence the count of 1.
    EXPECT_HR(extender->QueryInterface(orvalis::IID_ILocale, &viaOuter), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1) << "QueryInterface of a contained interface goes to the outer object";
    extender->Release();
    EXPECT_EQ(outer.refCount, 1);

    EXPECT_HR(canUnloadNow(), S_FALSE) << "the aggregate is a live object";
    // The inner unknown has its own count, untouched by contained interfaces, so the extender has
    // to be released before this destroys the aggregate.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_HR(canUnloadNow(), S_OK);
}

}  // namespace
