#include "read_format.h"

#include <ctime>

#include "tagdata/tag_data.h"

namespace tavoro::gateway {

std::string utcTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    long remainder = static_cast<long>(millis % 1000);
    if (remainder < 0) {
        remainder += 1000;
        seconds -= 1;
    }
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", remainder);
    return text;
}

std::string upperHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<Bytes> parseHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<nlohmann::ordered_json> gs1Object(const Bytes& epc) {
    // Most EPCs read today are none: they cost one table look-up.
    if (epc.empty() || !tagdata::schemeOfHeader(epc[0])) return std::nullopt;
    auto decoded = tagdata::decode(epc);
    if (!decoded) return std::nullopt;
    // Filled in place, in order, with room for all: the object's fields are
    // a vector, and each growth would copy it.
    nlohmann::ordered_json gs1 = nlohmann::ordered_json::object();
    auto& fields = gs1.get_ref<nlohmann::ordered_json::object_t&>();
    fields.reserve(6);
    fields.emplace_back("scheme", tagdata::schemeName(decoded->scheme));
    fields.emplace_back("uri", decoded->pureIdentityUri());
    if (decoded->filter >= 0) fields.emplace_back("filter", decoded->filter);
    for (auto& [name, value] : decoded->keyFields()) fields.emplace_back(std::move(name), std::move(value));
    return gs1;
}

nlohmann::ordered_json readObject(const std::string& gateway, const std::string& reader, uint64_t seq,
                                  const TagReport& report, std::optional<int> count) {
    nlohmann::ordered_json read;
    read["gateway"] = gateway;
    read["reader"] = reader;
    read["seq"] = seq;
    read["time"] = utcTime(report.time);
    read["epc"] = upperHex(report.epc);
    read["pc"] = upperHex(Bytes{static_cast<uint8_t>(report.pc >> 8), static_cast<uint8_t>(report.pc)});
    read["antenna"] = report.antenna;
    read["rssi_dbm"] = report.rssiTenths / 10.0;
    if (!report.extra.empty()) read["extra"] = upperHex(report.extra);
    if (count) read["count"] = *count;
    if (auto gs1 = gs1Object(report.epc)) read["gs1"] = std::move(*gs1);
    return read;
}

}  // namespace tavoro::gateway
