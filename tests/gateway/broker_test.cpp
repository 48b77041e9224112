// The gateway against a real Mosquitto, with fake readers: topics and
// payloads, retained statuses and "offline" at the end, store-and-forward
// while the broker is away, a restart that publishes what the queue held,
// the byte cap, batching, commands over MQTT and the HTTP endpoints.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "broker.h"
#include "fake_reader.h"
#include "gateway.h"
#include "mqtt_client.h"
#include "prometheus_text.h"
#include "read_tally.h"
#include "test_directory.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using test::FakeReader;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;

// A queue drained after an outage arrives as a burst: more than the 1000
// messages Mosquitto queues for one consumer by default.
const std::string kBrokerConfig = "max_queued_messages 1000000\n";

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(broker.start(&error, kBrokerConfig)) << error;
        queueDir = test::emptyTestDirectory("gateway-queue");
    }
    void TearDown() override {
        gateway.reset();
        for (auto& fake : fakes) EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
        std::filesystem::remove_all(queueDir);
    }

    // Builds the structure directly instead of through the parser, so values that belong together,
    // such as the MQTT url with its host and port, must be kept in step by hand. At most two
    // readers are possible, because startGateway uses the reader port as an index into the two
    // fakes.
    GatewayConfig config(int readers = 2) {
        GatewayConfig c;
        c.id = "dock";
        c.reconnectMinMs = 100;
        c.reconnectMaxMs = 400;
        c.stopTimeoutMs = 3000;
        c.mqtt.url = broker.url();
        c.mqtt.host = "127.0.0.1";
        c.mqtt.port = broker.port();
        c.mqtt.clientId = "gateway-under-test";
        c.queue.dir = queueDir;
        c.http.port = test::freePort();
        c.http.listen = "127.0.0.1:" + std::to_string(c.http.port);
        for (int i = 0; i < readers; ++i) {
            ReaderConfig reader;
            reader.name = "door-" + std::to_string(i + 1);
            reader.address.host = "127.0.0.1";
            // Not a real TCP port but the key to a fake: 1001 leads to fakes[0] (door-1) and 1002
            // to fakes[1] (door-2).
            reader.address.port = static_cast<uint16_t>(1001 + i);
            reader.silentMs = 60000;
            c.readers.push_back(reader);
        }
        return c;
    }
    void startGateway(const GatewayConfig& c) {
        // make_unique builds the new gateway before the assignment destroys an old one. A case
        // that starts twice must therefore reset the pointer first, or two gateways would meet on
        // one queue directory. The fakes stay the same over a restart and go on counting calls.
        gateway = std::make_unique<Gateway>(c, [this](const ReaderAddress& address) {
            return fakes[address.port - 1001].link();
        });
        Outcome started = gateway->start();
        ASSERT_TRUE(started) << started.error();
    }
    void subscribe(MqttTestClient& client) {
        std::string error;
        // The wildcard takes in reads, statuses and command replies of every reader, so one
        // consumer can check them all.
        ASSERT_TRUE(client.connect(broker.port(), {"tavoro/#"}, &error)) << error;
    }
    // Waits until the consumer holds `count` unique reads of `reader`.
    bool waitForReads(const MqttTestClient& client, const std::string& reader, uint64_t count, int timeoutMs = 10000) {
        // The tally is rebuilt from all messages since the consumer connected, so the count is a
        // running total: a case that saw 50 and emits 10 more waits for 60. Counting unique seqs
        // keeps a redelivery, which QoS 1 permits, from ending the wait early.
        return client.waitUntil([&](const auto& m) { return ReadTally::of(m).unique("dock", reader) >= count; },
                                timeoutMs);
    }
    // Satisfied by the first start the fake ever saw, so after a restart it would return at once;
    // the restart case waits for the second start instead. It tells that inventory was started,
    // not that a status has reached the broker.
    bool waitOnline(FakeReader& fake) { return fake.waitForCall("start", 1, 5000); }

    MosquittoBroker broker;
    std::string queueDir;
    FakeReader fakes[2];
    std::unique_ptr<Gateway> gateway;
};

TEST_F(BrokerTest, ReadsAndRetainedStatusesArriveAndTheGatewaySaysOfflineWhenItStops) {
    MqttTestClient consumer;
    subscribe(consumer);
    startGateway(config());
    ASSERT_TRUE(waitOnline(fakes[0]) && waitOnline(fakes[1]));
    // The status travels through the broker on its own, so the start calls seen above do not prove
    // that it has arrived.
    ASSERT_TRUE(consumer.waitFor("tavoro/dock/door-2/status", "\"online\"", 5000));
    fakes[0].emit(10, 3);
    fakes[1].emit(5);
    ASSERT_TRUE(waitForReads(consumer, "door-1", 10));
    ASSERT_TRUE(waitForReads(consumer, "door-2", 5));

    const ReadTally tally = ReadTally::of(consumer.messages());
    // Ten reads of door-1 and five of door-2. A read delivered twice would raise this total,
    // though the waits on unique reads would not notice it.
    EXPECT_EQ(tally.copies, 15u);
    EXPECT_TRUE(tally.missing("dock", "door-1").empty());
    // The key is gateway, reader and seq; the seq counts from 1 for each reader separately.
    const json& first = tally.reads.at({"dock", "door-1", 1});
    EXPECT_EQ(first["epc"], "E2000017220A012300000001");
    EXPECT_EQ(first["pc"], "3000");
    EXPECT_EQ(first["antenna"], 3);
    EXPECT_EQ(first["rssi_dbm"], -48.1);
    // Fields without a value are left out of a read, whereas a status carries its "error" key with
    // null, as checked further down.
    EXPECT_FALSE(first.contains("extra"));
    EXPECT_FALSE(first.contains("count"));

    MqttTestClient late;  // joins later: the retained states are there for it
    subscribe(late);
    // One status of the gateway and one of each reader make three. The reads went out before this
    // client subscribed and are not retained, so none of them is counted here.
    ASSERT_TRUE(late.waitUntil([](const auto& m) { return m.size() >= 3; }, 3000));
    for (const auto& topic : {"tavoro/dock/status", "tavoro/dock/door-1/status", "tavoro/dock/door-2/status"}) {
        auto seen = late.messagesOn(topic);
        ASSERT_EQ(seen.size(), 1u) << topic;
        // The broker sets this flag on a stored message handed to a new subscriber. A status
        // published live would arrive without it, so the flag proves that the message was kept.
        EXPECT_TRUE(seen[0].retained);
        EXPECT_THAT(seen[0].payload, HasSubstr("online"));
    }
    const json status = json::parse(late.messagesOn("tavoro/dock/door-1/status")[0].payload);
    EXPECT_EQ(status["state"], "online");
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_THAT(status["since"].get<std::string>(), ::testing::EndsWith("Z"));

    // With the broker up the stop finishes in time and returns true; the cases that stop without a
    // broker get false.
    EXPECT_TRUE(gateway->stop(seconds(3)));
    EXPECT_TRUE(consumer.waitFor("tavoro/dock/status", "offline", 3000));
    EXPECT_TRUE(consumer.waitFor("tavoro/dock/door-1/status", "gateway stopped", 3000));
}

// A reader away through many retries is one retained "offline", with the
// outage's start as `since`; its return is one "online". A command pausing
// inventory is no new status either.
TEST_F(BrokerTest, AReaderAwayThroughItsRetriesIsPublishedOfflineOnceAndOnlineOnceWhenBack) {
    MqttTestClient consumer;
    subscribe(consumer);
    fakes[0].failOpens(1000000, "Connection refused");
    startGateway(config(1));
    const std::string topic = "tavoro/dock/door-1/status";
    ASSERT_TRUE(consumer.waitFor(topic, "\"offline\"", 5000));
    const size_t opens = fakes[0].count("open");
    ASSERT_TRUE(fakes[0].waitForCall("open", opens + 5, 5000));  // five retries more, at 100 to 400 ms
    fakes[0].failOpens(0);
    ASSERT_TRUE(consumer.waitFor(topic, "\"online\"", 5000));
    const json stopped = gateway->commands().run({{"id", 1}, {"command", "inventory"}, {"action", "stop"}}, "door-1");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    std::this_thread::sleep_for(milliseconds(300));  // time for a status that should not come
    ASSERT_FALSE(gateway->snapshot().readers[0].status.inventory);

    std::vector<json> told;
    for (const auto& message : consumer.messagesOn(topic)) told.push_back(json::parse(message.payload));
    std::vector<std::string> states;
    for (const auto& status : told) states.push_back(status["state"]);
    // "connecting" (the first attempt) may be overtaken by "offline" before the broker connection is up.
    if (!states.empty() && states.front() == "connecting") states.erase(states.begin()), told.erase(told.begin());
    ASSERT_THAT(states, ::testing::ElementsAre("offline", "online"));
    EXPECT_EQ(told[0]["error"], "Connection refused");
    EXPECT_LT(told[0]["since"].get<std::string>(), told[1]["since"].get<std::string>());
    const ReaderStatus now = gateway->snapshot().readers[0].status;
    EXPECT_EQ(now.state, ReaderState::Online);
    EXPECT_EQ(now.reconnects, 0u);
}

// Seqs 1 to 20 are delivered first, 21 to 320 are taken during the outage. The same consumer stays
// in use throughout, so its tally covers both sides of the gap.
TEST_F(BrokerTest, WhileTheBrokerIsAwayReadsWaitOnDiskAndArriveInOrderOnceItIsBack) {
    MqttTestClient consumer;
    subscribe(consumer);
    GatewayConfig c = config(1);
    c.reconnectMinMs = 500;  // the consumer subscribes again (within 100 ms) before the gateway is back
    // With both bounds equal the wait between attempts cannot fall below 500 ms or grow beyond it,
    // which the order of the two reconnects depends on.
    c.reconnectMaxMs = 500;
    startGateway(c);
    ASSERT_TRUE(waitOnline(fakes[0]));
    fakes[0].emit(20);
    ASSERT_TRUE(waitForReads(consumer, "door-1", 20));
    // The consumer can hold a read before the broker's acknowledgement has
    // taken it off the queue: the count below is of the outage's reads alone.
    for (int i = 0; i < 250 && gateway->snapshot().queue.records > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(gateway->snapshot().queue.records, 0u);

    broker.stop(true);
    fakes[0].emit(300);
    for (int i = 0; i < 100 && gateway->snapshot().queue.records < 300; ++i) std::this_thread::sleep_for(milliseconds(20));
    // One snapshot serves both checks, so the connection state and the record count belong to the
    // same moment.
    GatewaySnapshot away = gateway->snapshot();
    EXPECT_FALSE(away.mqtt.connected);
    EXPECT_EQ(away.queue.records, 300u);
    httplib::Client http("127.0.0.1", gateway->httpPort());
    auto health = http.Get("/healthz");
    ASSERT_TRUE(health);
    // The reader is still running here, so a lost broker alone is enough for 503.
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(json::parse(health->body)["broker"]["connected"], false);

    std::string error;
    ASSERT_TRUE(broker.start(&error, kBrokerConfig)) << error;
    // The 20 reads from before the outage plus the 300 queued during it.
    ASSERT_TRUE(waitForReads(consumer, "door-1", 320, 15000));
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_TRUE(tally.missing("dock", "door-1").empty());
    // In order: each seq first arrives after the one before it.
    uint64_t expected = 1;
    for (const auto& message : consumer.messagesOn("tavoro/dock/door-1/reads")) {
        const uint64_t seq = json::parse(message.payload)["seq"];
        // A seq below the expected one is a redelivery and is passed over: 1, 2, 3, 2, 3, 4 is in
        // order. With 1, 2, 4 the check fails at 4, and the expectation then moves to 5, so one
        // gap is reported once and not for every later read.
        if (seq >= expected) {
            EXPECT_EQ(seq, expected);
            expected = seq + 1;
        }
    }
    for (int i = 0; i < 100 && gateway->snapshot().queue.records > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(gateway->snapshot().queue.records, 0u);
    EXPECT_EQ(http.Get("/healthz")->status, 200);
}

// A stop that comes as soon as the gateway has started still ends its HTTP
// server (a hang here runs into the case's time-out).
TEST_F(BrokerTest, AStopRightAfterTheStartEndsTheHttpServer) {
    // Whether the stop overtakes the server's start is a matter of timing, so a single round could
    // miss it.
    for (int i = 0; i < 20; ++i) {
        startGateway(config(1));
        gateway.reset();  // stops at once
    }
}

// The first gateway takes seqs 1 to 50 with no broker to send them to, and the second one, on the
// same directory, must deliver them and number its own reads from 51.
TEST_F(BrokerTest, ARestartedGatewayPublishesWhatItsQueueHeldAndTheSeqGoesOn) {
    broker.stop(true);
    startGateway(config(1));
    ASSERT_TRUE(waitOnline(fakes[0]));
    fakes[0].emit(50);
    EXPECT_FALSE(gateway->stop(milliseconds(300)));  // nothing could be delivered
    // The old gateway has to be gone before the next one opens the same queue directory.
    gateway.reset();

    std::string error;
    ASSERT_TRUE(broker.start(&error, kBrokerConfig)) << error;
    MqttTestClient consumer;
    subscribe(consumer);
    startGateway(config(1));
    // The fake has emitted nothing since the restart, so these 50 can come only from the queue on
    // disk.
    ASSERT_TRUE(waitForReads(consumer, "door-1", 50));
    // The fake counted one start under the first gateway. Emitting before the second would feed a
    // reader that is not yet in inventory.
    ASSERT_TRUE(fakes[0].waitForCall("start", 2, 5000));
    fakes[0].emit(10);
    ASSERT_TRUE(waitForReads(consumer, "door-1", 60));
    const ReadTally tally = ReadTally::of(consumer.messages());
    // If numbering began again at 1, the ten new reads would share keys with old ones and the wait
    // for 60 unique reads would already have timed out.
    EXPECT_EQ(tally.highestSeq("dock", "door-1"), 60u);
    EXPECT_TRUE(tally.missing("dock", "door-1").empty());
}

TEST_F(BrokerTest, BeyondTheQueueCapTheOldestReadsAreDroppedAndCounted) {
    broker.stop(true);
    GatewayConfig c = config(1);
    // The smallest cap the configuration parser accepts, and too small for the 1000 reads emitted
    // below.
    c.queue.maxBytes = 65536;
    startGateway(c);
    ASSERT_TRUE(waitOnline(fakes[0]));
    const uint64_t emitted = fakes[0].emit(1000);
    // Every read queued or dropped before the count is taken: a read still on
    // its way would be dropped later and missed by the count (slow under the
    // sanitizers, so the bound is generous).
    uint64_t dropped = 0, queued = 0;
    for (int i = 0; i < 500 && queued + dropped != emitted; ++i) {
        if (i > 0) std::this_thread::sleep_for(milliseconds(20));
        const auto s = gateway->snapshot();
        dropped = s.queue.droppedFull;
        queued = s.queue.records;
    }
    ASSERT_EQ(queued + dropped, emitted);
    // Without at least one dropped read the checks that follow would prove nothing.
    ASSERT_GT(dropped, 0u);
    httplib::Client http("127.0.0.1", gateway->httpPort());
    // The closing newline ends the number; without it a dropped count of 40 would also match a
    // metric of 400.
    EXPECT_THAT(http.Get("/metrics")->body,
                HasSubstr("tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"queue_full\"} " +
                          std::to_string(dropped) + "\n"));

    // The queue is delivered by a gateway started once the consumer listens:
    // a gateway kept running could reconnect and publish before the consumer
    // has subscribed, and the broker would pass those reads to nobody.
    EXPECT_FALSE(gateway->stop(milliseconds(300)));  // nothing could be delivered
    gateway.reset();
    std::string error;
    ASSERT_TRUE(broker.start(&error, kBrokerConfig)) << error;
    MqttTestClient consumer;
    subscribe(consumer);
    startGateway(c);
    ASSERT_TRUE(waitForReads(consumer, "door-1", emitted - dropped, 15000));
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_EQ(tally.unique("dock", "door-1"), emitted - dropped);
    const auto missing = tally.missing("dock", "door-1");
    ASSERT_EQ(missing.size(), dropped);  // exactly the oldest ones
    // Size, first and last together pin the set: with 3 dropped, three distinct seqs from 1 to 3
    // can only be 1, 2 and 3, so no gap lies further on among the newer reads.
    EXPECT_EQ(missing.front(), 1u);
    EXPECT_EQ(missing.back(), dropped);
}

TEST_F(BrokerTest, BatchesAreArraysOfReads) {
    MqttTestClient consumer;
    subscribe(consumer);
    GatewayConfig c = config(1);
    // Of 25 reads the first 20 fill two batches of ten; the last five never reach the limit and
    // leave when the 50 ms of batchMs are over.
    c.readers[0].batchMax = 10;
    c.readers[0].batchMs = 50;
    startGateway(c);
    ASSERT_TRUE(waitOnline(fakes[0]));
    fakes[0].emit(25);
    ASSERT_TRUE(waitForReads(consumer, "door-1", 25));
    const auto messages = consumer.messagesOn("tavoro/dock/door-1/reads");
    ASSERT_EQ(messages.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto& message : messages) sizes.push_back(json::parse(message.payload).size());
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
}

TEST_F(BrokerTest, CommandsOverMqttAreAnsweredWithTheirIdWhileOtherReadersStream) {
    MqttTestClient consumer;
    subscribe(consumer);
    std::string error;
    MqttTestClient client;
    // The plus sign stands for exactly one topic level, so this also catches the reply for door-9,
    // a reader that does not exist.
    ASSERT_TRUE(client.connect(broker.port(), {"tavoro/dock/+/command/reply", "client/replies"}, &error)) << error;
    startGateway(config());
    ASSERT_TRUE(waitOnline(fakes[0]) && waitOnline(fakes[1]));
    // "online" follows the gateway's subscription to the command topics.
    ASSERT_TRUE(consumer.waitFor("tavoro/dock/status", "online", 5000));

    std::atomic<bool> streaming{true};
    std::thread other([&] {
        while (streaming) {
            fakes[1].emit(5);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    // A failed ASSERT returns from the case at once, and destroying a thread that is still
    // joinable ends the whole process. This guard is declared after the flag and the thread, so it
    // is destroyed before them and joins on every way out.
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            thread.join();
        }
    } joinOther{streaming, other};
    client.publish("tavoro/dock/door-1/command",
                   R"({"id": "w1", "command": "write", "bank": "user", "start": 0, "data": "CAFE0001"})");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "\"w1\"", 5000));
    // The last two arguments are the MQTT 5 response topic and correlation data. The reply goes to
    // that topic with the correlation returned, and to the reader's usual reply topic as well;
    // both are checked below.
    client.publish("tavoro/dock/door-1/command", R"({"id": "r1", "command": "read", "bank": "user", "start": 0, "count": 2})",
                   "client/replies", "corr-7");
    ASSERT_TRUE(client.waitFor("client/replies", "\"r1\"", 5000));
    client.publish("tavoro/dock/door-1/command", R"({"id": "b1", "command": "read", "bank": "user"})");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "\"b1\"", 5000));
    // Text that cannot be parsed yields no id, so this wait looks for the error wording instead.
    client.publish("tavoro/dock/door-1/command", "not json at all");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "not JSON", 5000));
    client.publish("tavoro/dock/door-9/command", R"({"id": "u1", "command": "info"})");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-9/command/reply", "unknown reader", 5000));
    streaming = false;

    // Several replies share a topic, so they are told apart by id. The parsed reply is not const,
    // which lets a reply without an id read as null and be skipped. When nothing matches, a null
    // value comes back and the checks on it fail.
    auto replyTo = [&](const std::string& topic, const std::string& id) {
        for (const auto& message : client.messagesOn(topic)) {
            json reply = json::parse(message.payload);
            if (reply["id"] == id) return std::make_pair(reply, message.correlation);
        }
        return std::make_pair(json(), std::string());
    };
    EXPECT_EQ(replyTo("tavoro/dock/door-1/command/reply", "w1").first["ok"], true);
    auto [read, correlation] = replyTo("client/replies", "r1");
    EXPECT_EQ(read["result"]["data"], "CAFE0001");
    EXPECT_EQ(correlation, "corr-7");
    EXPECT_EQ(replyTo("tavoro/dock/door-1/command/reply", "r1").first["result"]["data"], "CAFE0001");
    const json bad = replyTo("tavoro/dock/door-1/command/reply", "b1").first;
    EXPECT_EQ(bad["ok"], false);
    EXPECT_THAT(bad["error"].get<std::string>(), HasSubstr("\"start\" is missing"));

    // door-2 streamed throughout, nothing lost to the commands on door-1.
    const uint64_t taken = gateway->snapshot().readers[1].reportsTaken;
    ASSERT_TRUE(waitForReads(consumer, "door-2", taken));
    EXPECT_TRUE(ReadTally::of(consumer.messages()).missing("dock", "door-2").empty());
    // A command pauses inventory only on the reader it addresses.
    EXPECT_EQ(fakes[1].count("stop"), 0u);
}

TEST_F(BrokerTest, HealthzAndMetricsTellTheStateOfEachReader) {
    startGateway(config());
    ASSERT_TRUE(waitOnline(fakes[0]) && waitOnline(fakes[1]));
    httplib::Client http("127.0.0.1", gateway->httpPort());
    for (int i = 0; i < 100 && http.Get("/healthz")->status != 200; ++i) std::this_thread::sleep_for(milliseconds(20));
    auto healthy = http.Get("/healthz");
    EXPECT_EQ(healthy->status, 200);
    EXPECT_EQ(json::parse(healthy->body)["readers"]["door-2"]["state"], "online");

    fakes[1].failOpens(1000000, "Connection refused");
    fakes[1].loseLink("the reader closed the connection");
    for (int i = 0; i < 100 && http.Get("/healthz")->status != 503; ++i) std::this_thread::sleep_for(milliseconds(20));
    auto sick = http.Get("/healthz");
    EXPECT_EQ(sick->status, 503);
    const json body = json::parse(sick->body);
    EXPECT_EQ(body["readers"]["door-2"]["state"], "offline");
    EXPECT_EQ(body["readers"]["door-1"]["state"], "online");

    fakes[0].emit(7);
    auto metrics = http.Get("/metrics");
    EXPECT_THAT(metrics->get_header_value("Content-Type"), HasSubstr("text/plain"));
    EXPECT_THAT(metrics->body, HasSubstr("tavoro_gateway_reads_total{gateway=\"dock\",reader=\"door-1\"} 7\n"));
    EXPECT_THAT(metrics->body, HasSubstr("tavoro_gateway_reader_up{gateway=\"dock\",reader=\"door-2\"} 0\n"));

    // The whole page as a scraper reads it, with the build and the process.
    const auto parsed = test::parseExposition(metrics->body);
    EXPECT_THAT(parsed.problems, ::testing::IsEmpty()) << metrics->body;
    ASSERT_EQ(parsed.named("tavoro_gateway_build_info").size(), 1u);
    EXPECT_EQ(parsed.named("tavoro_gateway_build_info")[0].value, 1);
    std::map<std::string, double> process;
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                             "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
        const auto samples = parsed.named(name);
        ASSERT_EQ(samples.size(), 1u) << name;
        process[name] = samples[0].value;
    }
    EXPECT_GT(process["process_open_fds"], 0);
    EXPECT_LE(process["process_open_fds"], process["process_max_fds"]);
    EXPECT_GE(process["process_virtual_memory_bytes"], process["process_resident_memory_bytes"]);
    EXPECT_GT(process["process_resident_memory_bytes"], 0);
    EXPECT_LE(process["process_start_time_seconds"], duration<double>(system_clock::now().time_since_epoch()).count() + 1);
}

// The watchdog's question: an MQTT thread held (here by an event handler
// that does not return) is not alive; once let go it is again.
TEST_F(BrokerTest, AnMqttThreadHeldIsNotAliveUntilItRunsAgain) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    gateway = std::make_unique<Gateway>(config(1), [this](const ReaderAddress&) { return fakes[0].link(); });
    auto subscription = gateway->events().subscribe([&](const GatewayEvent& event) {
        const auto* broker = std::get_if<BrokerStateChanged>(&event);
        if (!broker || !broker->connected || held.exchange(true)) return;
        entered.set_value();
        released.wait();  // on the MQTT thread, which made the event
    });
    ASSERT_TRUE(gateway->start());
    ASSERT_EQ(entered.get_future().wait_for(seconds(5)), std::future_status::ready);
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_FALSE(gateway->mqttThreadAlive(milliseconds(500)));
    EXPECT_TRUE(gateway->mqttThreadAlive(seconds(30)));  // it did go round before it was held
    release.set_value();
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        again = gateway->mqttThreadAlive(milliseconds(300));
    }
    EXPECT_TRUE(again);
    subscription.reset();
}

// A handler that fails inside is answered in words; the exception's text
// stays in the log (the HTTP library would put it in a response header).
TEST_F(BrokerTest, AnHttpHandlerThatThrowsIsAnsweredInWordsAndTellsNothingOfTheCause) {
    const GatewayConfig c = config(1);
    gateway = std::make_unique<Gateway>(c, [this](const ReaderAddress&) { return fakes[0].link(); });
    gateway->addHttpRoutes([](httplib::Server& server) {
        server.Get("/throws", [](const httplib::Request&, httplib::Response&) {
            throw std::runtime_error("secret inner state 0xdeadbeef");
        });
        server.Get("/throws-anything", [](const httplib::Request&, httplib::Response&) { throw 42; });
    });
    ASSERT_TRUE(gateway->start());
    httplib::Client http("127.0.0.1", gateway->httpPort());
    for (const char* path : {"/throws", "/throws-anything"}) {
        auto result = http.Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 500) << path;
        EXPECT_FALSE(result->has_header("EXCEPTION_WHAT")) << result->get_header_value("EXCEPTION_WHAT");
        for (const auto& [name, value] : result->headers) EXPECT_THAT(value, ::testing::Not(HasSubstr("secret"))) << name;
        EXPECT_EQ(json::parse(result->body), (json{{"ok", false}, {"error", kInternalError}}));
    }
    EXPECT_TRUE(http.Get("/healthz"));  // and goes on serving
}

}  // namespace
}  // namespace tavoro::gateway
