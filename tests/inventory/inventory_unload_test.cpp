// A host that unloads Tavoro.dll while continuous inventory runs. The worker
// holds its own reference on the module, so the code it runs stays mapped:
// nothing crashes, and the module goes only once the worker has been stopped.
// This program loads the library itself; it is not linked against it.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "sim_control.h"

namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;

using ConnectFn = int32_t(__cdecl*)(const char*, int32_t);
using VoidFn = void(__cdecl*)();
using ResultFn = int32_t(__cdecl*)();
using PopFn = int32_t(__cdecl*)(int32_t*, uint8_t*);

// The library of this build, by its Unix path (Wine maps / to Z:).
const std::string kLibraryPath = std::string("Z:") + TAVORO_DLL_PATH;

template <typename F>
F entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

uint64_t reportsWritten(SimControl& control) {
    std::istringstream words(control.command("stats"));
    std::string word;
    while (words >> word)
        if (word.compare(0, 8, "reports=") == 0) return std::stoull(word.substr(8));
    return 0;
}

TEST(InventoryUnload, WorkerKeepsTheLibraryLoadedUntilItIsStopped) {
    const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
    SimControl control;
    ASSERT_TRUE(control.connect(endpoints->controlPort));
    ASSERT_EQ(control.command("reset"), "ok");
    ASSERT_EQ(control.command("set stream-rate 2000"), "ok");

    HMODULE module = LoadLibraryA(kLibraryPath.c_str());
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(entry<ConnectFn>(module, "TCPConnect")("127.0.0.1", endpoints->tcpPort), 0);
    ASSERT_EQ(entry<ResultFn>(module, "UHFInventory")(), 0);
    ASSERT_TRUE(FreeLibrary(module));

    // The host's reference is gone; the worker goes on taking in reports.
    EXPECT_EQ(GetModuleHandleW(L"Tavoro.dll"), module);
    const uint64_t before = reportsWritten(control);
    for (int i = 0; i < 1000 && reportsWritten(control) < before + 200; ++i) Sleep(5);

    // A host that loads it again finds the same instance, still collecting.
    HMODULE again = LoadLibraryA(kLibraryPath.c_str());
    ASSERT_EQ(again, module);
    uint8_t record[256];
    int32_t length = 0;
    EXPECT_EQ(entry<PopFn>(again, "UHF_GetReceived_EX")(&length, record), 0);
    EXPECT_EQ(length, 19);
    EXPECT_EQ(entry<ResultFn>(again, "UHFStopGet")(), 0);
    entry<VoidFn>(again, "TCPDisconnect")();

    // The stopped worker has dropped its reference: the host's was the last.
    ASSERT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetModuleHandleW(L"Tavoro.dll"), nullptr);
}

}  // namespace
