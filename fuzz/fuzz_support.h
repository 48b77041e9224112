// Shared pieces of the fuzz targets: an invariant check that stops the run,
// a LinkPort fed from the fuzz input, and exact-size buffers with a fill
// pattern so that a write where none is allowed shows up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "reader/frame/command_frame.h"
#include "reader/link/link_port.h"

// Invariants hold in release builds of the targets too: never compiled out.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                    \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace fuzz {

// The reader's side of the link, driven by the fuzz input.
//
// - write() accepts bytes until `writeBudget` is spent, then returns 0 (a
//   link that fails after N bytes); every accepted frame is kept.
// - read() hands out the queued bytes in chunks whose sizes come from the
//   input; a chunk of 0 is an empty poll. Never more than `capacity`.
// - sleepMs() and waitForBytes() only add to a fake clock.
class ScriptedLink : public tavoro::LinkPort {
public:
    tavoro::LinkKind linkKind = tavoro::LinkKind::Tcp;
    uint64_t writeBudget = UINT64_MAX;
    std::vector<std::vector<uint8_t>> written;
    std::deque<uint8_t> incoming;
    std::vector<uint16_t> chunkSizes;  // consumed one per read; then everything at once
    size_t nextChunk = 0;
    uint64_t sleptMs = 0;
    uint64_t waitedMs = 0;
    uint32_t reads = 0;
    uint32_t purges = 0;
    uint32_t purgesBeforeWrite = 0;
    int32_t largestRequest = 0;

    tavoro::LinkKind kind() const override { return linkKind; }

    int32_t write(const uint8_t* bytes, int32_t count) override {
        FUZZ_CHECK(count > 0);
        if (writeBudget == 0) return 0;
        const uint64_t taken = uint64_t(count) < writeBudget ? uint64_t(count) : writeBudget;
        writeBudget -= taken;
        written.emplace_back(bytes, bytes + count);
        purgesBeforeWrite = purges;
        return static_cast<int32_t>(taken);
    }

    int32_t read(uint8_t* buffer, int32_t capacity) override {
        FUZZ_CHECK(capacity > 0);
        ++reads;
        if (capacity > largestRequest) largestRequest = capacity;
        size_t want = incoming.size();
        if (nextChunk < chunkSizes.size()) want = chunkSizes[nextChunk++];
        if (want > size_t(capacity)) want = size_t(capacity);
        if (want > incoming.size()) want = incoming.size();
        for (size_t i = 0; i < want; ++i) {
            buffer[i] = incoming.front();
            incoming.pop_front();
        }
        return static_cast<int32_t>(want);
    }

    void purge() override { ++purges; }
    void sleepMs(uint32_t milliseconds) override { sleptMs += milliseconds; }
    void waitForBytes(uint32_t milliseconds) override { waitedMs += milliseconds; }
    uint64_t clockUs() override { return (sleptMs + waitedMs) * 1000; }

    void queue(const std::vector<uint8_t>& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
};

// A frame as the reader would send it (LEN from the payload, or forced).
inline std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(payload.size() + tavoro::kFrameOverhead);
    tavoro::buildCommandFrame(command, payload.data(), payload.size(), out.data());
    return out;
}

// Whether `bytes` is exactly one well-formed frame.
inline bool isWellFormedFrame(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < tavoro::kFrameOverhead) return false;
    const size_t n = bytes.size();
    if (bytes[0] != 0xA5 || bytes[1] != 0x5A || bytes[n - 2] != 0x0D || bytes[n - 1] != 0x0A) return false;
    if (((size_t(bytes[2]) << 8) | bytes[3]) != n) return false;
    uint8_t x = 0;
    for (size_t i = 2; i < n - 3; ++i) x ^= bytes[i];
    return x == bytes[n - 3];
}

// A heap block of exactly `size` bytes (ASan's redzone lies right behind it)
// filled with a pattern, to tell whether anything was written.
class Guarded {
public:
    explicit Guarded(size_t size, uint8_t fill = 0xCB)
        : size_(size), fill_(fill), bytes_(static_cast<uint8_t*>(std::malloc(size ? size : 1))) {
        std::memset(bytes_, fill_, size ? size : 1);
    }
    ~Guarded() { std::free(bytes_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    uint8_t* data() { return bytes_; }
    const uint8_t* constData() const { return bytes_; }
    size_t size() const { return size_; }
    bool untouched() const { return untouchedFrom(0); }
    bool untouchedFrom(size_t offset) const {
        for (size_t i = offset; i < size_; ++i)
            if (bytes_[i] != fill_) return false;
        return true;
    }

private:
    size_t size_;
    uint8_t fill_;
    uint8_t* bytes_;
};

}  // namespace fuzz

namespace fuzz {

// A reader that answers every request frame written with one reply frame:
// the request's code + 1 (or `replyCode` when set) and `replyPayload`,
// delivered in the chunks of ScriptedLink.
class ReplyingLink : public ScriptedLink {
public:
    std::vector<uint8_t> replyPayload;
    int replyCode = -1;
    bool requestsWellFormed = true;

    int32_t write(const uint8_t* bytes, int32_t count) override {
        const int32_t taken = ScriptedLink::write(bytes, count);
        if (taken == 0) return 0;
        const std::vector<uint8_t>& request = written.back();
        requestsWellFormed = requestsWellFormed && isWellFormedFrame(request);
        const uint8_t code = replyCode >= 0 ? uint8_t(replyCode) : uint8_t(request[4] + 1);
        queue(frame(code, replyPayload));
        return taken;
    }

    // Payload bytes of the one request written, or empty.
    size_t requestPayloadLength() const {
        return written.size() == 1 ? written[0].size() - tavoro::kFrameOverhead : 0;
    }
};

}  // namespace fuzz
