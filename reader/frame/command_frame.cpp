/*
 * Builds command frames and recognises reply frames. Both builders lay down the header, LEN,
 * command and payload, then hand the offset just past the payload to finishFrame, which adds the
 * checksum and trailer and returns the total length. On the receiving side, feed() moves a state
 * machine on by one byte per call, keeping the running XOR, remaining LEN and payload count
 * between calls, so a frame may arrive in pieces of any size.
 */
#include "command_frame.h"

#include <cstring>

namespace tavoro {

namespace {

uint8_t xorOf(const uint8_t* bytes, size_t count) {
    uint8_t value = 0;
    for (size_t i = 0; i < count; ++i) value ^= bytes[i];
    return value;
}

size_t finishFrame(uint8_t* out, size_t end) {
    // Starting at out + 2 leaves A5 5A out of the XOR. For command 0x8C without payload, end is 5,
    // the bytes 00 08 8C give 0x84, and the frame is 8 bytes long.
    out[end] = xorOf(out + 2, end - 2);
    out[end + 1] = 0x0D;
    out[end + 2] = 0x0A;
    return end + 3;
}

}  // namespace

size_t buildCommandFrame(uint8_t command, const uint8_t* payload, size_t payloadLength,
                         uint8_t* out) {
    const size_t frameLength = payloadLength + kFrameOverhead;
    out[0] = 0xA5;
    out[1] = 0x5A;
    out[2] = static_cast<uint8_t>(frameLength >> 8);
    out[3] = static_cast<uint8_t>(frameLength & 0xFF);
    out[4] = command;
    if (payload != nullptr && payloadLength != 0) std::memcpy(out + 5, payload, payloadLength);
    return finishFrame(out, 5 + payloadLength);
}

size_t buildSendOnlyFrame(uint8_t command, const uint8_t* payload, uint8_t payloadLength,
                          uint8_t* out) {
    out[0] = 0xA5;
    out[1] = 0x5A;
    out[2] = 0x00;
    // At the caller's limit of 242 payload bytes this is 250, which still fits the single byte.
    out[3] = static_cast<uint8_t>((payloadLength + kFrameOverhead) & 0xFF);
    out[4] = command;
    if (payload != nullptr && payloadLength != 0) std::memcpy(out + 5, payload, payloadLength);
    return finishFrame(out, 5 + size_t{payloadLength});
}

void ReplyScanner::reset() {
    state_ = State::Idle;
    xor_ = 0;
    length_ = 0;
    count_ = 0;
}

bool ReplyScanner::feed(uint8_t byte) {
    switch (state_) {
    case State::Idle:
        xor_ = 0;
        length_ = 0;
        count_ = 0;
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
        // The lower bound keeps the subtraction below from wrapping, the upper one keeps the
        // payload within payload_: LEN 2048 leaves exactly 2040 bytes.
        if (length_ < kFrameOverhead || length_ > kMaxFrameLength) {
            length_ = 0;
            state_ = State::Idle;
        } else {
            length_ -= kFrameOverhead;
            state_ = State::Command;
        }
        return false;
    case State::Command:
        xor_ ^= byte;
        command_ = byte;
        // An empty payload must skip the Payload state, which stores a byte before it compares
        // counts: count_ would already be 1 and never meet a length_ of 0.
        state_ = length_ > 0 ? State::Payload : State::Checksum;
        return false;
    case State::Payload:
        xor_ ^= byte;
        payload_[count_++] = byte;
        if (count_ == length_) state_ = State::Checksum;
        return false;
    case State::Checksum:
        state_ = byte == xor_ ? State::CarriageReturn : State::Idle;
        return false;
    case State::CarriageReturn:
        state_ = byte == 0x0D ? State::LineFeed : State::Idle;
        return false;
    case State::LineFeed:
        // Only the state changes here, so command, payload and length stay readable until the next
        // byte enters Idle, which clears the length.
        state_ = State::Idle;
        return byte == 0x0A;
    }
    return false;
}

}  // namespace tavoro
