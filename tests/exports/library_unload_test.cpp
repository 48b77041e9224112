// A host that loads the library only while it needs a reader, and unloads
// it after (FreeLibrary / dlclose), does so hundreds of times in a long-lived
// process: each load must give back at its unload what it took. The
// default session is never destroyed (a worker may outlive the host's last
// call), so whatever of it lives on the heap stays behind at every unload;
// its 5 MB report ring must therefore live in the library's own image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "reader/capi/tavoro.h"
#include "support/host_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <malloc.h>
#endif

namespace {

constexpr int kCycles = 100;
// What the cycles may leave in all: the default session's small heap parts
// (its worker thread's handle and the link's state) and the loader's own
// bookkeeping. A ring left on the heap would be 5 MB a cycle, 500 MB.
constexpr long long kAllowedGrowthBytes = 16LL << 20;

#if defined(_WIN32)
// Memory committed to the process alone (heaps, large blocks, stacks), not
// the mapped images: a large heap block is committed memory of its own.
long long memoryInUse() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += static_cast<long long>(region.RegionSize);
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < at) break;
    }
    return total;
}

bool stillLoaded(const std::string&) { return GetModuleHandleA("Tavoro.dll") != nullptr; }
#else
// What malloc has handed out, its mmap'd large blocks included.
long long memoryInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

bool stillLoaded(const std::string& path) {
    void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (loaded != nullptr) dlclose(loaded);
    return loaded != nullptr;
}
#endif

// One host's use: load, one export that reaches the default session (its
// link, never opened, reads as closed), unload. False and why when a step
// fails.
testing::AssertionResult loadUseUnload() {
    const tavoro::test::HostLibrary library = tavoro::test::loadHostLibrary(TAVORO_LIBRARY_PATH);
    if (library == nullptr) return testing::AssertionFailure() << "cannot load " << TAVORO_LIBRARY_PATH;
    const auto getLinkState = tavoro::test::hostFunction<decltype(&TavoroGetLinkState)>(library, "TavoroGetLinkState");
    if (getLinkState == nullptr) return testing::AssertionFailure() << "no TavoroGetLinkState";
    TavoroLinkState state{};
    state.state = -1;
    getLinkState(&state);
    if (state.state != TAVORO_LINK_CLOSED) return testing::AssertionFailure() << "link state " << state.state;
    if (!tavoro::test::unloadHostLibrary(library)) return testing::AssertionFailure() << "unload failed";
    // Otherwise the cycles would measure nothing.
    if (stillLoaded(TAVORO_LIBRARY_PATH)) return testing::AssertionFailure() << "still loaded after its unload";
    return testing::AssertionSuccess();
}

TEST(LibraryUnload, LoadAndUnloadCyclesLeaveNoReportRingBehind) {
    // The first cycle's one-time costs (the loader's, the runtime's) are not
    // the library's.
    ASSERT_TRUE(loadUseUnload());
    const long long before = memoryInUse();
    for (int cycle = 0; cycle < kCycles; ++cycle) ASSERT_TRUE(loadUseUnload()) << "cycle " << cycle;
    const long long growth = memoryInUse() - before;
    RecordProperty("growth_bytes", std::to_string(growth));
    EXPECT_LT(growth, kAllowedGrowthBytes) << kCycles << " load and unload cycles left " << growth << " bytes";
}

}  // namespace
