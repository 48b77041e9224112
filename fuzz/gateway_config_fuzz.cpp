// The gateway's configuration check on any text: what `tavoro-gateway
// --check-config FILE`, the start and a SIGHUP reload run (parseConfig: the
// TOML text to the checked configuration or its list of problems). The
// files the configuration names and the environment are answered from
// memory, so that no input reaches the machine's files (a path to a FIFO
// would block the run): a path under /readable/ is there, any other is
// not; /token/... is a token file holding its last path element, and
// /token/zero never ends; $TOKEN is set.
//
// Input: the text of the configuration file (loadConfig bounds it to 1 MiB;
// libFuzzer's -max_len keeps the inputs far smaller).
//
// Invariants asserted:
//  1. Nothing throws and nothing crashes; the result is a configuration or
//     a non-empty list of problems, never both nor neither.
//  2. The same text checked again gives the same result, and an accepted
//     configuration written back by the TOML library (toml_formatter) is
//     accepted again as the same configuration.
//  3. Every problem starts with the file's name and a line number ("FILE:N:"),
//     or the file's name alone for a missing table; past that, a syntax error
//     is "COLUMN: description" and any other problem "KEY: reason" with a key.
//  4. No problem carries a control character (the gateway logs each one
//     as one line, and the journal keeps a line per event).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "config.h"
#include "fuzz_support.h"

namespace {

using namespace tavoro::gateway;

const std::string kSource = "fuzz.toml";

std::optional<std::string> unreadable(const std::string& path) {
    if (path.rfind("/readable/", 0) == 0) return std::nullopt;
    return path + " cannot be read: No such file or directory";
}

std::optional<std::string> readFile(const std::string& path, size_t limit) {
    if (path == "/token/zero") return std::string(limit + 1, '\0');
    if (path.rfind("/token/", 0) != 0) return std::nullopt;
    return path.substr(path.rfind('/') + 1).substr(0, limit + 1);
}

const char* getenv(const char* name) { return std::string(name) == "TOKEN" ? "env-token" : nullptr; }

const ConfigSystem kSystem{unreadable, readFile, getenv};

// Everything a configuration holds, as text, to compare two of them.
std::string described(const GatewayConfig& c) {
    std::ostringstream out;
    out << c.id << '|' << c.reconnectMinMs << '|' << c.reconnectMaxMs << '|' << c.stopTimeoutMs << '|' << c.mqtt.url
        << '|' << c.mqtt.host << '|' << c.mqtt.port << '|' << c.mqtt.tls.enabled << '|' << c.mqtt.tls.caFile << '|'
        << c.mqtt.tls.certFile << '|' << c.mqtt.tls.keyFile << '|' << c.mqtt.tls.pinSha256 << '|' << c.mqtt.qos << '|'
        << c.mqtt.prefix << '|' << c.mqtt.clientId << '|' << c.mqtt.username << '|' << c.mqtt.passwordFile << '|'
        << c.mqtt.passwordEnv << '|' << c.mqtt.protocolVersion << '|' << c.mqtt.keepaliveSeconds << '|'
        << c.mqtt.maxInflight << '|' << c.queue.dir << '|' << c.queue.maxBytes << '|' << c.http.listen << '|'
        << c.http.host << '|' << c.http.port << '|' << c.http.certFile << '|' << c.http.keyFile << '|'
        << c.console.listenHost << '|' << c.console.token << '|' << c.console.openView << '|'
        << c.console.refresh.count() << '|' << c.console.maxStreams << '|' << c.console.limits.tagsPerReader << '|'
        << logLevelName(c.log.level);
    for (const ReaderConfig& r : c.readers)
        out << "\n" << r.name << '|' << r.address.text() << '|' << r.settings.dump() << '|' << r.dedupMs << '|'
            << r.batchMax << '|' << r.batchMs << '|' << r.silentMs << '|' << r.connectTimeoutMs << '|' << r.inventory;
    return out.str();
}

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// "FILE:N: ..." or "FILE: ...": what follows the place.
std::optional<std::string> afterPlace(const std::string& error) {
    if (error.compare(0, kSource.size() + 1, kSource + ":") != 0) return std::nullopt;
    size_t at = kSource.size() + 1;
    if (at < error.size() && error[at] == ' ') return error.substr(at);
    const size_t digits = error.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos || error[digits] != ':') return std::nullopt;
    return error.substr(digits + 1);
}

void checkErrors(const ConfigResult& result, bool syntax) {
    FUZZ_CHECK(!result.errors.empty());
    if (syntax) FUZZ_CHECK(result.errors.size() == 1);
    for (const std::string& error : result.errors) {
        FUZZ_CHECK(!hasControlCharacter(error));
        const auto rest = afterPlace(error);
        FUZZ_CHECK(rest);
        if (syntax) {
            // COLUMN: description
            const size_t digits = rest->find_first_not_of("0123456789");
            FUZZ_CHECK(digits > 0 && digits != std::string::npos && rest->compare(digits, 2, ": ") == 0);
        } else {
            // " KEY: reason", the key non-empty
            FUZZ_CHECK(rest->size() > 1 && (*rest)[0] == ' ');
            const size_t colon = rest->find(": ", 1);
            FUZZ_CHECK(colon != std::string::npos && colon > 1 && colon + 2 < rest->size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ConfigResult result = parseConfig(text, kSource, kSystem);
    FUZZ_CHECK(result.config.has_value() == result.errors.empty());

    const ConfigResult again = parseConfig(text, kSource, kSystem);
    FUZZ_CHECK(again.errors == result.errors);
    FUZZ_CHECK(again.config.has_value() == result.config.has_value());
    if (!result.config) {
        bool syntax = false;
        try {
            (void)toml::parse(text, kSource);
        } catch (const toml::parse_error&) {
            syntax = true;
        }
        checkErrors(result, syntax);
        return 0;
    }
    const std::string first = described(*result.config);
    FUZZ_CHECK(described(*again.config) == first);

    std::ostringstream written;
    written << toml::toml_formatter(toml::parse(text, kSource));
    const ConfigResult rewritten = parseConfig(written.str(), kSource, kSystem);
    FUZZ_CHECK(rewritten.config);
    FUZZ_CHECK(described(*rewritten.config) == first);
    return 0;
}
