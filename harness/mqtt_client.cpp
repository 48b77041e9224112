/*
 * An MQTT 5 client on top of libmosquitto. connect() opens the connection and starts a thread in
 * loop(), whose callbacks subscribe, count acknowledgements and store messages, changing shared
 * state under m_mutex and announcing progress through m_changed. Callers take copies under the
 * same lock or sleep in waitUntil() until a condition holds. The waits look at all stored
 * messages, so one that arrived before the wait began counts as well.
 */
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tavoro::gateway::test {
namespace {

// Numbers the clients of this process. Together with the pid it keeps ids distinct, which matters
// because a broker drops an existing client when another connects with the same id.
std::atomic<int> g_clients{0};

}  // namespace

MqttTestClient::MqttTestClient() {
    // The library must be initialised before its first use, and call_once keeps that to one time
    // even when several threads create clients.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    const std::string id = "tavoro-test-" + std::to_string(::getpid()) + "-" + std::to_string(g_clients++);
    // `true` asks for a clean session; `this` is what the callbacks get back as `self`.
    m_client = mosquitto_new(id.c_str(), true, this);
    // Tells the library that several threads use this client: loop() has its own, while publish()
    // runs on the caller's.
    mosquitto_threaded_set(m_client, true);
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_client, &MqttTestClient::onConnect);
    mosquitto_subscribe_callback_set(m_client, &MqttTestClient::onSubscribe);
    mosquitto_disconnect_callback_set(m_client, [](mosquitto*, void* self, int) {
        auto* client = static_cast<MqttTestClient*>(self);
        std::lock_guard<std::mutex> lock(client->m_mutex);
        client->m_connected = false;
        // The subscriptions are made anew after a reconnect, so their count starts again at 0 and
        // connected() stays false until they are acknowledged.
        client->m_subscribed = 0;
    });
    mosquitto_message_v5_callback_set(
        m_client, [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
            auto* client = static_cast<MqttTestClient*>(self);
            ReceivedMessage received;
            received.topic = message->topic;
            // Copied by length, since a payload may contain zero bytes, and copied at all because
            // the library frees the message after the callback.
            received.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
            received.retained = message->retain;
            received.at = std::chrono::steady_clock::now();
            void* correlation = nullptr;
            uint16_t length = 0;
            // On success the library allocates the buffer, and it has to be freed here. Without
            // the property, `correlation` stays empty.
            if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
                received.correlation.assign(static_cast<const char*>(correlation), length);
                std::free(correlation);
            }
            std::lock_guard<std::mutex> lock(client->m_mutex);
            client->m_messages.push_back(std::move(received));
            client->m_changed.notify_all();
        });
}

MqttTestClient::~MqttTestClient() {
    // Set before the disconnect, so that loop() does not take it for a lost connection and
    // reconnect. The client may be destroyed only after the join, as the thread uses it until
    // then.
    m_stop = true;
    mosquitto_disconnect(m_client);
    if (m_thread.joinable()) m_thread.join();
    mosquitto_destroy(m_client);
}

void MqttTestClient::loop() {
    while (!m_stop) {
        // Each pass waits at most 20 ms for network traffic, so m_stop is noticed soon. A failed
        // reconnect needs no handling of its own: the next pass reports an error again and leads
        // back here.
        if (mosquitto_loop(m_client, 20, 1) != MOSQ_ERR_SUCCESS && !m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            mosquitto_reconnect(m_client);
        }
    }
}

void MqttTestClient::onConnect(mosquitto* mosq, void* self, int rc) {
    auto* client = static_cast<MqttTestClient*>(self);
    if (rc != 0) return;
    // Runs after each successful connect, because a clean session leaves no subscriptions to
    // resume. connect() fills m_filters before the thread starts, so they are read without the
    // lock.
    for (const auto& filter : client->m_filters) mosquitto_subscribe(mosq, nullptr, filter.c_str(), 1);
    std::lock_guard<std::mutex> lock(client->m_mutex);
    client->m_connected = true;
    ++client->m_connects;
    client->m_changed.notify_all();
}

void MqttTestClient::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->m_mutex);
    // Each filter is subscribed on its own, so there is one acknowledgement per filter.
    ++client->m_subscribed;
    client->m_changed.notify_all();
}

bool MqttTestClient::connect(uint16_t port, const std::vector<std::string>& filters, std::string* error,
                             int timeoutMs) {
    m_filters = filters;
    if (mosquitto_connect(m_client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        *error = "the test client cannot connect to port " + std::to_string(port);
        return false;
    }
    // The broker's answer is handled in loop(), so the thread has to run before the wait below can
    // succeed.
    m_thread = std::thread([this] { loop(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // With three filters, m_subscribed must reach 3; with none, being connected is enough. Waiting
    // for the acknowledgements keeps a caller from publishing before the broker knows the
    // subscriptions.
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return m_connected && m_subscribed >= static_cast<int>(m_filters.size());
        })) {
        *error = "the test client was not connected and subscribed in time";
        return false;
    }
    return true;
}

bool MqttTestClient::connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected && m_subscribed >= static_cast<int>(m_filters.size());
}

uint64_t MqttTestClient::connects() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connects;
}

// Sends with QoS 1, not retained. True means that the library took the message, not that the
// broker has acknowledged it. An empty `responseTopic` or `correlation` leaves that property out.
bool MqttTestClient::publish(const std::string& topic, const std::string& payload, const std::string& responseTopic,
                             const std::string& correlation) {
    mosquitto_property* properties = nullptr;
    if (!responseTopic.empty())
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc = mosquitto_publish_v5(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, false, properties);
    // The list still belongs to this function after the publish, whether that succeeded or not.
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_SUCCESS;
}

std::vector<ReceivedMessage> MqttTestClient::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<ReceivedMessage> MqttTestClient::messagesOn(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ReceivedMessage> out;
    for (const auto& message : m_messages)
        if (message.topic == topic) out.push_back(message);
    return out;
}

// `done` is called with m_mutex held, so it must not call members that lock it, such as
// messages(). It is checked before any waiting, after each wake-up and a last time at the timeout.
bool MqttTestClient::waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                               int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(m_messages); });
}

bool MqttTestClient::waitFor(const std::string& topic, const std::string& text, int timeoutMs) const {
    return waitForCount(topic, text, 1, timeoutMs);
}

bool MqttTestClient::waitForCount(const std::string& topic, const std::string& text, size_t times,
                                  int timeoutMs) const {
    return waitUntil(
        [&](const std::vector<ReceivedMessage>& messages) {
            size_t seen = 0;
            // Adds 1 per matching message, however often the text occurs in it. For "on", the
            // payloads "on", "off" and "on on" give 2. An empty `text` matches any payload on the
            // topic.
            for (const auto& message : messages)
                seen += message.topic == topic && message.payload.find(text) != std::string::npos;
            return seen >= times;
        },
        timeoutMs);
}

}  // namespace tavoro::gateway::test
