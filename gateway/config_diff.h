// What a reload (SIGHUP) compares: the configuration file checked as a start
// and --check-config check it, and how a new one differs from the one
// running. docs/gateway.md, "Reload", says what an operator sees.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace tavoro::gateway {

// A checked configuration and the text it came from: the keys that need a
// restart are compared as written.
struct ConfigFile {
    GatewayConfig config;
    std::string text;
};

struct CheckedConfigFile {
    std::optional<ConfigFile> file;
    // Every problem found, as --check-config prints them; empty on success.
    std::vector<std::string> errors;
};

// Reads and checks `path` completely: the keys (parseConfig) and the MQTT
// password it points to.
CheckedConfigFile loadConfigFile(const std::string& path);

struct ConfigDiff {
    // Reader names: added and changed in the new file's order, removed in
    // the running order. A changed reader reconnects with its new settings.
    std::vector<std::string> added, removed, changed, unchanged;
    // "table.key" of every key outside the readers ([defaults] and
    // [[reader]]) that differs (written, removed or added, even when it names
    // the default) and takes effect only at a restart: all of them but
    // gateway.stop_timeout_ms (used at the next stop) and log.level (at
    // once, unless --log-level was given). A key or table new to
    // the configuration counts as read at the start until config_diff.cpp
    // lists it as reloaded.
    std::vector<std::string> needsRestart;

    bool readersChange() const { return !added.empty() || !removed.empty() || !changed.empty(); }
};

// `running`: what runs (its readers as last applied; its text the file the
// gateway started with, whose restart keys are in force).
ConfigDiff diffConfigs(const ConfigFile& running, const ConfigFile& next);

// Whether a reader runs on untouched under `next`: every one of its
// settings, [defaults] applied, is the same.
bool sameReader(const ReaderConfig& running, const ReaderConfig& next);

}  // namespace tavoro::gateway
