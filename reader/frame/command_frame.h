// The CommandFrame on the wire and the scanner that recognises reply frames.
//
//   A5 5A LEN_HI LEN_LO CMD payload[n] XOR 0D 0A      LEN = n + 8
//   XOR covers LEN_HI through the last payload byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavoro {

constexpr size_t kFrameOverhead = 8;
constexpr size_t kMaxFrameLength = 2048;
constexpr size_t kMaxPayloadLength = kMaxFrameLength - kFrameOverhead;  // 2040
constexpr size_t kSendOnlyBufferSize = 250;
constexpr size_t kSendOnlyMaxPayload = kSendOnlyBufferSize - kFrameOverhead;  // 242

// Writes the frame for `command` and `payload` into `out`, which holds at
// least payloadLength + 8 bytes; returns the frame length. The caller keeps
// payloadLength within kMaxPayloadLength. `payload` may be null when
// payloadLength is 0.
size_t buildCommandFrame(uint8_t command, const uint8_t* payload, size_t payloadLength,
                         uint8_t* out);

// The send-only variant: LEN high is always 0 and LEN low is (n + 8) mod 256.
// The caller keeps payloadLength within kSendOnlyMaxPayload.
size_t buildSendOnlyFrame(uint8_t command, const uint8_t* payload, uint8_t payloadLength,
                          uint8_t* out);

// Byte-at-a-time recogniser for reply frames (LEN 8..2048).
//
// Invariants (asserted by the fuzzer):
//  - once a frame is complete, payloadLength() <= kMaxPayloadLength (while
//    LEN is half read it holds the partial LEN), and no byte past
//    kMaxPayloadLength of the internal buffer is ever written;
//  - feed() returns true exactly when the byte completes a frame whose
//    header, LEN, XOR and trailer are all valid; payload() then holds that
//    frame's payload until the next feed();
//  - a byte that returns the scanner to Idle is consumed, never re-examined
//    as a possible 0xA5.
class ReplyScanner {
public:
    bool feed(uint8_t byte);
    void reset();
    // Waiting for a header byte: no frame begun.
    bool idle() const { return state_ == State::Idle; }

    uint8_t command() const { return command_; }
    const uint8_t* payload() const { return payload_; }
    size_t payloadLength() const { return length_; }

private:
    enum class State : uint8_t {
        Idle, Header, LenHigh, LenLow, Command, Payload, Checksum, CarriageReturn, LineFeed
    };
    State state_ = State::Idle;
    uint8_t xor_ = 0;
    uint8_t command_ = 0;
    size_t length_ = 0;
    size_t count_ = 0;
    uint8_t payload_[kMaxPayloadLength] = {};
};

}  // namespace tavoro
