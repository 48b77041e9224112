#include "config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "names.h"
#include "reader_settings.h"

namespace tavoro::gateway {
namespace {

using nlohmann::json;

// A configuration is a few KiB; a path to a device or a huge file is a mistake.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
constexpr size_t kMaxPasswordBytes = 4096;
// What MQTT can carry of a client id (a string with a 16-bit length).
constexpr size_t kMaxClientIdBytes = 65535;

// At most `limit` + 1 bytes of the file, so that a larger one is seen without
// reading it all (/dev/zero never ends).
std::optional<std::string> readBounded(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Collects every problem with its place, so that one run names them all.
class Problems {
public:
    explicit Problems(std::string source) : m_source(std::move(source)) {}
    void add(const toml::node* at, const std::string& key, const std::string& reason) {
        std::string place = m_source;
        if (at && at->source().begin.line > 0) place += ":" + std::to_string(at->source().begin.line);
        m_list.push_back(place + ": " + key + ": " + reason);
    }
    std::vector<std::string>& list() { return m_list; }

private:
    std::string m_source;
    std::vector<std::string> m_list;
};

std::string typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "a list";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "true or false";
        default: return "a date or time";
    }
}

// A TOML value as JSON, for the settings table (strings, numbers, lists, tables).
json toJson(const toml::node& node) {
    if (auto* v = node.as_integer()) return v->get();
    if (auto* v = node.as_floating_point()) return v->get();
    if (auto* v = node.as_boolean()) return v->get();
    if (auto* v = node.as_string()) return v->get();
    if (auto* a = node.as_array()) {
        json out = json::array();
        for (const auto& item : *a) out.push_back(toJson(item));
        return out;
    }
    if (auto* t = node.as_table()) {
        json out = json::object();
        for (const auto& [key, item] : *t) out[std::string(key.str())] = toJson(item);
        return out;
    }
    return typeName(node);
}

// Reads the keys of one table, remembering which were used so that the
// rest can be refused as unknown (a misspelt key must not pass unnoticed).
class Keys {
public:
    Keys(const toml::table* table, std::string path, Problems& problems)
        : m_table(table), m_path(std::move(path)), m_problems(problems) {}

    std::string path(std::string_view key) const {
        return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
    }
    const toml::node* node(std::string_view key) {
        m_used.insert(std::string(key));
        return m_table ? m_table->get(key) : nullptr;
    }
    const toml::node* place() const { return m_table; }
    void problem(std::string_view key, const std::string& reason) {
        const toml::node* at = m_table ? m_table->get(key) : nullptr;
        m_problems.add(at ? at : m_table, path(key), reason);
    }

    void string(std::string_view key, std::string& out, bool required = false) {
        const toml::node* n = node(key);
        if (!n) {
            if (required) problem(key, "missing");
            return;
        }
        if (auto* s = n->as_string()) {
            out = s->get();
        } else {
            problem(key, "must be a string, not " + typeName(*n));
        }
    }
    template <typename Int>
    void integer(std::string_view key, Int& out, long long low, long long high) {
        const toml::node* n = node(key);
        if (!n) return;
        auto* i = n->as_integer();
        if (!i || i->get() < low || i->get() > high) {
            problem(key, "must be an integer from " + std::to_string(low) + " to " +
                             std::to_string(high) + " (got " + describe(*n) + ")");
            return;
        }
        out = static_cast<Int>(i->get());
    }
    void boolean(std::string_view key, bool& out) {
        const toml::node* n = node(key);
        if (!n) return;
        if (auto* b = n->as_boolean()) {
            out = b->get();
        } else {
            problem(key, "must be true or false, not " + typeName(*n));
        }
    }
    void refuseUnknown() {
        if (!m_table) return;
        for (const auto& [key, value] : *m_table)
            if (!m_used.count(std::string(key.str())))
                m_problems.add(&value, path(key.str()), "unknown key");
    }

    static std::string describe(const toml::node& n) {
        if (auto* i = n.as_integer()) return std::to_string(i->get());
        if (auto* s = n.as_string()) return "\"" + s->get() + "\"";
        return typeName(n);
    }

private:
    const toml::table* m_table;
    std::string m_path;
    Problems& m_problems;
    std::set<std::string> m_used;
};

const toml::table* subTable(const toml::table& root, std::string_view key, Problems& problems) {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (auto* t = n->as_table()) return t;
    problems.add(n, std::string(key), "must be a table ([" + std::string(key) + "]), not " + typeName(*n));
    return nullptr;
}

// "host:port" with an IPv4 address in dotted decimal.
std::optional<std::string> parseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return "must be \"A.B.C.D:PORT\"";
    host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    const long number = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || number < 1 || number > 65535)
        return "port \"" + portText + "\" is not a number from 1 to 65535";
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return "\"" + host + "\" is not an IPv4 address in dotted decimal";
    port = static_cast<uint16_t>(number);
    return std::nullopt;
}

void readGateway(const toml::table* table, GatewayConfig& config, Problems& problems) {
    Keys keys(table, "gateway", problems);
    if (!table) {
        problems.add(nullptr, "gateway", "missing (a [gateway] table with id = \"...\")");
        return;
    }
    keys.string("id", config.id, true);
    if (table->get("id") && table->get("id")->is_string())
        if (auto why = topicLevelProblem(config.id)) keys.problem("id", *why);
    keys.integer("reconnect_min_ms", config.reconnectMinMs, 10, 3600000);
    keys.integer("reconnect_max_ms", config.reconnectMaxMs, 10, 3600000);
    keys.integer("stop_timeout_ms", config.stopTimeoutMs, 0, 4500);
    if (config.reconnectMaxMs < config.reconnectMinMs)
        keys.problem("reconnect_max_ms", "must not be less than reconnect_min_ms");
    keys.refuseUnknown();
}

void readMqtt(const toml::table* table, MqttConfig& mqtt, Problems& problems) {
    Keys keys(table, "mqtt", problems);
    keys.string("url", mqtt.url);
    const std::string scheme = "mqtt://";
    if (mqtt.url.compare(0, scheme.size(), scheme) != 0) {
        keys.problem("url", "must be \"mqtt://A.B.C.D:PORT\" (got \"" + mqtt.url + "\")");
    } else {
        std::string rest = mqtt.url.substr(scheme.size());
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (rest.find(':') == std::string::npos) rest += ":1883";
        if (auto why = parseHostPort(rest, mqtt.host, mqtt.port)) keys.problem("url", *why);
    }
    keys.integer("qos", mqtt.qos, 0, 1);
    keys.string("prefix", mqtt.prefix);
    if (auto why = topicPrefixProblem(mqtt.prefix)) keys.problem("prefix", *why);
    keys.string("client_id", mqtt.clientId);
    if (mqtt.clientId.size() > kMaxClientIdBytes)
        keys.problem("client_id", "must be at most " + std::to_string(kMaxClientIdBytes) + " bytes (got " +
                                      std::to_string(mqtt.clientId.size()) + ")");
    keys.string("username", mqtt.username);
    keys.string("password_file", mqtt.passwordFile);
    keys.string("password_env", mqtt.passwordEnv);
    if (!mqtt.passwordFile.empty() && !mqtt.passwordEnv.empty())
        keys.problem("password_env", "give password_file or password_env, not both");
    if ((!mqtt.passwordFile.empty() || !mqtt.passwordEnv.empty()) && mqtt.username.empty())
        keys.problem("username", "missing (a password needs a user name)");
    std::string protocol = "5";
    keys.string("protocol", protocol);
    if (protocol == "5") {
        mqtt.protocolVersion = 5;
    } else if (protocol == "3.1.1") {
        mqtt.protocolVersion = 4;
    } else {
        keys.problem("protocol", "must be \"5\" or \"3.1.1\" (got \"" + protocol + "\")");
    }
    keys.integer("keepalive_s", mqtt.keepaliveSeconds, 5, 3600);
    keys.integer("max_inflight", mqtt.maxInflight, 1, 65535);
    keys.refuseUnknown();
}

void readQueue(const toml::table* table, QueueConfig& queue, Problems& problems) {
    Keys keys(table, "queue", problems);
    keys.string("dir", queue.dir);
    std::error_code error;
    if (queue.dir.empty()) {
        keys.problem("dir", "must not be empty");
    } else if (std::filesystem::exists(queue.dir, error) && !std::filesystem::is_directory(queue.dir, error)) {
        keys.problem("dir", queue.dir + " exists and is not a directory");
    }
    keys.integer("max_bytes", queue.maxBytes, 65536, 1LL << 40);
    keys.refuseUnknown();
}

void readHttp(const toml::table* table, HttpConfig& http, Problems& problems) {
    Keys keys(table, "http", problems);
    keys.string("listen", http.listen);
    if (!http.listen.empty())
        if (auto why = parseHostPort(http.listen, http.host, http.port)) keys.problem("listen", *why);
    keys.refuseUnknown();
}

void readLog(const toml::table* table, LogConfig& log, Problems& problems) {
    Keys keys(table, "log", problems);
    std::string level = logLevelName(log.level);
    keys.string("level", level);
    if (auto parsed = parseLogLevel(level)) {
        log.level = *parsed;
    } else {
        keys.problem("level", std::string("must be one of ") + logLevelNames() + " (got \"" + level + "\")");
    }
    keys.refuseUnknown();
}

// The keys a [[reader]] may take beside name and link; [defaults] holds any of them.
void readReaderOptions(Keys& keys, ReaderConfig& reader) {
    for (const auto& row : readerSettings()) {
        const toml::node* n = keys.node(row.name);
        if (!n) continue;
        json value = toJson(*n);
        if (auto why = row.check(value)) {
            keys.problem(row.name, *why);
        } else {
            reader.settings[row.name] = value;
        }
    }
    keys.integer("dedup_ms", reader.dedupMs, 0, 3600000);
    keys.integer("batch_max", reader.batchMax, 0, 10000);
    keys.integer("batch_ms", reader.batchMs, 0, 60000);
    keys.integer("silent_ms", reader.silentMs, 100, 3600000);
    keys.integer("connect_timeout_ms", reader.connectTimeoutMs, 100, 60000);
    keys.boolean("inventory", reader.inventory);
}

void readReaders(const toml::table& root, const ReaderConfig& defaults, GatewayConfig& config,
                 Problems& problems) {
    const toml::node* n = root.get("reader");
    if (!n) {
        problems.add(nullptr, "reader", "missing (at least one [[reader]] table)");
        return;
    }
    const toml::array* list = n->as_array();
    if (!list || !list->is_array_of_tables()) {
        problems.add(n, "reader", "must be a list of tables ([[reader]])");
        return;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table* table = list->get(i)->as_table();
        Keys keys(table, "reader[" + std::to_string(i + 1) + "]", problems);
        ReaderConfig reader = defaults;
        keys.string("name", reader.name, true);
        if (table->get("name") && table->get("name")->is_string()) {
            if (auto why = topicLevelProblem(reader.name)) {
                keys.problem("name", *why);
            } else if (!names.insert(reader.name).second) {
                keys.problem("name", "\"" + reader.name + "\" is used by an earlier reader");
            }
        }
        std::string tcp, serial;
        keys.string("tcp", tcp);
        keys.string("serial", serial);
        if (tcp.empty() == serial.empty()) {
            keys.problem(tcp.empty() ? "tcp" : "serial",
                         "give exactly one of tcp = \"A.B.C.D:PORT\" and serial = \"/dev/...\"");
        } else if (!tcp.empty()) {
            reader.address.kind = ReaderAddress::Kind::Tcp;
            if (auto why = parseHostPort(tcp, reader.address.host, reader.address.port))
                keys.problem("tcp", *why);
        } else {
            reader.address.kind = ReaderAddress::Kind::Serial;
            reader.address.device = serial;
            if (serial.front() != '/') keys.problem("serial", "must be an absolute device path");
        }
        readReaderOptions(keys, reader);
        keys.refuseUnknown();
        config.readers.push_back(std::move(reader));
    }
}

}  // namespace

ConfigResult parseConfig(const std::string& text, const std::string& sourceName) {
    ConfigResult result;
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& error) {
        std::ostringstream message;
        message << sourceName << ":" << error.source().begin.line << ":" << error.source().begin.column
                << ": " << error.description();
        result.errors.push_back(message.str());
        return result;
    }
    Problems problems(sourceName);
    GatewayConfig config;
    readGateway(subTable(root, "gateway", problems), config, problems);
    readMqtt(subTable(root, "mqtt", problems), config.mqtt, problems);
    if (config.mqtt.clientId.empty()) config.mqtt.clientId = "tavoro-gateway-" + config.id;
    readQueue(subTable(root, "queue", problems), config.queue, problems);
    readHttp(subTable(root, "http", problems), config.http, problems);
    readLog(subTable(root, "log", problems), config.log, problems);
    std::vector<console::ConfigError> consoleErrors;
    config.console = console::parseConsoleSettings(subTable(root, "console", problems), config.http.host,
                                                   consoleErrors, std::getenv);
    for (const auto& error : consoleErrors) problems.add(error.at, error.key, error.reason);

    ReaderConfig defaults;
    const toml::table* defaultsTable = subTable(root, "defaults", problems);
    Keys defaultKeys(defaultsTable, "defaults", problems);
    readReaderOptions(defaultKeys, defaults);
    defaultKeys.refuseUnknown();
    readReaders(root, defaults, config, problems);

    static const std::set<std::string> tables = {"gateway", "mqtt", "queue", "http", "console", "log",
                                                 "defaults", "reader"};
    for (const auto& [key, value] : root)
        if (!tables.count(std::string(key.str()))) problems.add(&value, std::string(key.str()), "unknown key");

    result.errors = std::move(problems.list());
    if (result.errors.empty()) result.config = std::move(config);
    return result;
}

ConfigResult loadConfig(const std::string& path) {
    ConfigResult result;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        result.errors.push_back(path + ": cannot be read: it is a directory");
        return result;
    }
    auto text = readBounded(path, kMaxConfigBytes);
    if (!text) {
        result.errors.push_back(path + ": cannot be read: " + std::strerror(errno));
        return result;
    }
    if (text->size() > kMaxConfigBytes) {
        result.errors.push_back(path + ": is larger than " + std::to_string(kMaxConfigBytes / 1024) +
                                " KiB; a configuration is a few KiB");
        return result;
    }
    return parseConfig(*text, path);
}

Result<std::string> readPassword(const MqttConfig& mqtt) {
    if (!mqtt.passwordEnv.empty()) {
        const char* value = std::getenv(mqtt.passwordEnv.c_str());
        if (!value) return Result<std::string>::failure("mqtt.password_env: $" + mqtt.passwordEnv + " is not set");
        return std::string(value);
    }
    if (!mqtt.passwordFile.empty()) {
        std::error_code error;
        if (std::filesystem::is_directory(mqtt.passwordFile, error))
            return Result<std::string>::failure("mqtt.password_file: " + mqtt.passwordFile + " is a directory");
        auto text = readBounded(mqtt.passwordFile, kMaxPasswordBytes);
        if (!text)
            return Result<std::string>::failure("mqtt.password_file: " + mqtt.passwordFile +
                                                " cannot be read: " + std::strerror(errno));
        if (text->size() > kMaxPasswordBytes)
            return Result<std::string>::failure("mqtt.password_file: " + mqtt.passwordFile + " is larger than " +
                                                std::to_string(kMaxPasswordBytes) + " bytes");
        std::string password = std::move(*text);
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        if (password.empty())
            return Result<std::string>::failure("mqtt.password_file: " + mqtt.passwordFile + " is empty");
        return password;
    }
    return std::string();
}

}  // namespace tavoro::gateway
