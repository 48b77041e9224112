// One gateway: the queue, the MQTT forwarder, a supervisor and a pipeline
// per reader, the command dispatcher, the live-state events and the HTTP
// listener (/healthz, /metrics), wired together.
//
// For additions such as a web console: register HTTP routes with
// addHttpRoutes() before start(); take live state from snapshot() and
// events(); send commands through commands(), the same path MQTT commands take.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "config.h"
#include "config_diff.h"
#include "disk_queue.h"
#include "events.h"
#include "mqtt_forwarder.h"
#include "names.h"
#include "read_pipeline.h"
#include "reader_link.h"
#include "reader_supervisor.h"
#include "snapshot.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavoro::gateway {

class GatewayHttpServer;

// HTTP connections kept for everything but the console's event streams.
constexpr unsigned kHttpConnectionsBesideStreams = 16;

class Gateway {
public:
    using HttpRoutes = std::function<void(httplib::Server& server)>;
    // Passes a request, or answers it (refused) and returns false.
    using HttpCheck = std::function<bool(const httplib::Request& request, httplib::Response& response)>;

    Gateway(GatewayConfig config, ReaderLinkFactory readers);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    void addHttpRoutes(HttpRoutes routes);
    // Who may see /healthz and /metrics (they name the readers and the
    // broker): the console's viewing rule. Before start().
    void setHttpViewCheck(HttpCheck check);
    // Opens the queue and the HTTP port, then starts the broker connection
    // and every reader. A failure names what could not be opened.
    Outcome start();
    // Applies the readers of a reload (diffConfigs() of the running
    // configuration and `next`): stops the removed readers (their held reads
    // go to the queue and on to the broker; their status says "removed")
    // and the changed ones, starts the added ones and the changed ones with
    // their new settings; the others run on untouched. stop_timeout_ms is
    // taken too; the keys that need a restart are not. Returns a line per
    // reader that could not be started. Between start() and stop(), never
    // beside either or another reload(); a requestStop() meanwhile ends it early.
    std::vector<std::string> reload(const GatewayConfig& next, const ConfigDiff& diff);
    // Any thread, at once: the readers begin to stop (a signal's first
    // step); a reload under way starts no more readers. stop() follows.
    void requestStop();
    // Stops the readers (their held reads go to the queue), delivers the
    // queue to the broker until it is empty or `budget` has passed, sends
    // the final statuses and "offline", and persists the queue. Returns
    // whether the queue was delivered completely.
    bool stop(std::chrono::milliseconds budget);

    // What runs: the start's configuration with the readers (and
    // stop_timeout_ms) of the last reload. Not while a reload() runs.
    const GatewayConfig& config() const { return m_config; }
    const Topics& topics() const { return m_topics; }
    EventHub& events() { return m_events; }
    CommandDispatcher& commands() { return *m_commands; }
    GatewaySnapshot snapshot() const;
    // The HTTP port actually listened on (0 when none).
    int httpPort() const { return m_httpPort; }
    // Whether the MQTT thread went round its loop within `within` (a
    // watchdog's question: the thread that delivers must not be hung).
    bool mqttThreadAlive(std::chrono::milliseconds within) const;

private:
    class QueueSink;
    struct Reader;
    std::shared_ptr<Reader> makeReader(const ReaderConfig& config);
    void retire(std::vector<std::shared_ptr<Reader>> readers, const char* why);
    void onCommand(InboundCommand command);
    bool takeRefusalToken();
    void onReaderStatus(const std::string& reader, const ReaderStatus& status);
    void onQueueFault(const std::string& fault);
    void publishStatus(const std::string& reader, ReaderStatus status);

    GatewayConfig m_config;
    ReaderLinkFactory m_linkFactory;
    Topics m_topics;
    EventHub m_events;
    std::vector<HttpRoutes> m_httpRoutes;

    std::unique_ptr<DiskQueue> m_queue;
    std::unique_ptr<QueueSink> m_sink;
    std::unique_ptr<MqttForwarder> m_forwarder;
    mutable std::mutex m_readersMutex;
    std::vector<std::shared_ptr<Reader>> m_readers;   // in the configuration's order
    std::vector<std::shared_ptr<Reader>> m_retiring;  // a reload's, until they have stopped
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<CommandDispatcher> m_commands;
    std::mutex m_statusMutex;
    std::map<std::string, ReaderStatus> m_statuses;  // each reader's own, as last reported
    std::string m_queueFault;
    // Refusals sent at once over MQTT (MQTT thread only).
    static constexpr double kRefusalsPerSecond = 200;
    double m_refusalTokens = kRefusalsPerSecond;
    std::chrono::steady_clock::time_point m_refusalsCounted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_refusalsLogged;
    uint64_t m_refusalsDropped = 0;
    HttpCheck m_httpViewCheck;
    std::unique_ptr<GatewayHttpServer> m_http;
    std::thread m_httpThread;
    std::atomic<bool> m_httpEnded{false};
    int m_httpPort = 0;
    bool m_started = false;
    bool m_stopped = false;
};

}  // namespace tavoro::gateway
