/*
 * Builds command frames from payloads and picks frames out of a byte stream one byte at a time,
 * with hex text conversions beside them. encodeFrame and FrameScanner share one layout: the
 * overhead the encoder adds to the length is what the scanner takes off, and both XOR the same
 * bytes. The scanner keeps its position between calls, so an instance must see one stream's bytes
 * in order.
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
    // Starts at index 2 because the A5 5A header stays out of the checksum, just as the scanner's
    // xor_ starts with the length bytes.
    for (size_t i = 2; i < frame.size(); ++i) checksum ^= frame[i];
    frame.push_back(checksum);
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    return frame;
}

bool FrameScanner::feed(uint8_t byte) {
    switch (state_) {
    case State::Idle:
        // Clearing on the first byte after a frame, not on completion, is what keeps the finished
        // payload readable.
        xor_ = 0;
        length_ = 0;
        payload_.clear();
        if (byte == 0xA5) state_ = State::Header;
        return false;
    case State::Header:
        state_ = byte == 0x5A ? State::LenHigh : State::Idle;
        return false;
    case State::LenHigh:
        xor_ ^= byte;
        length_ = size_t{byte} << 8;
        state_ = State::LenLow;
        return false;
    case State::LenLow:
        xor_ ^= byte;
        length_ += byte;
        if (length_ < kFrameOverhead || length_ > kMaxFrameLength) {
            state_ = State::Idle;
        } else {
            length_ -= kFrameOverhead;
            state_ = State::Command;
        }
        return false;
    case State::Command:
        xor_ ^= byte;
        code_ = byte;
        // A frame of length 8 must skip Payload, which compares sizes after adding a byte and so
        // would never match 0.
        state_ = length_ > 0 ? State::Payload : State::Checksum;
        return false;
    case State::Payload:
        xor_ ^= byte;
        payload_.push_back(byte);
        if (payload_.size() == length_) state_ = State::Checksum;
        return false;
    case State::Checksum:
        state_ = byte == xor_ ? State::CarriageReturn : State::Idle;
        return false;
    case State::CarriageReturn:
        state_ = byte == 0x0D ? State::LineFeed : State::Idle;
        return false;
    case State::LineFeed:
        state_ = State::Idle;
        return byte == 0x0A;
    }
    return false;
}

std::optional<Bytes> parseHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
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
    // An unpaired digit, as in "A5 5", spoils the whole text; empty text gives an empty vector,
    // not nullopt.
    if (high >= 0) return std::nullopt;
    return out;
}

std::string toHex(const uint8_t* bytes, size_t count) { return trace::hex(bytes, count); }

}  // namespace tavoro::sim
