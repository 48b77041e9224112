/*
 * Turns argument text into checked values and formats values back into text. The parsers build on
 * each other: numeric fields end in parseUnsigned, which does the range check, and byte data ends
 * in parseHex. Composite forms are first cut up by split and their fields parsed one at a time.
 * Bad input leaves as a UsageError that quotes the text or states the mismatch, so a caller gets
 * either a complete value or an exception.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavoro::cli {
namespace {

struct NamedBank {
    const char* name;
    uint8_t number;
};
constexpr NamedBank kBanks[] = {{"reserved", 0}, {"epc", 1}, {"tid", 2}, {"user", 3}};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> split(const std::string& text, char separator) {
    // Starting with one empty part keeps empty fields: "" gives one part and "a:" gives two.
    // Callers can therefore check the shape by counting parts.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

}  // namespace

uint32_t parseUnsigned(const std::string& text, const char* what, uint32_t max) {
    // A negative number is a number all the same, just not one in range.
    const bool negative = text.size() > 1 && text[0] == '-';
    const std::string magnitude = negative ? text.substr(1) : text;
    const bool hex = magnitude.size() > 2 && magnitude[0] == '0' && (magnitude[1] == 'x' || magnitude[1] == 'X');
    const std::string digits = hex ? magnitude.substr(2) : magnitude;
    // The digits are checked by hand because strtoull would also take leading spaces or a sign and
    // stop quietly at the first bad character. A bare "0x" fails too, as its 'x' is not a decimal
    // digit.
    bool valid = !digits.empty();
    for (char c : digits)
        valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(c))
                              : std::isdigit(static_cast<unsigned char>(c)));
    if (!valid) throw UsageError(std::string(what) + ": not a number: \"" + text + "\"");
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like a range failure.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // "-0" passes as 0, while "-5" is reported as out of range rather than as not a number.
    if (errno != 0 || value > max || (negative && value != 0))
        throw UsageError(std::string(what) + ": " + text + " is out of range (0 to " +
                         std::to_string(max) + ")");
    return static_cast<uint32_t>(value);
}

Bytes parseHex(const std::string& text, const char* what) {
    std::string digits;
    const size_t from = (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
                            ? 2
                            : 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // Separators are dropped before digits are paired, so they may stand anywhere: "1 23-4"
        // gives the bytes 12 34.
        if (c == ' ' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError(std::string(what) + ": not hex: \"" + text + "\"");
        digits += c;
    }
    if (digits.size() % 2 != 0)
        throw UsageError(std::string(what) + ": odd number of hex digits in \"" + text + "\"");
    Bytes bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

Bytes parseHexOfSize(const std::string& text, const char* what, size_t size) {
    Bytes bytes = parseHex(text, what);
    if (bytes.size() != size)
        throw UsageError(std::string(what) + ": expected " + std::to_string(size) +
                         " bytes of hex, got " + std::to_string(bytes.size()));
    return bytes;
}

int32_t parseComPort(const std::string& text) {
    const bool named = lowered(text.substr(0, 3)) == "com";
    const std::string number = named ? text.substr(3) : text;
    // Requiring a digit first makes "COM" and "COM-1" fail with the message about the expected
    // form; a number that is too large, such as "COM256", gets parseUnsigned's range message.
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0])))
        throw UsageError("--com: expected COMn or a port number, got \"" + text + "\"");
    return static_cast<int32_t>(parseUnsigned(number, "--com", 255));
}

uint8_t parseBank(const std::string& text) {
    const std::string name = lowered(text);
    for (const NamedBank& bank : kBanks)
        if (name == bank.name) return bank.number;
    // A leading digit marks the text as a number, so "300" is reported as out of range and "0x3"
    // works, while other unknown words reach the message listing the names.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return static_cast<uint8_t>(parseUnsigned(text, "bank", 255));
    throw UsageError("bank: expected reserved, epc, tid, user or a number, got \"" + text + "\"");
}

std::string bankName(uint8_t bank) {
    for (const NamedBank& named : kBanks)
        if (named.number == bank) return named.name;
    return std::to_string(bank);
}

TagFilter parseTagFilter(const std::string& text) {
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3 && parts.size() != 4)
        throw UsageError("filter: expected BANK:STARTBIT:HEX[:BITS], got \"" + text + "\"");
    TagFilter filter;
    filter.bank = parseBank(parts[0]);
    filter.startBit = parseUnsigned(parts[1], "filter start bit", 0xFFFF);
    filter.data = parseHex(parts[2], "filter data");
    const uint32_t availableBits = static_cast<uint32_t>(filter.data.size() * 8);
    filter.bits = parts.size() == 4 ? parseUnsigned(parts[3], "filter bits", 0xFFFF) : availableBits;
    // Rounding up to whole bytes makes 9 to 16 bits fit two bytes of data; 8 or 17 bits with the
    // same data are rejected.
    if ((filter.bits + 7) / 8 != filter.data.size())
        throw UsageError("filter: " + std::to_string(filter.bits) + " bits need " +
                         std::to_string((filter.bits + 7) / 8) + " bytes of data, got " +
                         std::to_string(filter.data.size()));
    return filter;
}

Endpoint parseEndpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    // Without a colon, substr takes the whole text, so splitting before the npos check below is
    // harmless.
    const std::vector<std::string> octets = split(text.substr(0, colon), '.');
    if (colon == std::string::npos || octets.size() != 4)
        throw UsageError("address: expected A.B.C.D:PORT, got \"" + text + "\"");
    Endpoint endpoint;
    for (size_t i = 0; i < 4; ++i)
        endpoint.address[i] = static_cast<uint8_t>(parseUnsigned(octets[i], "address", 255));
    const uint32_t port = parseUnsigned(text.substr(colon + 1), "port", 0xFFFF);
    // Port 8080 is 0x1F90 and is stored as 0x1F, 0x90; formatEndpoint reverses this with 31 * 256
    // + 144.
    endpoint.port = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
    return endpoint;
}

std::string formatEndpoint(const Endpoint& endpoint) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", endpoint.address[0], endpoint.address[1],
                  endpoint.address[2], endpoint.address[3],
                  endpoint.port[0] * 256u + endpoint.port[1]);
    return text;
}

int32_t parseFrequency(const std::string& text) {
    const std::string lower = lowered(text);
    constexpr uint32_t kMax24Bits = 0xFFFFFF;
    if (endsWith(lower, "mhz")) {
        const std::string number = text.substr(0, text.size() - 3);
        const std::vector<std::string> parts = split(number, '.');
        if (parts.size() > 2 || (parts.size() == 2 && parts[1].size() > 3))
            throw UsageError("frequency: at most three decimals in MHz: \"" + text + "\"");
        std::string thousandths = parts.size() == 2 ? parts[1] : "";
        // Padding on the right turns decimals into kHz: "920.5MHz" has "5", which becomes "500"
        // and gives 920500. With no decimals the result is "000".
        thousandths.resize(3, '0');
        const uint32_t whole = parseUnsigned(parts[0], "frequency", kMax24Bits / 1000);
        const uint32_t fraction = parseUnsigned(thousandths, "frequency", 999);
        const uint32_t kilohertz = whole * 1000 + fraction;
        // The limit on the whole part, 16777, still lets 16777.999 MHz through, which is above the
        // 24-bit maximum of 16777215 kHz, so the sum is checked again.
        if (kilohertz > kMax24Bits) throw UsageError("frequency: " + text + " does not fit 24 bits");
        return static_cast<int32_t>(kilohertz);
    }
    const std::string number = endsWith(lower, "khz") ? text.substr(0, text.size() - 3) : text;
    return static_cast<int32_t>(parseUnsigned(number, "frequency", kMax24Bits));
}

std::string formatFrequency(int32_t kilohertz) {
    if (kilohertz < 1000) return std::to_string(kilohertz) + " kHz";
    std::string text = std::to_string(kilohertz / 1000);
    int fraction = kilohertz % 1000;
    // A fraction of zero is left out altogether. Otherwise three padded digits keep the place
    // value, and trimming stops at a nonzero digit before it can reach the point: 920500 gives
    // ".500", then "920.5 MHz", and 920025 gives "920.025 MHz".
    if (fraction != 0) {
        char decimals[8];
        std::snprintf(decimals, sizeof decimals, ".%03d", fraction);
        std::string trimmed = decimals;
        while (trimmed.back() == '0') trimmed.pop_back();
        text += trimmed;
    }
    return text + " MHz";
}

std::string toHex(const uint8_t* data, size_t size, const char* separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // The separator goes only between bytes: 0A FF with ":" gives "0A:FF", and a size of 0
        // gives an empty string without reading data.
        if (i != 0) text += separator;
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

}  // namespace tavoro::cli
