// Links that fail silently, end to end: the program, a real Mosquitto, a
// virtual reader and a QoS 1 consumer, all in a network namespace of this
// test program's own, where one port's packets are dropped both ways (no
// RST, no FIN) and later let through again. The reader's link: the reader
// goes offline after `silent_ms` and its probe, comes back with its
// settings and its seqs go on. The broker's link: the gateway gives it up
// within one and a half keep-alives, queues meanwhile and delivers every
// read once the link heals (and so with a broker that hangs, its socket
// open); the consumer stays connected through a second listener the
// partition does not touch, so it sees everything live.
// Without the privilege for namespaces, or without nft, the cases skip
// and say why.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "broker.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "network_partition.h"
#include "read_tally.h"
#include "sim_control.h"
#include "test_directory.h"

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::Blackhole;
using test::GatewayProcess;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

constexpr int kSilentMs = 1000;
constexpr int kKeepaliveSeconds = 5;  // the least the configuration takes
// What the supervisor does once a reader has been silent for `silent_ms`
// (it wakes at that moment, not at a later look): it stops inventory, and
// a stop that no acknowledgement answers is sent twice, each waiting 250
// looks of 1 ms and 5 ms after it, before the reader is declared lost:
// about 0.55 s here. Looks counted, not time: a loaded machine stretches
// them, hence the rest.
constexpr milliseconds kSilenceProbe{1000};
// The forwarder goes round its loop at least every 200 ms, so it sees the
// broker's silence that much after it passed its limit; this test looks
// at /healthz every 50 ms.
constexpr milliseconds kBrokerLookSlack{400};

class GatewayPartition : public ::testing::Test {
protected:
    // Once per process, for every suite of this fixture.
    static void SetUpTestSuite() { (void)whyNot(); }
    static const std::string& whyNot() {
        static const std::string reason = test::enterPrivateNetwork();
        return reason;
    }

    void SetUp() override {
        if (!whyNot().empty()) GTEST_SKIP() << "no network partition can be made here: " << whyNot();
        std::string error;
        consumerPort = test::freePort();
        ASSERT_TRUE(broker.start(&error, "max_queued_messages 1000000\nlistener " + std::to_string(consumerPort) +
                                             " 127.0.0.1\n"))
            << error;
        ASSERT_TRUE(test::waitForListener(consumerPort, 5000)) << broker.log();
        dir = test::emptyTestDirectory("gateway-partition");
        fs::create_directories(dir);
        ASSERT_TRUE(consumer.connect(consumerPort, {"tavoro/#"}, &error)) << error;
        ASSERT_TRUE(sim.start({"--set", "stream-rate=200"}, &error)) << error;
        httpPort = test::freePort();
        const std::string config = dir + "/gateway.toml";
        std::ofstream(config) << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 200\nreconnect_max_ms = 1000\n"
                              << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = " << kKeepaliveSeconds
                              << "\n[queue]\ndir = \"" << dir << "/queue\"\n"
                              << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\n"
                              << "[[reader]]\nname = \"door-1\"\ntcp = \"127.0.0.1:" << sim.endpoints().tcpPort
                              << "\"\npower = 21\nsilent_ms = " << kSilentMs << "\nconnect_timeout_ms = 1000\n";
        ASSERT_TRUE(gateway.start({"--config", config}, &error)) << error;
        ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 1)) << gateway.output();
        ASSERT_TRUE(waitSeen("tavoro/dock/status", "online", 1)) << gateway.output();
        // Reads flowing, and acknowledged, right up to the cut.
        std::this_thread::sleep_for(seconds(1));
    }
    void TearDown() override {
        blackhole.heal();
        if (brokerPaused) ::kill(broker.pid(), SIGCONT);
        if (gateway.running()) gateway.stop(SIGKILL);
        sim.stop();
        if (!dir.empty()) fs::remove_all(dir);
    }

    bool waitSeen(const std::string& topic, const std::string& text, size_t times, int timeoutMs = 10000) const {
        return consumer.waitForCount(topic, text, times, timeoutMs);
    }
    // /healthz as JSON (null when the gateway does not answer).
    json health() const {
        httplib::Client http("127.0.0.1", httpPort);
        http.set_connection_timeout(1);
        http.set_read_timeout(1);
        auto reply = http.Get("/healthz");
        return reply ? json::parse(reply->body, nullptr, false) : json();
    }
    // Waits, looking every 50 ms, until /healthz satisfies `done`.
    template <typename Done>
    bool waitForHealth(Done done, milliseconds timeout) const {
        const auto until = steady_clock::now() + timeout;
        while (steady_clock::now() < until) {
            if (const json h = health(); h.is_object() && done(h)) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
    // The retained message on `topic` as a new subscriber gets it.
    std::string retained(const std::string& topic) const {
        MqttTestClient late;
        std::string error;
        if (!late.connect(consumerPort, {topic}, &error)) return "(no connection: " + error + ")";
        if (!late.waitUntil([](const auto& m) { return !m.empty(); }, 3000)) return "(nothing retained)";
        const auto first = late.messages().front();
        return first.retained ? first.payload : "(not retained: " + first.payload + ")";
    }
    std::string simGet(const std::string& key) {
        SimControl control;
        if (!control.connect(sim.endpoints().controlPort)) return "(no control channel)";
        return control.command("get " + key);
    }
    // Stops the gateway (SIGTERM) and checks that the consumer got each
    // read it took once after dedup: every seq from 1, none for two reads.
    // The number of copies the consumer got.
    uint64_t stopAndExpectEveryReadOnce() {
        EXPECT_EQ(gateway.stop(SIGTERM), 0) << gateway.output();
        std::smatch match;
        const std::string output = gateway.output();
        if (!std::regex_search(output, match, std::regex("reader door-1: (\\d+) reads taken"))) {
            ADD_FAILURE() << "no count of reads taken in the log:\n" << output;
            return 0;
        }
        const uint64_t taken = std::stoull(match[1]);
        EXPECT_GT(taken, 0u);
        EXPECT_TRUE(consumer.waitUntil([&](const auto& m) { return ReadTally::of(m).unique("dock", "door-1") >= taken; },
                                       10000));
        const ReadTally tally = ReadTally::of(consumer.messages());
        EXPECT_EQ(tally.unique("dock", "door-1"), taken);
        EXPECT_EQ(tally.highestSeq("dock", "door-1"), taken);
        EXPECT_THAT(tally.missing("dock", "door-1"), IsEmpty());
        EXPECT_EQ(tally.conflicts, 0u);
        EXPECT_EQ(tally.malformed, 0u);
        // Never reconnected: it saw every message live, none lost to a session of its own.
        EXPECT_EQ(consumer.connects(), 1u);
        return tally.copies;
    }

    uint16_t consumerPort = 0;
    int httpPort = 0;
    MosquittoBroker broker;
    MqttTestClient consumer;
    SimProcess sim;
    GatewayProcess gateway;
    Blackhole blackhole;
    bool brokerPaused = false;
    std::string dir;
};

TEST_F(GatewayPartition, AReaderBehindADeadLinkGoesOfflineAndComesBackWithItsSettingsAndItsSeqsGoingOn) {
    ASSERT_EQ(simGet("power"), "ok 21");
    const auto cut = steady_clock::now();
    ASSERT_EQ(blackhole.cut(sim.endpoints().tcpPort), "");
    // Meanwhile the reader is power-cycled: back to its own default power.
    {
        SimControl control;
        ASSERT_TRUE(control.connect(sim.endpoints().controlPort));
        ASSERT_TRUE(control.ok("set power 30"));
    }

    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"offline\"", 1, kSilentMs + 5000)) << gateway.output();
    const auto detection = duration_cast<milliseconds>(steady_clock::now() - cut);
    RecordProperty("reader_offline_after_ms", static_cast<int>(detection.count()));
    // Silence, not anything else: the link itself says nothing.
    EXPECT_GE(detection, milliseconds(kSilentMs - 100));
    EXPECT_LE(detection, milliseconds(kSilentMs) + kSilenceProbe);
    EXPECT_THAT(retained("tavoro/dock/door-1/status"), HasSubstr("\"offline\""));
    EXPECT_THAT(gateway.output(), HasSubstr("reader door-1: offline: no reports for 1000 ms"));

    // Some connect attempts time out behind the partition (1 s each) first.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_FALSE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 2, 0));
    const auto healed = steady_clock::now();
    ASSERT_EQ(blackhole.heal(), "");
    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 2, 5000)) << gateway.output();
    RecordProperty("reader_online_after_heal_ms",
                   static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - healed).count()));
    EXPECT_EQ(simGet("power"), "ok 21");
    EXPECT_THAT(retained("tavoro/dock/door-1/status"), HasSubstr("\"online\""));

    std::this_thread::sleep_for(seconds(1));  // reads after the outage too
    // The broker's link was never touched: not even a copy sent twice.
    const uint64_t copies = stopAndExpectEveryReadOnce();
    EXPECT_EQ(copies, ReadTally::of(consumer.messages()).unique("dock", "door-1"));
}

// Two ways a broker falls silent while its socket stays open: the link
// drops every packet, or the broker hangs (stopped: its kernel still takes
// the bytes, it answers nothing).
class GatewayBrokerSilence;
struct BrokerSilence {
    const char* name;
    std::string (*begin)(GatewayBrokerSilence&);  // empty, or why it could not be made
    std::string (*end)(GatewayBrokerSilence&);
};

void PrintTo(const BrokerSilence& silence, std::ostream* out) { *out << silence.name; }

class GatewayBrokerSilence : public GatewayPartition, public ::testing::WithParamInterface<BrokerSilence> {
public:
    static std::string cutLink(GatewayBrokerSilence& t) { return t.blackhole.cut(t.broker.port()); }
    static std::string healLink(GatewayBrokerSilence& t) { return t.blackhole.heal(); }
    static std::string pause(GatewayBrokerSilence& t) { return signal(t, SIGSTOP, true); }
    static std::string resume(GatewayBrokerSilence& t) { return signal(t, SIGCONT, false); }

private:
    static std::string signal(GatewayBrokerSilence& t, int number, bool paused) {
        if (::kill(t.broker.pid(), number) != 0) return std::strerror(errno);
        t.brokerPaused = paused;
        return {};
    }
};

INSTANTIATE_TEST_SUITE_P(, GatewayBrokerSilence,
                         ::testing::Values(BrokerSilence{"LinkDroppingPackets", &GatewayBrokerSilence::cutLink,
                                                         &GatewayBrokerSilence::healLink},
                                           BrokerSilence{"BrokerHung", &GatewayBrokerSilence::pause,
                                                         &GatewayBrokerSilence::resume}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GatewayBrokerSilence, IsLeftWithinOneAndAHalfKeepAlivesAndEveryReadArrivesOnce) {
    const auto cut = steady_clock::now();
    ASSERT_EQ(GetParam().begin(*this), "");
    const milliseconds limit(kKeepaliveSeconds * 1500);
    ASSERT_TRUE(waitForHealth([](const json& h) { return h["broker"]["connected"] == false; }, limit + seconds(5)))
        << gateway.output();
    const auto detection = duration_cast<milliseconds>(steady_clock::now() - cut);
    RecordProperty("broker_left_after_ms", static_cast<int>(detection.count()));
    // PUBACKs came until the cut, so it is the silence that counts, from then.
    EXPECT_GE(detection, limit - milliseconds(500));
    EXPECT_LE(detection, limit + kBrokerLookSlack);
    EXPECT_THAT(gateway.output(), HasSubstr("nothing from the broker for"));

    // Reads go on into the queue on disk.
    const json before = health();
    std::this_thread::sleep_for(seconds(1));
    const json after = health();
    ASSERT_TRUE(before.is_object() && after.is_object());
    EXPECT_GT(after["queue"]["reads"].get<uint64_t>(), before["queue"]["reads"].get<uint64_t>()) << after.dump();

    const auto healed = steady_clock::now();
    ASSERT_EQ(GetParam().end(*this), "");
    // The backlog (seconds of reads) delivered; the stream's newest reads are always on their way.
    ASSERT_TRUE(waitForHealth(
        [](const json& h) { return h["broker"]["connected"] == true && h["queue"]["reads"] < 50; }, seconds(15)))
        << health().dump() << "\n" << gateway.output();
    RecordProperty("broker_delivered_after_heal_ms",
                   static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - healed).count()));
    // Whatever the broker's will said in between, the gateway's last word is online.
    EXPECT_TRUE(waitSeen("tavoro/dock/status", "online", 2, 5000));
    EXPECT_EQ(retained("tavoro/dock/status"), "online");
    EXPECT_THAT(retained("tavoro/dock/door-1/status"), HasSubstr("\"online\""));

    stopAndExpectEveryReadOnce();
}

}  // namespace
}  // namespace tavoro::gateway
