/*
 * Collects tag sightings into one entry per EPC and turns them into text. A vector keeps the
 * entries in order of first sighting and a hash index maps EPC bytes to positions in it, so the
 * two must change together under the same lock. Callers take a copy of the entries and hand it to
 * tagsXml, which formats it with the hex and time helpers and needs no lock.
 */
#include "driver/core/tag_table.h"

#include <cstdio>

#include "driver/core/xml.h"

namespace orvalis::driver {

namespace {

// The standard library hashes strings but not byte vectors. Building from a range keeps zero
// bytes.
std::string key(const std::vector<uint8_t>& epc) { return std::string(epc.begin(), epc.end()); }

}  // namespace

bool TagTable::record(const TagSighting& sighting) {
    std::lock_guard<std::mutex> guard(lock_);
    // emplace leaves an existing position alone. For a new EPC, size() is the position that
    // push_back fills below, still under the same lock.
    const auto [found, inserted] = index_.emplace(key(sighting.epc), entries_.size());
    if (inserted) {
        TagEntry entry;
        entry.pc = sighting.pc;
        entry.epc = sighting.epc;
        entry.count = 1;
        entry.antenna = sighting.antenna;
        entry.rssi = sighting.rssi;
        entry.firstSeen = entry.lastSeen = sighting.when;
        entries_.push_back(std::move(entry));
        return true;
    }
    TagEntry& entry = entries_[found->second];
    entry.pc = sighting.pc;
    ++entry.count;
    entry.antenna = sighting.antenna;
    // The readings are signed, so -455 replaces -600. antenna follows the latest sighting and need
    // not be the one that gave the strongest reading.
    if (sighting.rssi > entry.rssi) entry.rssi = sighting.rssi;
    entry.lastSeen = sighting.when;
    return false;
}

void TagTable::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    index_.clear();
}

void TagTable::forget(const std::vector<uint8_t>& epc) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(key(epc));
    if (found == index_.end()) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
    // Erasing moves each later entry down by one, which makes their stored positions stale: with
    // three entries, forgetting position 1 brings 2 to 1. The whole index is rebuilt, at a cost
    // that grows with the table.
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(key(entries_[i].epc), i);
}

std::vector<TagEntry> TagTable::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

bool parseHex(std::string_view text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    // Decoded aside, so a bad digit leaves the caller's bytes untouched. Empty text succeeds with
    // no bytes.
    std::vector<uint8_t> result;
    result.reserve(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        result.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    bytes = std::move(result);
    return true;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
std::string rfc3339Utc(WallClock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    int64_t days = sinceEpoch / 86400000;
    int64_t msOfDay = sinceEpoch % 86400000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // ms, days goes from 0 to -1 and msOfDay becomes 86399999, the last millisecond of 1969-12-31.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // Counts from 0000-03-01, which puts the leap day at the end of a year, in eras of 400 years
    // or 146097 days. For days = 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10
    // (months from March), which gives 1970-01-01.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(msOfDay / 3600000),
                  static_cast<long long>(msOfDay / 60000 % 60), static_cast<long long>(msOfDay / 1000 % 60),
                  static_cast<long long>(msOfDay % 1000));
    return text;
}

std::string tagsXml(const std::vector<TagEntry>& entries, const Gs1Decoder& decoder) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tags>\n";
    for (const TagEntry& entry : entries) {
        char pc[8];
        std::snprintf(pc, sizeof pc, "%04X", entry.pc);
        // By hand: the C library's %f follows the process locale, which the
        // host may have set to one with a decimal comma.
        const int tenths = entry.rssi;
        // The sign is written separately because -5 / 10 is 0: -5 comes out as "-0.5".
        const int magnitude = tenths < 0 ? -tenths : tenths;
        const std::string rssi = (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." +
                                 std::to_string(magnitude % 10);
        out += "  <Tag EPC=\"" + hexText(entry.epc) + "\" PC=\"" + pc + "\" Count=\"" +
               std::to_string(entry.count) + "\" Antenna=\"" + std::to_string(entry.antenna) +
               "\" RSSI=\"" + rssi + "\" FirstSeen=\"" + rfc3339Utc(entry.firstSeen) +
               "\" LastSeen=\"" + rfc3339Utc(entry.lastSeen) + "\"";
        Gs1Columns columns;
        // Calling an empty std::function throws, so it is tested first. A tag the decoder declines
        // keeps its row, without the GS1 columns.
        if (decoder && decoder(entry.epc, columns)) {
            out += " Scheme=\"" + xmlEscape(columns.scheme) + "\"";
            if (!columns.gtin.empty())
                out += " GTIN=\"" + xmlEscape(columns.gtin) + "\" Serial=\"" + xmlEscape(columns.serial) + "\"";
        }
        out += "/>\n";
    }
    out += "</Tags>\n";
    return out;
}

}  // namespace orvalis::driver
