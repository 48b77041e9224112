// A host that unloads the library while continuous inventory runs. The worker
// holds its own reference on the library, so the code it runs stays mapped:
// nothing crashes, and the library goes only once the worker has been stopped.
// This program loads the library itself; it is not linked against it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sim_control.h"
#include "support/host_library.h"

namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::statValue;

#if defined(_WIN32)
#define TAVORO_HOST_CALL __cdecl
#else
#define TAVORO_HOST_CALL
#endif
using Library = tavoro::test::HostLibrary;
const std::string kLibraryPath = TAVORO_LIBRARY_PATH;
Library load() { return tavoro::test::loadHostLibrary(kLibraryPath); }
bool unload(Library library) { return tavoro::test::unloadHostLibrary(library); }
// The instance loaded now, without adding a reference; null when none is.
#if defined(_WIN32)
Library loadedInstance() { return GetModuleHandleW(L"Tavoro.dll"); }
#else
Library loadedInstance() {
    Library probe = dlopen(kLibraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr) dlclose(probe);
    return probe;
}
#endif

using ConnectFn = int32_t(TAVORO_HOST_CALL*)(const char*, int32_t);
using VoidFn = void(TAVORO_HOST_CALL*)();
using ResultFn = int32_t(TAVORO_HOST_CALL*)();
using PopFn = int32_t(TAVORO_HOST_CALL*)(int32_t*, uint8_t*);

template <typename F>
F entry(Library library, const char* name) {
    return tavoro::test::hostFunction<F>(library, name);
}

TEST(InventoryUnload, WorkerKeepsTheLibraryLoadedUntilItIsStopped) {
    const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
    SimControl control;
    ASSERT_TRUE(control.connect(endpoints->controlPort));
    ASSERT_EQ(control.command("reset"), "ok");
    ASSERT_EQ(control.command("set stream-rate 2000"), "ok");

    const Library module = load();
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(entry<ConnectFn>(module, "TCPConnect")("127.0.0.1", endpoints->tcpPort), 0);
    ASSERT_EQ(entry<ResultFn>(module, "UHFInventory")(), 0);
    ASSERT_TRUE(unload(module));

    // The host's reference is gone; the worker goes on taking in reports.
    EXPECT_EQ(loadedInstance(), module);
    const uint64_t before = statValue(control.command("stats"), "reports");
    for (int i = 0; i < 1000 && statValue(control.command("stats"), "reports") < before + 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A host that loads it again finds the same instance, still collecting.
    const Library again = load();
    ASSERT_EQ(again, module);
    uint8_t record[256];
    int32_t length = 0;
    EXPECT_EQ(entry<PopFn>(again, "UHF_GetReceived_EX")(&length, record), 0);
    EXPECT_EQ(length, 19);
    EXPECT_EQ(entry<ResultFn>(again, "UHFStopGet")(), 0);
    entry<VoidFn>(again, "TCPDisconnect")();

    // The stopped worker has dropped its reference: the host's was the last.
    ASSERT_TRUE(unload(again));
    EXPECT_EQ(loadedInstance(), nullptr);
}

}  // namespace
