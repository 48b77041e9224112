// The console bound to a running gateway (real Mosquitto, fake readers): the
// gateway's reads and reader states reach the event stream as the console
// shows them, and actions run through the gateway's dispatcher.
#include "gateway_console.h"

#include "broker.h"
#include "fake_reader.h"
#include "gateway.h"
#include "sse_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace tavoro::gateway::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a whole gateway between a Mosquitto broker and two fake readers, and watches it through its
// HTTP port and through what the fakes record. Reads emitted by a fake pass through the gateway to
// the event stream, where the events are folded into one state per reader before they are checked.
// Commands go the other way and are checked both in the reply and on the fake. The console is
// attached before the gateway starts and stopped before the gateway stops. The lookup here returns
// a pointer into its argument, or null.
const json* readerIn(const json& data, const std::string& name) {
    for (const auto& reader : data["readers"])
        if (reader.is_object() && reader["name"] == name) return &reader;
    return nullptr;
}

TEST(GatewayConsole, ShowsTheGatewaysReadsAndStatesAndActsThroughItsDispatcher) {
    gateway::test::MosquittoBroker broker;
    std::string error;
    ASSERT_TRUE(broker.start(&error)) << error;
    // The process id keeps parallel runs apart, and clearing the directory keeps an earlier run's
    // queue out of this one.
    const std::string queueDir = ::testing::TempDir() + "/console-queue-" + std::to_string(::getpid());
    std::filesystem::remove_all(queueDir);

    GatewayConfig config;
    config.id = "dock";
    // Short delays let the lost link further down come back quickly.
    config.reconnectMinMs = 100;
    config.reconnectMaxMs = 200;
    config.mqtt.url = broker.url();
    config.mqtt.host = "127.0.0.1";
    config.mqtt.port = broker.port();
    config.mqtt.clientId = "console-under-test";
    config.queue.dir = queueDir;
    // The port is chosen ahead because it goes into the config twice, as a number and inside the
    // listen text, and the two must agree.
    config.http.port = gateway::test::freePort();
    config.http.listen = "127.0.0.1:" + std::to_string(config.http.port);
    gateway::test::FakeReader fakes[2];
    for (int i = 0; i < 2; ++i) {
        ReaderConfig reader;
        reader.name = "door-" + std::to_string(i + 1);
        // The port serves as an index into the fakes: door-2 gets 1002, and the link factory below
        // turns 1002 - 1001 into fakes[1].
        reader.address.port = static_cast<uint16_t>(1001 + i);
        config.readers.push_back(reader);
    }
    ConsoleSettings settings;
    settings.refresh = 100ms;
    // The factory refers to fakes, which is declared earlier and so outlives the gateway.
    Gateway gateway(config, [&](const ReaderAddress& address) { return fakes[address.port - 1001].link(); });
    GatewayConsole console(gateway, settings);
    ASSERT_TRUE(gateway.start());
    // Both readers must have been started before the first reports are emitted.
    ASSERT_TRUE(fakes[0].waitForCall("start", 1, 5000));
    ASSERT_TRUE(fakes[1].waitForCall("start", 1, 5000));

    httplib::Client client("127.0.0.1", config.http.port);
    client.set_read_timeout(10, 0);
    ASSERT_EQ(fakes[0].emit(3, 2), 3u);
    // Reads and states may be spread over several updates, so the wait is for the folded result,
    // not for a number of events. The size is checked first, so the lookups run only once both
    // readers are there.
    auto events = test::readEvents(client, [](const test::Events& events) {
        auto readers = test::foldReaders(events);
        return readers.size() == 2 && readers["door-1"]["reads"] == 3 && readers["door-1"]["state"] == "online" &&
               readers["door-2"]["state"] == "online";
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].second["gateway"], "dock");
    EXPECT_THAT(events[0].second["settings"].dump(), ::testing::HasSubstr(R"({"name":"power","value":)"));
    auto readers = test::foldReaders(events);
    const json door1 = readers["door-1"];
    ASSERT_EQ(door1["reads"], 3) << events.back().second.dump();
    EXPECT_EQ(door1["antennas"], (json{{"2", 3}}));
    EXPECT_EQ(readers["door-2"]["state"], "online");
    // The first report the fake made: EPC E2000017220A0123 00000001, RSSI -481 tenths.
    json first;
    // The row may have come in the snapshot or in a later update, so every event is searched.
    for (const auto& [name, data] : events)
        if (const json* reader = readerIn(data, "door-1"))
            for (const auto& tag : (*reader)["tags"])
                if (tag["epc"] == "E2000017220A012300000001") first = tag;
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["pc"], "3000");
    EXPECT_EQ(first["rssi_last"], -48.1);
    EXPECT_EQ(first["antenna"], 2);

    // Wraps a command in the envelope for door-2. Without a reply it returns null JSON, as an
    // empty result has no body to read.
    const auto act = [&](const json& command) {
        auto result = client.Post("/api/command", json{{"reader", "door-2"}, {"command", command}}.dump(),
                                  "application/json");
        return result ? json::parse(result->body) : json();
    };
    const json set = act({{"id", 1}, {"command", "set"}, {"setting", "power"}, {"value", 21}});
    EXPECT_EQ(set["ok"], true) << set.dump();
    EXPECT_EQ(fakes[1].power(), 21);
    const json refused = act({{"id", 2}, {"command", "set"}, {"setting", "power"}, {"value", 300}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr("power"));
    // Still 21, so the refused value of 300 did not reach the reader.
    EXPECT_EQ(fakes[1].power(), 21);

    // The gateway reconnects within 100 ms, maybe between two refreshes:
    // the loss shows as the latest error and a reconnect.
    fakes[0].loseLink("the reader closed the connection");
    // Waiting for "online" alone could match the state before the loss. The reconnect count shows
    // that the link has gone and come back.
    events = test::readEvents(client, [](const test::Events& events) {
        auto readers = test::foldReaders(events);
        return readers["door-1"]["reconnects"] == 1 && readers["door-1"]["state"] == "online";
    });
    const json back = test::foldReaders(events)["door-1"];
    EXPECT_EQ(back["reconnects"], 1);
    EXPECT_THAT(back["last_error"].get<std::string>(), ::testing::HasSubstr("closed the connection"));

    console.stop();
    gateway.stop(1s);
    // Checked after the stop, so the shutdown is covered as well.
    for (auto& fake : fakes) EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
    std::filesystem::remove_all(queueDir);
}

}  // namespace
}  // namespace tavoro::gateway::console
