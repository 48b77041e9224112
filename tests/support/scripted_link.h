// A LinkPort driven by a script, for tests of everything above the seam.
//
// Each read() takes the next scripted chunk (an empty chunk is a poll that
// finds nothing); when the script is exhausted every read returns 0. A chunk
// longer than the read's capacity is split, the rest staying at the front.
// Writes, purges, sleeps, waits and rests are recorded, never performed; they move a
// fake clock on, and so does an empty TCP read (the link's 1 ms receive
// wait). failAfterWrites makes the N+1-th and later writes fail, like a link
// that breaks.
//
// Thread-safe: the inventory worker reads while the test thread writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "reader/link/link_port.h"

namespace tavoro::test {

using Bytes = std::vector<uint8_t>;

class ScriptedLink : public LinkPort {
public:
    explicit ScriptedLink(LinkKind kind = LinkKind::Tcp) : kind_(kind) {}

    // Script
    void queueRead(Bytes chunk) { std::lock_guard<std::mutex> g(m_); reads_.push_back(std::move(chunk)); }
    // All at once: a worker reading meanwhile finds either none of the
    // chunks or all of them, never an exhausted script in between.
    void queueReads(std::vector<Bytes> chunks) {
        std::lock_guard<std::mutex> g(m_);
        for (Bytes& chunk : chunks) reads_.push_back(std::move(chunk));
    }
    void queueEmptyPolls(int n) { queueReads(std::vector<Bytes>(size_t(n > 0 ? n : 0))); }
    void failWritesAfter(int okWrites) { std::lock_guard<std::mutex> g(m_); writesLeft_ = okWrites; }
    void setShortWrite(int32_t bytes) { std::lock_guard<std::mutex> g(m_); shortWrite_ = bytes; }
    // Called after each write; lets a test answer like a reader would.
    void onWrite(std::function<void(const Bytes&)> f) { std::lock_guard<std::mutex> g(m_); onWrite_ = std::move(f); }
    // The link in use closed, was replaced or was lost (see LinkPort::connection()).
    void changeConnection() { connection_.fetch_add(1); }

    // Record
    std::vector<Bytes> writes() const { std::lock_guard<std::mutex> g(m_); return writes_; }
    Bytes lastWrite() const { std::lock_guard<std::mutex> g(m_); return writes_.empty() ? Bytes{} : writes_.back(); }
    std::vector<uint32_t> sleeps() const { std::lock_guard<std::mutex> g(m_); return sleeps_; }
    std::vector<uint32_t> waits() const { std::lock_guard<std::mutex> g(m_); return waits_; }
    std::vector<uint32_t> rests() const { std::lock_guard<std::mutex> g(m_); return rests_; }
    int restsEnded() const { return restsEnded_.load(); }
    int purges() const { std::lock_guard<std::mutex> g(m_); return purges_; }
    int reads() const { std::lock_guard<std::mutex> g(m_); return readCalls_; }
    std::vector<int32_t> readCapacities() const { std::lock_guard<std::mutex> g(m_); return capacities_; }
    size_t pendingReads() const { std::lock_guard<std::mutex> g(m_); return reads_.size(); }

    // LinkPort
    LinkKind kind() const override { return kind_; }
    int32_t write(const uint8_t* bytes, int32_t count) override {
        std::function<void(const Bytes&)> hook;
        Bytes frame(bytes, bytes + count);
        {
            std::lock_guard<std::mutex> g(m_);
            if (writesLeft_ == 0) return 0;
            if (writesLeft_ > 0) --writesLeft_;
            writes_.push_back(frame);
            hook = onWrite_;
        }
        if (hook) hook(frame);
        std::lock_guard<std::mutex> g(m_);
        return shortWrite_ >= 0 && shortWrite_ < count ? shortWrite_ : count;
    }
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        std::lock_guard<std::mutex> g(m_);
        ++readCalls_;
        capacities_.push_back(capacity);
        if (reads_.empty() || reads_.front().empty()) {
            if (kind_ == LinkKind::Tcp) clockUs_ += 1000;
            if (!reads_.empty()) reads_.pop_front();
            return 0;
        }
        Bytes& chunk = reads_.front();
        const size_t n = chunk.size() < size_t(capacity) ? chunk.size() : size_t(capacity);
        if (n) std::memcpy(buffer, chunk.data(), n);
        if (n == chunk.size()) reads_.pop_front();
        else chunk.erase(chunk.begin(), chunk.begin() + long(n));
        return int32_t(n);
    }
    void purge() override { std::lock_guard<std::mutex> g(m_); ++purges_; }
    void sleepMs(uint32_t ms) override {
        std::lock_guard<std::mutex> g(m_);
        sleeps_.push_back(ms);
        clockUs_ += uint64_t(ms) * 1000;
    }
    void waitForBytes(uint32_t ms) override {
        std::lock_guard<std::mutex> g(m_);
        waits_.push_back(ms);
        clockUs_ += uint64_t(ms) * 1000;
    }
    void restMs(uint32_t ms) override {
        std::lock_guard<std::mutex> g(m_);
        rests_.push_back(ms);
        clockUs_ += uint64_t(ms) * 1000;
    }
    void endRest() override { restsEnded_.fetch_add(1); }
    uint64_t clockUs() override { std::lock_guard<std::mutex> g(m_); return clockUs_; }
    uint64_t connection() const override { return connection_.load(); }

private:
    mutable std::mutex m_;
    LinkKind kind_;
    std::deque<Bytes> reads_;
    std::vector<Bytes> writes_;
    std::vector<uint32_t> sleeps_;
    std::vector<uint32_t> waits_;
    std::vector<uint32_t> rests_;
    std::atomic<int> restsEnded_{0};
    uint64_t clockUs_ = 0;
    std::vector<int32_t> capacities_;
    std::function<void(const Bytes&)> onWrite_;
    int purges_ = 0;
    int readCalls_ = 0;
    int writesLeft_ = -1;
    int32_t shortWrite_ = -1;
    std::atomic<uint64_t> connection_{0};
};

// A reply frame around `payload` with reply code `code`.
Bytes replyFrame(uint8_t code, const Bytes& payload);
// Hex text "A5 5A 00 08" to bytes (spaces optional).
Bytes hex(const char* text);

}  // namespace tavoro::test
