// info: what the reader says about itself.
#include <cstdio>

#include "commands.h"
#include "tavoro.h"

namespace tavoro::cli {
namespace {

// Both texts start with a count byte: the hardware one leaves itself out, the
// software one counts itself.
std::string versionText(const uint8_t* bytes, size_t characters) {
    // Skips the count byte and copies exactly the given number of characters, without looking for
    // a terminator. The caller must keep characters + 1 within the buffer.
    return std::string(reinterpret_cast<const char*>(bytes + 1), characters);
}

void info(Session& session, const Args& args) {
    expectArgs(args, 0, 0, "info");
    uint8_t hardware[7] = {};
    // Each result is handed over before the next library call, because the failure details
    // describe the latest exchange.
    session.require("UHFGetHardwareVersion", UHFGetHardwareVersion(hardware) == 0);
    uint8_t software[10] = {};
    session.require("UHFGetSoftwareVersion", UHFGetSoftwareVersion(software) == 0);
    uint32_t deviceId = 0;
    session.require("UHFGetDeviceID", UHFGetDeviceID(&deviceId) == 0);
    int32_t temperature = 0;
    session.require("UHFGetTemperature", UHFGetTemperature(&temperature) == 0);

    // The count includes its own byte, so 10 means 9 characters, which just fills the buffer after
    // the count. Counts below 2 or above 10 give an empty version, which keeps the copy inside the
    // array.
    const size_t softwareLength = software[0] >= 2 && software[0] <= 10 ? software[0] - 1u : 0u;
    // The longest text is 23 characters, with ten decimal digits, so it fits.
    char deviceIdText[48];
    std::snprintf(deviceIdText, sizeof deviceIdText, "0x%08X (%u)", deviceId, deviceId);
    session.printer().print(Record()
                                .text("hardware_version", versionText(hardware, 6))
                                .text("software_version", versionText(software, softwareLength))
                                .number("device_id", deviceId, deviceIdText)
                                .number("temperature", temperature,
                                        std::to_string(temperature) + " \u00B0C"));
}

}  // namespace

std::vector<Command> identityCommands() {
    return {{"info", "", "hardware and software versions, device id, temperature", info}};
}

}  // namespace tavoro::cli
