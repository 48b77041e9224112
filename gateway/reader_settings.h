// The reader settings the gateway knows by name: the optional [[reader]]
// keys applied on every connect, and what the `get` and `set` commands
// take. One row per setting; values are JSON (from TOML or a command).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader_link.h"

namespace tavoro::gateway {

struct SettingRow {
    const char* name;
    const char* valueText;  // what a value looks like, for messages and docs
    // The reason a value is unusable, or nothing.
    std::optional<std::string> (*check)(const nlohmann::json& value);
    Outcome (*apply)(ReaderLink& reader, const nlohmann::json& value);
    // The reader's current value; `desired` (possibly null) says which
    // parts to ask for where the setting has several (antennas).
    Result<nlohmann::json> (*read)(ReaderLink& reader, const nlohmann::json& desired);
};

const std::vector<SettingRow>& readerSettings();
const SettingRow* findSetting(std::string_view name);
// "power, region, ..." for messages.
std::string settingNames();

// Applies every setting of `settings` (an object) in table order; the
// first failure, naming the setting, or success.
Outcome applySettings(ReaderLink& reader, const nlohmann::json& settings);

}  // namespace tavoro::gateway
