// The tags a device has seen since the last ClearTable, one entry per EPC,
// and the XML DownloadTable returns for them. Filled from the reader's
// delivery thread, read on the platform's: every call takes the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvalis::driver {

using WallClock = std::chrono::system_clock;

struct TagSighting {
    uint16_t pc = 0;
    std::vector<uint8_t> epc;
    uint8_t antenna = 0;
    int16_t rssi = 0;  // tenths of a dBm
    WallClock::time_point when;
};

struct TagEntry {
    uint16_t pc = 0;
    std::vector<uint8_t> epc;
    uint64_t count = 0;
    uint8_t antenna = 0;  // of the latest sighting
    int16_t rssi = 0;     // the strongest, tenths of a dBm
    WallClock::time_point firstSeen;
    WallClock::time_point lastSeen;
};

class TagTable {
public:
    // True when the EPC was not in the table (its first sighting since the
    // last clear).
    bool record(const TagSighting& sighting);
    void clear();
    void forget(const std::vector<uint8_t>& epc);
    // In order of first sighting.
    std::vector<TagEntry> entries() const;

private:
    mutable std::mutex lock_;
    std::vector<TagEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // EPC bytes -> position
};

// What a GS1 decoding adds to a row: Scheme for any GS1 EPC, GTIN and
// Serial for an SGTIN.
struct Gs1Columns {
    std::string scheme;  // "sgtin-96", ...
    std::string gtin;    // 14 digits; empty for schemes that carry no GTIN
    std::string serial;
};
using Gs1Decoder = std::function<bool(const std::vector<uint8_t>& epc, Gs1Columns& columns)>;

// <Tags><Tag EPC PC Count Antenna RSSI FirstSeen LastSeen [Scheme [GTIN Serial]]/>...</Tags>
std::string tagsXml(const std::vector<TagEntry>& entries, const Gs1Decoder& decoder);

// "2027-01-02T16:20:00.123Z"
std::string rfc3339Utc(WallClock::time_point when);

// Upper-case hex without separators; the bytes of an even-length hex text
// (either case), or false.
std::string hexText(const std::vector<uint8_t>& bytes);
bool parseHex(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace orvalis::driver
