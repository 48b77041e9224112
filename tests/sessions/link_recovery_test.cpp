// The recovery a C host makes after a lost link, through the real library
// (libtavoro.so, or Tavoro.dll under Wine) against the fixture's virtual
// reader over TCP and over its pseudo-terminal (COM5 under Wine): the
// sequence the header and the user guide give, call by call, with what each
// call returns. The fixture's reader cannot be killed, so a reader that dies
// is one that drops its link (TCP: the connection; serial: its pty, back on
// a new one), and one that restarts also forgets its state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_control.h"
#include "support/eventually.h"
#include "tavoro.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tavoro::test::eventually;
using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::statValue;

TavoroLinkState linkState() {
    TavoroLinkState state{};
    TavoroGetLinkState(&state);
    return state;
}

// Pops until the ring gives nothing three times running; counts the records.
uint64_t popAll() {
    uint64_t records = 0;
    int32_t length = 0;
    uint8_t record[256];
    for (int misses = 0; misses < 3;) {
        if (UHF_GetReceived_EX(&length, record) == 0) {
            ++records;
            misses = 0;
        } else {
            ++misses;
        }
    }
    return records;
}

uint64_t popFor(milliseconds span) {
    uint64_t records = 0;
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        records += popAll();
        std::this_thread::sleep_for(milliseconds(2));
    }
    return records;
}

enum class Link { Tcp, Serial };
enum class Event {
    KilledDuringInventory,    // the link goes mid-stream
    RestartedDuringInventory, // the link goes mid-stream and the reader comes back at its defaults
    ClosedAndReopenedIdle,    // the link goes while nothing runs
};

struct RecoveryCase {
    const char* name;
    Link link;
    Event event;
};

class LinkRecovery : public ::testing::TestWithParam<RecoveryCase> {
protected:
    void SetUp() override {
        endpoints = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
        ASSERT_TRUE(control.connect(endpoints->controlPort));
        ASSERT_EQ(control.command("reset"), "ok");
        if (!tcp()) {
            // An earlier case left the reader on a later pty than the ready
            // file names: a fresh one, whose name the reopen gives.
            control.command("pty close");
            const std::string reopened = control.command("pty reopen");
            ASSERT_EQ(reopened.compare(0, 3, "ok "), 0) << reopened;
            ptyPath = reopened.substr(3);
        }
    }
    void TearDown() override {
        UHFStopGet();
        close();
        control.command("pty reopen");  // the next case finds the pty open, whatever failed
        control.command("set stream-rate 100");
    }
    bool tcp() const { return GetParam().link == Link::Tcp; }
    int32_t open() {
        if (tcp()) return TCPConnect("127.0.0.1", endpoints->tcpPort);
#if defined(_WIN32)
        return ComOpen(TAVORO_SIM_COM);
#else
        return ComOpenPath(ptyPath.c_str());
#endif
    }
    void close() {
        if (tcp()) TCPDisconnect();
        else ClosePort();
    }
    uint64_t stat(const char* key) { return statValue(control.command("stats"), key); }

    std::optional<SimEndpoints> endpoints;
    SimControl control;
    std::string ptyPath;
};

TEST_P(LinkRecovery, TheDocumentedSequenceBringsCommandsAndInventoryBack) {
    const RecoveryCase& c = GetParam();
    const bool streaming = c.event != Event::ClosedAndReopenedIdle;
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(linkState().state, TAVORO_LINK_OPEN);
    if (streaming) {
        ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
        ASSERT_EQ(UHFInventory(), 0);
        uint64_t received = popFor(milliseconds(200));
        EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_RUNNING);
        // Held still, everything written so far arrives.
        ASSERT_EQ(control.command("set stream-rate 0"), "ok");
        ASSERT_TRUE(eventually([&] { return stat("queued") == 0; }));
        received += popFor(milliseconds(50));
        EXPECT_EQ(received, stat("reports"));
    }

    // The reader goes (and, restarting, comes back at its defaults).
    const bool restarts = c.event == Event::RestartedDuringInventory;
    if (tcp()) {
        ASSERT_TRUE(!restarts || control.command("reset") == "ok");
        ASSERT_EQ(control.command("disconnect"), "ok");
    } else {
        ASSERT_EQ(control.command("pty close").compare(0, 3, "ok "), 0);
        ASSERT_TRUE(!restarts || control.command("reset") == "ok");
    }
    // A reader that goes is seen within a second, idle or streaming.
    EXPECT_TRUE(eventually([] { return linkState().state == TAVORO_LINK_LOST; }, milliseconds(1000)))
        << "cause " << linkState().cause;
    if (streaming) {
        EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_INTERRUPTED);
        int32_t length = 0;
        uint8_t record[256];
        EXPECT_EQ(UHF_GetReceived_EX(&length, record), -1);
        TavoroCallDetail detail{};
        TavoroGetLastCallDetail(&detail);
        EXPECT_EQ(detail.refusal, TAVORO_REFUSAL_LINK_LOST);
    }
    if (!tcp()) {
        const std::string reopened = control.command("pty reopen");
        ASSERT_EQ(reopened.compare(0, 3, "ok "), 0) << reopened;
        ptyPath = reopened.substr(3);
    }

    // 1. Close; 2. open again; the next command is answered, nothing else first.
    close();
    ASSERT_TRUE(eventually([&] { return open() == 0; })) << "the reader does not take the link again";
    EXPECT_EQ(linkState().state, TAVORO_LINK_OPEN);
    int32_t temperature = -1;
    EXPECT_EQ(UHFGetTemperature(&temperature), 0) << "the first command after the reconnect";
    EXPECT_EQ(temperature, 26);

    if (streaming) {
        // The original's own recovery keeps working: a stop on the new link
        // is acknowledged, though no receive thread reads it any more.
        EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_INTERRUPTED);
        EXPECT_EQ(UHFStopGet(), 0);
        EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_IDLE);
    }
    // 3. A new inventory: every report of it arrives.
    ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
    const uint64_t before = stat("reports");
    ASSERT_EQ(UHFInventory(), 0);
    uint64_t received = popFor(milliseconds(300));
    ASSERT_EQ(UHFStopGet(), 0);
    received += popAll();
    EXPECT_GT(received, 0u);
    EXPECT_EQ(received, stat("reports") - before) << "reports of the new run lost";
}

INSTANTIATE_TEST_SUITE_P(
    Events, LinkRecovery,
    ::testing::Values(
        RecoveryCase{"TcpReaderKilledDuringInventory", Link::Tcp, Event::KilledDuringInventory},
        RecoveryCase{"TcpReaderRestartedDuringInventory", Link::Tcp, Event::RestartedDuringInventory},
        RecoveryCase{"TcpConnectionClosedWhileIdle", Link::Tcp, Event::ClosedAndReopenedIdle},
        RecoveryCase{"SerialReaderKilledDuringInventory", Link::Serial, Event::KilledDuringInventory},
        RecoveryCase{"SerialReaderRestartedDuringInventory", Link::Serial, Event::RestartedDuringInventory},
        RecoveryCase{"PtyClosedAndReopenedWhileIdle", Link::Serial, Event::ClosedAndReopenedIdle}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// A command waiting for its reply on a 10 s responsive deadline ends
// promptly when it can get none: the reader closed the connection
// instead of answering (the link is then lost, and the wait used to poll
// the closed peer tens of thousands of times), or another thread closes the
// link (the close used to wait out the whole deadline).
struct WaitEndCase {
    const char* name;
    Link link;
    const char* fault;
    bool closedByHost;
    int32_t linkAfter;  // TAVORO_LINK_*
};

class CommandWaitEnds : public ::testing::TestWithParam<WaitEndCase> {
protected:
    void TearDown() override {
        TavoroSetReplySchedule(TAVORO_SCHEDULE_PACED, 0);
        control.command("clear");
        if (GetParam().link == Link::Tcp) {
            TCPDisconnect();
        } else {
            ClosePort();
            control.command("pty close");  // and the late answer queued for it
            control.command("pty reopen");
        }
    }
    SimControl control;
};

TEST_P(CommandWaitEnds, WithoutPollingAClosedPeerOrHoldingUpTheClose) {
    const WaitEndCase& c = GetParam();
    const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(endpoints);
    ASSERT_TRUE(control.connect(endpoints->controlPort));
    ASSERT_EQ(control.command("reset"), "ok");
    const bool tcp = c.link == Link::Tcp;
    if (tcp) {
        ASSERT_EQ(TCPConnect("127.0.0.1", endpoints->tcpPort), 0);
    } else {
#if defined(_WIN32)
        ASSERT_EQ(ComOpen(TAVORO_SIM_COM), 0);
#else
        // The pty the reader has now (an earlier case may have reopened it).
        control.command("pty close");
        const std::string reopened = control.command("pty reopen");
        ASSERT_EQ(reopened.compare(0, 3, "ok "), 0) << reopened;
        ASSERT_EQ(ComOpenPath(reopened.substr(3).c_str()), 0);
#endif
    }
    ASSERT_EQ(TavoroSetReplySchedule(TAVORO_SCHEDULE_RESPONSIVE, 10000), 0);
    ASSERT_EQ(control.command(std::string("fault cmd=34 next=1 ") + c.fault).compare(0, 2, "ok"), 0);
    const uint64_t framesBefore = statValue(control.command("stats"), "frames-in");

    int32_t result = 0;
    TavoroCallDetail detail{};
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread command([&] {
        int32_t temperature = 0;
        result = UHFGetTemperature(&temperature);
        TavoroGetLastCallDetail(&detail);
        done = true;
    });
    milliseconds closeTook{0};
    if (c.closedByHost) {
        ASSERT_TRUE(eventually([&] { return statValue(control.command("stats"), "frames-in") > framesBefore; }))
            << "the request never came";
        const auto closeAt = Clock::now();
        if (tcp) TCPDisconnect();
        else ClosePort();
        closeTook = std::chrono::duration_cast<milliseconds>(Clock::now() - closeAt);
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }, milliseconds(15000)));
    command.join();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(detail.result, -2) << "no reply";
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_LT(closeTook, milliseconds(1000));
    EXPECT_LT(detail.polls, 1000u) << "polled a link that can bring nothing more";
    EXPECT_EQ(linkState().state, c.linkAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CommandWaitEnds,
    ::testing::Values(
        WaitEndCase{"TcpReaderClosesInsteadOfAnswering", Link::Tcp, "close", false, TAVORO_LINK_LOST},
        WaitEndCase{"TcpDisconnectOnAnotherThread", Link::Tcp, "late=20000", true, TAVORO_LINK_CLOSED},
        WaitEndCase{"ClosePortOnAnotherThread", Link::Serial, "late=20000", true, TAVORO_LINK_CLOSED}),
    [](const ::testing::TestParamInfo<WaitEndCase>& info) { return std::string(info.param.name); });

// A host that breaks the one-call-at-a-time rule: the session serialises
// its calls, so sends never meet a concurrent close and two stops never join
// one worker (ThreadSanitizer watches this case in the test run).
TEST(DefaultSessionThreads, CallsFromSeveralThreadsAreSerialised) {
    const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(endpoints);
    SimControl control;
    ASSERT_TRUE(control.connect(endpoints->controlPort));
    ASSERT_EQ(control.command("reset"), "ok");
    ASSERT_EQ(TCPConnect("127.0.0.1", endpoints->tcpPort), 0);
    // The threads contend for at least 1.5 s, and on a slow machine (the
    // sanitizers, two loaded cores) until a command has been answered amid
    // the contention, within a generous bound.
    const auto until = Clock::now() + milliseconds(1500);
    const auto atMost = Clock::now() + milliseconds(15000);
    std::atomic<int> answered{0};
    const auto contending = [&] {
        const auto now = Clock::now();
        return now < until || (answered.load() == 0 && now < atMost);
    };
    // Why the temperature calls failed, by transaction result (-1 .. -6) and
    // refusal, to tell a starved caller from a reader that never answered.
    std::map<std::pair<int32_t, int32_t>, int> failures;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        int32_t temperature = 0;
        while (contending()) {
            if (UHFGetTemperature(&temperature) == 0) {
                ++answered;
                continue;
            }
            TavoroCallDetail detail{};
            TavoroGetLastCallDetail(&detail);
            ++failures[{detail.result, detail.refusal}];
        }
    });
    threads.emplace_back([&] {
        while (contending()) {
            UHFInventory();
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    for (int stopper = 0; stopper < 2; ++stopper)
        threads.emplace_back([&] {
            while (contending()) {
                UHFStopGet();
                std::this_thread::sleep_for(milliseconds(7));
            }
        });
    threads.emplace_back([&] {
        while (contending()) {
            TCPDisconnect();
            TCPConnect("127.0.0.1", endpoints->tcpPort);
            std::this_thread::sleep_for(milliseconds(30));
        }
    });
    threads.emplace_back([&] {
        int32_t length = 0;
        uint8_t record[256];
        TavoroLinkState state{};
        while (contending()) {
            UHF_GetReceived_EX(&length, record);
            TavoroGetLinkState(&state);
        }
    });
    for (std::thread& thread : threads) thread.join();
    std::ostringstream failed;
    for (const auto& [cause, count] : failures)
        failed << " result " << cause.first << " refusal " << cause.second << ": " << count << ";";
    EXPECT_GT(answered.load(), 0) << "temperature failures:" << failed.str();
    // Whatever the threads left, the session is whole: stopped, reconnected, answering.
    UHFStopGet();
    TCPDisconnect();
    ASSERT_EQ(TCPConnect("127.0.0.1", endpoints->tcpPort), 0);
    int32_t temperature = 0;
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);
    EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_IDLE);
    TCPDisconnect();
}

}  // namespace
