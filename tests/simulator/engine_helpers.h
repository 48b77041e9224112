// Drives a ReaderEngine without sockets: requests in, outbox items out.
#pragma once

#include <gtest/gtest.h>

#include "simulator/reader_engine.h"

namespace tavoro::sim::test {

inline Bytes hexBytes(const char* text) { return *parseHex(text); }

struct EngineHarness {
    ReaderEngine engine{7};
    Clock::time_point now = Clock::now();

    void send(const Bytes& bytes, int link = kTcpLink) {
        engine.receive(link, bytes.data(), bytes.size(), now);
    }
    void request(uint8_t code, const Bytes& payload = {}) { send(encodeFrame(code, payload)); }

    // Takes every queued item, whatever its due time.
    std::vector<OutItem> take(int link = kTcpLink) {
        std::vector<OutItem> items(engine.outbox(link).begin(), engine.outbox(link).end());
        engine.outbox(link).clear();
        return items;
    }
    Bytes takeBytes(int link = kTcpLink) {
        Bytes all;
        for (const OutItem& item : take(link)) all.insert(all.end(), item.bytes.begin(), item.bytes.end());
        return all;
    }
    // Payload of the single reply frame to `code` with `payload`.
    Bytes exchange(uint8_t code, const Bytes& payload = {}) {
        request(code, payload);
        const Bytes bytes = takeBytes();
        FrameScanner scanner;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (scanner.feed(bytes[i])) {
                EXPECT_EQ(scanner.code(), uint8_t(code + 1));
                EXPECT_EQ(i + 1, bytes.size()) << "more than one frame";
                return scanner.payload();
            }
        }
        ADD_FAILURE() << "no reply frame to 0x" << std::hex << int(code);
        return {};
    }
    std::string control(const std::string& line) { return engine.control(line); }
};

// Every complete frame in `bytes`, as (code, payload).
inline std::vector<std::pair<uint8_t, Bytes>> framesIn(const Bytes& bytes) {
    std::vector<std::pair<uint8_t, Bytes>> frames;
    FrameScanner scanner;
    for (uint8_t b : bytes)
        if (scanner.feed(b)) frames.emplace_back(scanner.code(), scanner.payload());
    return frames;
}

}  // namespace tavoro::sim::test
