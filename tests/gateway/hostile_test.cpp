// The tavoro-gateway program against hostile clients: one virtual reader
// streaming, a real Mosquitto, and MQTT and HTTP clients that send what the
// world sends (non-ASCII text cut where it hurts, deeply nested JSON, floods,
// huge bodies, idle sockets, other sites' Host names). Each case checks that
// the gateway answers in words, keeps delivering and stops as promised.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "broker.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "read_tally.h"
#include "sim_control.h"
#include "test_directory.h"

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
        dir = test::emptyTestDirectory("gateway-hostile");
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
        startGatewayListening("127.0.0.1", extra, readerKeys);
    }
    void startGatewayListening(const std::string& host, const std::string& extra, const std::string& readerKeys = {},
                               bool waitOnline = true) {
        std::ostringstream text;
        text << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 200\nreconnect_max_ms = 1000\n"
             << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = 5\n"
             << "[queue]\ndir = \"" << dir << "/queue\"\n"
             << "[http]\nlisten = \"" << host << ":" << httpPort << "\"\n"
             << extra << "\n";
        for (size_t i = 0; i < sims.size(); ++i)
            text << "[[reader]]\nname = \"door-" << i + 1 << "\"\ntcp = \"127.0.0.1:" << sims[i]->endpoints().tcpPort
                 << "\"\n" << readerKeys << "\n";
        const std::string path = dir + "/gateway.toml";
        std::ofstream(path) << text.str();
        std::string error;
        ASSERT_TRUE(gateway.start({"--config", path}, &error)) << error;
        ASSERT_TRUE(host != "127.0.0.1" || test::waitForListener(httpPort, 5000)) << gateway.output();
        if (waitOnline) {
            ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "\"online\"", 1)) << gateway.output();
        }
    }
    bool waitSeen(const std::string& topic, const std::string& text, size_t times, int timeoutMs = 10000) const {
        return consumer.waitForCount(topic, text, times, timeoutMs);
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

// A raw TCP client of the gateway's HTTP port.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawConnection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }
    // False once the server no longer takes bytes.
    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool answered() const {
        pollfd fd{m_fd, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }
    // What the server sent until it closed or `timeoutMs` passed.
    std::string receive(int timeoutMs) {
        std::string text;
        const auto until = steady_clock::now() + milliseconds(timeoutMs);
        char buffer[4096];
        while (steady_clock::now() < until) {
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int m_fd = -1;
};

// The peak resident memory of a process, in MB.
long peakRssMb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}
size_t openDescriptors(int pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

TEST_F(HostileClients, HugeBodiesAreRefusedFromTheirLengthBeforeTheyAreRead) {
    startReader(50);
    startGateway();
    const long before = peakRssMb(gateway.pid());
    const std::string chunk(1 << 20, 'x');
    struct Case {
        const char* request;
        const char* status;
    };
    const Case cases[] = {
        {"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 314572800\r\n\r\n",
         "HTTP/1.1 413"},
        {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 419430400\r\n\r\n", "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        RawConnection connection(httpPort);
        ASSERT_TRUE(connection.open());
        ASSERT_TRUE(connection.send(c.request));
        // The body follows, as a client sends it: until the answer comes (or all of it).
        size_t sent = 0;
        while (sent < 300u * chunk.size() && !connection.answered() && connection.send(chunk)) sent += chunk.size();
        const std::string answer = connection.receive(2000);
        EXPECT_THAT(answer, ::testing::StartsWith(c.status)) << c.request << " after " << sent / (1 << 20) << " MiB";
        EXPECT_LT(sent, 64u * chunk.size()) << "the gateway read the body";
    }
    EXPECT_LT(peakRssMb(gateway.pid()) - before, 32) << "peak RSS grew from " << before << " MB";
    ASSERT_TRUE(gateway.alive());
}

// Idle sockets and clients that send their headers a byte at a time take
// connections, never all of them, and never the queue's descriptors.
TEST_F(HostileClients, IdleAndSlowClientsNeverKeepHealthzOrCommandsFromAnswering) {
    startReader(200);
    startGateway();
    const size_t descriptorsBefore = openDescriptors(gateway.pid());
    std::vector<std::unique_ptr<RawConnection>> idle, slow;
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(httpPort));
    for (int i = 0; i < 40; ++i) slow.push_back(std::make_unique<RawConnection>(httpPort));
    const std::string header = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    const uint64_t readsBefore = readsOf("door-1");
    const auto start = steady_clock::now();
    int answered = 0, rounds = 0;
    milliseconds slowest{0};
    for (size_t byte = 0; steady_clock::now() - start < seconds(4); ++byte) {
        for (auto& each : slow) each->send(std::string(1, header[byte % header.size()]));
        auto client = http(2);
        const auto asked = steady_clock::now();
        auto health = client.Get("/healthz");
        slowest = std::max(slowest, duration_cast<milliseconds>(steady_clock::now() - asked));
        answered += health && (health->status == 200 || health->status == 503) && health->body.find("\"gateway\"") != std::string::npos;
        ++rounds;
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(answered, rounds) << "slowest /healthz " << slowest.count() << " ms";
    EXPECT_LT(slowest, milliseconds(1000));
    auto command = postCommand(R"({"reader": "door-1", "command": {"id": 1, "command": "info"}})");
    ASSERT_TRUE(command);
    EXPECT_EQ(json::parse(command->body)["ok"], true) << command->body;
    EXPECT_LT(openDescriptors(gateway.pid()), descriptorsBefore + 64);
    EXPECT_GT(readsOf("door-1"), readsBefore + 200) << "reads stopped";
    RecordProperty("slowest_healthz_ms", static_cast<int>(slowest.count()));
}

TEST_F(HostileClients, OnlyTheGatewaysOwnNamesAreAcceptedAsHost) {
    startReader(50);
    startGateway();
    struct Case {
        std::string host;
        int status;
    };
    const std::string port = ":" + std::to_string(httpPort);
    const Case cases[] = {
        {"127.0.0.1" + port, 200}, {"localhost" + port, 200}, {"LOCALHOST", 200},
        {"rebind.attacker.example" + port, 421}, {"rebind.attacker.example", 421}, {"127.0.0.1.attacker.example", 421},
    };
    for (const auto& c : cases) {
        auto client = http();
        auto page = client.Get("/", {{"Host", c.host}});
        ASSERT_TRUE(page) << c.host;
        EXPECT_EQ(page->status, c.status) << c.host;
        // A page of that name posting a kill: refused before the console looks at it.
        auto other = http();
        auto kill = other.Post("/api/command",
                                {{"Host", c.host}, {"Origin", "http://" + c.host}},
                                R"({"reader": "door-1", "command": {"id": 1, "command": "kill", "kill_password": "00000000", "any_tag": true}})",
                                "application/json");
        ASSERT_TRUE(kill) << c.host;
        if (c.status == 421) {
            EXPECT_EQ(kill->status, 421) << c.host;
            EXPECT_THAT(kill->body, HasSubstr("DNS rebinding")) << c.host;
        }
    }
}

TEST_F(HostileClients, TheStatusEndpointsNeedTheTokenWhereViewingDoesAndWrongTokensAreSlowedDown) {
    startReader(50);
    const std::string token = dir + "/token";
    std::ofstream(token) << "s3cret-token\n";
    // A console beyond loopback (127.0.0.2 counts as such) with a token and no open viewing.
    httpPort = test::freePort();
    startGatewayListening("127.0.0.2", "[console]\ntoken_file = \"" + token + "\"\n");
    httplib::Client client("127.0.0.2", httpPort);
    client.set_read_timeout(5, 0);
    for (const char* path : {"/healthz", "/metrics"}) {
        auto refused = client.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 401) << path;
        EXPECT_EQ(refused->body.find("127.0.0.1:"), std::string::npos) << refused->body;  // no reader address
        for (const char* scheme : {"Bearer ", "bearer ", "BEARER  "}) {
            auto allowed = client.Get(path, {{"Authorization", std::string(scheme) + "s3cret-token"}});
            ASSERT_TRUE(allowed) << path;
            EXPECT_NE(allowed->status, 401) << path << " " << scheme;
        }
    }
    int limited = 0;
    for (int i = 0; i < 8; ++i) {
        auto wrong = client.Get("/healthz", {{"Authorization", "Bearer guess-" + std::to_string(i)}});
        ASSERT_TRUE(wrong);
        limited += wrong->status == 429;
        EXPECT_TRUE(wrong->status == 401 || wrong->status == 429) << wrong->status;
    }
    EXPECT_EQ(limited, 3);  // five guesses at once, then one per 2 s
    auto waited = client.Get("/healthz", {{"Authorization", "Bearer s3cret-token"}});
    EXPECT_EQ(waited->status, 429);
    EXPECT_TRUE(waited->has_header("Retry-After"));
}

TEST_F(HostileClients, AResponseTopicUnderTheGatewaysPrefixIsRefused) {
    startReader(50);
    startGateway();
    std::string error;
    MqttTestClient client;
    ASSERT_TRUE(client.connect(broker.port(), {"tavoro/dock/+/command/reply"}, &error)) << error;
    client.publish("tavoro/dock/door-1/command", R"({"id": "r", "command": "info"})", "tavoro/dock/door-1/reads", "c1");
    client.publish("tavoro/dock/door-1/command", R"({"id": "ok", "command": "info"})", "app/replies", "c2");
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "\"ok\"", 5000));
    ASSERT_TRUE(client.waitFor("tavoro/dock/door-1/command/reply", "under the gateway's prefix", 5000));
    for (const auto& message : consumer.messagesOn("tavoro/dock/door-1/reads"))
        EXPECT_EQ(message.payload.find("\"command\""), std::string::npos) << message.payload;
}

// How many distinct reads the gateway took (their "time") from `from` to `to`.
size_t readsTakenBetween(const std::vector<test::ReceivedMessage>& messages, system_clock::time_point from,
                         system_clock::time_point to) {
    std::set<uint64_t> seqs;
    for (const auto& message : messages) {
        const json payload = json::parse(message.payload, nullptr, false);
        for (const json& read : payload.is_array() ? payload : json::array({payload})) {
            std::tm parts{};
            int millis = 0;
            if (!read.is_object() || !read.contains("time") ||
                std::sscanf(read["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year,
                            &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
                continue;
            parts.tm_year -= 1900;
            parts.tm_mon -= 1;
            const auto taken = system_clock::from_time_t(timegm(&parts)) + milliseconds(millis);
            if (taken >= from && taken < to) seqs.insert(read["seq"].get<uint64_t>());
        }
    }
    return seqs.size();
}

// Commands faster than a reader can take them: it takes a few at a time and
// says "busy" to the rest, keeps reading between them, and the stop keeps its
// 5 s under a flood, with every status it leaves retained `offline`.
TEST_F(HostileClients, ACommandFloodNeitherStarvesTheReaderNorBreaksTheStop) {
    startReader(200);
    startReader(200);
    startGateway();
    ASSERT_TRUE(waitSeen("tavoro/dock/door-2/status", "\"online\"", 1)) << gateway.output();
    std::string error;
    MqttTestClient flooder;
    ASSERT_TRUE(flooder.connect(broker.port(), {"tavoro/dock/door-1/command/reply"}, &error)) << error;
    // The reads alone (the fixture's consumer takes the commands too).
    MqttTestClient readsOnly;
    ASSERT_TRUE(readsOnly.connect(broker.port(), {"tavoro/dock/door-1/reads"}, &error)) << error;
    std::atomic<int> sent{0};
    auto command = [&] {
        flooder.publish("tavoro/dock/door-1/command", R"({"id": )" + std::to_string(sent++) + R"(, "command": "info"})");
    };

    // 100 commands a second for 2 s: more than the reader can answer.
    const uint64_t readsBefore = readsOf("door-1");
    const auto began = steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        command();
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(flooder.waitUntil([](const auto& m) { return m.size() >= 200; }, 5000));
    const uint64_t readsDuring = readsOf("door-1") - readsBefore;
    const double elapsed = duration_cast<milliseconds>(steady_clock::now() - began).count() / 1000.0;
    size_t ok = 0, busy = 0;
    for (const auto& message : flooder.messagesOn("tavoro/dock/door-1/command/reply")) {
        const json reply = json::parse(message.payload, nullptr, false);
        ok += reply.value("ok", false);
        busy += reply.value("error", "").find("is busy") != std::string::npos;
    }
    EXPECT_EQ(ok + busy, 200u);
    EXPECT_GT(ok, 20u);
    // 200 reads/s offered: at least 40 % of them arrive while the commands pour in.
    EXPECT_GT(static_cast<double>(readsDuring), 0.4 * 200 * elapsed) << "in " << elapsed << " s";
    RecordProperty("replies_ok", static_cast<int>(ok));
    RecordProperty("reads_during_commands", static_cast<int>(readsDuring));

    // 40,000 commands as fast as the client sends them (tens of thousands a
    // second), then SIGTERM in the middle of them or of their backlog at the
    // broker.
    constexpr int kFlood = 40000;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding && sent < 200 + kFlood) {
            command();
            if (sent % 200 == 0) std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::this_thread::sleep_for(milliseconds(300));
    const auto floodFrom = system_clock::now();
    const uint64_t readsBeforeFlood = readsOf("door-1");
    std::this_thread::sleep_for(milliseconds(1000));
    const uint64_t readsInFlood = readsOf("door-1") - readsBeforeFlood;
    const auto floodTo = system_clock::now();
    const long rssMb = peakRssMb(gateway.pid());
    const int sentAtStop = sent.load();
    const auto asked = steady_clock::now();
    const int status = gateway.stop(SIGTERM);
    const auto stopTook = steady_clock::now() - asked;
    flooding = false;
    flood.join();
    EXPECT_EQ(status, 0) << gateway.output().substr(0, 2000);
    EXPECT_LT(stopTook, seconds(5));
    // The reader goes on reading at least half of the time (inventory runs
    // at least 100 ms, and as long as the commands took, after every 4 of
    // them), and the gateway takes in a few commands per pass of its MQTT
    // loop and lets the excess go unparsed, so it takes and delivers the
    // reads in any build: more than 30 % of the 200 offered, taken in the
    // flood's second (their "time"), arrive by the stop (about 55 % here,
    // under AddressSanitizer too). When they arrive is the broker's, which
    // is flooded as well: what arrives within that second is no bound on a
    // loaded machine (counted by the fixture's consumer, which gets every
    // command too, 40 to 160 under AddressSanitizer with three such tests
    // at once); it is reported.
    MqttTestClient late;
    ASSERT_TRUE(late.connect(broker.port(), {"tavoro/dock/status", "tavoro/dock/+/status"}, &error)) << error;
    const size_t takenInFlood = readsTakenBetween(readsOnly.messages(), floodFrom, floodTo);
    EXPECT_GT(takenInFlood, 60u) << "commands sent by then: " << sentAtStop;
    // What is retained is what a consumer connecting now is told: every
    // reader offline, the gateway offline.
    for (const std::string reader : {"door-1", "door-2"})
        EXPECT_TRUE(late.waitFor("tavoro/dock/" + reader + "/status", "gateway stopped", 5000)) << reader;
    EXPECT_TRUE(late.waitFor("tavoro/dock/status", "offline", 5000));
    RecordProperty("reads_during_flood", static_cast<int>(readsInFlood));
    RecordProperty("reads_taken_during_flood", static_cast<int>(takenInFlood));
    RecordProperty("peak_rss_mb", static_cast<int>(rssMb));
    std::printf("%zu of 200 commands answered ok at 100/s, %llu reads meanwhile; %d commands sent by the stop, %zu "
                "reads taken in the flood's second, %llu arrived in it; stop %lld ms; peak RSS %ld MB\n",
                ok, static_cast<unsigned long long>(readsDuring), sentAtStop, takenInFlood,
                static_cast<unsigned long long>(readsInFlood),
                static_cast<long long>(duration_cast<milliseconds>(stopTook).count()), rssMb);
}

// A reader frozen with its port open accepts the connection and answers
// nothing: it is never shown online.
TEST_F(HostileClients, AHungReaderIsNeverShownOnline) {
    startReader(50, {"--fault", "ignore"});
    startGatewayListening("127.0.0.1", "", "silent_ms = 500\nconnect_timeout_ms = 500\n", false);
    ASSERT_TRUE(waitSeen("tavoro/dock/door-1/status", "does not answer", 1, 8000)) << gateway.output();
    std::this_thread::sleep_for(seconds(3));
    for (const auto& message : consumer.messagesOn("tavoro/dock/door-1/status"))
        EXPECT_EQ(message.payload.find("\"online\""), std::string::npos) << message.payload;
    auto health = http().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
}

}  // namespace
}  // namespace tavoro::gateway
