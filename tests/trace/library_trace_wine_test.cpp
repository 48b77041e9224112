// The frame trace of Tavoro.dll under Wine, over TCP, against the virtual
// reader that the CTest fixture runs.
#include "trace_checks.h"

#include <windows.h>

#include "sim_control.h"

namespace tavoro::test::trace_checks {
namespace {

std::string temporaryDirectory() {
    char path[MAX_PATH + 1] = "";
    GetTempPathA(sizeof path, path);
    return path;
}

TEST(LibraryTraceWine, OverTcp) {
    const std::optional<SimEndpoints> at = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(at) << "TAVORO_SIM_READY";
    SimControl simControl;
    ASSERT_TRUE(simControl.connect(at->controlPort));
    ASSERT_EQ(simControl.command("reset").compare(0, 2, "ok"), 0);
    const std::string directory = temporaryDirectory();
    runTracedSession([&](const std::string& line) { return simControl.command(line); },
                     [&] { return TCPConnect("127.0.0.1", at->tcpPort) == 0; },
                     [] { TCPDisconnect(); }, directory + "tavoro_library_trace.log",
                     directory + "nonexistent-tavoro-dir\\trace.log");
}

}  // namespace
}  // namespace tavoro::test::trace_checks
