/*
 * Holds the table of named reader settings and the functions behind its rows: a check that returns
 * the reason a JSON value is unusable, an apply that sends the value to the reader, and a read
 * that brings the current value back as JSON. The apply functions convert without testing, so a
 * value must have passed its row's check first. applySettings() walks the table for a whole
 * object; findSetting() gives a single row by name.
 */
#include "reader_settings.h"

#include "json_input.h"

namespace tavoro::gateway {
namespace {

using nlohmann::json;

// Floats are refused even when whole (5.0), and so are strings. An unsigned value too big for long
// long turns negative in the conversion, so with the lower bounds used here (0 and 1) it fails the
// range.
bool isIntegerIn(const json& value, long long low, long long high) {
    if (!value.is_number_integer()) return false;
    const long long v = value.get<long long>();
    return v >= low && v <= high;
}

std::optional<std::string> integerIn(const json& value, long long low, long long high) {
    if (isIntegerIn(value, low, high)) return std::nullopt;
    return "must be an integer from " + std::to_string(low) + " to " + std::to_string(high) +
           " (got " + shortJson(value, 64) + ")";
}

// ---- power: whole dBm, one byte on the wire ---------------------------------

std::optional<std::string> checkPower(const json& value) { return integerIn(value, 0, 255); }
Outcome applyPower(ReaderLink& reader, const json& value) { return reader.setPower(value.get<int>()); }
Result<json> readPower(ReaderLink& reader, const json&) {
    auto power = reader.power();
    // The Outcome converts to a failed Result here, and the json below to a good one.
    if (!power) return Outcome::failure(power.error());
    return json(power.value());
}

// ---- region: the reader's region code --------------------------------------

std::optional<std::string> checkRegion(const json& value) { return integerIn(value, 0, 255); }
Outcome applyRegion(ReaderLink& reader, const json& value) { return reader.setRegion(value.get<int>()); }
Result<json> readRegion(ReaderLink& reader, const json&) {
    auto region = reader.region();
    if (!region) return Outcome::failure(region.error());
    return json(region.value());
}

// ---- hopping: the frequency table in kHz ------------------------------------

// One request carries at most 84 entries of 24 bits.
constexpr size_t kMaxHoppingEntries = 84;

std::optional<std::string> checkHopping(const json& value) {
    if (!value.is_array() || value.empty() || value.size() > kMaxHoppingEntries)
        return "must be a list of 1 to 84 frequencies in kHz (got " + shortJson(value, 64) + ")";
    // The upper limit is the largest number 24 bits hold; 0 is refused.
    for (const auto& entry : value)
        if (!isIntegerIn(entry, 1, 0xFFFFFF))
            return "every frequency must be an integer in kHz from 1 to 16777215 (got " +
                   shortJson(entry, 64) + ")";
    return std::nullopt;
}
Outcome applyHopping(ReaderLink& reader, const json& value) {
    return reader.setHopping(value.get<std::vector<uint32_t>>());
}
Result<json> readHopping(ReaderLink& reader, const json&) {
    auto table = reader.hopping();
    if (!table) return Outcome::failure(table.error());
    return json(table.value());
}

// ---- antenna_work_time: {"0": 200, ...}, per antenna in the reader's unit ----

// Antennas as the work-time command numbers them: 0 to 15.
// Written plainly ("7", not "07", " 7" or "+7"): two spellings of one antenna
// in a table would set it twice.
std::optional<int> antennaNumber(const std::string& key) {
    // At most two characters pass, so the number built below stays under 100 and cannot overflow:
    // "15" gives 1, then 1 * 10 + 5 = 15, while "16" is refused by the last test.
    if (key.empty() || key.size() > 2 || (key.size() == 2 && key[0] == '0')) return std::nullopt;
    int number = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number > 15) return std::nullopt;
    return number;
}

std::optional<std::string> checkWorkTime(const json& value) {
    if (!value.is_object() || value.empty())
        return "must be a table of antenna number (0 to 15) = work time (got " + shortJson(value, 64) + ")";
    for (const auto& [key, time] : value.items()) {
        if (!antennaNumber(key)) return "antenna \"" + shortText(key, 16) + "\" is not a number from 0 to 15";
        if (!isIntegerIn(time, 0, 65535))
            return "the work time of antenna " + key + " must be an integer from 0 to 65535 (got " +
                   shortJson(time, 64) + ")";
    }
    return std::nullopt;
}
// Needs a value that passed checkWorkTime, since the result of antennaNumber() is dereferenced
// untested. Keys come in string order, so "10" is set before "2". A failure ends the loop and
// leaves the antennas already set as they are.
Outcome applyWorkTime(ReaderLink& reader, const json& value) {
    for (const auto& [key, time] : value.items()) {
        Outcome done = reader.setAntennaWorkTime(*antennaNumber(key), time.get<int>());
        if (!done) return Outcome::failure("antenna " + key + ": " + done.error());
    }
    return Outcome::success();
}
Result<json> readWorkTime(ReaderLink& reader, const json& desired) {
    std::vector<int> antennas;
    // The keys of the desired table choose the antennas to ask; with null or an empty table,
    // antennas 0 to 3 are asked.
    if (desired.is_object() && !desired.empty()) {
        for (const auto& [key, unused] : desired.items()) antennas.push_back(*antennaNumber(key));
    } else {
        antennas = {0, 1, 2, 3};
    }
    // Built in the shape checkWorkTime accepts, with antenna numbers as string keys.
    json out = json::object();
    for (int antenna : antennas) {
        auto time = reader.antennaWorkTime(antenna);
        if (!time) return Outcome::failure("antenna " + std::to_string(antenna) + ": " + time.error());
        out[std::to_string(antenna)] = time.value();
    }
    return out;
}

// ---- inventory modes: one byte each -----------------------------------------

template <InventoryMode mode>
Outcome applyMode(ReaderLink& reader, const json& value) {
    // The mode is a template argument rather than a parameter so that each instance fits the plain
    // function pointer in SettingRow.
    return reader.setInventoryMode(mode, value.get<int>());
}
template <InventoryMode mode>
Result<json> readMode(ReaderLink& reader, const json&) {
    auto value = reader.inventoryMode(mode);
    if (!value) return Outcome::failure(value.error());
    return json(value.value());
}
std::optional<std::string> checkByte(const json& value) { return integerIn(value, 0, 255); }

}  // namespace

const std::vector<SettingRow>& readerSettings() {
    // Built once, on the first call, and never changed, so the pointers findSetting() returns stay
    // valid. The row order is the order in which applySettings() sends settings.
    static const std::vector<SettingRow> rows = {
        {"power", "integer dBm, 0 to 255", checkPower, applyPower, readPower},
        {"region", "integer region code, 0 to 255", checkRegion, applyRegion, readRegion},
        {"hopping", "list of 1 to 84 frequencies in kHz", checkHopping, applyHopping, readHopping},
        {"antenna_work_time", "table of antenna (0 to 15) = work time (0 to 65535)", checkWorkTime,
         applyWorkTime, readWorkTime},
        {"fastid", "byte, 0 to 255", checkByte, applyMode<InventoryMode::FastId>, readMode<InventoryMode::FastId>},
        {"tagfocus", "byte, 0 to 255", checkByte, applyMode<InventoryMode::TagFocus>,
         readMode<InventoryMode::TagFocus>},
        {"dual_single", "byte, 0 to 255", checkByte, applyMode<InventoryMode::DualSingle>,
         readMode<InventoryMode::DualSingle>},
        {"epc_tid", "byte, 0 to 255", checkByte, applyMode<InventoryMode::EpcTid>, readMode<InventoryMode::EpcTid>},
    };
    return rows;
}

const SettingRow* findSetting(std::string_view name) {
    for (const auto& row : readerSettings())
        if (name == row.name) return &row;
    return nullptr;
}

std::string settingNames() {
    std::string names;
    for (const auto& row : readerSettings()) {
        if (!names.empty()) names += ", ";
        names += row.name;
    }
    return names;
}

// Goes by the table, not by the object: names the table lacks are passed over without an error.
// The first failure ends the run, and settings applied before it are not taken back.
Outcome applySettings(ReaderLink& reader, const json& settings) {
    for (const auto& row : readerSettings()) {
        auto it = settings.find(row.name);
        if (it == settings.end()) continue;
        Outcome done = row.apply(reader, *it);
        if (!done) return Outcome::failure(std::string("setting ") + row.name + ": " + done.error());
    }
    return Outcome::success();
}

}  // namespace tavoro::gateway
