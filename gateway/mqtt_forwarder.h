// The gateway's one MQTT connection, on a thread of its own (the queue's
// writer thread, which it starts, puts the reads on disk): publishes the
// queue's records in order with a bounded
// window of unacknowledged messages, commits what the broker acknowledged,
// keeps the retained status topics, the will and the command subscription,
// and reconnects with backoff. One libmosquitto client per connection: when
// a connection ends, whatever it had not acknowledged is sent again from the
// queue on the next one (a consumer that dedupes on gateway, reader and seq
// sees each read once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backoff.h"
#include "broker_tls.h"
#include "config.h"
#include "disk_queue.h"
#include "events.h"
#include "names.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace tavoro::gateway {

struct InboundCommand {
    std::string reader;  // from the topic
    std::string payload;
    std::string responseTopic;  // MQTT 5, empty when not given
    std::string correlation;    // MQTT 5 correlation data
};

struct ForwarderCounts {
    bool connected = false;
    uint64_t connects = 0;
    uint64_t publishedMessages = 0;
    uint64_t publishedReads = 0;
    uint64_t rejectedReads = 0;  // refused by the broker or the client (too large, bad topic)
    uint64_t inflight = 0;
};

class MqttForwarder {
public:
    using CommandHandler = std::function<void(InboundCommand)>;

    struct Options {
        MqttConfig mqtt;
        std::string password;
        Topics topics;
        std::chrono::milliseconds reconnectMin{500};
        std::chrono::milliseconds reconnectMax{30000};
        std::chrono::milliseconds connackTimeout{10000};
        std::shared_ptr<BrokerTls> tls;  // mqtts://: made once for the gateway (BrokerTls::make)
        // The host's addresses, numeric, in the order they are tried; empty:
        // the system's resolver (getaddrinfo, hosts file and DNS).
        std::function<Result<std::vector<std::string>>(const std::string& host, uint16_t port)> resolve;
    };

    // `onCommand` runs on the MQTT thread and must not block.
    MqttForwarder(Options options, DiskQueue& queue, const EventHub* events, CommandHandler onCommand);
    ~MqttForwarder();
    MqttForwarder(const MqttForwarder&) = delete;
    MqttForwarder& operator=(const MqttForwarder&) = delete;

    void start();
    // There is something to send (records written to the queue). Any thread, cheap.
    void wake();
    // A retained message (a reader's status): the latest per topic is sent
    // now when connected and again on every connect. Any thread.
    void setRetained(const std::string& topic, std::string payload);
    // A command reply (also to `responseTopic` with `correlation` when given). Any thread.
    void sendReply(const std::string& topic, std::string payload, std::string responseTopic,
                   std::string correlation);

    // Keeps delivering until the queue is empty or `deadline`, publishes the
    // retained messages given (statuses, "offline"), disconnects and ends
    // the thread; the queue's state is persisted. Returns whether the queue
    // was delivered completely.
    bool shutdown(std::chrono::steady_clock::time_point deadline);

    ForwarderCounts counts() const;
    bool connected() const { return m_connected.load(); }
    std::string lastError() const;
    // When the MQTT thread last went round its loop: at least every 200 ms
    // while it runs, unless something holds it (a watchdog's question).
    std::chrono::steady_clock::time_point lastTurn() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_lastTurnNs.load()));
    }

private:
    struct Inflight {
        uint64_t start, end;
        uint32_t reads;
        bool done = false;
        bool rejected = false;
    };
    struct Reply {
        std::string topic, payload, responseTopic, correlation;
    };

    using Addresses = Result<std::vector<std::string>>;

    void run();
    bool connect();
    void disconnect(const std::string& reason);
    // "URL: cause", with the address tried when the host is a name.
    std::string brokerError(const std::string& cause) const;
    // A client error while connecting, with what TLS said of it.
    std::string connectCause(const std::string& clientCause) const;
    void pump();
    void publishReads();
    void publishControl();
    // Hands at most kCommandsPerPass of the commands taken in to the handler.
    void takeCommands();
    void acknowledged(int mid, int reasonCode);
    void commitDone();
    void setError(const std::string& error);
    int waitMs(std::chrono::steady_clock::time_point until) const;
    void drainWake();

    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* props);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property* props);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    const Options m_options;
    DiskQueue& m_queue;
    const EventHub* m_events;
    CommandHandler m_onCommand;

    std::thread m_thread;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_lastTurnNs{0};  // steady clock
    std::chrono::steady_clock::time_point m_deadline;
    bool m_delivered = false;

    // MQTT thread only.
    mosquitto* m_client = nullptr;
    bool m_sessionUp = false;  // CONNACK accepted
    bool m_lost = false;       // the client reported the connection gone
    std::chrono::steady_clock::time_point m_connectStarted;
    std::chrono::steady_clock::time_point m_lastHeard;  // the broker's socket last had bytes to read
    // The broker's addresses, looked up afresh for each round of attempts
    // (on a thread of its own: a slow resolver must not stop the queue's
    // writes); each is tried in turn before the backoff.
    std::future<Addresses> m_lookup;
    std::vector<std::string> m_addresses;
    size_t m_nextAddress = 0;
    std::string m_address;      // the one being tried
    std::string m_roundErrors;  // why the earlier ones of this round failed
    std::string m_tlsErrors;    // what the client logged of TLS in this attempt
    std::string m_told;         // the last failure to connect that was logged
    std::chrono::steady_clock::time_point m_nextAttempt;
    Backoff m_backoff;
    std::deque<Inflight> m_inflight;
    uint64_t m_inflightFirst = 0;  // serial of m_inflight.front()
    std::unordered_map<int, uint64_t> m_serialOfMid;
    uint64_t m_nextSerial = 0;
    size_t m_window = 0;  // reads in flight at most: max_inflight, or less when the broker takes fewer
    // Commands read from the socket and not yet handled, oldest first: a
    // flood is taken in a few per pass, so publishing keeps its share of
    // the thread; beyond a bound new ones are let go (counted, logged).
    std::deque<InboundCommand> m_inbound;
    uint64_t m_commandsShed = 0;
    std::chrono::steady_clock::time_point m_shedLogged;
    std::set<int>* m_finalMids = nullptr;  // the last words waiting for their acknowledgement
    const int* m_publishing = nullptr;     // the mid of the read being published, while it is
    bool m_sentWhilePublishing = false;

    // Shared with other threads.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_retained;
    std::map<std::string, bool> m_retainedDirty;
    std::deque<Reply> m_replies;
    std::string m_lastError;
    std::atomic<bool> m_connected{false};
    std::atomic<uint64_t> m_connects{0}, m_publishedMessages{0}, m_publishedReads{0}, m_rejectedReads{0},
        m_inflightCount{0};
};

}  // namespace tavoro::gateway
