// Identity and status: the versions, the device identifier, the temperature.
#include "simulator/handler_table.h"

namespace tavoro::sim {

// The handlers ignore the request payload, and each returns a value, so these commands are
// answered whatever the host sends along.
void registerIdentityCommands(HandlerTable& table) {
    table.add(0x00, "UHFGetHardwareVersion", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        return Bytes(s.hardwareVersion.begin(), s.hardwareVersion.end());
    });
    table.add(0x02, "UHFGetSoftwareVersion", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        return Bytes(s.softwareVersion.begin(), s.softwareVersion.end());
    });
    table.add(0x04, "UHFGetDeviceID", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // The shifts put the high byte first whatever the machine's own byte order: 0x01020304
        // goes out as 01 02 03 04.
        const uint32_t id = s.deviceId;
        return Bytes{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    });
    table.add(0x34, "UHFGetTemperature", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // A leading 0x01, then the reading, high byte first: 300 (0x012C) gives 01 01 2C.
        return Bytes{0x01, uint8_t(s.temperatureReading >> 8), uint8_t(s.temperatureReading)};
    });
}

}  // namespace tavoro::sim
