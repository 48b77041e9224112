// tavoro.exe over the real Tavoro.dll, under Wine, against the virtual reader
// that a CTest fixture runs: over 127.0.0.1 TCP and over the COM port mapped
// to its pseudo-terminal. Each case resets the reader first.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <regex>

#include "sim_control.h"
#include "tavoro_version.h"
#include "tool_process.h"
#include "trace_checks.h"

namespace tavoro::test {
namespace {

using Args = std::vector<std::string>;

// Runs the built programs as child processes and checks their exit codes and printed text, while a
// separate control connection steers the virtual reader. In the fixture's cases SetUp finds and
// resets that reader, control changes its state or plants a fault, and tool starts the program
// over the chosen link. The reader outlives each child process, so a case can write over one link
// and read the result back over the other. The cases outside the fixture do without it: they use
// the reader built into the tool or only check start-up and refusal texts.
enum class Link { Tcp, Com, ComByName };

class ToolExe : public ::testing::Test {
protected:
    // A fatal failure here, also one raised inside control, makes GoogleTest skip the case body,
    // so the bodies can use m_endpoints and m_control without checking them.
    void SetUp() override {
        m_endpoints = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(m_endpoints) << "no simulator: TAVORO_SIM_READY unset or unreadable";
        ASSERT_TRUE(m_control.connect(m_endpoints->controlPort));
        control("reset");
    }

    // The link options go in front of the case's own arguments, so these may begin with further
    // options or with the command. ComByName relies on TAVORO_TOOL_COM being a string literal: a
    // value of "7" joins to "COM7".
    ToolRun tool(const Args& args, Link link) {
        Args all = link == Link::Com         ? Args{"--com", TAVORO_TOOL_COM}
                   : link == Link::ComByName ? Args{"--com", "COM" TAVORO_TOOL_COM}
                                             : Args{"--tcp", "127.0.0.1:" + std::to_string(m_endpoints->tcpPort)};
        all.insert(all.end(), args.begin(), args.end());
        return runTool(TAVORO_TOOL_PATH, all);
    }

    // ASSERT_EQ returns from this helper only, so a case goes on after a refused control line,
    // though it is marked as failed.
    void control(const std::string& line) {
        ASSERT_EQ(m_control.command(line).compare(0, 2, "ok"), 0) << line;
    }

    std::optional<SimEndpoints> m_endpoints;
    SimControl m_control;
};

TEST_F(ToolExe, InfoOverTcpAndTheComPort) {
    control("set hardware-version 1.0.9");
    // 258 is 0x102, which the tool must print both as eight hex digits and in decimal.
    control("set device-id 258");
    for (Link link : {Link::Tcp, Link::Com, Link::ComByName}) {
        const ToolRun run = tool({"info"}, link);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out,
                  "hardware version:  V1.0.9\n"
                  "software version:  V2.10.5\n"
                  "device id:         0x00000102 (258)\n"
                  "temperature:       26 \u00B0C\n");
    }
}

// Each fault hits one command code, so the message must name the very call that failed. The exit
// code separates the causes: 4 for a missing or wrong reply, 5 for a refusal, 7 for a lost link
// and 3 for a port that does not open.
TEST_F(ToolExe, FailuresCarryTheCauseTheDllRecorded) {
    const struct {
        const char* fault;
        Link link;
        Args args;
        int exitCode;
        const char* message;
    } cases[] = {
        {"fault cmd=34 silent", Link::Com, {"info"}, 4,
         "tavoro: UHFGetTemperature failed: no reply from the reader within 450 ms\n"},
        {"fault cmd=00 code=11", Link::Tcp, {"info"}, 4,
         "tavoro: UHFGetHardwareVersion failed: the reader answered another command (reply code "
         "0x11, expected 0x01)\n"},
        {"fault cmd=2C status=00", Link::Tcp, {"region", "1", "2"}, 5,
         "tavoro: UHFSetRegion failed: reader refused the command (status 0x00)\n"},
        // The reader goes away instead of answering: a lost link, not silence.
        {"fault cmd=34 close", Link::Tcp, {"info"}, 7,
         "tavoro: UHFGetTemperature failed: the link to the reader was lost: the reader closed the "
         "connection\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Two rows plant a fault on command 34, so the earlier one has to go before the next is
        // set.
        control("clear");
        control(c.fault);
        const ToolRun run = tool(c.args, c.link);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.message);
    }
    // Calls runTool directly because tool() would add a working link in front.
    const ToolRun closedPort = runTool(TAVORO_TOOL_PATH, {"--com", "99", "info"});
    EXPECT_EQ(closedPort.exitCode, 3);
    EXPECT_EQ(closedPort.err, "tavoro: could not open COM99: no such port (system error 2)\n");
}

// The virtual reader built for Windows: inside the tool (--sim) and as the
// program tavoro-sim.exe, which serves TCP and says why it refuses a start.
TEST(ToolExeEmbeddedReader, SimTracesTheConversationAndTakesFaults) {
    const ToolRun traced = runTool(TAVORO_TOOL_PATH, {"--sim", "--trace", "info"});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
    EXPECT_NE(traced.out.find("hardware version:  V1.2.3\n"), std::string::npos) << traced.out;
    // The frame is eight bytes long, as its 00 08 says, and 3C is the XOR of 00, 08 and 34. The
    // trace goes to the error output, apart from the results.
    const std::regex request(R"(host>sim +UHFGetTemperature \(0x34\) +A5 5A 00 08 34 3C 0D 0A)");
    EXPECT_TRUE(std::regex_search(traced.err, request)) << traced.err;

    const ToolRun faulted = runTool(TAVORO_TOOL_PATH, {"--sim", "--sim-control", "fault cmd=34 silent", "info"});
    EXPECT_EQ(faulted.exitCode, 4) << faulted.err;
    EXPECT_NE(faulted.err.find("UHFGetTemperature failed: no reply"), std::string::npos) << faulted.err;
}

TEST(SimExe, SaysWhyItRefusesItsArguments) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--tcp", "70000"}, "tavoro-sim: --tcp 70000: port out of range (0 to 65535)"},
        {{"--pty"}, "tavoro-sim: no pseudo-terminal on Windows: serve TCP (--tcp PORT)"},
        {{"relay", "--listen", "0"}, "tavoro-sim: relay is not available on Windows"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = runTool(TAVORO_SIM_EXE_PATH, c.args);
        // A server that started after all would be killed at the time limit with exit code -1,
        // which is nonzero too, so the text below is what proves the refusal.
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// The library's part comes from Tavoro.dll's own export.
TEST(ToolExeVersion, NamesTheToolAndTheLibraryItRuns) {
    // Both halves are compared with the one version this test was built with, so a DLL from
    // another build fails here.
    const std::string version = TAVORO_VERSION_TEXT;
    const ToolRun run = runTool(TAVORO_TOOL_PATH, {"--version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "tavoro " + version + " (library " + version + ")\n");
}

// Tavoro.dll reads TAVORO_TRACE as it loads: a program that knows nothing of
// the trace still gets one.
TEST_F(ToolExe, TheEnvironmentTracesAProgramThatDoesNotAsk) {
    char directory[MAX_PATH + 1] = "";
    GetTempPathA(sizeof directory, directory);
    const std::string path = std::string(directory) + "tavoro_exe_environment_trace.log";
    // A log left by an earlier run could otherwise satisfy the checks.
    DeleteFileA(path.c_str());
    // Set in this process for the child to inherit, and removed right after the run so that later
    // children start without it.
    SetEnvironmentVariableA("TAVORO_TRACE", path.c_str());
    const ToolRun run = tool({"info"}, Link::Com);
    SetEnvironmentVariableA("TAVORO_TRACE", nullptr);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    trace_checks::expectEnvironmentTraceOfInfo(path);
    DeleteFileA(path.c_str());
}

TEST_F(ToolExe, InventoryOverTheComPortCountsEveryReport) {
    const ToolRun run = tool({"--json", "--seconds", "1", "inventory"}, Link::Com);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::smatch summary;
    const std::regex summaryLine(R"re(\{"event":"summary","tags":4,"reads":(\d+),)re");
    ASSERT_TRUE(std::regex_search(run.out, summary, summaryLine)) << run.out;
    const std::string stats = m_control.command("stats");
    // The spaces around the number make it match whole: 12 reads do not pass for 120 reports.
    EXPECT_NE(stats.find(" reports=" + summary[1].str() + " "), std::string::npos)
        << stats << " vs " << summary[1];
}

TEST_F(ToolExe, TagWriteReadsBack) {
    // CAFE0001 is four bytes, that is two 16-bit words, hence the count of 2 in the read.
    ASSERT_EQ(tool({"write", "user", "4", "CAFE0001"}, Link::Tcp).exitCode, 0);
    const ToolRun read = tool({"--json", "read", "user", "4", "2"}, Link::Com);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "{\"bank\":\"user\",\"start\":4,\"words\":2,\"data\":\"CAFE0001\"}\n");
}

// The GS1 encoder of tavoro.exe: an SGTIN written from GTIN and serial over
// the COM port, read back decoded over TCP.
TEST_F(ToolExe, AnSgtinWrittenFromItsGtinAndSerialReadsBackDecoded) {
    // The first filter selects the tag by its present EPC; the one after "write" is the SGTIN
    // filter value 3.
    const ToolRun written = tool({"--filter", "epc:32:E2000017220A012345678902", "epc", "write", "--gtin",
                                  "80614141123458", "--serial", "6789", "--filter", "3", "--prefix-length", "7"},
                                 Link::Com);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    // The tag now answers to its new EPC. Its last digits 1A85 are the serial 6789 in hex, and 74
    // after the header 30 starts with the bits 011 (filter 3) and 101 (partition 5, a 7-digit
    // prefix).
    const ToolRun read = tool({"--filter", "epc:32:3074257BF7194E4000001A85", "--json", "epc", "read"}, Link::Tcp);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.out.find("\"gtin\":\"80614141123458\",\"serial\":\"6789\""), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("\"epc\":\"3074257BF7194E4000001A85\",\"pc\":\"3000\""), std::string::npos) << read.out;
}

}  // namespace
}  // namespace tavoro::test
