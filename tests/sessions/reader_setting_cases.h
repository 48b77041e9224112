// Every setting of the library through tavoro::Reader, one row each: what
// the row sets (and the virtual reader then keeps, by its control key), and
// what the getter reads back; a getter alone reads what the row first puts
// in the virtual reader by its key. The rows run against a virtual reader
// reset before each row. tests/consistency runs them as well, under the
// library's trace, to find every settings command the C++ API does not send.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "reader/cpp/tavoro_reader.h"
#include "sim_control.h"

namespace tavoro::test {

// A result as text: the value, or "error: " and what the error says.
inline std::string hexText(const uint8_t* bytes, size_t count) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        text += byte;
    }
    return text;
}
inline std::string valueText(uint8_t value) { return std::to_string(value); }
inline std::string valueText(int32_t value) { return std::to_string(value); }
inline std::string valueText(uint16_t value) { return std::to_string(value); }
inline std::string valueText(uint32_t value) { return std::to_string(value); }
inline std::string valueText(const std::string& value) { return value; }
template <size_t N>
std::string valueText(const std::array<uint8_t, N>& bytes) { return hexText(bytes.data(), N); }
inline std::string valueText(const std::vector<uint32_t>& values) {
    std::string text;
    for (uint32_t value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
}
inline std::string valueText(const NetworkAddress& address) {
    std::string text;
    for (uint8_t part : address.ipv4) text += (text.empty() ? "" : ".") + std::to_string(part);
    return text + ":" + std::to_string(address.port);
}
inline std::string valueText(const ReaderInfo& info) {
    return info.hardwareVersion + " " + info.softwareVersion + " " + std::to_string(info.deviceId) + " " +
           std::to_string(info.temperatureC);
}
template <typename T>
std::string text(const Result<T>& result) {
    return result ? valueText(*result) : "error: " + result.error().message();
}
inline std::string text(const Result<void>& result) { return result ? "ok" : "error: " + result.error().message(); }

struct ReaderSettingCase {
    const char* name;
    std::function<Result<void>(Reader&)> set;  // null for a getter alone
    const char* key;                           // the virtual reader's control key of the setting
    const char* keptAfterSet;                  // its value after `set` ("get KEY" answers "ok VALUE"); for a
                                               // getter alone, the value set by the key first ("" none)
    std::function<std::string(Reader&)> get;   // null for a setter alone; the value read, as text
    const char* read;                          // what `get` reads (after `set`, when there is one)
};
inline std::ostream& operator<<(std::ostream& os, const ReaderSettingCase& c) { return os << c.name; }

// Runs one row against a virtual reader just reset; what the getter read,
// or "" for a setter alone. The setter's result and the state it left are
// checked here.
inline std::string runCase(const ReaderSettingCase& c, Reader& reader, SimControl& control) {
    if (c.set) {
        EXPECT_EQ(text(c.set(reader)), "ok");
        EXPECT_EQ(control.command(std::string("get ") + c.key), std::string("ok ") + c.keptAfterSet);
    } else if (*c.keptAfterSet) {
        EXPECT_EQ(control.command(std::string("set ") + c.key + " " + c.keptAfterSet), "ok");
    }
    return c.get ? c.get(reader) : "";
}

inline const std::vector<ReaderSettingCase>& readerSettingCases() {
    static const std::vector<ReaderSettingCase> cases = {
        // Identity and status
        {"HardwareVersion", nullptr, "hardware-version", "4.5.6", [](Reader& r) { return text(r.hardwareVersion()); },
         "V4.5.6"},
        {"SoftwareVersion", nullptr, "software-version", "3.11.7", [](Reader& r) { return text(r.softwareVersion()); },
         "V3.11.7"},
        {"DeviceId", nullptr, "device-id", "0x01020304", [](Reader& r) { return text(r.deviceId()); }, "16909060"},
        {"Temperature", nullptr, "temperature", "3175", [](Reader& r) { return text(r.temperature()); }, "31"},
        {"InfoAtTheDefaults", nullptr, "temperature", "", [](Reader& r) { return text(r.info()); },
         "V1.2.3 V2.10.5 305419896 26"},
        // RF and air interface
        {"Power", [](Reader& r) { return r.setPower(27); }, "power", "27",
         [](Reader& r) { return text(r.power()); }, "27"},
        {"HoppingTable", [](Reader& r) { return r.setHoppingTable({920125, 921125}); }, "hopping", "920125,921125",
         [](Reader& r) { return text(r.hoppingTable()); }, "920125,921125"},
        {"Gen2", [](Reader& r) { return r.setGen2({1, 2, 1, 0, 4, 5, 6, 1, 2, 0, 1, 2, 1, 4}); }, "gen2",
         "2A 45 6C 6C", [](Reader& r) { return text(r.gen2()); }, "01 02 01 00 04 05 06 01 02 00 01 02 01 04"},
        {"Cw", [](Reader& r) { return r.setCw(1); }, "cw", "1", [](Reader& r) { return text(r.cw()); }, "1"},
        {"Antennas", [](Reader& r) { return r.setAntennas({0x03, 0x00}, 1); }, "antenna", "03 00",
         [](Reader& r) { return text(r.antennas()); }, "03 00"},
        {"Region", [](Reader& r) { return r.setRegion(3); }, "region", "3", [](Reader& r) { return text(r.region()); },
         "3"},
        {"AntennaWorkTime", [](Reader& r) { return r.setAntennaWorkTime(2, 300); }, "antenna-work-time.2", "300",
         [](Reader& r) { return text(r.antennaWorkTime(2)); }, "300"},
        {"RfLink", [](Reader& r) { return r.setRfLink(2, 1); }, "rf-link", "2",
         [](Reader& r) { return text(r.rfLink()); }, "2"},
        {"Dwell", [](Reader& r) { return r.setDwell(100, 1000); }, "dwell", "100,1000", nullptr, ""},
        // Inventory behaviour
        {"FastId", [](Reader& r) { return r.setInventoryMode(InventoryMode::FastId, 1); }, "fastid", "1",
         [](Reader& r) { return text(r.inventoryMode(InventoryMode::FastId)); }, "1"},
        {"TagFocus", [](Reader& r) { return r.setInventoryMode(InventoryMode::TagFocus, 1); }, "tagfocus", "1",
         [](Reader& r) { return text(r.inventoryMode(InventoryMode::TagFocus)); }, "1"},
        {"DualSingle", [](Reader& r) { return r.setInventoryMode(InventoryMode::DualSingle, 1); }, "dual-single", "1",
         [](Reader& r) { return text(r.inventoryMode(InventoryMode::DualSingle)); }, "1"},
        {"EpcTid", [](Reader& r) { return r.setInventoryMode(InventoryMode::EpcTid, 1); }, "epc-tid", "1",
         [](Reader& r) { return text(r.inventoryMode(InventoryMode::EpcTid)); }, "1"},
        {"InventoryFilter",
         [](Reader& r) { return r.setInventoryFilter(TagFilter::epc({0xE2, 0x00})); }, "filter",
         "00 01 00 20 00 10 E2 00", nullptr, ""},
        {"SoftReset", [](Reader& r) { return r.softReset(); }, "inventory", "0", nullptr, ""},
        {"DefaultMode",
         [](Reader& r) {
             if (Result<void> quiet = r.setBeep(0); !quiet) return quiet;
             return r.setDefaultMode();
         },
         "beep", "1", nullptr, ""},
        {"TemperatureProtection", [](Reader& r) { return r.setTemperatureProtection(1); }, "temperature-protect", "1",
         [](Reader& r) { return text(r.temperatureProtection()); }, "1"},
        {"ProtocolType", [](Reader& r) { return r.setProtocolType(2); }, "protocol-type", "2",
         [](Reader& r) { return text(r.protocolType()); }, "2"},
        // Network, work mode and I/O
        {"OwnAddress", [](Reader& r) { return r.setOwnAddress({{10, 0, 0, 5}, 6001}); }, "ip", "0A 00 00 05 17 71",
         [](Reader& r) { return text(r.ownAddress()); }, "10.0.0.5:6001"},
        {"DestinationAddress", [](Reader& r) { return r.setDestinationAddress({{10, 0, 0, 6}, 6002}); }, "dest-ip",
         "0A 00 00 06 17 72", [](Reader& r) { return text(r.destinationAddress()); }, "10.0.0.6:6002"},
        {"WorkMode", [](Reader& r) { return r.setWorkMode(1); }, "work-mode", "1",
         [](Reader& r) { return text(r.workMode()); }, "1"},
        {"Beep", [](Reader& r) { return r.setBeep(0); }, "beep", "0", [](Reader& r) { return text(r.beep()); }, "0"},
        {"IoControl", [](Reader& r) { return r.setIoControl({1, 2, 3}); }, "io-control", "01 02 03",
         [](Reader& r) { return text(r.ioControl()); }, "01 02"},
    };
    return cases;
}

}  // namespace tavoro::test
