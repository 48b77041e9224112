// The TagReportRing under arbitrary sequences of pushes and pops, single
// and in runs of up to 65535 (enough to lap the 20000 slots several times).
//
// Input: a sequence of ops; op byte & 3:
//   0 push one report, length = next byte (1..247)   1 push a run (2 bytes)
//   2 pop one                                         3 pop a run (2 bytes)
// Reports carry a serial number, so each can be told from the others.
//
// Invariants asserted:
//  1. Every result and the positions (write, read, lap count) after every op
//     equal those of a model that follows the ring's rules literally.
//  2. A popped report is, byte for byte, the report pushed into that slot.
//  3. While the host keeps up (fewer than 20000 unread at every push) the
//     ring is a FIFO: every pop returns the oldest unread report, and a pop
//     fails only when nothing is unread.
//  4. After an overrun a pop never returns a report older than one it
//     returned before, nor one that was never pushed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reader/inventory/tag_report_ring.h"

namespace {

using tavoro::inventory::kRingSlots;

uint8_t contentByte(uint32_t serial, uint8_t length, size_t i) {
    if (i < 4) return static_cast<uint8_t>(serial >> (8 * i));
    return static_cast<uint8_t>(serial * 31 + length + i);
}

struct Model {
    uint32_t write = 0, read = 0;
    int32_t lap = 0;
    struct Slot { uint32_t serial; uint8_t length; };
    std::vector<Slot> slots = std::vector<Slot>(kRingSlots);

    void reset() { write = read = 0; lap = 0; }
    void push(uint32_t serial, uint8_t length) {
        slots[write] = {serial, length};
        if (++write == kRingSlots) {
            write = 0;
            if (++lap > 1) reset();
        }
    }
    // -1, or the slot taken
    int64_t pop() {
        bool take = false;
        if (read < write) take = lap == 0;
        else if (read > write) take = lap == 1;
        if (!take) { reset(); return -1; }
        const uint32_t slot = read;
        if (++read == kRingSlots) {
            read = 0;
            if (--lap < 0) reset();
        }
        return slot;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tavoro::inventory::TagReportRing ring;
    static Model model;
    ring.Reset();
    model.reset();
    uint32_t serial = 0;
    // Unread reports are the serials oldestUnread..serial (pushes number them
    // consecutively, pops take from the front).
    uint32_t oldestUnread = 1;
    bool overrun = false;         // 20000 unread at some push since the last failed pop
    uint32_t newestPopped = 0;
    bool anyPopped = false;
    uint8_t report[256];
    uint8_t out[256];

    auto push = [&](uint8_t length) {
        ++serial;
        for (size_t i = 0; i < length; ++i) report[i] = contentByte(serial, length, i);
        ring.Push(report, length);
        model.push(serial, length);
        if (serial - oldestUnread + 1 >= kRingSlots) overrun = true;
    };
    auto pop = [&]() -> bool {
        uint8_t length = 0;
        const int32_t result = ring.PopTagReport(out, &length);
        const int64_t slot = model.pop();
        FUZZ_CHECK((result == 0) == (slot >= 0));
        if (result != 0) {
            FUZZ_CHECK(overrun || oldestUnread == serial + 1);
            oldestUnread = serial + 1;
            overrun = false;
            return false;
        }
        const Model::Slot& expected = model.slots[size_t(slot)];
        FUZZ_CHECK(length == expected.length);
        for (size_t i = 0; i < length; ++i) FUZZ_CHECK(out[i] == contentByte(expected.serial, length, i));
        if (!overrun) FUZZ_CHECK(expected.serial == oldestUnread);
        FUZZ_CHECK(expected.serial >= oldestUnread && expected.serial <= serial);
        FUZZ_CHECK(!anyPopped || expected.serial > newestPopped);
        newestPopped = expected.serial;
        anyPopped = true;
        oldestUnread = expected.serial + 1;
        return true;
    };
    auto positionsAgree = [&]() {
        const auto p = ring.CurrentPositions();
        FUZZ_CHECK(p.writePosition == model.write && p.readPosition == model.read && p.lapCount == model.lap);
        FUZZ_CHECK(p.writePosition < kRingSlots && p.readPosition < kRingSlots);
        FUZZ_CHECK(p.lapCount >= 0 && p.lapCount <= 1);
    };

    size_t at = 0;
    auto next = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        switch (next() & 3) {
        case 0: push(static_cast<uint8_t>(1 + next() % 247)); break;
        case 1: {
            const uint32_t count = next() << 8 | next();
            // Short reports: a run is about laps, not contents.
            const uint8_t length = static_cast<uint8_t>(4 + serial % 8);
            for (uint32_t i = 0; i < count; ++i) push(length);
            break;
        }
        case 2: pop(); break;
        case 3: {
            const uint32_t count = next() << 8 | next();
            // Once a pop fails the ring is empty at slot 0: further pops add nothing.
            for (uint32_t i = 0; i < count; ++i)
                if (!pop()) break;
            break;
        }
        }
        positionsAgree();
    }
    return 0;
}
