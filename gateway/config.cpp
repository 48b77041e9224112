/*
 * Reads the gateway's TOML configuration into a GatewayConfig and gathers the problems it finds,
 * each with its line and key, instead of stopping at the first. loadConfig reads the file and
 * parseConfig passes each section to its own reader function. These take keys through Keys, which
 * leaves defaults standing for absent keys, records bad values in the shared Problems and refuses
 * keys nobody asked for. The result carries a configuration when the list of problems is empty.
 * The order of sections matters in places: the client id needs the gateway's id, the console the
 * HTTP host. readPassword fetches the broker password separately.
 */
#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "console_settings.h"
#include "names.h"
#include "reader_settings.h"

namespace tavoro::gateway {
namespace {

using nlohmann::json;

// A configuration is a few KiB; a path to a device or a huge file is a mistake.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
// Applies to the file as read, so a line ending at its end counts too.
constexpr size_t kMaxPasswordBytes = 4096;
// What MQTT can carry of a client id (a string with a 16-bit length).
constexpr size_t kMaxClientIdBytes = 65535;

// A problem quotes keys, values and the TOML parser's view of the text, which
// may hold control characters ("\n" in a quoted key, a raw byte the parser
// stopped at); written as \xNN they keep the log at one line per problem.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // As a signed char a byte from 0x80 up would be negative and look like a control
        // character. Unsigned, the bytes of UTF-8 text pass unchanged, while a newline (0x0a)
        // becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
    }
    return out;
}

// Collects every problem with its place, so that one run names them all.
class Problems {
public:
    explicit Problems(std::string source) : m_source(std::move(source)) {}
    void add(const toml::node* at, const std::string& key, const std::string& reason) {
        std::string place = m_source;
        if (at && at->source().begin.line > 0) place += ":" + std::to_string(at->source().begin.line);
        m_list.push_back(place + ": " + printable(key) + ": " + printable(reason));
    }
    // Mutable, so that parseConfig can move the list out once the last section has been read.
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
    // Each as_...() gives null for a node of another type, so exactly one branch applies; lists
    // and tables recurse.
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
    // Dates and times have no JSON type. They become this descriptive string, and the setting's
    // check judges them as a string.
    return typeName(node);
}

// Reads the keys of one table, remembering which were used so that the
// rest can be refused as unknown (a misspelt key must not pass unnoticed).
class Keys {
public:
    // A null table stands for an absent section: lookups then find nothing and the defaults stay.
    // Keeps references to the table and to `problems`, so both must outlive it.
    Keys(const toml::table* table, std::string path, Problems& problems)
        : m_table(table), m_path(std::move(path)), m_problems(problems) {}

    // The key as messages show it: "mqtt.url", or "reader[2].tcp" for the second reader.
    std::string path(std::string_view key) const {
        return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
    }
    const toml::node* node(std::string_view key) {
        // Marked even when the key is absent. A key looked up in the table directly, without this
        // call, would later be refused as unknown.
        m_used.insert(std::string(key));
        return m_table ? m_table->get(key) : nullptr;
    }
    const toml::node* place() const { return m_table; }
    void problem(std::string_view key, const std::string& reason) {
        // Looks the key up without marking it as used. A missing key has no line of its own, so
        // the table's is given.
        const toml::node* at = m_table ? m_table->get(key) : nullptr;
        m_problems.add(at ? at : m_table, path(key), reason);
    }

    // `out` changes for a present string and otherwise keeps its default. An empty string counts
    // as present, though callers take empty to mean "not given".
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
    // The limits must fit `Int`, since the checked value is then cast to it. A value out of range
    // or of another type is reported and `out` keeps its default.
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
    // Call it last, after every key of the section was asked for, including those read by helpers
    // that share this object.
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

// Null means absent or not a table; the second is recorded here, so callers can treat both as an
// empty section.
const toml::table* subTable(const toml::table& root, std::string_view key, Problems& problems) {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (auto* t = n->as_table()) return t;
    problems.add(n, std::string(key), "must be a table ([" + std::string(key) + "]), not " + typeName(*n));
    return nullptr;
}

// A host name as the resolver takes it: dot-separated labels of letters,
// digits, hyphens and underscores (some internal names have them).
bool isHostName(const std::string& text) {
    // Empty labels are refused at the front and in the middle, but one dot at the end passes, as
    // in a fully qualified name. 253 is the longest name DNS allows in text form.
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.find("..") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// "HOST:PORT" (or "HOST" when `defaultPort` is given): HOST a dotted IPv4
// address, a host name (`names`), or an IPv6 address in brackets
// ("[fd00::5]:6000"), kept without them.
std::optional<std::string> parseAddress(const std::string& text, std::string& host, uint16_t& port,
                                        bool names, std::optional<uint16_t> defaultPort = std::nullopt) {
    // Returns the reason for a refusal, or nothing on success; `host` and `port` are written on
    // success alone. An empty text must not come together with a default port: readMqtt refuses
    // one before calling.
    const std::string form = names ? "HOST:PORT" : "A.B.C.D:PORT";
    std::string hostText, portText;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return "\"" + text + "\" has no ] after the IPv6 address";
        // For "[fd00::5]:6000" the ] is at 8, so the host is the 7 characters from 1, "fd00::5",
        // and the rest ":6000" leaves the port text "6000".
        hostText = text.substr(1, close - 1);
        bracketed = true;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return "\"" + text + "\": only :PORT may follow the ]";
        if (!rest.empty()) portText = rest.substr(1);
        else if (!defaultPort) return "must be \"[IPv6]:PORT\" (no port in \"" + text + "\")";
    } else {
        const auto colon = text.rfind(':');
        // The first and last colon differ, so there are at least two and the text is an IPv6
        // address without brackets. What stands before the last colon is offered in the corrected
        // form: "fd00::5:6000" suggests "[fd00::5]:PORT".
        if (colon != std::string::npos && text.find(':') != colon)
            return "an IPv6 address is written in brackets: \"[" + text.substr(0, colon) + "]:PORT\"";
        if (colon == std::string::npos && !defaultPort) return "must be \"" + form + "\"";
        if (colon == 0) return "must be \"" + form + "\" (no host before the port)";
        // Without a colon the position is npos and substr takes the whole text.
        hostText = text.substr(0, colon);
        if (colon != std::string::npos) portText = text.substr(colon + 1);
    }
    uint16_t number = defaultPort.value_or(0);
    // The check on the last character catches "broker:", where a colon promises a port that is not
    // there; it is refused rather than given the default.
    if (!portText.empty() || text.back() == ':') {
        char* end = nullptr;
        const long value = std::strtol(portText.c_str(), &end, 10);
        // `*end` catches trailing characters as in "60x". A number too long for a long comes back
        // from strtol as its maximum, which the range refuses.
        if (portText.empty() || *end != '\0' || value < 1 || value > 65535)
            return "port \"" + portText + "\" is not a number from 1 to 65535";
        number = static_cast<uint16_t>(value);
    }
    in_addr v4{};
    in6_addr v6{};
    // The parsed addresses are thrown away: inet_pton serves here to validate, and the host is
    // kept as text.
    if (bracketed) {
        if (inet_pton(AF_INET6, hostText.c_str(), &v6) != 1) return "\"" + hostText + "\" is not an IPv6 address";
    } else if (hostText.find_first_not_of("0123456789.") == std::string::npos || !names) {
        if (inet_pton(AF_INET, hostText.c_str(), &v4) != 1)
            return "\"" + hostText + "\" is not an IPv4 address in dotted decimal";
    } else if (!isHostName(hostText)) {
        return "\"" + hostText + "\" is not an IPv4 address, a host name or an [IPv6] address";
    }
    host = hostText;
    port = number;
    return std::nullopt;
}

// A file the gateway reads at its start: there and readable now, so that
// --check-config finds what the start would.
std::optional<std::string> unreadableFile(const std::string& path) {
    std::error_code error;
    // Checked apart because opening a directory for reading can succeed on Linux, which would make
    // it pass as a readable file.
    if (std::filesystem::is_directory(path, error)) return path + " is a directory";
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
}

// "AB:CD:...", as `openssl x509 -fingerprint -sha256` prints it, or plain
// hex: 32 bytes in lower-case hex, or nothing when it is not that.
std::optional<std::string> sha256Text(const std::string& text) {
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // In "AB:CD:EF" the colons stand at 2 and 5, where i % 3 is 2. A colon elsewhere falls
        // through to the digit check and refuses the text.
        if (c == ':' && i % 3 == 2) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hex.size() != 64) return std::nullopt;
    return hex;
}

void readGateway(const toml::table* table, GatewayConfig& config, Problems& problems) {
    Keys keys(table, "gateway", problems);
    if (!table) {
        problems.add(nullptr, "gateway", "missing (a [gateway] table with id = \"...\")");
        return;
    }
    keys.string("id", config.id, true);
    // An id that is missing or not a string was reported just above; checking the default as well
    // would report it twice.
    if (table->get("id") && table->get("id")->is_string())
        if (auto why = topicLevelProblem(config.id)) keys.problem("id", *why);
    keys.integer("reconnect_min_ms", config.reconnectMinMs, 10, 3600000);
    keys.integer("reconnect_max_ms", config.reconnectMaxMs, 10, 3600000);
    keys.integer("stop_timeout_ms", config.stopTimeoutMs, 0, 4500);
    // Compares the values in effect, defaults included: setting reconnect_min_ms alone above the
    // default maximum is refused too.
    if (config.reconnectMaxMs < config.reconnectMinMs)
        keys.problem("reconnect_max_ms", "must not be less than reconnect_min_ms");
    keys.refuseUnknown();
}

void readMqttTls(Keys& keys, MqttConfig& mqtt, const ConfigSystem& system) {
    MqttTlsConfig& tls = mqtt.tls;
    keys.string("ca_file", tls.caFile);
    keys.string("cert_file", tls.certFile);
    keys.string("key_file", tls.keyFile);
    std::string pin;
    keys.string("pin_sha256", pin);
    const bool any = !tls.caFile.empty() || !tls.certFile.empty() || !tls.keyFile.empty() || !pin.empty();
    if (!tls.enabled) {
        // Keys of TLS beside a plain URL would read as a secured link that is not.
        if (any)
            keys.problem(!tls.caFile.empty() ? "ca_file" : !tls.certFile.empty() ? "cert_file"
                         : !tls.keyFile.empty() ? "key_file" : "pin_sha256",
                         "needs an mqtts:// url (the url is " + mqtt.url + ")");
        return;
    }
    // Kept in a local until it has been normalised, so a malformed pin does not reach the
    // configuration.
    if (!pin.empty()) {
        if (auto hex = sha256Text(pin)) tls.pinSha256 = *hex;
        else keys.problem("pin_sha256", "must be the certificate's SHA-256 fingerprint: 64 hex digits, "
                                        "with or without colons (openssl x509 -noout -fingerprint -sha256)");
        if (!tls.caFile.empty()) keys.problem("pin_sha256", "give ca_file or pin_sha256, not both");
    }
    // True when exactly one of the two is given; the message is put on the one that is missing.
    if (tls.certFile.empty() != tls.keyFile.empty())
        keys.problem(tls.certFile.empty() ? "cert_file" : "key_file",
                     "missing (a client certificate needs both cert_file and key_file)");
    // Tests that the files can be read, through `system`; an empty path means not given and is
    // skipped.
    for (const auto& [key, path] : {std::pair<const char*, const std::string&>{"ca_file", tls.caFile},
                                    {"cert_file", tls.certFile}, {"key_file", tls.keyFile}})
        if (!path.empty())
            if (auto why = system.unreadable(path)) keys.problem(key, *why);
}

void readMqtt(const toml::table* table, MqttConfig& mqtt, Problems& problems, const ConfigSystem& system) {
    Keys keys(table, "mqtt", problems);
    keys.string("url", mqtt.url);
    // Neither scheme is a prefix of the other, since they differ at the fifth character (":" and
    // "s"), so at most one of the two tests holds. An absent url key leaves the default url to be
    // tested the same way.
    const std::string plain = "mqtt://", secure = "mqtts://";
    const bool isPlain = mqtt.url.compare(0, plain.size(), plain) == 0;
    mqtt.tls.enabled = mqtt.url.compare(0, secure.size(), secure) == 0;
    if (!isPlain && !mqtt.tls.enabled) {
        keys.problem("url", "must be \"mqtt://HOST[:PORT]\" or \"mqtts://HOST[:PORT]\" (got \"" + mqtt.url + "\")");
    } else {
        std::string rest = mqtt.url.substr(isPlain ? plain.size() : secure.size());
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (rest.empty()) {
            keys.problem("url", "no host after " + (isPlain ? plain : secure));
        } else if (auto why = parseAddress(rest, mqtt.host, mqtt.port, true,
                                           static_cast<uint16_t>(mqtt.tls.enabled ? 8883 : 1883))) {
            keys.problem("url", *why);
        }
    }
    readMqttTls(keys, mqtt, system);
    keys.integer("qos", mqtt.qos, 0, 1);
    keys.string("prefix", mqtt.prefix);
    // Runs on the value in effect, so the default prefix is held to the same rule.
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
    // Reported for a password source without a user name; a user name without a password is
    // accepted.
    if ((!mqtt.passwordFile.empty() || !mqtt.passwordEnv.empty()) && mqtt.username.empty())
        keys.problem("username", "missing (a password needs a user name)");
    // A string in the file because 3.1.1 is not a number in TOML. A value of the wrong type leaves
    // "5" here, so it is reported once.
    std::string protocol = "5";
    keys.string("protocol", protocol);
    if (protocol == "5") {
        mqtt.protocolVersion = 5;
    } else if (protocol == "3.1.1") {
        // The protocol level MQTT 3.1.1 sends on the wire is 4.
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
    // The overloads taking an error code do not throw, so a path that cannot be examined does not
    // end the parse. A directory that does not exist yet is accepted.
    std::error_code error;
    if (queue.dir.empty()) {
        keys.problem("dir", "must not be empty");
    } else if (std::filesystem::exists(queue.dir, error) && !std::filesystem::is_directory(queue.dir, error)) {
        keys.problem("dir", queue.dir + " exists and is not a directory");
    }
    // From 64 KiB to 1 TiB.
    keys.integer("max_bytes", queue.maxBytes, 65536, 1LL << 40);
    keys.refuseUnknown();
}

void readHttp(const toml::table* table, HttpConfig& http, Problems& problems, const ConfigSystem& system) {
    Keys keys(table, "http", problems);
    keys.string("listen", http.listen);
    if (!http.listen.empty())
        if (auto why = parseAddress(http.listen, http.host, http.port, false)) keys.problem("listen", *why);
    keys.string("cert_file", http.certFile);
    keys.string("key_file", http.keyFile);
    // Both or neither, as for the broker's client certificate; the problem names the missing one.
    if (http.certFile.empty() != http.keyFile.empty())
        keys.problem(http.certFile.empty() ? "cert_file" : "key_file",
                     "missing (HTTPS needs both cert_file and key_file)");
    if (http.listen.empty() && http.https()) keys.problem("cert_file", "needs a listen address");
    for (const auto& [key, path] : {std::pair<const char*, const std::string&>{"cert_file", http.certFile},
                                    {"key_file", http.keyFile}})
        if (!path.empty())
            if (auto why = system.unreadable(path)) keys.problem(key, *why);
    keys.refuseUnknown();
}

void readLog(const toml::table* table, LogConfig& log, Problems& problems) {
    Keys keys(table, "log", problems);
    // Starts as the default level's name, so an absent key passes through the parser below and
    // comes out unchanged.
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
    // The rows and checks are those the "set" command uses, so the file and a command accept the
    // same values. Asking through node() marks the key as known.
    for (const auto& row : readerSettings()) {
        const toml::node* n = keys.node(row.name);
        if (!n) continue;
        json value = toJson(*n);
        if (auto why = row.check(value)) {
            keys.problem(row.name, *why);
        } else {
            // Replaces a value copied from [defaults]. A refused value is not stored, and the
            // problem recorded above keeps the configuration from being returned.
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

// Each reader starts as a copy of `defaults`, and its own keys then overwrite what they name.
void readReaders(const toml::table& root, const ReaderConfig& defaults, GatewayConfig& config,
                 Problems& problems) {
    const toml::node* n = root.get("reader");
    if (!n) {
        problems.add(nullptr, "reader", "missing (at least one [[reader]] table)");
        return;
    }
    const toml::array* list = n->as_array();
    // Having tables throughout is what lets as_table() below be used without a null check.
    if (!list || !list->is_array_of_tables()) {
        problems.add(n, "reader", "must be a list of tables ([[reader]])");
        return;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table* table = list->get(i)->as_table();
        // Counted from 1 in messages, so the first [[reader]] is "reader[1]".
        Keys keys(table, "reader[" + std::to_string(i + 1) + "]", problems);
        ReaderConfig reader = defaults;
        keys.string("name", reader.name, true);
        // A missing or mistyped name is already reported; its default must not go through the
        // checks for form and duplicates.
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
        // Equal means both given or neither; one message covers the two cases.
        if (tcp.empty() == serial.empty()) {
            keys.problem(tcp.empty() ? "tcp" : "serial",
                         "give exactly one of tcp = \"HOST:PORT\" and serial = \"/dev/...\"");
        } else if (!tcp.empty()) {
            reader.address.kind = ReaderAddress::Kind::Tcp;
            if (auto why = parseAddress(tcp, reader.address.host, reader.address.port, true))
                keys.problem("tcp", *why);
        } else {
            reader.address.kind = ReaderAddress::Kind::Serial;
            reader.address.device = serial;
            // front() is allowed since `serial` cannot be empty in this branch.
            if (serial.front() != '/') keys.problem("serial", "must be an absolute device path");
        }
        readReaderOptions(keys, reader);
        keys.refuseUnknown();
        // Added even with problems, so the remaining readers are still checked; parseConfig does
        // not return the configuration in that case.
        config.readers.push_back(std::move(reader));
    }
}

}  // namespace

const ConfigSystem& ConfigSystem::machine() {
    static const ConfigSystem system{unreadableFile, console::readFileBounded, std::getenv};
    return system;
}

ConfigResult parseConfig(const std::string& text, const std::string& sourceName, const ConfigSystem& system) {
    ConfigResult result;
    toml::table root;
    try {
        // A syntax error leaves no table to examine, so it is the one kind of problem reported
        // alone.
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& error) {
        std::ostringstream message;
        message << sourceName << ":" << error.source().begin.line << ":" << error.source().begin.column
                << ": " << printable(std::string(error.description()));
        result.errors.push_back(message.str());
        return result;
    }
    Problems problems(sourceName);
    GatewayConfig config;
    readGateway(subTable(root, "gateway", problems), config, problems);
    readMqtt(subTable(root, "mqtt", problems), config.mqtt, problems, system);
    // Needs the id read just before: gateway "hall" connects as "tavoro-gateway-hall". An empty
    // client_id in the file gets this as well.
    if (config.mqtt.clientId.empty()) config.mqtt.clientId = "tavoro-gateway-" + config.id;
    readQueue(subTable(root, "queue", problems), config.queue, problems);
    readHttp(subTable(root, "http", problems), config.http, problems, system);
    readLog(subTable(root, "log", problems), config.log, problems);
    std::vector<console::ConfigError> consoleErrors;
    // Takes the HTTP host, so readHttp must have run. Its errors come in a list of their own and
    // are added to the common one below.
    config.console = console::parseConsoleSettings(subTable(root, "console", problems), config.http.host,
                                                   consoleErrors, system.getenv, system.readFile);
    for (const auto& error : consoleErrors) problems.add(error.at, error.key, error.reason);

    ReaderConfig defaults;
    const toml::table* defaultsTable = subTable(root, "defaults", problems);
    Keys defaultKeys(defaultsTable, "defaults", problems);
    // Read once, before the readers that copy it, so a bad default is reported at [defaults] and
    // not again for each reader.
    readReaderOptions(defaultKeys, defaults);
    defaultKeys.refuseUnknown();
    readReaders(root, defaults, config, problems);

    // A new section must be added here too, or its table is refused as an unknown key.
    static const std::set<std::string> tables = {"gateway", "mqtt", "queue", "http", "console", "log",
                                                 "defaults", "reader"};
    for (const auto& [key, value] : root)
        if (!tables.count(std::string(key.str()))) problems.add(&value, std::string(key.str()), "unknown key");

    // Moves the list out, so no problem may be added after this.
    result.errors = std::move(problems.list());
    if (result.errors.empty()) result.config = std::move(config);
    return result;
}

ConfigResult loadConfig(const std::string& path, std::string* textRead) {
    ConfigResult result;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        result.errors.push_back(path + ": cannot be read: it is a directory");
        return result;
    }
    auto text = console::readFileBounded(path, kMaxConfigBytes);
    if (!text) {
        result.errors.push_back(path + ": cannot be read: " + std::strerror(errno));
        return result;
    }
    // A file of exactly 1048576 bytes is still accepted.
    if (text->size() > kMaxConfigBytes) {
        result.errors.push_back(path + ": is larger than " + std::to_string(kMaxConfigBytes / 1024) +
                                " KiB; a configuration is a few KiB");
        return result;
    }
    // Handed over before parsing, so the caller has the text even when it holds errors; after a
    // failed read it is left untouched.
    if (textRead) *textRead = *text;
    return parseConfig(*text, path);
}

Result<std::string> readPassword(const MqttConfig& mqtt) {
    // The names come from the config file; the message goes to the log.
    const auto failure = [](const std::string& why) { return Result<std::string>::failure(printable(why)); };
    // The environment variable is looked at first. Its value is used as it stands, line endings
    // included, and may be empty as long as the variable is set.
    if (!mqtt.passwordEnv.empty()) {
        const char* value = std::getenv(mqtt.passwordEnv.c_str());
        if (!value) return failure("mqtt.password_env: $" + mqtt.passwordEnv + " is not set");
        return std::string(value);
    }
    if (!mqtt.passwordFile.empty()) {
        std::error_code error;
        if (std::filesystem::is_directory(mqtt.passwordFile, error))
            return failure("mqtt.password_file: " + mqtt.passwordFile + " is a directory");
        auto text = console::readFileBounded(mqtt.passwordFile, kMaxPasswordBytes);
        if (!text)
            return failure("mqtt.password_file: " + mqtt.passwordFile + " cannot be read: " + std::strerror(errno));
        if (text->size() > kMaxPasswordBytes)
            return failure("mqtt.password_file: " + mqtt.passwordFile + " is larger than " +
                           std::to_string(kMaxPasswordBytes) + " bytes");
        // Editors and echo end a file with a newline that is not part of the password: "abc\r\n"
        // gives "abc". Other trailing whitespace is kept, and a file with nothing but line endings
        // is an error.
        std::string password = std::move(*text);
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        if (password.empty()) return failure("mqtt.password_file: " + mqtt.passwordFile + " is empty");
        return password;
    }
    // No source configured: success with an empty password, not a failure.
    return std::string();
}

}  // namespace tavoro::gateway
