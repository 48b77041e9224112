/*
 * Turns a tag report into the JSON of one read, in two ways that must agree. readObject() builds
 * an object of the JSON library, while appendReadObject() writes the same fields in the same order
 * straight onto a string, without building that object. A field added, renamed or moved in one has
 * to change in the other, and so does the gs1 part. The string way takes its time text from a
 * ReadTimeText, which the caller passes in and which keeps the last text made.
 */
#include "read_format.h"

#include <charconv>
#include <ctime>

#include "tagdata/tag_data.h"

namespace tavoro::gateway {

std::string utcTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    long remainder = static_cast<long>(millis % 1000);
    // Division rounds towards zero, so a time before 1970 leaves a negative remainder: -1 ms
    // becomes second -1 and 999 ms, written as 1969-12-31T23:59:59.999Z.
    if (remainder < 0) {
        remainder += 1000;
        seconds -= 1;
    }
    std::tm parts{};
    // Fills the caller's struct, where gmtime() would share a static one between threads.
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
    // Every byte takes two digits, so odd lengths are refused; an empty text is valid and gives no
    // bytes.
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
        // "3F" gives 3 and 15, which join to 0x3F.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<nlohmann::ordered_json> gs1Object(const Bytes& epc) {
    // Most EPCs read today are none: they cost one table look-up.
    if (epc.empty() || !tagdata::schemeOfHeader(epc[0])) return std::nullopt;
    auto decoded = tagdata::decode(epc);
    // A known header is not enough: an EPC whose remaining bits do not decode gets no gs1 object
    // at all.
    if (!decoded) return std::nullopt;
    // Filled in place, in order, with room for all: the object's fields are
    // a vector, and each growth would copy it.
    nlohmann::ordered_json gs1 = nlohmann::ordered_json::object();
    // Adding straight to the underlying vector skips the library's search for an equal key, so the
    // names from keyFields() must differ from each other and from scheme, uri and filter.
    auto& fields = gs1.get_ref<nlohmann::ordered_json::object_t&>();
    fields.reserve(6);
    fields.emplace_back("scheme", tagdata::schemeName(decoded->scheme));
    fields.emplace_back("uri", decoded->pureIdentityUri());
    // A negative filter means there is none, and the key is then left out; 0 is a value and is
    // written.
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
    // High byte first, so a pc of 0x3000 reads "3000".
    read["pc"] = upperHex(Bytes{static_cast<uint8_t>(report.pc >> 8), static_cast<uint8_t>(report.pc)});
    read["antenna"] = report.antenna;
    read["rssi_dbm"] = report.rssiTenths / 10.0;
    // Extra, count and gs1 are left out when there is nothing to tell, never written as null, so
    // consumers must test for the key.
    if (!report.extra.empty()) read["extra"] = upperHex(report.extra);
    if (count) read["count"] = *count;
    if (auto gs1 = gs1Object(report.epc)) read["gs1"] = std::move(*gs1);
    return read;
}


// Formats again only when the millisecond differs from the last one, so reads that share a
// millisecond cost one formatting. The reference returned points at the kept text, which a later
// call with another time overwrites. Nothing here locks, so one object must not be used by two
// threads at once.
const std::string& ReadTimeText::of(std::chrono::system_clock::time_point time) {
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    if (m_millis != millis) {
        m_text = utcTime(time);
        m_millis = millis;
    }
    return m_text;
}

namespace {

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
    // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
    // of room and its error code need not be looked at.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

// A JSON string as the library's dump() writes it: the two-letter escapes,
// \u00xx for other control characters, everything else as it is. Text that
// is not ASCII goes through the library, which also refuses invalid UTF-8
// as it always did.
void appendString(std::string& out, std::string_view text) {
    // The whole text is looked through before anything is appended, so the library's version,
    // quotes included, never follows a half-written one.
    for (unsigned char c : text) {
        if (c >= 0x80) {
            out += nlohmann::json(std::string(text)).dump();
            return;
        }
    }
    static const char hexDigits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hexDigits[(c >> 4) & 0x0F];
                    out += hexDigits[c & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Hex digits never need escaping, so the bytes go between the quotes without the scan
// appendString() makes.
void appendHexString(std::string& out, const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    out += '"';
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    out += '"';
}

// tenths / 10.0 as the library writes a double: the shortest text that reads
// back as the same number, with ".0" on a whole one. For tenths whose tenth
// part the double still holds exactly that is the decimal itself; beyond,
// the library writes it.
void appendTenths(std::string& out, int tenths) {
    constexpr long long kExactBelow = 100000000000000LL;
    // Widened before the sign is turned, since the smallest int has no positive counterpart in an
    // int.
    const long long value = tenths;
    if (value <= -kExactBelow || value >= kExactBelow) {
        out += nlohmann::json(tenths / 10.0).dump();
        return;
    }
    const long long magnitude = value < 0 ? -value : value;
    // The sign is written on its own because the whole part can lose it: -5 gives 0 and 5, and
    // must read -0.5. In the same way -655 becomes -65.5, and 0 becomes 0.0.
    if (value < 0) out += '-';
    appendInteger(out, magnitude / 10);
    out += '.';
    out += static_cast<char>('0' + magnitude % 10);
}

// The key is copied unescaped, so this is only for literals that need no escaping; names that come
// from data go through appendString().
void appendKey(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace

namespace {

void appendReadFields(std::string& out, const std::string& gateway, const std::string& reader, uint64_t seq,
                      const TagReport& report, std::optional<int> count, ReadTimeText& timeText) {
    // The += hands back the string itself, so the brace or comma is in place before the key is
    // written. Each optional field below brings its own leading comma, which keeps the commas
    // right whichever of them are left out.
    appendKey(out += '{', "gateway");
    appendString(out, gateway);
    appendKey(out += ',', "reader");
    appendString(out, reader);
    appendKey(out += ',', "seq");
    appendInteger(out, seq);
    appendKey(out += ',', "time");
    appendString(out, timeText.of(report.time));
    appendKey(out += ',', "epc");
    appendHexString(out, report.epc.data(), report.epc.size());
    appendKey(out += ',', "pc");
    const uint8_t pc[2] = {static_cast<uint8_t>(report.pc >> 8), static_cast<uint8_t>(report.pc)};
    appendHexString(out, pc, 2);
    appendKey(out += ',', "antenna");
    appendInteger(out, report.antenna);
    appendKey(out += ',', "rssi_dbm");
    appendTenths(out, report.rssiTenths);
    if (!report.extra.empty()) {
        appendKey(out += ',', "extra");
        appendHexString(out, report.extra.data(), report.extra.size());
    }
    if (count) {
        appendKey(out += ',', "count");
        appendInteger(out, *count);
    }
    // The same two steps as in gs1Object(): the cheap header look-up first, then the full
    // decoding, and no gs1 key unless both succeed.
    if (!report.epc.empty() && tagdata::schemeOfHeader(report.epc[0])) {
        if (auto decoded = tagdata::decode(report.epc)) {
            appendKey(out += ',', "gs1");
            appendKey(out += '{', "scheme");
            appendString(out, tagdata::schemeName(decoded->scheme));
            appendKey(out += ',', "uri");
            appendString(out, decoded->pureIdentityUri());
            if (decoded->filter >= 0) {
                appendKey(out += ',', "filter");
                appendInteger(out, decoded->filter);
            }
            for (const auto& [name, value] : decoded->keyFields()) {
                out += ',';
                appendString(out, name);
                out += ':';
                appendString(out, value);
            }
            out += '}';
        }
    }
    out += '}';
}

}  // namespace

void appendReadObject(std::string& out, const std::string& gateway, const std::string& reader, uint64_t seq,
                      const TagReport& report, std::optional<int> count, ReadTimeText& timeText) {
    // The string may already hold earlier reads, so its length is noted and only what this call
    // added is cut off when it fails. A name that is not valid UTF-8, for example, makes the
    // library throw after the opening brace and key are written. The caller still gets the
    // exception, with the string as it was before.
    const size_t before = out.size();
    try {
        appendReadFields(out, gateway, reader, seq, report, count, timeText);
    } catch (...) {
        out.resize(before);  // refused as a whole, as the library's object was
        throw;
    }
}

}  // namespace tavoro::gateway
