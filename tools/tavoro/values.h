// Readable argument values and their printed forms: numbers, hex data, banks,
// filters, network endpoints and hopping frequencies.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavoro::cli {

// A mistake in the command line; the message says what was wrong.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<uint8_t>;

// Decimal or 0x-prefixed hexadecimal, at most `max`.
uint32_t parseUnsigned(const std::string& text, const char* what, uint32_t max);

// Hex digits, optionally 0x-prefixed; spaces, ':' and '-' between digits are ignored.
Bytes parseHex(const std::string& text, const char* what);

// Exactly `size` bytes of hex.
Bytes parseHexOfSize(const std::string& text, const char* what, size_t size);

// A serial port as Windows names it or by its number alone: "COM21", "com21"
// and "21" are port 21.
int32_t parseComPort(const std::string& text);

// "reserved", "epc", "tid", "user" or a number 0..255.
uint8_t parseBank(const std::string& text);
std::string bankName(uint8_t bank);

// Tag filter BANK:STARTBIT:HEX[:BITS]; BITS defaults to all bits of HEX and must
// need exactly the bytes given (the library sends ceil(BITS / 8) of them).
struct TagFilter {
    uint8_t bank = 0;
    uint32_t startBit = 0;
    uint32_t bits = 0;
    Bytes data;
    const uint8_t* dataOrNull() const { return data.empty() ? nullptr : data.data(); }
};
TagFilter parseTagFilter(const std::string& text);

// A.B.C.D:PORT as the wire carries it: four address bytes, port high byte first.
struct Endpoint {
    std::array<uint8_t, 4> address{};
    std::array<uint8_t, 2> port{};
};
Endpoint parseEndpoint(const std::string& text);
std::string formatEndpoint(const Endpoint& endpoint);

// Hopping frequencies travel as 24-bit integers in kHz: "920125", "920125kHz"
// and "920.125MHz" name the same one.
int32_t parseFrequency(const std::string& text);
std::string formatFrequency(int32_t kilohertz);

std::string toHex(const uint8_t* data, size_t size, const char* separator = "");
inline std::string toHex(const Bytes& bytes, const char* separator = "") {
    return toHex(bytes.data(), bytes.size(), separator);
}

}  // namespace tavoro::cli
