// How one tag read is written on `P/G/R/reads`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reader_link.h"

namespace tavoro::gateway {

// RFC 3339 in UTC with milliseconds: 2025-03-01T08:15:02.117Z.
std::string utcTime(std::chrono::system_clock::time_point time);
std::string upperHex(const Bytes& bytes);
// Parses hex digits (either case, no separators); nothing when malformed.
std::optional<Bytes> parseHex(const std::string& text);

// The read's "gs1" object when its EPC is a GS1 EPC (nothing otherwise):
// scheme, pure-identity uri, filter (not for GID), then the GS1 key by its
// short name and its qualifiers: gtin + serial, sscc, gln + extension,
// grai + serial, giai, or manager + class + serial.
std::optional<nlohmann::ordered_json> gs1Object(const Bytes& epc);

// One read as published: gateway, reader, seq, time, epc, pc, antenna,
// rssi_dbm, extra (only when the report has some), when `count` is set
// (dedup on) count, and gs1 when the EPC decodes.
nlohmann::ordered_json readObject(const std::string& gateway, const std::string& reader, uint64_t seq,
                                  const TagReport& report, std::optional<int> count);

// utcTime of the last millisecond asked for, kept for the next: the reads
// taken together share their time, and strftime is most of a read's cost.
class ReadTimeText {
public:
    const std::string& of(std::chrono::system_clock::time_point time);

private:
    std::optional<int64_t> m_millis;
    std::string m_text;
};

// readObject(...).dump() appended to `out`, byte for byte, without building
// the object: the gateway writes one per read, where the JSON library's
// objects cost more than everything else a read does.
void appendReadObject(std::string& out, const std::string& gateway, const std::string& reader, uint64_t seq,
                      const TagReport& report, std::optional<int> count, ReadTimeText& timeText);

}  // namespace tavoro::gateway
