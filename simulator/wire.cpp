/*
 * Builds and recognises the command frame and turns hex text into bytes and back. encodeFrame lays
 * a whole frame out at once, while FrameScanner takes it one byte at a time, keeping its state and
 * running XOR between calls. Its payload stays readable after a complete frame because it is
 * cleared only by the next byte fed in Idle.
 */
#include "simulator/wire.h"

#include <cctype>

namespace tavoro::sim {

Bytes encodeFrame(uint8_t code, const Bytes& payload) {
    const size_t length = payload.size() + kFrameOverhead;
    Bytes frame;
    frame.reserve(length);
    frame.push_back(0xA5);
    frame.push_back(0x5A);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.push_back(code);
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t checksum = 0;
    // Starts at 2 to leave out A5 5A. An empty payload with code 0x8D has length 8, so the
    // checksum is 00 ^ 08 ^ 8D = 85.
    for (size_t i = 2; i < frame.size(); ++i) checksum ^= frame[i];
    frame.push_back(checksum);
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    return frame;
}

bool FrameScanner::feed(uint8_t byte) {
    switch (m_state) {
    case State::Idle:
        m_xor = 0;
        m_length = 0;
        m_payload.clear();
        if (byte == 0xA5) m_state = State::Header;
        return false;
    case State::Header:
        m_state = byte == 0x5A ? State::LenHigh : State::Idle;
        return false;
    case State::LenHigh:
        m_xor ^= byte;
        m_length = size_t{byte} << 8;
        m_state = State::LenLow;
        return false;
    case State::LenLow:
        m_xor ^= byte;
        m_length += byte;
        if (m_length < kFrameOverhead || m_length > kMaxFrameLength) {
            m_state = State::Idle;
        } else {
            // From here on m_length counts payload bytes alone. At zero the Payload state must be
            // skipped, since it would store a byte before comparing sizes.
            m_length -= kFrameOverhead;
            m_state = State::Command;
        }
        return false;
    case State::Command:
        m_xor ^= byte;
        m_code = byte;
        m_state = m_length > 0 ? State::Payload : State::Checksum;
        return false;
    case State::Payload:
        m_xor ^= byte;
        m_payload.push_back(byte);
        if (m_payload.size() == m_length) m_state = State::Checksum;
        return false;
    case State::Checksum:
        m_state = byte == m_xor ? State::CarriageReturn : State::Idle;
        return false;
    case State::CarriageReturn:
        m_state = byte == 0x0D ? State::LineFeed : State::Idle;
        return false;
    case State::LineFeed:
        m_state = State::Idle;
        return byte == 0x0A;
    }
    return false;
}

std::optional<Bytes> parseHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        // Separators are skipped even between the two digits of a byte, so "A 5" gives A5.
        if (c == ' ' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit without its partner refuses the whole text.
    if (high >= 0) return std::nullopt;
    return out;
}

std::string toHex(const uint8_t* bytes, size_t count) { return trace::hex(bytes, count); }

}  // namespace tavoro::sim
