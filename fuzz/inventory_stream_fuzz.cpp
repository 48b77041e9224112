// Continuous inventory end to end on the real engine: UHFInventory's start,
// the InventoryWorker on its own thread reading the fuzz input from the link
// in arbitrary chunks, the host popping the TagReportRing between chunks,
// then UHFStopGet. Each chunk is handed over only when the worker asks for
// the next read, so every run is deterministic.
//
// Input: byte 0 & 15 = S script steps; byte 0 bits 4-5: the link takes all
// writes (0), none (1), or the stop and start frames only (2, 3); bit 6: no
// thread can be created. Then S x (chunk size: 2 bytes, big-endian,
// 1..4000; pops: 1 byte, 255 = until empty); then the reader's byte stream.
// Whatever the script leaves over goes in one last chunk.
//
// Invariants asserted:
//  1. The reports popped, in order, are exactly the payloads of the complete,
//     valid 0x83 frames (LEN high 0, LEN low 9..255, XOR and 0D 0A right) of
//     the stream, as a reference scanner finds them: nothing invented, none
//     lost or repeated while the host keeps up (fewer than 20000 unread).
//  2. Each popped report also appears in the stream framed exactly as the
//     reader must have sent it.
//  3. The stop acknowledgement is seen exactly when a 0x8D frame with LEN 9
//     has delivered its payload byte.
//  4. The frames written are the stop and start frames, byte for byte, in
//     their order. The start fails (-1) exactly when no thread could be
//     created (then no start frame goes out) or the start frame could not be
//     written. The stop that no one acknowledges fails (-1); it ends the
//     worker unless its first stop frame could not be written, which leaves
//     the worker running.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "reader/inventory/continuous_inventory.h"
#include "reader/inventory/tag_report_ring.h"
#include "reader/inventory/worker_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kStopFrame{0xA5, 0x5A, 0x00, 0x08, 0x8C, 0x84, 0x0D, 0x0A};
const Bytes kStartFrame{0xA5, 0x5A, 0x00, 0x0A, 0x82, 0x00, 0x00, 0x88, 0x0D, 0x0A};

class StdWorkerThread : public tavoro::inventory::WorkerThread {
public:
    bool refuseStart = false;

    ~StdWorkerThread() override { join(); }
    bool start(Routine routine, void* context) override {
        if (refuseStart) return false;
        thread_ = std::thread(routine, context);
        return true;
    }
    void join() override {
        if (thread_.joinable()) thread_.join();
    }
    void release() override {
        if (thread_.joinable()) thread_.detach();
    }

private:
    std::thread thread_;
};

// The worker's reads wait for the host to hand over the next chunk; once the
// stream is exhausted every read returns 0 at once.
class HandOverLink : public tavoro::LinkPort {
public:
    size_t writeBudget = SIZE_MAX;  // bytes the link takes before every write fails

    tavoro::LinkKind kind() const override { return tavoro::LinkKind::Tcp; }
    int32_t write(const uint8_t* bytes, int32_t count) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (size_t(count) > writeBudget) return 0;
        writeBudget -= size_t(count);
        written.emplace_back(bytes, bytes + count);
        return count;
    }
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        std::unique_lock<std::mutex> guard(lock_);
        if (exhausted_) return 0;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return haveChunk_ || exhausted_; });
        waiting_ = false;
        if (!haveChunk_) return 0;
        haveChunk_ = false;
        const size_t n = std::min(chunk_.size(), size_t(capacity));
        FUZZ_CHECK(n == chunk_.size());  // chunks never exceed the worker's read size
        std::copy(chunk_.begin(), chunk_.begin() + n, buffer);
        return static_cast<int32_t>(n);
    }
    void purge() override {}
    void sleepMs(uint32_t) override {}

    // Host: hands over one chunk and returns once the worker has scanned it
    // all and come back for more.
    void handOver(Bytes chunk) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return waiting_ && !haveChunk_; });
        chunk_ = std::move(chunk);
        haveChunk_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return waiting_ && !haveChunk_; });
    }
    void awaitWorkerReading() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return waiting_; });
    }
    void exhaust() {
        std::lock_guard<std::mutex> guard(lock_);
        exhausted_ = true;
        changed_.notify_all();
    }

    std::vector<Bytes> written;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Bytes chunk_;
    bool haveChunk_ = false;
    bool waiting_ = false;
    bool exhausted_ = false;
};

// The worker scanner's table, written out independently.
struct ReferenceWorkerScanner {
    int state = 0;
    uint8_t x = 0, length = 0;
    bool report = false;
    Bytes payload;
    bool acknowledged = false;

    // Returns true when a report completes (in payload).
    bool feed(uint8_t b) {
        switch (state) {
        case 0: state = b == 0xA5 ? 1 : 0; x = 0; length = 0; payload.clear(); return false;
        case 1: state = b == 0x5A ? 2 : 0; return false;
        case 2: x ^= b; state = b == 0 ? 3 : 0; return false;
        case 3: x ^= b; if (b < 8) { state = 0; } else { length = uint8_t(b - 8); state = 4; } return false;
        case 4:
            x ^= b;
            if (b == 0x83) { report = true; state = length > 0 ? 5 : 6; }
            else if (b == 0x8D && length == 1) { report = false; state = 5; }
            else state = 0;
            return false;
        case 5:
            x ^= b;
            if (!report) { acknowledged = true; state = 6; return false; }
            payload.push_back(b);
            if (payload.size() == length) state = 6;
            return false;
        case 6: state = b == x ? 7 : 0; return false;
        case 7: state = b == 0x0D ? 8 : 0; return false;
        case 8: state = 0; return b == 0x0A && report && length > 0;
        }
        return false;
    }
};

bool framedInStream(const Bytes& stream, const Bytes& report) {
    Bytes framed(report.size() + 8);
    tavoro::buildCommandFrame(0x83, report.data(), report.size(), framed.data());
    return std::search(stream.begin(), stream.end(), framed.begin(), framed.end()) != stream.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;  // fewer than 20000 reports: the host keeps up
    size_t at = 0;
    const size_t steps = data[0] & 15;
    const int writes = (data[0] >> 4) & 3;
    const bool noThread = (data[0] & 0x40) != 0;
    ++at;
    struct Step { size_t chunk; int pops; };
    std::vector<Step> script;
    for (size_t s = 0; s < steps && at + 3 <= size; ++s, at += 3) {
        const size_t chunk = 1 + ((size_t(data[at]) << 8 | data[at + 1]) % tavoro::inventory::kWorkerReadSize);
        script.push_back({chunk, data[at + 2] == 255 ? -1 : data[at + 2]});
    }
    const Bytes stream(data + at, data + size);

    static tavoro::inventory::TagReportRing ring;  // 5 MB: one for the process, as in the library
    ring.Reset();  // what an earlier run left is not this run's
    HandOverLink link;
    if (writes == 1) link.writeBudget = 0;
    if (writes >= 2) link.writeBudget = kStopFrame.size() + kStartFrame.size();
    StdWorkerThread thread;
    thread.refuseStart = noThread;
    tavoro::inventory::ContinuousInventory inventory(link, ring, thread);

    // Reference: what the worker must store, report by report.
    ReferenceWorkerScanner reference;
    std::vector<Bytes> expected;
    std::vector<bool> ackAfter(stream.size() + 1, false);
    for (size_t i = 0; i < stream.size(); ++i) {
        if (reference.feed(stream[i])) expected.push_back(reference.payload);
        ackAfter[i + 1] = reference.acknowledged;
    }

    // The frames the link takes, attempt by attempt: stop, start (when a
    // thread runs), then the stops of UHFStopGet (the second only after the
    // first went out).
    size_t budget = link.writeBudget;
    std::vector<Bytes> frames;
    auto attempt = [&](const Bytes& f) {
        if (f.size() > budget) return false;
        budget -= f.size();
        frames.push_back(f);
        return true;
    };
    attempt(kStopFrame);
    const bool startWritten = !noThread && attempt(kStartFrame);
    const bool stopWritten = attempt(kStopFrame);
    if (stopWritten) attempt(kStopFrame);

    FUZZ_CHECK(inventory.StartInventory() == (startWritten ? 0 : -1));
    if (noThread) {
        expected.clear();  // no worker: nothing is read, nothing stored
    } else {
        link.awaitWorkerReading();  // the worker has reset the ring
    }

    std::vector<Bytes> popped;
    uint8_t buffer[256];
    auto pop = [&]() {
        uint8_t length = 0;
        if (ring.PopTagReport(buffer, &length) != 0) return false;
        FUZZ_CHECK(length >= 1 && length <= 247);
        popped.emplace_back(buffer, buffer + length);
        return true;
    };

    size_t offset = 0;
    size_t step = 0;
    while (!noThread && offset < stream.size()) {
        const bool scripted = step < script.size();
        const size_t n = scripted ? std::min(script[step].chunk, stream.size() - offset) : stream.size() - offset;
        const size_t last = std::min(n, size_t(tavoro::inventory::kWorkerReadSize));
        link.handOver(Bytes(stream.begin() + offset, stream.begin() + offset + last));
        offset += last;
        FUZZ_CHECK(inventory.StopAcknowledgedSeen() == ackAfter[offset]);
        const int pops = scripted ? script[step].pops : -1;
        for (int p = 0; pops < 0 || p < pops; ++p)
            if (!pop()) break;
        ++step;
    }
    link.exhaust();

    FUZZ_CHECK(inventory.StopInventory() == -1);  // nothing acknowledges these stops
    // A stop whose first frame was not written leaves the worker running.
    FUZZ_CHECK(inventory.StopInventoryWorker() == (!noThread && !stopWritten ? 0 : -1));
    while (pop()) {
    }

    FUZZ_CHECK(popped.size() == expected.size());
    for (size_t i = 0; i < popped.size(); ++i) {
        FUZZ_CHECK(popped[i] == expected[i]);
        FUZZ_CHECK(framedInStream(stream, popped[i]));
    }
    FUZZ_CHECK(link.written == frames);
    return 0;
}
