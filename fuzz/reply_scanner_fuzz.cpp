// ReplyScanner fed an arbitrary byte stream.
//
// Invariants asserted:
//  1. feed() agrees, byte for byte, with a reference recogniser written
//     straight from the frame's state table (same completions, same code and
//     payload).
//  2. Whenever feed() reports a frame, the last LEN bytes fed are that frame
//     exactly: A5 5A, LEN = payload + 8 within 8..2048, the code, the
//     payload, the XOR of LEN through payload, 0D 0A.
//  3. payloadLength() never exceeds 2040 once a frame is complete. (Between
//     LEN high and LEN low it holds the partial LEN, up to 65280: only read
//     it after feed() returned true.)
//  4. reset() returns the scanner to Idle: a valid frame fed after a reset
//     in the middle of any stream is recognised.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reader/frame/command_frame.h"

namespace {

// The frame's state table, as plainly as it can be written.
class ReferenceScanner {
public:
    bool feed(uint8_t b) {
        switch (state) {
        case 0:  // Idle
            x = 0; length = 0; count = 0;
            state = b == 0xA5 ? 1 : 0;
            return false;
        case 1: state = b == 0x5A ? 2 : 0; return false;
        case 2: x ^= b; length = b * 256u; state = 3; return false;
        case 3:
            x ^= b; length += b;
            if (length < 8 || length > 2048) { state = 0; return false; }
            length -= 8; state = 4; return false;
        case 4:
            x ^= b; code = b; payload.clear();
            state = length > 0 ? 5 : 6;
            return false;
        case 5:
            x ^= b; payload.push_back(b); ++count;
            if (count == length) state = 6;
            return false;
        case 6: state = b == x ? 7 : 0; return false;
        case 7: state = b == 0x0D ? 8 : 0; return false;
        case 8: state = 0; return b == 0x0A;
        }
        return false;
    }
    int state = 0;
    uint8_t x = 0;
    uint32_t length = 0;
    uint32_t count = 0;
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

void checkCompletedFrame(const tavoro::ReplyScanner& scanner, const std::vector<uint8_t>& history) {
    const size_t n = scanner.payloadLength();
    FUZZ_CHECK(n <= tavoro::kMaxPayloadLength);
    const size_t total = n + tavoro::kFrameOverhead;
    FUZZ_CHECK(history.size() >= total);
    const std::vector<uint8_t> tail(history.end() - static_cast<std::ptrdiff_t>(total), history.end());
    FUZZ_CHECK(fuzz::isWellFormedFrame(tail));
    FUZZ_CHECK(tail[4] == scanner.command());
    FUZZ_CHECK(std::memcmp(tail.data() + 5, scanner.payload(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tavoro::ReplyScanner scanner;  // 2 KB of payload: not on every stack
    scanner.reset();
    ReferenceScanner reference;
    std::vector<uint8_t> history;
    history.reserve(size);

    for (size_t i = 0; i < size; ++i) {
        history.push_back(data[i]);
        const bool complete = scanner.feed(data[i]);
        FUZZ_CHECK(complete == reference.feed(data[i]));
        if (complete) {
            checkCompletedFrame(scanner, history);
            FUZZ_CHECK(scanner.command() == reference.code);
            FUZZ_CHECK(scanner.payloadLength() == reference.payload.size());
            FUZZ_CHECK(std::equal(reference.payload.begin(), reference.payload.end(), scanner.payload()));
        }
    }

    // After a reset, whatever came before, a frame built from the input's
    // first bytes is recognised, and at its last byte only.
    scanner.reset();
    const size_t n = size < 64 ? size : 64;
    const std::vector<uint8_t> payload(data, data + n);
    const std::vector<uint8_t> bytes = fuzz::frame(size > 0 ? data[0] : 0x35, payload);
    for (size_t i = 0; i < bytes.size(); ++i) FUZZ_CHECK(scanner.feed(bytes[i]) == (i + 1 == bytes.size()));
    FUZZ_CHECK(scanner.payloadLength() == n);
    return 0;
}
