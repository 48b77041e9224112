// The tool's inventory command over time: until Ctrl-C, and through a lost
// link with and without --reconnect. The real binary over
// libtavoro against the virtual reader in the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "simulator/simulator.h"
#include "sim_control.h"
#include "tool_process.h"

namespace tavoro::test {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Restarts the search one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Gives each test its own running reader, so the counters a test reads start with that test.
class InventoryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        // Port 0 lets the system pick a free port; tcp() asks the reader for the real one, so it
        // can be called only after start().
        options.tcpPort = 0;
        m_reader = std::make_unique<sim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(m_reader->start(&error)) << error;
    }
    Args tcp(std::initializer_list<const char*> words) const {
        Args args = {"--tcp", "127.0.0.1:" + std::to_string(m_reader->tcpPort())};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }
    uint64_t stat(const char* key) { return statValue(m_reader->control("stats"), key); }
    // Once the tool streams, the reader drops the link (`lines` run first).
    std::thread dropWhileStreaming(std::vector<std::string> lines) {
        // The lines are captured by value because the thread outlives this call. It also uses the
        // fixture, so the caller must join it before the test ends.
        return std::thread([this, lines] {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            // Waits for 20 reports so that the loss falls in the middle of a running inventory.
            // After ten seconds it drops the link regardless, which lets a stuck run fail its
            // checks instead of hanging here.
            while (Clock::now() < deadline && (stat("inventory") != 1 || stat("reports") < 20))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (const std::string& line : lines) m_reader->control(line);
            m_reader->control("disconnect");
        });
    }

    std::unique_ptr<sim::Simulator> m_reader;
};

TEST_F(InventoryCommand, WithoutSecondsRunsUntilCtrlC) {
    const auto start = Clock::now();
    // The first read event is the cue for the interrupt, so Ctrl-C meets an inventory that is
    // already delivering.
    const ToolRun run = runToolAndInterrupt(TAVORO_TOOL_PATH, tcp({"--json", "inventory"}), "{\"event\":\"read\"");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\"interrupted\":true"), std::string::npos) << run.out;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "it ran on after Ctrl-C";
    EXPECT_EQ(stat("inventory"), 0u) << "the reader was not stopped";
}

// A reader that drops the link (and one that restarts meanwhile, coming back
// at its defaults): the tool says so, reconnects, resumes and every report
// the reader wrote is read.
TEST_F(InventoryCommand, ReconnectCarriesOnThroughALostLink) {
    // Both rounds use the same reader: the first only drops the link, the second resets the reader
    // just before dropping it.
    for (const std::vector<std::string>& before : {std::vector<std::string>{}, std::vector<std::string>{"reset"}}) {
        SCOPED_TRACE(before.empty() ? "link dropped" : "reader restarted");
        std::thread drop = dropWhileStreaming(before);
        // The "online" event is the cue for the interrupt, so the run ends only after the link has
        // gone and come back.
        const ToolRun run = runToolAndInterrupt(TAVORO_TOOL_PATH, tcp({"--json", "--reconnect", "inventory"}),
                                                "\"state\":\"online\"");
        // Joined before the checks, since a std::thread destroyed while still joinable ends the
        // whole process.
        drop.join();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("tavoro: link lost: the reader closed the connection; reconnecting"),
                  std::string::npos) << run.err;
        EXPECT_NE(run.err.find("tavoro: link back after"), std::string::npos) << run.err;
        EXPECT_EQ(count(run.out, "{\"event\":\"link\",\"state\":\"lost\""), 1u);
        EXPECT_NE(run.out.find("\"losses\":1,\"reconnects\":1"), std::string::npos) << run.out;
        EXPECT_EQ(stat("inventory"), 0u) << "the reader was not stopped on the new link";
        // The exact comparison is made in the first round only, when this reader has served no
        // other run and its report count belongs to this one.
        if (before.empty()) {
            EXPECT_EQ(count(run.out, "{\"event\":\"read\""), stat("reports"));
        }
    }
}

TEST_F(InventoryCommand, WithoutReconnectALostLinkEndsTheRunWithItsCause) {
    std::thread drop = dropWhileStreaming({});
    // Twenty seconds outlast the ten that the drop may wait, so the lost link ends the run and not
    // the time limit.
    const ToolRun run = runTool(TAVORO_TOOL_PATH, tcp({"--json", "--seconds", "20", "inventory"}));
    drop.join();
    EXPECT_EQ(run.exitCode, 7) << run.err;
    EXPECT_NE(run.err.find("inventory failed: link lost: the reader closed the connection"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("\"link_lost\":true"), std::string::npos) << run.out;
    // Reads that arrived before the loss must still be printed, though the run ends in an error.
    EXPECT_EQ(count(run.out, "{\"event\":\"read\""), stat("reports")) << "reads before the loss went missing";
}

}  // namespace
}  // namespace tavoro::test
