// The tavoro-gateway program end to end: a real Mosquitto, virtual readers
// (tavoro-sim processes) and a real MQTT consumer that dedupes on
// (gateway, reader, seq). Streaming at several rates, the chaos cases
// (reader, broker and gateway killed and restarted), commands while others
// stream, and the command line.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gateway_e2e.h"
#include "ipv6_relay.h"
#include "notify_socket.h"
#include "sse_events.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using e2e::GatewayEndToEnd;
using test::GatewayProcess;
using test::MqttTestClient;
using test::ReadTally;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

// The virtual reader's default tags: EPC -> RSSI and antenna.
const std::map<std::string, std::pair<double, int>> kTags = {
    {"E2000017220A012345678901", {-48.0, 1}},
    {"E2000017220A012345678902", {-53.0, 2}},
    {"E2000017220A012345678903", {-57.5, 3}},
    {"E2000017220A012345678904", {-62.0, 4}},
};

// Compares three counts for each reader: reports sent by the simulator, reads taken by the gateway
// and distinct seqs at the consumer.
TEST_F(GatewayEndToEnd, FourReadersAtDifferentRatesEveryReportArrivesExactlyOnce) {
    startReaders({100, 300, 600, 1000});
    startGateway(writeConfig());
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(seconds(3));
    stopGateway();  // stops the inventories, delivers the queue

    // Read after the stop, when the inventories have ended and the counts no longer move.
    const auto taken = readsTaken();
    for (size_t i = 0; i < sims.size(); ++i) {
        const uint64_t sent = reportsSent(i);
        // Three seconds of streaming must give more than two seconds' worth, 2000 reports at 1000
        // per second. Without this, equal counts near zero would pass.
        EXPECT_GT(sent, static_cast<uint64_t>(rates[i] * 2));
        EXPECT_EQ(taken.at(reader(i)), sent) << reader(i);
        ASSERT_TRUE(waitForUnique(reader(i), sent)) << reader(i);
        const ReadTally tally = ReadTally::of(consumer.messages());
        EXPECT_EQ(tally.unique("dock", reader(i)), sent) << reader(i);
        // As many distinct seqs as reports, and the highest equal to that number: the seqs are
        // then exactly 1 to `sent`.
        EXPECT_EQ(tally.highestSeq("dock", reader(i)), sent) << reader(i);
        expectGapFreeAndNeverReused(tally, reader(i));
    }
    const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
    for (const auto& [key, read] : ReadTally::of(consumer.messages()).reads) {
        // Each read must carry the RSSI and antenna of its own tag, which shows that fields of
        // different reports are not mixed up on the way.
        const auto tag = kTags.find(read["epc"]);
        ASSERT_NE(tag, kTags.end()) << read.dump();
        EXPECT_EQ(read["pc"], "3000");
        EXPECT_EQ(read["rssi_dbm"], tag->second.first) << read.dump();
        EXPECT_EQ(read["antenna"], tag->second.second) << read.dump();
        EXPECT_TRUE(std::regex_match(read["time"].get<std::string>(), time)) << read.dump();
        EXPECT_FALSE(read.contains("extra"));
    }
}

// Also the log, in the journal's form (stderr is the stream JOURNAL_STREAM
// names) and at debug level: the loss and the return are one line each,
// the retries between them at debug, and neither the MQTT password nor the
// console token appears anywhere.
TEST_F(GatewayEndToEnd, AReaderKilledGoesOfflineAndItsRestartBringsItBackWithTheSeqGoingOn) {
    startReaders({200, 200});
    const std::string password = "pw-5f0c81d2", token = "token-9b77e3aa41";
    gateway.setEnvironment("TAVORO_TEST_MQTT_PASSWORD", password);
    gateway.setEnvironment("TAVORO_TEST_CONSOLE_TOKEN", token);
    struct stat log {};
    ASSERT_EQ(::stat(gateway.logPath().c_str(), &log), 0);
    gateway.setEnvironment("JOURNAL_STREAM", std::to_string(log.st_dev) + ":" + std::to_string(log.st_ino));
    const int httpPort = test::freePort();
    startGateway(writeConfig(200, "127.0.0.1:" + std::to_string(httpPort),
                             "username = \"gateway\"\npassword_env = \"TAVORO_TEST_MQTT_PASSWORD\"\n",
                             "[console]\ntoken_env = \"TAVORO_TEST_CONSOLE_TOKEN\"\n[log]\nlevel = \"debug\"\n"));
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(milliseconds(1500));

    const auto killed = steady_clock::now();
    ::kill(sims[0]->pid(), SIGKILL);
    sims[0]->stop();
    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"offline\"", 1, 2000)) << gateway.output();
    const auto detection = duration_cast<milliseconds>(steady_clock::now() - killed);
    RecordProperty("reader_loss_seen_ms", static_cast<int>(detection.count()));
    EXPECT_LT(detection, seconds(2));
    EXPECT_EQ(seen("tavoro/dock/door-2/status", "\"offline\""), 0u);

    // Away for a few retries (200, 400, 800 ms apart).
    std::this_thread::sleep_for(milliseconds(1300));
    restartReader(0);
    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 2)) << gateway.output();
    std::this_thread::sleep_for(seconds(1));
    stopGateway();

    // The outage as published: offline from the loss on (a new cause told,
    // the same `since`), never "connecting" again, then online.
    std::vector<nlohmann::json> told;
    for (const auto& message : consumer.messagesOn("tavoro/dock/door-1/status"))
        told.push_back(nlohmann::json::parse(message.payload));
    size_t firstOnline = 0;
    while (firstOnline < told.size() && told[firstOnline]["state"] != "online") ++firstOnline;
    ASSERT_LT(firstOnline + 2, told.size());
    const auto outageEnd = std::find_if(told.begin() + firstOnline + 1, told.end(),
                                        [](const nlohmann::json& status) { return status["state"] != "offline"; });
    ASSERT_NE(outageEnd, told.end());
    EXPECT_EQ((*outageEnd)["state"], "online");
    const auto outage = std::vector<nlohmann::json>(told.begin() + firstOnline + 1, outageEnd);
    ASSERT_FALSE(outage.empty());
    EXPECT_LE(outage.size(), 2u);  // the loss, then at most the connect's refusal
    for (const auto& status : outage) EXPECT_EQ(status["since"], outage.front()["since"]) << status.dump();

    const std::string output = gateway.output();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<4>reader door-1: offline: "), 1u) << output;
    EXPECT_EQ(count("<6>reader door-1: online again after "), 1u) << output;
    EXPECT_GE(count("<7>reader door-1: connect attempt "), 2u) << output;
    EXPECT_EQ(count("reader door-2: offline"), 0u) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex("<[3467]>[^<].*"))) << line;
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(output.find(token), std::string::npos) << output;

    const auto taken = readsTaken();
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(waitForUnique(reader(i), taken.at(reader(i)))) << reader(i);
        const ReadTally tally = ReadTally::of(consumer.messages());
        EXPECT_EQ(tally.unique("dock", reader(i)), taken.at(reader(i)));
        EXPECT_EQ(tally.highestSeq("dock", reader(i)), taken.at(reader(i)));
        expectGapFreeAndNeverReused(tally, reader(i));
    }
}

// The thread of the program whose name (comm) is `name`, or 0.
int threadNamed(int pid, const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return std::stoi(task.path().filename().string());
    }
    return 0;
}

// Under systemd (a socket standing in for its NOTIFY_SOCKET): READY=1 once
// the queue is open and the HTTP port bound, WATCHDOG=1 every half of
// WATCHDOG_USEC, none while the MQTT thread is held (stopped alone, as a
// debugger stops one thread: long enough for systemd to restart the
// service), again once it runs, and STOPPING=1 at SIGTERM.
TEST_F(GatewayEndToEnd, UnderSystemdItIsReadyOnceItServesAndPingsTheWatchdogOnlyWhileItsThreadsRun) {
    using Clock = test::NotifySocket::Clock;
    startReaders({100});
    test::NotifySocket systemd("@tavoro-gateway-e2e-" + std::to_string(::getpid()));
    ASSERT_TRUE(systemd.ok());
    const milliseconds watchdog(1500);
    gateway.setEnvironment("NOTIFY_SOCKET", systemd.address());
    gateway.setEnvironment("WATCHDOG_USEC", std::to_string(duration_cast<microseconds>(watchdog).count()));
    const int httpPort = test::freePort();
    startGateway(writeConfig(200, "127.0.0.1:" + std::to_string(httpPort)));

    const auto ready = systemd.next(seconds(10));
    ASSERT_TRUE(ready) << gateway.output();
    EXPECT_EQ(ready->text, "READY=1\nWATCHDOG=1");
    EXPECT_TRUE(test::waitForListener(static_cast<uint16_t>(httpPort), 1)) << "the HTTP port is not bound at READY=1";
    EXPECT_TRUE(std::filesystem::exists(dir + "/queue/lock")) << "the queue is not open at READY=1";

    // Pings while every thread runs, about every 750 ms, never more than 1.5 s apart.
    auto pingsFor = [&](milliseconds span) {
        std::vector<Clock::time_point> pings;
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            const auto got = systemd.next(duration_cast<milliseconds>(until - Clock::now()) + milliseconds(1));
            if (got && got->text == "WATCHDOG=1") pings.push_back(got->at);
            else if (got) ADD_FAILURE() << "unexpected notification: " << got->text;
        }
        return pings;
    };
    const auto pings = pingsFor(milliseconds(3200));
    ASSERT_GE(pings.size(), 3u);
    auto previous = ready->at;
    auto ms = [](Clock::duration span) { return duration_cast<milliseconds>(span).count(); };
    for (const auto& ping : pings) {
        EXPECT_GE(ms(ping - previous), 700);
        EXPECT_LE(ms(ping - previous), watchdog.count());
        previous = ping;
    }

    // The MQTT thread held: the pings stop for longer than WATCHDOG_USEC.
    const int mqtt = threadNamed(gateway.pid(), "gateway-mqtt");
    ASSERT_GT(mqtt, 0);
    if (::ptrace(PTRACE_SEIZE, mqtt, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "cannot stop one thread here (ptrace: " << std::strerror(errno) << ")";
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, mqtt, nullptr, nullptr), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(mqtt, &status, __WALL), mqtt);
    const auto held = Clock::now();
    const auto whileHeld = pingsFor(milliseconds(3500));
    const auto lastPing = whileHeld.empty() ? previous : whileHeld.back();
    EXPECT_GE(ms(Clock::now() - lastPing), watchdog.count()) << whileHeld.size() << " pings while held";
    EXPECT_LE(ms(lastPing - held), 2000);
    ASSERT_EQ(::ptrace(PTRACE_DETACH, mqtt, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_GE(pingsFor(milliseconds(2500)).size(), 1u) << "no ping once the thread runs again";

    stopGateway();
    bool stopping = false;
    while (const auto got = systemd.next(milliseconds(100))) stopping = stopping || got->text == "STOPPING=1";
    EXPECT_TRUE(stopping);
    const std::string output = gateway.output();
    EXPECT_THAT(output, HasSubstr("the MQTT thread has not run for 1000 ms: no watchdog ping"));
    EXPECT_THAT(output, HasSubstr("the MQTT thread runs again"));
}

// Reads keep coming for three seconds with no broker to take them. They have to wait in the queue
// and arrive after the broker's return.
TEST_F(GatewayEndToEnd, TheBrokerKilledForSecondsLosesNoRead) {
    startReaders({300, 300});
    // The broker keeps no session: the consumer (back within 100 ms of the
    // broker) must have subscribed again before the gateway's first retry
    // (3.75 to 5 s after the loss) publishes what it queued.
    startGateway(writeConfig(5000));
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::this_thread::sleep_for(seconds(1));

    // What a broker acknowledged and had not yet passed on dies with it (it
    // persists nothing here): the kill comes once the consumer has it all.
    // The readers' tags leave the field meanwhile and come back at the kill.
    auto field = [&](const char* line) {
        for (auto& sim : sims) {
            SimControl control;
            ASSERT_TRUE(control.connect(sim->endpoints().controlPort));
            ASSERT_TRUE(control.ok(line));
        }
    };
    field("tags clear");
    // Starting with different values makes the loop run at least once. It ends when 300 ms pass
    // without a new copy at the consumer, which means that no read is still on its way.
    uint64_t before = 0, now = 1;
    while (now != before) {
        before = now;
        std::this_thread::sleep_for(milliseconds(300));
        now = ReadTally::of(consumer.messages()).copies;
    }
    broker.stop(true);
    // The tags return only now, with the broker gone, so the reads of the next three seconds have
    // nowhere to go but the queue.
    field("tags default");
    std::this_thread::sleep_for(seconds(3));
    std::string error;
    // The gateway's config holds the URL from before the kill, so the broker has to come back at
    // the same one.
    ASSERT_TRUE(broker.start(&error, "max_queued_messages 1000000\n")) << error;
    ASSERT_TRUE(waitSeen("tavoro/dock/status", "online", 2)) << gateway.output();
    // The broker kept nothing: the gateway tells every status again.
    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 2));
    std::this_thread::sleep_for(seconds(1));
    stopGateway();

    const auto taken = readsTaken();
    for (size_t i = 0; i < 2; ++i) {
        // No reader was restarted, so the simulator's count covers the whole test and must equal
        // what the gateway took: the outage did not hold up the readers either.
        EXPECT_EQ(taken.at(reader(i)), reportsSent(i));
        ASSERT_TRUE(waitForUnique(reader(i), taken.at(reader(i))))
            << reader(i) << ": " << ReadTally::of(consumer.messages()).unique("dock", reader(i)) << " of "
            << taken.at(reader(i)) << "; missing " << ::testing::PrintToString(ReadTally::of(consumer.messages()).missing("dock", reader(i))) << "\n"
            << gateway.output();
        const ReadTally tally = ReadTally::of(consumer.messages());
        EXPECT_EQ(tally.unique("dock", reader(i)), taken.at(reader(i)));
        expectGapFreeAndNeverReused(tally, reader(i));
    }
}

TEST_F(GatewayEndToEnd, AGatewayStoppedOrKilledAndStartedAgainLosesAtMostWhatWasNotQueued) {
    startReaders({300, 300});
    const std::string config = writeConfig();
    startGateway(config);
    ASSERT_TRUE(waitAllOnline(1)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(1500));
    stopGateway();
    EXPECT_EQ(seen("tavoro/dock/door-1/status", "gateway stopped"), 1u);
    EXPECT_TRUE(waitSeen("tavoro/dock/status", "offline", 1, 2000));

    startGateway(config);
    ASSERT_TRUE(waitAllOnline(2)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(gateway.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(waitSeen("tavoro/dock/status", "offline", 2, 5000));  // the will

    startGateway(config);
    ASSERT_TRUE(waitAllOnline(3)) << gateway.output();
    std::this_thread::sleep_for(seconds(1));
    stopGateway();

    for (size_t i = 0; i < 2; ++i) {
        const uint64_t sent = reportsSent(i);
        consumer.waitUntil([&](const auto& m) { return ReadTally::of(m).unique("dock", reader(i)) >= sent; }, 3000);
        const ReadTally tally = ReadTally::of(consumer.messages());
        const uint64_t arrived = tally.unique("dock", reader(i));
        // The seq goes on across every restart, never used twice. The start
        // after the kill skipped what the killed run may have handed out and
        // said which seqs: exactly the gap the consumer sees.
        EXPECT_EQ(tally.conflicts, 0u);
        std::smatch skipped;
        const std::string output = gateway.output();
        std::vector<uint64_t> said;
        if (std::regex_search(output, skipped,
                              std::regex("reader " + reader(i) + " continues from seq \\d+; seqs (\\d+) to (\\d+) are in no record")))
            for (uint64_t seq = std::stoull(skipped[1]); seq <= std::stoull(skipped[2]); ++seq) said.push_back(seq);
        EXPECT_EQ(tally.missing("dock", reader(i)), said) << output;
        EXPECT_EQ(tally.highestSeq("dock", reader(i)), arrived + said.size());
        const uint64_t lost = sent - arrived;
        EXPECT_LE(lost, said.size());
        std::printf("%s: %llu reports sent, %llu arrived, %llu lost to the SIGKILL\n", reader(i).c_str(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(arrived),
                    static_cast<unsigned long long>(lost));
        RecordProperty(reader(i) + "_lost_to_sigkill", static_cast<int>(lost));
        EXPECT_LE(lost, static_cast<uint64_t>(rates[i]));  // at most a second of reads
    }
}

// Sends door-1 a write, a read, a faulty read, a set and a get while door-2 streams at 500 reports
// per second. Each reply is awaited before the next command, so the read surely follows the write
// and the get follows the set.
TEST_F(GatewayEndToEnd, TagMemoryReadAndWrittenOverMqttWhileTheOtherReaderStreams) {
    startReaders({100, 500});
    startGateway(writeConfig());
    ASSERT_TRUE(waitAllOnline()) << gateway.output();
    std::string error;
    MqttTestClient client;
    // Subscribed before the first command, so no reply can come too early. The + stands for one
    // topic level, here the reader's name.
    ASSERT_TRUE(client.connect(broker.port(), {"tavoro/dock/+/command/reply"}, &error)) << error;
    const std::string topic = "tavoro/dock/door-1/command";
    const std::string replies = topic + "/reply";
    client.publish(topic, R"({"id": "w", "command": "write", "bank": "user", "start": 0, "data": "CAFE0001",
                              "epc": "E2000017220A012345678902"})");
    ASSERT_TRUE(client.waitFor(replies, "\"w\"", 5000));
    // Two words of 16 bits are the four bytes written above, so the reply must show the same eight
    // hex digits.
    client.publish(topic, R"({"id": "r", "command": "read", "bank": "user", "start": 0, "count": 2,
                              "epc": "E2000017220A012345678902"})");
    ASSERT_TRUE(client.waitFor(replies, "\"r\"", 5000));
    client.publish(topic, R"({"id": "x", "command": "read", "bank": "flash", "start": 0, "count": 2})");
    ASSERT_TRUE(client.waitFor(replies, "\"x\"", 5000));
    client.publish(topic, R"({"id": "p", "command": "set", "setting": "power", "value": 21})");
    ASSERT_TRUE(client.waitFor(replies, "\"p\"", 5000));
    client.publish(topic, R"({"id": "g", "command": "get", "setting": "power"})");
    ASSERT_TRUE(client.waitFor(replies, "\"g\"", 5000));

    std::map<std::string, json> reply;
    for (const auto& message : client.messagesOn(replies)) {
        json r = json::parse(message.payload);
        // Keyed by the id that each command carried, so the checks below do not depend on the
        // order of the replies.
        reply[r["id"]] = r;
    }
    EXPECT_EQ(reply["w"]["ok"], true) << reply["w"].dump();
    EXPECT_EQ(reply["r"]["result"]["data"], "CAFE0001") << reply["r"].dump();
    EXPECT_EQ(reply["x"]["ok"], false);
    EXPECT_THAT(reply["x"]["error"].get<std::string>(), HasSubstr("\"bank\" must be"));
    // The get proves that the set took effect and was not merely acknowledged.
    EXPECT_EQ(reply["g"]["result"]["power"], 21) << reply["g"].dump();

    // Inventory went on after the commands, and the other reader never paused.
    const uint64_t before = ReadTally::of(consumer.messages()).unique("dock", "door-1");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GT(ReadTally::of(consumer.messages()).unique("dock", "door-1"), before);
    stopGateway();
    const auto taken = readsTaken();
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(waitForUnique(reader(i), taken.at(reader(i))));
        expectGapFreeAndNeverReused(ReadTally::of(consumer.messages()), reader(i));
    }
}

// A reader with an SGTIN tag among its others: each read of that tag carries
// its GS1 identifier, on MQTT and in the console's tag row; every other
// field, and every read of the other tags, is as it was.
TEST_F(GatewayEndToEnd, ReadsOfAnSgtinTagCarryItsGs1IdentifierAndNothingElseChanges) {
    const std::string sgtin = "3074257BF7194E4000001A85";
    const std::string gs1 = R"({"scheme":"sgtin-96","uri":"urn:epc:id:sgtin:0614141.812345.6789","filter":3,)"
                            R"("gtin":"80614141123458","serial":"6789"})";
    auto sim = std::make_unique<SimProcess>();
    std::string error;
    ASSERT_TRUE(sim->start({"--set", "stream-rate=200", "--tag", sgtin}, &error)) << error;
    ports.push_back(sim->endpoints().tcpPort);
    sims.push_back(std::move(sim));
    const uint16_t httpPort = test::freePort();
    startGateway(writeConfig(200, "127.0.0.1:" + std::to_string(httpPort)));
    const std::string topic = "tavoro/dock/door-1/reads";
    ASSERT_TRUE(waitSeen(topic, sgtin, 5)) << gateway.output();

    std::vector<nlohmann::ordered_json> sgtinReads, otherReads;
    for (const auto& message : consumer.messagesOn(topic)) {
        auto payload = nlohmann::ordered_json::parse(message.payload);
        if (!payload.is_array()) payload = nlohmann::ordered_json::array({payload});
        for (auto& read : payload) (read["epc"] == sgtin ? sgtinReads : otherReads).push_back(read);
    }
    ASSERT_FALSE(otherReads.empty());
    std::vector<std::string> otherKeys;
    for (const auto& [key, value] : otherReads.front().items()) otherKeys.push_back(key);
    EXPECT_THAT(otherKeys, ::testing::Not(::testing::Contains("gs1")));
    for (const auto& read : otherReads) EXPECT_FALSE(read.contains("gs1")) << read.dump();
    for (auto read : sgtinReads) {
        ASSERT_TRUE(read.contains("gs1")) << read.dump();
        EXPECT_EQ(read["gs1"].dump(), gs1);
        std::vector<std::string> keys;
        for (const auto& [key, value] : read.items()) keys.push_back(key);
        ASSERT_EQ(keys.back(), "gs1") << "added after every field there was";
        keys.pop_back();
        EXPECT_EQ(keys, otherKeys) << read.dump();
    }

    // The console's live view: the SGTIN's row carries the same object, the others none.
    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(10, 0);
    nlohmann::json rows;
    console::test::readEvents(client, [&](const console::test::Events& events) {
        for (const auto& [name, data] : events) {
            if (!data.is_object() || !data.contains("readers")) continue;
            for (const auto& reader : data["readers"]) {
                if (!reader.is_object() || !reader.contains("tags")) continue;
                // A row the stream has sent before comes with what changed.
                for (const auto& tag : reader["tags"]) rows[tag["epc"].get<std::string>()].update(tag);
            }
        }
        return rows.contains(sgtin) && rows.size() >= 2;
    });
    ASSERT_TRUE(rows.contains(sgtin)) << rows.dump();
    EXPECT_EQ(rows[sgtin]["gs1"], nlohmann::json::parse(gs1));
    for (const auto& [epc, row] : rows.items()) {
        if (epc == sgtin) continue;
        EXPECT_FALSE(row.contains("gs1")) << row.dump();
    }
    stopGateway();
}

// One run of the program: its arguments, the exit status expected and a piece of text that its
// output must contain.
struct CommandLine {
    std::vector<std::string> arguments;
    int status;
    const char* output;
};

TEST(GatewayCommandLine, ChecksConfigsAndRefusesWhatItCannotRun) {
    const std::string bad = ::testing::TempDir() + "/gateway-bad.toml";
    std::ofstream(bad) << "[gateway]\nid = \"dock\"\n[[reader]]\nname = \"door-1\"\ntcp = \"10.0.0.5\"\npower = 99999\n";
    const std::string noQueue = ::testing::TempDir() + "/gateway-no-queue.toml";
    std::ofstream(noQueue) << "[gateway]\nid = \"dock\"\n[queue]\ndir = \"/proc/no-queue-here\"\n[http]\nlisten = \"\"\n"
                              "[[reader]]\nname = \"door-1\"\ntcp = \"10.0.0.5:6000\"\n";
    const CommandLine cases[] = {
        {{"--check-config", TAVORO_GATEWAY_EXAMPLE}, 0, "reader door-1: tcp 192.168.1.200:6000; power 27;"},
        {{"--check-config", TAVORO_GATEWAY_EXAMPLE}, 0, "reader door-2: serial /dev/ttyUSB0"},
        {{"--check-config", bad}, 2, "gateway-bad.toml:5: reader[1].tcp: must be \"HOST:PORT\""},
        {{"--check-config", bad}, 2, "gateway-bad.toml:6: reader[1].power: must be an integer from 0 to 255"},
        {{"--check-config", "/nonexistent.toml"}, 2, "/nonexistent.toml: cannot be read"},
        {{"--check-config", "/dev/zero"}, 2, "/dev/zero: is larger than 1024 KiB"},
        {{"--config", noQueue}, 1, "queue directory /proc/no-queue-here cannot be created"},
        {{}, 2, "give --config FILE or --check-config FILE"},
        {{"--config"}, 2, "--config needs a FILE"},
        {{"--frobnicate", "x"}, 2, "unknown option --frobnicate"},
        {{"--config=" + noQueue, "--frobnicate=1"}, 2, "unknown option --frobnicate"},
        {{"--config", noQueue, "extra"}, 2, "unexpected argument \"extra\""},
        {{"--config", noQueue, "--check-config", noQueue}, 2, "give one of --config, --check-config"},
        {{"--log-level", "loud", "--config", noQueue}, 2, "--log-level: \"loud\" is not one of error, warning, info, debug"},
        {{"--log-level=error", "--config", noQueue}, 1, "queue directory /proc/no-queue-here cannot be created"},
        {{"--check-config", TAVORO_GATEWAY_EXAMPLE}, 0, "log level info"},
        {{"--version"}, 0, "tavoro-gateway 1."},
    };
    for (const auto& c : cases) {
        const auto ran = test::runGateway(c.arguments);
        EXPECT_EQ(ran.status, c.status) << ran.output;
        EXPECT_THAT(ran.output, HasSubstr(c.output));
    }
}

// --help names every option the parser takes, one line each, and sends the
// reader to the installed manual, not to a place in the source tree.
TEST(GatewayCommandLine, HelpListsEveryOptionAndPointsToTheManual) {
    const auto help = test::runGateway({"--help"});
    EXPECT_EQ(help.status, 0);
    std::vector<std::string> lines;
    std::istringstream text(help.output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    for (const std::string option : {"--config FILE", "--check-config FILE", "--log-level LEVEL", "--version",
                                     "-h, --help"}) {
        // "  OPTION   what it does"
        const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("  " + option + "  ", 0) == 0 && line.find_first_not_of(' ', option.size() + 2) != std::string::npos;
        });
        EXPECT_TRUE(listed) << option << " in:\n" << help.output;
    }
    EXPECT_THAT(help.output, HasSubstr("man tavoro-gateway"));
    EXPECT_THAT(help.output, ::testing::Not(HasSubstr("docs/")));
    EXPECT_EQ(test::runGateway({"-h"}).output, help.output);
}

}  // namespace
}  // namespace tavoro::gateway
