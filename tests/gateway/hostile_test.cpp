// The tavoro-gateway program against hostile clients: one virtual reader
// streaming, a real Mosquitto, and MQTT and HTTP clients that send what the
// world sends (non-ASCII text cut where it hurts, deeply nested JSON, floods,
// huge bodies, idle sockets, other sites' Host names). Each case checks that
// the gateway answers in words, keeps delivering and stops as promised.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "broker.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "read_tally.h"
#include "sim_control.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using test::GatewayProcess;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(broker.start(&error, "max_queued_messages 1000000\n")) << error;
        dir = ::testing::TempDir() + "/gateway-hostile-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(consumer.connect(broker.port(), {"tavoro/#"}, &error)) << error;
        httpPort = test::freePort();
    }
    void TearDown() override {
        if (gateway.running()) gateway.stop(SIGKILL);
        sims.clear();
        std::filesystem::remove_all(dir);
    }

    void startReader(int rate, const std::vector<std::string>& more = {}) {
        auto sim = std::make_unique<SimProcess>();
        std::vector<std::string> arguments = {"--set", "stream-rate=" + std::to_string(rate)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        std::string error;
        ASSERT_TRUE(sim->start(arguments, &error)) << error;
        sims.push_back(std::move(sim));
    }
    // The gateway on the readers started so far; `extra` is appended to the file.
    void startGateway(const std::string& extra = {}, const std::string& readerKeys = {}) {
        std::ostringstream text;
        text << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 200\nreconnect_max_ms = 1000\n"
             << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = 5\n"
             << "[queue]\ndir = \"" << dir << "/queue\"\n"
             << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\n"
             << extra << "\n";
        for (size_t i = 0; i < sims.size(); ++i)
            text << "[[reader]]\nname = \"door-" << i + 1 << "\"\ntcp = \"127.0.0.1:" << sims[i]->endpoints().tcpPort
                 << "\"\n" << readerKeys << "\n";
        const std::string path = dir + "/gateway.toml";
        std::ofstream(path) << text.str();
        std::string error;
        ASSERT_TRUE(gateway.start({"--config", path}, &error)) << error;
        ASSERT_TRUE(test::waitForListener(httpPort, 5000)) << gateway.output();
        ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 1)) << gateway.output();
    }
    bool waitSeen(const std::string& topic, const std::string& text, size_t times, int timeoutMs = 10000) const {
        return consumer.waitUntil(
            [&](const std::vector<test::ReceivedMessage>& messages) {
                size_t n = 0;
                for (const auto& m : messages) n += m.topic == topic && m.payload.find(text) != std::string::npos;
                return n >= times;
            },
            timeoutMs);
    }
    httplib::Client http(int readTimeoutS = 5) const {
        httplib::Client client("127.0.0.1", httpPort);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(readTimeoutS, 0);
        return client;
    }
    httplib::Result postCommand(const std::string& body) const {
        auto client = http();
        return client.Post("/api/command", body, "application/json");
    }
    // Every reply on the reader's reply topic so far, by id.
    std::map<std::string, json> replies(const MqttTestClient& client) const {
        std::map<std::string, json> byId;
        for (const auto& message : client.messagesOn("tavoro/dock/door-1/command/reply")) {
            const json reply = json::parse(message.payload, nullptr, false);
            if (reply.is_object()) byId[reply["id"].is_string() ? reply["id"].get<std::string>() : reply["id"].dump()] = reply;
        }
        return byId;
    }
    uint64_t readsOf(const std::string& reader) const { return ReadTally::of(consumer.messages()).unique("dock", reader); }

    MosquittoBroker broker;
    MqttTestClient consumer;
    std::string dir;
    uint16_t httpPort = 0;
    std::vector<std::unique_ptr<SimProcess>> sims;
    GatewayProcess gateway;
};

// "a" and forty "é": every cut at an even byte count falls inside an "é".
std::string wideText() {
    std::string text = "a";
    for (int i = 0; i < 40; ++i) text += "\u00e9";
    return text;
}

// Each field a refusal quotes, with text whose cut splits a character.
std::vector<json> commandsQuotingWideText() {
    const json wide = wideText();
    return {
        {{"id", "command"}, {"command", wide}},
        {{"id", "setting"}, {"command", "get"}, {"setting", wide}},
        {{"id", "reader"}, {"command", "info"}, {"reader", wide}},
        {{"id", "bank"}, {"command", "read"}, {"bank", wide}, {"start", 0}, {"count", 1}},
        {{"id", "action"}, {"command", "inventory"}, {"action", wide}},
        {{"id", "hex"}, {"command", "write"}, {"bank", "user"}, {"start", 0}, {"data", wide}},
    };
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(HostileClients, NonAsciiAndDeeplyNestedCommandsAreAnsweredInWordsOverMqttAndHttp) {
    startReader(50);
    startGateway();
    std::string error;
    MqttTestClient client;
    ASSERT_TRUE(client.connect(broker.port(), {"tavoro/dock/+/command/reply"}, &error)) << error;

    auto commands = commandsQuotingWideText();
    for (const auto& command : commands) client.publish("tavoro/dock/door-1/command", command.dump());
    // Unknown reader by topic: the name is quoted from the topic.
    client.publish("tavoro/dock/" + wideText() + "/command", R"({"id": "topic", "command": "info"})");
    const std::string deep = R"({"id": "deep", "command": "info", "x": )" + nested(30000) + "}";
    client.publish("tavoro/dock/door-1/command", deep);
    client.publish("tavoro/dock/door-1/command", R"({"id": "after", "command": "info"})");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "\"after\"", 5000)) << gateway.output();
    ASSERT_TRUE(client.waitFor("tavoro/dock/" + wideText() + "/command/reply", "\"topic\"", 5000));
    ASSERT_TRUE(gateway.alive()) << gateway.output();

    auto byId = replies(client);
    for (const auto& command : commands) {
        const json& reply = byId[command["id"].get<std::string>()];
        EXPECT_EQ(reply["ok"], false) << command["id"];
        EXPECT_THAT(reply.value("error", ""), HasSubstr("a\u00e9\u00e9")) << command["id"];
    }
    EXPECT_EQ(byId["null"]["error"], "the command is JSON that nests deeper than 32 levels");  // no id could be read
    EXPECT_EQ(byId["after"]["ok"], true) << byId["after"].dump();

    // The console's HTTP side takes the same commands: a reply, never an exception's text.
    for (const auto& command : commands) {
        auto result = postCommand(json{{"reader", "door-1"}, {"command", command}}.dump());
        ASSERT_TRUE(result) << command["id"];
        EXPECT_EQ(result->status, 200) << command["id"];
        EXPECT_FALSE(result->has_header("EXCEPTION_WHAT")) << result->get_header_value("EXCEPTION_WHAT");
        const json reply = json::parse(result->body, nullptr, false);
        EXPECT_THAT(reply.value("error", ""), HasSubstr("a\u00e9\u00e9")) << result->body;
    }
    auto refused = postCommand(R"({"reader": "door-1", "command": {"id": 1, "command": "info", "x": )" + nested(30000) + "}}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(refused->has_header("EXCEPTION_WHAT"));
    ASSERT_TRUE(gateway.alive()) << gateway.output();

    const auto asked = steady_clock::now();
    EXPECT_EQ(gateway.stop(SIGTERM), 0) << gateway.output();
    EXPECT_LT(steady_clock::now() - asked, seconds(5));
}

}  // namespace
}  // namespace tavoro::gateway
