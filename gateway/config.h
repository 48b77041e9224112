// The gateway's configuration: one TOML file, checked completely before
// anything starts. Every key is described in docs/gateway.md; a complete
// example is gateway/gateway.example.toml.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_access.h"
#include "console_settings.h"
#include "log.h"
#include "reader_link.h"

namespace tavoro::gateway {

// The broker over TLS (mqtts://). The server's certificate is checked
// against ca_file (or the system's store) and its name against the host of
// the URL, or else compared with a pinned SHA-256 fingerprint; never taken
// unchecked.
struct MqttTlsConfig {
    bool enabled = false;    // mqtts://
    std::string caFile;      // empty: the system's store
    std::string certFile;    // a client certificate (chain), with keyFile
    std::string keyFile;
    std::string pinSha256;   // the server certificate's SHA-256, 64 lower-case hex digits; empty: none
};

struct MqttConfig {
    std::string url = "mqtt://127.0.0.1:1883";
    // A dotted IPv4 address, an IPv6 address (without its brackets) or a
    // host name, looked up at every connect, each of its addresses tried in turn.
    std::string host = "127.0.0.1";
    uint16_t port = 1883;
    MqttTlsConfig tls;
    int qos = 1;
    std::string prefix = "tavoro";
    std::string clientId;  // default "tavoro-gateway-<gateway id>"
    std::string username;
    std::string passwordFile;  // the password is read when the gateway starts
    std::string passwordEnv;
    int protocolVersion = 5;  // 5, or 4 for MQTT 3.1.1
    int keepaliveSeconds = 30;
    // Messages handed to the client and not yet acknowledged: every PUBACK
    // walks the client's list of them, and beyond a few dozen more in
    // flight buy no throughput (docs/gateway.md, Delivery).
    int maxInflight = 50;
};

struct QueueConfig {
    std::string dir = "/var/lib/tavoro-gateway";
    uint64_t maxBytes = 268435456;
};

struct HttpConfig {
    std::string listen = "127.0.0.1:8080";  // empty: no HTTP listener
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    // HTTPS when both are given: the server's certificate (chain) and key, PEM.
    std::string certFile;
    std::string keyFile;
    bool https() const { return !certFile.empty(); }
};

struct LogConfig {
    LogLevel level = LogLevel::Info;  // --log-level overrides it
};

struct ReaderConfig {
    std::string name;
    ReaderAddress address;
    // Settings applied on every connect, by name (reader_settings.h), in the
    // order of the settings table.
    nlohmann::json settings = nlohmann::json::object();
    int dedupMs = 0;
    int batchMax = 0;  // 0: one message per read
    int batchMs = 100;
    int silentMs = 10000;
    int connectTimeoutMs = 3000;
    bool inventory = true;  // start continuous inventory on connect
};

struct GatewayConfig {
    std::string id;
    int reconnectMinMs = 500;
    int reconnectMaxMs = 30000;
    int stopTimeoutMs = 4000;  // SIGTERM: time to deliver the queue before persisting it
    MqttConfig mqtt;
    QueueConfig queue;
    HttpConfig http;
    console::ConsoleSettings console;  // [console]: the web console on the HTTP listener
    LogConfig log;
    std::vector<ReaderConfig> readers;
};

struct ConfigResult {
    std::optional<GatewayConfig> config;
    // "SOURCE:LINE: KEY: reason", one per problem found; empty on success.
    std::vector<std::string> errors;
};

// What the check asks of the machine beside the text: whether the files it
// names can be read now, the console's token file, the environment. The
// gateway asks the system; a test can answer without touching it.
struct ConfigSystem {
    // Why the gateway's start could not read the file, or nothing when it can.
    std::function<std::optional<std::string>(const std::string& path)> unreadable;
    console::ReadFile readFile;
    std::function<const char*(const char*)> getenv;

    static const ConfigSystem& machine();  // this machine's files and environment
};

ConfigResult parseConfig(const std::string& text, const std::string& sourceName,
                         const ConfigSystem& system = ConfigSystem::machine());
// `textRead`, when given, gets the text that was checked.
ConfigResult loadConfig(const std::string& path, std::string* textRead = nullptr);

// The MQTT password the configuration points to (file or environment), or
// an error in words. Never logged.
Result<std::string> readPassword(const MqttConfig& mqtt);

}  // namespace tavoro::gateway
