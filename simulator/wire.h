// The command frame as the reader side sees it: building reply frames and
// recognising request frames, plus the hex helpers of the control protocol
// and the trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reader/trace/frame_trace.h"

namespace tavoro::sim {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFrameOverhead = 8;
constexpr size_t kMaxFrameLength = 2048;

// A5 5A LEN CMD payload XOR 0D 0A, LEN = payload + 8 (two bytes, big-endian).
// The caller keeps the payload within 2040 bytes.
Bytes encodeFrame(uint8_t code, const Bytes& payload);

// Byte-at-a-time recogniser of frames with LEN 8..2048, the same state
// machine the host uses. A byte that sends it back to Idle is consumed.
class FrameScanner {
public:
    // True when `byte` completes a valid frame; code() and payload() then
    // describe it until the next feed().
    bool feed(uint8_t byte);
    bool idle() const { return m_state == State::Idle; }
    bool atFrameStart() const { return m_state == State::Header; }
    uint8_t code() const { return m_code; }
    const Bytes& payload() const { return m_payload; }

private:
    enum class State : uint8_t {
        Idle, Header, LenHigh, LenLow, Command, Payload, Checksum, CarriageReturn, LineFeed
    };
    State m_state = State::Idle;
    uint8_t m_xor = 0;
    uint8_t m_code = 0;
    size_t m_length = 0;
    Bytes m_payload;
};

// Frames and the stray bytes between them, as the trace splits them.
using trace::FrameSplitter;

// "A5 5A 00" (spaces optional, either case) to bytes; nullopt when malformed.
std::optional<Bytes> parseHex(const std::string& text);
std::string toHex(const uint8_t* bytes, size_t count);
inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

}  // namespace tavoro::sim
