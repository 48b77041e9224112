// Lifetime soak of the AddIn object: thousands of create / Init / calls /
// Done / Release cycles, with the stand-in component bound in several ways
// and without it, first through orvalis::createTagPort (this program plays
// the module), then through the built Orvalis.TagPort.dll's class object.
// After every cycle the component instances, module locks and the
// connection's references are back at rest (DllCanUnloadNow says S_OK); at
// checkpoints the process's handles, threads, memory and heap bytes are no
// higher than after the warm-up. TAVORO_BRIDGE_SOAK_CYCLES (default 2000)
// per row.
#include "bridge_test_support.h"

#include "bridge/guids.h"
#include "com/module_lock.h"
#include "com/unique_bstr.h"
#include "process_resources.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace bridge_test {
namespace {

using orvalis::IID_IInitDone;
using orvalis::IID_ILanguageExtender;
using orvalis::IID_ILocale;
using orvalis::IInitDone;
using orvalis::ILanguageExtender;
using orvalis::ILocale;
using orvalis::UniqueBstr;
using tavoro::soak::ProcessResources;

constexpr long kWarmUpCycles = 50;
constexpr long kCheckEvery = 250;
constexpr long kHandleTolerance = 4;
constexpr long long kMemoryToleranceKb = 1024;
constexpr long long kHeapTolerance = 16 * 1024;

long cyclesPerRow() {
    const char* text = std::getenv("TAVORO_BRIDGE_SOAK_CYCLES");
    const long cycles = text && *text ? std::strtol(text, nullptr, 10) : 0;
    return cycles > 0 ? cycles : 2000;
}

// Every call the platform makes in a session; each must succeed (S_FALSE is
// an answer too). The bound component sees them in the call log.
void useObject(IUnknown* object, TestConnection& connection) {
    ComPtr<IInitDone> initDone;
    ASSERT_HR(object->QueryInterface(IID_IInitDone, initDone.put_void()), S_OK);
    ASSERT_HR(initDone->Init(&connection), S_OK);
    ComPtr<ILanguageExtender> extender;
    ASSERT_HR(object->QueryInterface(IID_ILanguageExtender, extender.put_void()), S_OK);
    ComPtr<ILocale> locale;
    ASSERT_HR(object->QueryInterface(IID_ILocale, locale.put_void()), S_OK);

    BSTR extensionName = nullptr;
    EXPECT_TRUE(SUCCEEDED(extender->RegisterExtensionAs(&extensionName)));
    SysFreeString(extensionName);
    UniqueBstr rus(SysAllocString(L"rus"));
    EXPECT_TRUE(SUCCEEDED(locale->SetLocale(rus.get())));
    long count = 0;
    EXPECT_TRUE(SUCCEEDED(extender->GetNProps(&count)));
    EXPECT_TRUE(SUCCEEDED(extender->GetNMethods(&count)));
    UniqueBstr open(SysAllocString(L"Подключить"));
    long index = -1;
    EXPECT_TRUE(SUCCEEDED(extender->FindMethod(open.get(), &index)));
    for (long alias : {0L, 1L}) {
        BSTR name = nullptr;
        EXPECT_TRUE(SUCCEEDED(extender->GetMethodName(5, alias, &name)));
        SysFreeString(name);
    }
    EXPECT_TRUE(SUCCEEDED(extender->GetNParams(1, &count)));
    BOOL hasValue = FALSE;
    EXPECT_TRUE(SUCCEEDED(extender->HasRetVal(0, &hasValue)));
    VARIANT result;
    VariantInit(&result);
    EXPECT_TRUE(SUCCEEDED(extender->CallAsFunc(0, &result, nullptr)));
    VariantClear(&result);
    {
        VariantArray params(7);
        EXPECT_TRUE(SUCCEEDED(extender->CallAsFunc(1, &result, params.put())));
        VariantClear(&result);
        for (LONG i = 0; i < 7; ++i) VariantClear(&params[i]);
    }
    VariantArray info(1);
    EXPECT_TRUE(SUCCEEDED(initDone->GetInfo(info.put())));
    VariantClear(&info[0]);
    EXPECT_TRUE(SUCCEEDED(initDone->Done()));
}

// The process's level after the warm-up, and the largest drift seen since.
class ResourceCheckpoints {
public:
    void check(long cycle) {
        if (cycle == kWarmUpCycles) {
            m_baseline = ProcessResources::now();
            return;
        }
        if (cycle < kWarmUpCycles || cycle % kCheckEvery != 0) return;
        const ProcessResources now = ProcessResources::now();
        m_handleDrift = std::max(m_handleDrift, now.handles - m_baseline.handles);
        m_threadDrift = std::max(m_threadDrift, now.threads - m_baseline.threads);
        m_memoryDriftKb = std::max(m_memoryDriftKb, now.memoryKb - m_baseline.memoryKb);
        m_heapDrift = std::max(m_heapDrift, now.heapBytes - m_baseline.heapBytes);
        const std::string levels = "after the warm-up: " + m_baseline.describe() + "; at cycle " +
                                   std::to_string(cycle) + ": " + now.describe();
        EXPECT_LE(now.handles, m_baseline.handles + kHandleTolerance) << levels;
        EXPECT_LE(now.threads, m_baseline.threads) << levels;
        EXPECT_LE(now.memoryKb, m_baseline.memoryKb + kMemoryToleranceKb) << levels;
        EXPECT_LE(now.heapBytes, m_baseline.heapBytes + kHeapTolerance) << levels;
    }
    void print(const char* what, long cycles) const {
        std::printf("bridge soak %s: %ld cycles; after the warm-up %s; drift from there at most: handles %ld, "
                    "threads %ld, memory %lld kB, heap %lld bytes\n",
                    what, cycles, m_baseline.describe().c_str(), m_handleDrift, m_threadDrift, m_memoryDriftKb,
                    m_heapDrift);
        std::fflush(stdout);
    }

private:
    ProcessResources m_baseline;
    long m_handleDrift = 0;
    long m_threadDrift = 0;
    long long m_memoryDriftKb = 0;
    long long m_heapDrift = 0;
};

// How the stand-in component is there, or not.
struct ComponentRow {
    const char* name;
    bool registered;
    std::function<void(fake_driver::Behaviour&)> configure;
    bool binds;  // the object keeps a component from creation to Done
};

void PrintTo(const ComponentRow& row, std::ostream* out) { *out << row.name; }

const ComponentRow kRows[] = {
    {"Bound", true, [](fake_driver::Behaviour&) {}, true},
    {"BoundWithoutExtender", true, [](fake_driver::Behaviour& b) { b.offersExtender = false; }, true},
    {"CreationFails", true, [](fake_driver::Behaviour& b) { b.createResult = E_ACCESSDENIED; }, false},
    {"Absent", false, [](fake_driver::Behaviour&) {}, false},
};

class LifetimeSoak : public BridgeTest, public ::testing::WithParamInterface<ComponentRow> {
protected:
    void SetUp() override {
        if (!GetParam().registered) unregisterFakeDriver();
        BridgeTest::SetUp();
        GetParam().configure(behaviour());
    }
    void TearDown() override {
        BridgeTest::TearDown();
        if (!GetParam().registered) registerFakeDriver();
    }

    // The component's log must show it was reached exactly when it binds.
    void checkComponentCalls(long cycle) {
        const size_t calls = takeCalls().size();
        if (GetParam().binds) {
            EXPECT_GT(calls, 0u) << "cycle " << cycle << ": the component was never reached";
        } else {
            EXPECT_EQ(calls, 0u) << "cycle " << cycle;
        }
    }
    void checkAtRest(long cycle, long locks, TestConnection& connection) {
        EXPECT_EQ(fake().liveObjects, 0) << "cycle " << cycle << ": component instances left";
        EXPECT_EQ(fake().references, 0) << "cycle " << cycle << ": references to the component left";
        EXPECT_EQ(orvalis::moduleLockCount(), locks) << "cycle " << cycle << ": module locks left";
        EXPECT_REF(&connection, 1);
    }
};

TEST_P(LifetimeSoak, ObjectsCreatedDirectlyComeBackToRest) {
    const long cycles = cyclesPerRow();
    const long locks = orvalis::moduleLockCount();
    TestConnection connection;
    ResourceCheckpoints resources;
    for (long cycle = 1; cycle <= cycles && !HasFailure(); ++cycle) {
        {
            ComPtr<IUnknown> object = createBridge<IUnknown>(IID_IUnknown);
            ASSERT_TRUE(object);
            EXPECT_EQ(orvalis::moduleLockCount(), locks + 1);
            EXPECT_EQ(fake().liveObjects, GetParam().binds ? 1 : 0);
            useObject(object.get(), connection);
        }
        checkComponentCalls(cycle);
        checkAtRest(cycle, locks, connection);
        resources.check(cycle);
    }
    resources.print((std::string("object, ") + GetParam().name).c_str(), cycles);
}

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

std::wstring besideProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text = path;
    return text.substr(0, text.find_last_of(L"\\/") + 1) + name;
}

// Orvalis.TagPort.dll loaded beside this program, with its exports.
class LoadedModule {
public:
    LoadedModule() : m_module(LoadLibraryW(besideProgram(L"Orvalis.TagPort.dll").c_str())) {
        if (!m_module) return;
        getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        canUnloadNow = reinterpret_cast<CanUnloadNowFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
    }
    ~LoadedModule() {
        if (m_module) FreeLibrary(m_module);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return m_module && getClassObject && canUnloadNow; }

    GetClassObjectFunction getClassObject = nullptr;
    CanUnloadNowFunction canUnloadNow = nullptr;

private:
    HMODULE m_module;
};

// One session through the module's class object; the module at rest after it.
void moduleCycle(LoadedModule& module, TestConnection& connection, bool binds, long cycle) {
    {
        ComPtr<IClassFactory> factory;
        ASSERT_HR(module.getClassObject(orvalis::CLSID_OrvalisTagPort, IID_IClassFactory, factory.put_void()),
                  S_OK);
        ComPtr<IUnknown> object;
        ASSERT_HR(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
        EXPECT_HR(module.canUnloadNow(), S_FALSE) << "cycle " << cycle << ": a live object holds the module";
        EXPECT_EQ(fake().liveObjects, binds ? 1 : 0);
        useObject(object.get(), connection);
        object.reset();
        EXPECT_HR(factory->LockServer(TRUE), S_OK);
        EXPECT_HR(module.canUnloadNow(), S_FALSE) << "cycle " << cycle << ": LockServer holds the module";
        EXPECT_HR(factory->LockServer(FALSE), S_OK);
    }
    EXPECT_HR(module.canUnloadNow(), S_OK) << "cycle " << cycle << ": the module is not back at rest";
}

// The module as COM uses it: class object, CreateInstance, LockServer, and
// DllCanUnloadNow back at S_OK after every session.
TEST_P(LifetimeSoak, ObjectsOfTheModuleComeBackToRestAndItCanUnload) {
    const long cycles = cyclesPerRow();
    const long locks = orvalis::moduleLockCount();
    TestConnection connection;
    ResourceCheckpoints resources;
    LoadedModule module;
    ASSERT_TRUE(module.loaded()) << "Orvalis.TagPort.dll next to the test program";
    for (long cycle = 1; cycle <= cycles && !HasFailure(); ++cycle) {
        moduleCycle(module, connection, GetParam().binds, cycle);
        checkComponentCalls(cycle);
        checkAtRest(cycle, locks, connection);
        resources.check(cycle);
    }
    resources.print((std::string("module, ") + GetParam().name).c_str(), cycles);
}

// A host that unloads the module whenever it can (CoFreeUnusedLibraries) and
// loads it again. Each unload leaves the C++ runtime's emergency exception
// pool behind: the module links libstdc++ statically (GCC 12), whose pool is
// allocated at load and never freed (74752 bytes on x86-64; a DLL without
// the C++ runtime leaves nothing). Anything beyond that per reload is ours.
TEST_F(BridgeTest, ModuleUnloadedAndLoadedAgainLeavesOnlyTheRuntimePool) {
    constexpr long long kRuntimePoolBytes = 74752;
    const long reloads = std::max(20L, cyclesPerRow() / 20);
    TestConnection connection;
    for (int warmUp = 0; warmUp < 2; ++warmUp) {
        LoadedModule module;
        ASSERT_TRUE(module.loaded());
        moduleCycle(module, connection, true, 0);
        takeCalls();
    }
    const ProcessResources before = ProcessResources::now();
    for (long reload = 1; reload <= reloads && !HasFailure(); ++reload) {
        LoadedModule module;
        ASSERT_TRUE(module.loaded());
        moduleCycle(module, connection, true, reload);
        takeCalls();
    }
    const ProcessResources after = ProcessResources::now();
    EXPECT_REF(&connection, 1);
    EXPECT_LE(after.handles, before.handles + kHandleTolerance);
    EXPECT_LE(after.threads, before.threads);
    const long long perReload = (after.heapBytes - before.heapBytes) / reloads;
    EXPECT_LE(perReload, kRuntimePoolBytes) << "heap bytes left behind per unload and reload";
    std::printf("bridge soak module reloads: %ld; heap left per reload %lld bytes (runtime pool %lld); "
                "before %s; after %s\n",
                reloads, perReload, kRuntimePoolBytes, before.describe().c_str(), after.describe().c_str());
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Component, LifetimeSoak, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridge_test
