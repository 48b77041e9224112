// A real MQTT client for tests and benchmarks (libmosquitto on a network thread of its
// own): subscribes, keeps every message it receives, reconnects within
// about 50 ms of a restarted broker listening again and subscribes anew,
// and publishes commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace tavoro::gateway::test {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;  // MQTT 5 correlation data
    std::chrono::steady_clock::time_point at;
};

class MqttTestClient {
public:
    MqttTestClient();
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    // Connects (MQTT 5) and subscribes to every filter, QoS 1; waits for the
    // subscriptions to be granted.
    bool connect(uint16_t port, const std::vector<std::string>& filters, std::string* error, int timeoutMs = 5000);
    bool connected() const;
    // QoS 1; with a response topic and correlation data when given.
    bool publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = {},
                 const std::string& correlation = {});

    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> messagesOn(const std::string& topic) const;
    // Waits until `done` holds for the messages received so far.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done, int timeoutMs) const;
    // Waits for a message on `topic` whose payload contains `text`.
    bool waitFor(const std::string& topic, const std::string& text, int timeoutMs) const;
    // Waits until `times` such messages have come.
    bool waitForCount(const std::string& topic, const std::string& text, size_t times, int timeoutMs) const;
    uint64_t connects() const;

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    void loop();

    mosquitto* m_client = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<std::string> m_filters;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ReceivedMessage> m_messages;
    bool m_connected = false;
    uint64_t m_connects = 0;
    int m_subscribed = 0;
};

}  // namespace tavoro::gateway::test
