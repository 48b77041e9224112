// SIGHUP end to end: readers added, removed and changed while the others
// stream, a reload that changes nothing, a file that fails the checks and a
// reload that a SIGTERM cuts short. The consumer (QoS 1, dedup on gateway,
// reader and seq) must get every read of every reader across the reload
// exactly once, its seqs gap-free and none used twice.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "gateway_e2e.h"
#include "notify_socket.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ReadTally;

class GatewayReload : public e2e::GatewayEndToEnd {
protected:
    using Readers = std::vector<Listed>;

    // Sends SIGHUP and waits for the reload's summary line, the `count`-th.
    void reload(const std::string& line, size_t count = 1) {
        ASSERT_EQ(::kill(gateway.pid(), SIGHUP), 0);
        ASSERT_TRUE(waitLogged(line, count)) << gateway.output();
    }
    bool waitLogged(const std::string& text, size_t count = 1, milliseconds timeout = seconds(10)) const {
        const auto until = steady_clock::now() + timeout;
        while (steady_clock::now() < until) {
            if (logged(text) >= count) return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }
    size_t logged(const std::string& text) const {
        const std::string output = gateway.output();
        size_t n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    }
    size_t statuses(const std::string& name) const { return consumer.messagesOn(status(name)).size(); }
    static std::string status(const std::string& name) { return "tavoro/dock/" + name + "/status"; }
    // Every read the program took of `name`, in every run and every reader
    // it had under that name, arrived once: seqs 1 to the total, none twice.
    void expectEveryReadOnce(const std::string& name, uint64_t sent) {
        const uint64_t taken = readsTaken()[name];
        EXPECT_EQ(taken, sent) << name << "\n" << gateway.output();
        ASSERT_TRUE(waitForUnique(name, sent)) << name << "\n" << gateway.output();
        const ReadTally tally = ReadTally::of(consumer.messages());
        EXPECT_EQ(tally.unique("dock", name), sent) << name;
        EXPECT_EQ(tally.highestSeq("dock", name), sent) << name;
        expectGapFreeAndNeverReused(tally, name);
    }
    Readers doors(std::initializer_list<size_t> which) const {
        Readers list;
        for (size_t i : which) list.push_back({reader(i), ports[i]});
        return list;
    }
};

TEST_F(GatewayReload, AReaderAddedStartsWhileTheOthersStreamOnUntouched) {
    startReaders({300, 300, 300});
    startGateway(writeConfigWith(doors({0, 1})));
    ASSERT_TRUE(waitSeen(status("door-2"), "\"online\"", 1)) << gateway.output();
    ASSERT_TRUE(waitSeen(status("door-1"), "\"online\"", 1)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(800));
    const size_t door1Statuses = statuses("door-1"), door2Statuses = statuses("door-2");

    writeConfigWith(doors({0, 1, 2}));
    reload("reload: readers; added: door-3; 2 unchanged");
    ASSERT_TRUE(waitSeen(status("door-3"), "\"online\"", 1)) << gateway.output();
    EXPECT_THAT(gateway.output(), HasSubstr("reader door-3 continues from seq 1"));
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(statuses("door-1"), door1Statuses);
    EXPECT_EQ(statuses("door-2"), door2Statuses);
    stopGateway();

    for (size_t i = 0; i < 3; ++i) expectEveryReadOnce(reader(i), reportsSent(i));
}

TEST_F(GatewayReload, AReaderRemovedHasItsReadsDeliveredAndItsStatusSaysRemoved) {
    startReaders({400, 400});
    startGateway(writeConfig());
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(milliseconds(800));
    const size_t door2Statuses = statuses("door-2");

    writeConfigWith(doors({1}));
    reload("reload: readers; removed: door-1; 1 unchanged");
    ASSERT_TRUE(waitSeen(status("door-1"), "\"removed\"", 1)) << gateway.output();
    // Delivered while the gateway runs on: every read up to the removal.
    const uint64_t sent = reportsSent(0);
    ASSERT_TRUE(waitForUnique("door-1", sent)) << gateway.output();
    const auto last = consumer.messagesOn(status("door-1")).back();
    EXPECT_EQ(nlohmann::json::parse(last.payload)["state"], "offline") << last.payload;
    EXPECT_EQ(nlohmann::json::parse(last.payload)["error"], "removed") << last.payload;
    // Kept by the broker: what a consumer that comes later is told.
    test::MqttTestClient client;
    std::string error;
    ASSERT_TRUE(client.connect(broker.port(), {status("door-1"), "tavoro/dock/door-1/command/reply"}, &error))
        << error;
    ASSERT_TRUE(client.waitFor(status("door-1"), "\"removed\"", 5000));
    EXPECT_TRUE(client.messagesOn(status("door-1")).back().retained);
    // It is gone from the commands too.
    client.publish("tavoro/dock/door-1/command", R"({"id":"x","command":"info"})");
    EXPECT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "unknown reader", 5000));

    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(statuses("door-2"), door2Statuses);
    EXPECT_EQ(reportsSent(0), sent);  // the reader's inventory was stopped
    stopGateway();
    // The removed reader's status stays; the stop tells the others'.
    EXPECT_EQ(consumer.messagesOn(status("door-1")).back().payload, last.payload);
    for (size_t i = 0; i < 2; ++i) expectEveryReadOnce(reader(i), reportsSent(i));
}

// Taken out and put back by two reloads: its seqs go on from where they
// stopped (none given twice, none skipped), as after a restart.
TEST_F(GatewayReload, AReaderRemovedAndAddedAgainGoesOnWithItsSeq) {
    startReaders({400, 400});
    startGateway(writeConfig());
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(milliseconds(500));
    writeConfigWith(doors({1}));
    reload("reload: readers; removed: door-1; 1 unchanged");
    ASSERT_TRUE(waitSeen(status("door-1"), "\"removed\"", 1)) << gateway.output();
    const uint64_t beforeRemoval = reportsSent(0);
    ASSERT_TRUE(waitForUnique("door-1", beforeRemoval)) << gateway.output();

    writeConfigWith(doors({0, 1}));
    reload("reload: readers; added: door-1; 1 unchanged");
    ASSERT_TRUE(waitSeen(status("door-1"), "\"online\"", 2)) << gateway.output();
    ASSERT_TRUE(waitLogged("reader door-1 continues from seq", 2)) << gateway.output();
    EXPECT_EQ(logged("reader door-1 continues from seq 1\n"), 1u) << gateway.output();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GT(reportsSent(0), beforeRemoval);
    stopGateway();
    for (size_t i = 0; i < 2; ++i) expectEveryReadOnce(reader(i), reportsSent(i));
}

TEST_F(GatewayReload, AReaderGivenAnotherAddressReconnectsThereAndItsSeqGoesOn) {
    startReaders({300, 300, 300});  // the third is where door-1 moves
    startGateway(writeConfigWith(doors({0, 1})));
    ASSERT_TRUE(waitSeen(status("door-1"), "\"online\"", 1)) << gateway.output();
    ASSERT_TRUE(waitSeen(status("door-2"), "\"online\"", 1)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(800));
    const size_t door2Statuses = statuses("door-2");

    writeConfigWith({{"door-1", ports[2]}, {"door-2", ports[1]}});
    reload("reload: readers; changed (reconnecting): door-1; 1 unchanged");
    ASSERT_TRUE(waitSeen(status("door-1"), "\"online\"", 2)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(800));
    const uint64_t atTheOldAddress = reportsSent(0);
    EXPECT_GT(reportsSent(2), 0u);
    EXPECT_EQ(statuses("door-2"), door2Statuses);
    stopGateway();

    EXPECT_EQ(reportsSent(0), atTheOldAddress);  // left for good
    expectEveryReadOnce("door-1", atTheOldAddress + reportsSent(2));
    expectEveryReadOnce("door-2", reportsSent(1));
}

// Under systemd too: each reload is told as RELOADING=1, then READY=1.
TEST_F(GatewayReload, AReloadThatChangesNoReaderTouchesNothing) {
    startReaders({500, 500});
    test::NotifySocket systemd("@tavoro-gateway-reload-" + std::to_string(::getpid()));
    ASSERT_TRUE(systemd.ok());
    gateway.setEnvironment("NOTIFY_SOCKET", systemd.address());
    const std::string config = writeConfig();
    startGateway(config);
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(milliseconds(500));
    const size_t door1Statuses = statuses("door-1"), door2Statuses = statuses("door-2");
    const uint64_t before = ReadTally::of(consumer.messages()).highestSeq("dock", "door-1");

    std::ofstream(config, std::ios::app) << "# touched\n";
    reload("reload: no reader changed");
    EXPECT_THAT(gateway.output(), Not(HasSubstr("needs a restart")));
    // A key read only at the start: named, and ignored; the log level: taken.
    writeConfigWith(doors({0, 1}), "max_inflight = 10\n[log]\nlevel = \"debug\"\n");
    reload("reload: no reader changed", 2);
    EXPECT_THAT(gateway.output(), HasSubstr("reload: mqtt.max_inflight changed: needs a restart; the running value stays"));
    EXPECT_THAT(gateway.output(), HasSubstr("reload: log level debug"));
    EXPECT_THAT(gateway.output(), Not(HasSubstr("log.level changed")));
    std::vector<std::string> told;
    while (const auto got = systemd.next(milliseconds(100))) told.push_back(got->text.substr(0, got->text.find('\n')));
    EXPECT_THAT(told, ::testing::ElementsAre("READY=1", "RELOADING=1", "READY=1", "RELOADING=1", "READY=1"));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GT(ReadTally::of(consumer.messages()).highestSeq("dock", "door-1"), before);
    EXPECT_EQ(statuses("door-1"), door1Statuses);
    EXPECT_EQ(statuses("door-2"), door2Statuses);
    stopGateway();

    for (size_t i = 0; i < 2; ++i) expectEveryReadOnce(reader(i), reportsSent(i));
}

TEST_F(GatewayReload, AFileThatFailsTheChecksIsRefusedWithItsReasonsAndTheRunningOneGoesOn) {
    startReaders({300, 300});
    startGateway(writeConfigWith(doors({0})));
    ASSERT_TRUE(waitSeen(status("door-1"), "\"online\"", 1)) << gateway.output();
    const size_t door1Statuses = statuses("door-1");

    // Two mistakes at once (both told), and a reader that would be added.
    writeConfigWith({{"door-1", ports[0]}, {"door-1", ports[1]}}, "qos = 7\n");
    reload("reload refused: " + dir + "/gateway.toml fails the checks; the running configuration goes on");
    const std::string output = gateway.output();
    EXPECT_THAT(output, HasSubstr("reload: " + dir + "/gateway.toml:"));
    EXPECT_THAT(output, HasSubstr("mqtt.qos"));
    EXPECT_THAT(output, HasSubstr("\"door-1\" is used by an earlier reader"));
    const uint64_t seqAtRefusal = ReadTally::of(consumer.messages()).highestSeq("dock", "door-1");
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_GT(ReadTally::of(consumer.messages()).highestSeq("dock", "door-1"), seqAtRefusal);
    EXPECT_EQ(statuses("door-1"), door1Statuses);

    // Put right, the next one applies.
    writeConfigWith(doors({0, 1}));
    reload("reload: readers; added: door-2; 1 unchanged");
    ASSERT_TRUE(waitSeen(status("door-2"), "\"online\"", 1)) << gateway.output();
    stopGateway();
    for (size_t i = 0; i < 2; ++i) expectEveryReadOnce(reader(i), reportsSent(i));
}

// SIGTERM right behind a SIGHUP whose reload removes, adds and changes
// readers (and a SIGHUP right behind a SIGTERM): the stop comes within 5 s
// all the same, every status the broker keeps says offline, and the reads
// of every reader taken in any of the runs arrive once. Several gaps
// between the two signals, on one queue; a negative one sends SIGTERM first.
TEST_F(GatewayReload, ASigtermDuringAReloadStillStopsWithinFiveSecondsWithEveryStatusOffline) {
    startReaders({300, 300, 300, 300});
    const Readers before = doors({0, 1});
    const Readers after = {{"door-2", ports[3]}, {"door-3", ports[2]}};  // door-1 removed, door-2 moved, door-3 added
    for (const int gapMs : {0, 5, 30, 150, -5}) {
        startGateway(writeConfigWith(before));
        ASSERT_TRUE(waitLogged("reader door-2 continues from seq")) << gateway.output();
        ASSERT_TRUE(waitSeen(status("door-2"), "\"online\"", 1)) << gateway.output();
        std::this_thread::sleep_for(milliseconds(300));
        writeConfigWith(after);
        const auto asked = steady_clock::now();
        if (gapMs < 0) {
            ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
            std::this_thread::sleep_for(milliseconds(-gapMs));
        }
        ASSERT_EQ(::kill(gateway.pid(), SIGHUP), 0);
        if (gapMs >= 0) std::this_thread::sleep_for(milliseconds(gapMs));
        EXPECT_EQ(gateway.stop(SIGTERM), 0) << "gap " << gapMs << " ms\n" << gateway.output();
        EXPECT_LT(steady_clock::now() - asked, seconds(5)) << "gap " << gapMs << " ms";
        for (const char* name : {"door-1", "door-2", "door-3"}) {
            const auto told = consumer.messagesOn(status(name));
            if (told.empty()) continue;  // door-3, when the stop came first
            EXPECT_EQ(nlohmann::json::parse(told.back().payload)["state"], "offline")
                << name << ", gap " << gapMs << " ms: " << told.back().payload;
        }
        ASSERT_TRUE(waitSeen("tavoro/dock/status", "offline", 1)) << gateway.output();
        EXPECT_EQ(consumer.messagesOn("tavoro/dock/status").back().payload, "offline");
    }
    // door-2's reads came from two virtual readers; door-3's only from the third.
    expectEveryReadOnce("door-1", reportsSent(0));
    expectEveryReadOnce("door-2", reportsSent(1) + reportsSent(3));
    expectEveryReadOnce("door-3", reportsSent(2));
}

}  // namespace
}  // namespace tavoro::gateway
