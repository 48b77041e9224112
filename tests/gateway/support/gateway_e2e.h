// The fixture of the program's end-to-end tests: a real Mosquitto, virtual
// readers (tavoro-sim processes) on free loopback ports, the gateway
// program with a config written for them, and a QoS 1 consumer of
// everything under tavoro/ that dedupes reads on (gateway, reader, seq).
// Every process is started and stopped by the case, by pid.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "read_tally.h"
#include "sim_control.h"
#include "test_directory.h"

namespace tavoro::gateway::e2e {

using namespace std::chrono;
using test::GatewayProcess;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

class GatewayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A queue drained at once after an outage is a burst of thousands of
        // messages: more than the 1000 Mosquitto queues for one consumer by default.
        ASSERT_TRUE(broker.start(&error, "max_queued_messages 1000000\n")) << error;
        dir = test::emptyTestDirectory("gateway-e2e");
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(consumer.connect(broker.port(), {"tavoro/#"}, &error)) << error;
    }
    void TearDown() override {
        if (gateway.running()) gateway.stop(SIGKILL);
        sims.clear();
        std::filesystem::remove_all(dir);
    }

    // One virtual reader per rate (reports/s), named door-1, door-2, ...
    void startReaders(const std::vector<int>& rates) {
        for (int rate : rates) {
            auto sim = std::make_unique<SimProcess>();
            std::string error;
            ASSERT_TRUE(sim->start({"--set", "stream-rate=" + std::to_string(rate)}, &error)) << error;
            ports.push_back(sim->endpoints().tcpPort);
            this->rates.push_back(rate);
            sims.push_back(std::move(sim));
        }
    }
    void restartReader(size_t i) {
        sims[i] = std::make_unique<SimProcess>();
        std::string error;
        ASSERT_TRUE(sims[i]->start({"--tcp", std::to_string(ports[i]), "--set",
                                    "stream-rate=" + std::to_string(rates[i])},
                                   &error))
            << error;
    }
    uint64_t reportsSent(size_t i) {
        SimControl control;
        if (!control.connect(sims[i]->endpoints().controlPort)) return 0;
        const std::string stats = control.command("stats");
        std::smatch match;
        if (!std::regex_search(stats, match, std::regex("reports=(\\d+)"))) return 0;
        return std::stoull(match[1]);
    }
    static std::string reader(size_t i) { return "door-" + std::to_string(i + 1); }

    // `tables` goes in as it is (a [console] or a [log] table, MQTT credentials after [mqtt]'s keys).
    std::string writeConfig(int reconnectMinMs = 200, const std::string& httpListen = "",
                            const std::string& mqttKeys = "", const std::string& tables = "") {
        std::vector<Listed> readers;
        for (size_t i = 0; i < ports.size(); ++i)
            readers.push_back({reader(i), ports[i], i < hosts.size() ? hosts[i] : "127.0.0.1"});
        return writeConfigWith(readers, mqttKeys + tables, reconnectMinMs, httpListen);
    }
    // A reader of the file: its name and where a virtual reader listens.
    struct Listed {
        std::string name;
        uint16_t port;
        std::string host = "127.0.0.1";
    };
    // The same file with these readers and `more` after the [mqtt] keys
    // (more of them, or tables of its own).
    std::string writeConfigWith(const std::vector<Listed>& readers,
                                const std::string& more = "", int reconnectMinMs = 200,
                                const std::string& httpListen = "") {
        std::ostringstream text;
        text << "[gateway]\nid = \"dock\"\nreconnect_min_ms = " << reconnectMinMs
             << "\nreconnect_max_ms = " << std::max(reconnectMinMs, 1000) << "\n"
             << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = 5\n" << more
             << "[queue]\ndir = \"" << dir << "/queue\"\n"
             << "[http]\nlisten = \"" << httpListen << "\"\n";
        for (const auto& listed : readers)
            text << "[[reader]]\nname = \"" << listed.name << "\"\ntcp = \"" << listed.host << ":" << listed.port
                 << "\"\n";
        const std::string path = dir + "/gateway.toml";
        std::ofstream(path) << text.str();
        return path;
    }
    void startGateway(const std::string& config) {
        std::string error;
        ASSERT_TRUE(gateway.start({"--config", config}, &error)) << error;
    }
    // Times `text` appeared on `topic` so far.
    size_t seen(const std::string& topic, const std::string& text) const {
        size_t n = 0;
        for (const auto& message : consumer.messagesOn(topic)) n += message.payload.find(text) != std::string::npos;
        return n;
    }
    bool waitSeen(const std::string& topic, const std::string& text, size_t times, int timeoutMs = 10000) const {
        return consumer.waitForCount(topic, text, times, timeoutMs);
    }
    bool waitAllOnline(size_t times = 1) const {
        for (size_t i = 0; i < ports.size(); ++i)
            if (!waitSeen("tavoro/dock/" + reader(i) + "/status", "\"online\"", times)) return false;
        return waitSeen("tavoro/dock/status", "online", times);
    }
    // Stops the gateway with SIGTERM: exit 0 within 5 s.
    void stopGateway() {
        const auto asked = steady_clock::now();
        EXPECT_EQ(gateway.stop(SIGTERM), 0) << gateway.output();
        EXPECT_LT(steady_clock::now() - asked, seconds(5));
    }
    // Reads taken per reader, summed over every run the program reported at its stop.
    std::map<std::string, uint64_t> readsTaken() const {
        std::map<std::string, uint64_t> taken;
        const std::string output = gateway.output();
        const std::regex line("reader (\\S+): (\\d+) reads taken");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
            taken[(*it)[1]] += std::stoull((*it)[2]);
        return taken;
    }
    bool waitForUnique(const std::string& name, uint64_t count, int timeoutMs = 10000) const {
        return consumer.waitUntil([&](const auto& m) { return ReadTally::of(m).unique("dock", name) >= count; },
                                  timeoutMs);
    }
    // Every seq from 1 up, each once, and never one seq for two different reads.
    static void expectGapFreeAndNeverReused(const ReadTally& tally, const std::string& name) {
        EXPECT_THAT(tally.missing("dock", name), ::testing::IsEmpty()) << name;
        EXPECT_EQ(tally.conflicts, 0u);
    }

    MosquittoBroker broker;
    MqttTestClient consumer;
    std::string dir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<uint16_t> ports;
    std::vector<int> rates;
    std::vector<std::string> hosts;  // of the readers' tcp keys; 127.0.0.1 beyond its end
    GatewayProcess gateway;
};

}  // namespace tavoro::gateway::e2e
