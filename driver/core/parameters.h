// The driver's settings: what SetParameter takes (validated and kept for the
// next Open and DeviceTest) and what GetParameters describes to the platform
// in its settings-form XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/core/driver_error.h"

namespace orvalis::driver {

enum class Transport { Tcp, Com };

struct DriverParameters {
    Transport transport = Transport::Tcp;
    std::string host;                // IPv4 address or host name; empty until set
    uint16_t tcpPort = 6000;
    int comPort = 1;                 // 1..255
    std::optional<int> powerDbm;     // none: the reader keeps its own
    int readTimeMs = 1000;           // DownloadTable's read when no inventory runs
    bool events = false;             // continuous inventory and TagRead events while open
    int companyPrefixLength = 7;     // GTIN split for SGTIN encoding, 6..12
};

// Limits, for the checks and the documentation alike.
inline constexpr int minReadTimeMs = 10;
inline constexpr int maxReadTimeMs = 60000;
inline constexpr int minPowerDbm = 0;
inline constexpr int maxPowerDbm = 33;

// Stores the value under the name (names exactly as GetParameters lists
// them); an unknown name or a value out of range leaves the parameters as
// they were and says why. Values come as text: numbers in decimal, booleans
// as true/false or 1/0 (any letter case), Power empty for "the reader's own".
std::optional<DriverError> setParameter(DriverParameters& parameters, std::string_view name,
                                        std::string_view value);

// The settings form: <Settings><Page><Group><Parameter .../>... with the
// captions in Russian or English.
std::string parametersXml(bool russian);

// Where Open connects, in words: "127.0.0.1:6000", "reader.local:6000", "COM3".
std::string endpointText(const DriverParameters& parameters);

// A host name as DNS allows it (letters, digits, '-', dots between labels of
// 1..63 characters, 253 in all) or a dotted IPv4 address.
bool isHostName(std::string_view text);

}  // namespace orvalis::driver
