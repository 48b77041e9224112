/*
 * Loads a configuration file together with its text, and sorts the differences between two such
 * files into reader changes and keys that wait for a restart. Readers are compared as parsed
 * structs, so rewriting a value in another form that parses the same changes nothing. The rest is
 * compared as TOML nodes parsed again from the two texts, which tells a key left out from one
 * written with its default. Nothing is kept between calls, and neither input is modified.
 */
#include "config_diff.h"

#include <set>
#include <tuple>

#include <toml++/toml.h>

namespace tavoro::gateway {
namespace {

// Everything outside the readers is read once, at the start (the broker
// connection, the queue, the HTTP listener, the console on it, the
// gateway's id and backoff), but for these keys.
const std::set<std::string> kReloadedKeys = {"gateway.stop_timeout_ms", "log.level"};
// What the readers are made of: compared as the readers they make.
const std::set<std::string> kReaderTables = {"defaults", "reader"};

void restartKeysOf(const toml::table& running, const toml::table& next, std::vector<std::string>& out) {
    auto differ = [](const toml::node* a, const toml::node* b) {
        return toml::node_view<const toml::node>(a) != toml::node_view<const toml::node>(b);
    };
    // The union of both files' table names, so a table dropped or newly added is visited too, once
    // and in sorted order.
    std::set<std::string> tables;
    for (const toml::table* root : {&running, &next})
        for (const auto& [key, value] : *root) tables.insert(std::string(key.str()));
    for (const std::string& name : tables) {
        if (kReaderTables.count(name)) continue;
        const toml::node* was = running.get(name);
        const toml::node* now = next.get(name);
        const toml::table* wasTable = was ? was->as_table() : nullptr;
        const toml::table* nowTable = now ? now->as_table() : nullptr;
        if ((was && !wasTable) || (now && !nowTable)) {  // not a table: parseConfig refuses it, but whole
            if (differ(was, now)) out.push_back(name);
            continue;
        }
        // A missing table counts as one without keys: if [http] with only listen is dropped,
        // "http.listen" is reported, while adding an empty table reports nothing.
        std::set<std::string> keys;
        for (const toml::table* table : {wasTable, nowTable})
            if (table)
                for (const auto& [key, value] : *table) keys.insert(std::string(key.str()));
        for (const std::string& key : keys) {
            const std::string named = name + "." + key;
            if (kReloadedKeys.count(named)) continue;
            if (differ(wasTable ? wasTable->get(key) : nullptr, nowTable ? nowTable->get(key) : nullptr))
                out.push_back(named);
        }
    }
}

}  // namespace

// The password is read only to prove that it can be; its value is dropped here. The file is set
// only when both checks pass, so a caller finds either a file or errors.
CheckedConfigFile loadConfigFile(const std::string& path) {
    CheckedConfigFile checked;
    std::string text;
    ConfigResult result = loadConfig(path, &text);
    checked.errors = std::move(result.errors);
    if (!result.config) return checked;
    auto password = readPassword(result.config->mqtt);
    if (!password) {
        checked.errors.push_back(path + ": " + password.error());
        return checked;
    }
    checked.file = ConfigFile{std::move(*result.config), std::move(text)};
    return checked;
}

bool sameReader(const ReaderConfig& a, const ReaderConfig& b) {
    // Every field of ReaderConfig: one added there belongs here too.
    auto fields = [](const ReaderConfig& r) {
        // The tuples hold references into a and b, so nothing is copied, the JSON settings
        // included.
        return std::tie(r.name, r.address.kind, r.address.host, r.address.port, r.address.device, r.settings,
                        r.dedupMs, r.batchMax, r.batchMs, r.silentMs, r.connectTimeoutMs, r.inventory);
    };
    return fields(a) == fields(b);
}

// Readers are matched by name alone: renaming "door" to "gate" gives one removed and one added,
// even with equal settings.
ConfigDiff diffConfigs(const ConfigFile& running, const ConfigFile& next) {
    ConfigDiff diff;
    auto find = [](const GatewayConfig& config, const std::string& name) -> const ReaderConfig* {
        for (const auto& reader : config.readers)
            if (reader.name == name) return &reader;
        return nullptr;
    };
    for (const auto& reader : next.config.readers) {
        const ReaderConfig* was = find(running.config, reader.name);
        if (!was)
            diff.added.push_back(reader.name);
        else if (sameReader(*was, reader))
            diff.unchanged.push_back(reader.name);
        else
            diff.changed.push_back(reader.name);
    }
    for (const auto& reader : running.config.readers)
        if (!find(next.config, reader.name)) diff.removed.push_back(reader.name);

    // Both texts passed parseConfig() already.
    const toml::table before = toml::parse(running.text);
    const toml::table after = toml::parse(next.text);
    restartKeysOf(before, after, diff.needsRestart);
    return diff;
}

}  // namespace tavoro::gateway
