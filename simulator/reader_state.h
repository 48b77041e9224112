// Everything the virtual reader remembers, in one struct: identity, every
// setting the host can set and read back, the tags in its field and whether
// continuous inventory runs. Handlers receive it by reference; a command that
// is refused on demand runs against a copy, so a refused set changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "simulator/tag_population.h"

namespace tavoro::sim {

// Settings of the reader (the commands 0x10 to 0xB2 and the 0xA1 family).
// Each field holds the bytes as the setter sent them; getters answer from
// them in the layout the host decodes.
struct ReaderSettings {
    uint8_t powerFlag = 0x02;           // set payload byte 0 (2 = flag set)
    uint8_t powerOption = 0x01;         // set payload byte 1, echoed as R[1]
    uint16_t powerRead = 3000;          // power x 100, first value
    uint16_t powerWrite = 3000;         // power x 100, second value
    std::vector<uint32_t> hopping;      // 24-bit entries as sent (kHz)
    std::array<uint8_t, 4> gen2{};      // the four packed Gen2 bytes
    uint8_t cw = 0;
    uint8_t antennaOption = 0;
    std::array<uint8_t, 2> antennas{};  // antenna selection bytes
    uint8_t regionFlag = 0;             // first byte of the region set
    uint8_t region = 0;                 // second byte; what the getter returns
    std::array<uint16_t, 16> antennaWorkTime{};  // by antenna number (low 4 bits)
    std::array<uint8_t, 16> antennaWorkHigh{};   // high 4 bits of the set byte
    uint8_t rfLinkFlag = 0;
    uint8_t rfLink = 0;
    uint32_t dwellFirst = 0;
    uint32_t dwellSecond = 0;
    uint8_t fastId = 0;
    uint8_t tagfocus = 0;
    uint8_t dualSingleFlag = 0;
    uint8_t dualSingle = 0;
    Bytes filter;                       // the filter payload as last set
    uint8_t epcTidFlag = 0;
    uint8_t epcTid = 0;
    uint8_t temperatureProtect = 0;
    uint8_t protocolType = 0;
    std::array<uint8_t, 6> ownAddress{};   // 4 address bytes, 2 port bytes
    std::array<uint8_t, 6> destAddress{};
    uint8_t workMode = 0;
    uint8_t beep = 0;
    std::array<uint8_t, 3> ioControl{};
};

ReaderSettings defaultSettings();

// How continuous inventory reports look and how fast they come; set over the
// control channel, not by the host.
struct StreamSettings {
    double reportsPerSecond = 100;
    bool flood = false;               // as fast as the link takes
    uint32_t burst = 1;               // reports written together per tick
    int rssiSpread = 0;               // +/- tenths of dBm around each tag's RSSI
    std::vector<uint8_t> antennas;    // cycled per report; empty: each tag's own
    std::optional<Bytes> extra = Bytes{};  // extra data bytes; none: each tag's TID bank
    uint32_t malformedEvery = 0;      // every Nth report malformed; 0 = never
};

struct ReaderState {
    std::array<uint8_t, 3> hardwareVersion{};
    std::array<uint8_t, 3> softwareVersion{};
    uint32_t deviceId = 0;
    uint16_t temperatureReading = 0;   // hundredths of a degree
    ReaderSettings settings;
    TagPopulation population;
    StreamSettings stream;
    bool inventoryRunning = false;
    uint32_t inventoryStarts = 0;      // bumped by every start, which restarts the cycle
    size_t singleInventoryCursor = 0;  // next tag a single inventory reports
};

ReaderState defaultReaderState();

}  // namespace tavoro::sim
