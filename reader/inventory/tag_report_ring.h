// The TagReportRing: where the inventory worker leaves the reader's tag
// reports until the host takes them, one per call.
//
// Slot layout: byte 0 = report length L (1..247), bytes 1..L = the report.
// The push never looks at readPosition; an overrun is noticed by the next pop
// through lapCount and discards every unread report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavoro::inventory {

// The process-default session's capacity; other sessions choose their own.
constexpr uint32_t kRingSlots = 20000;
constexpr size_t kSlotSize = 256;
constexpr size_t kMaxReportLength = kSlotSize - 1;

class TagReportRing {
public:
    struct Positions {
        uint32_t writePosition;
        uint32_t readPosition;
        int32_t lapCount;
    };

    // Capacity() is slots, at least 2. Over `storage` when given: Capacity()
    // * 256 bytes that outlive the ring (the process-default session's, in
    // the library's static storage, so that unloading the library leaves no
    // allocation). Otherwise over one block allocated here and never again.
    // Either way its pages are the system's to commit as pushes first reach
    // them.
    explicit TagReportRing(uint32_t slots = kRingSlots, uint8_t* storage = nullptr);
    TagReportRing(const TagReportRing&) = delete;
    TagReportRing& operator=(const TagReportRing&) = delete;

    uint32_t Capacity() const { return capacity_; }

    // Stores one report of `length` bytes (at most kMaxReportLength).
    void Push(const uint8_t* report, uint8_t length);
    // Copies the oldest unread report into buffer (at least kMaxReportLength
    // bytes): 0 and its length, or -1 when the ring is empty or overrun.
    int32_t PopTagReport(uint8_t* buffer, uint8_t* length);
    // The worker's reset at its start: unread reports are discarded.
    void Reset();

    Positions CurrentPositions() const;
    // Times unread reports were discarded because the worker ran a whole
    // ring ahead of the host.
    uint64_t Overruns() const;

private:
    void ResetLocked();
    uint8_t* Slot(uint32_t position) { return slots + size_t{position} * kSlotSize; }

    mutable std::mutex lock;
    const uint32_t capacity_;
    uint32_t writePosition = 0;
    uint32_t readPosition = 0;
    int32_t lapCount = 0;
    uint64_t overrunCount = 0;
    std::unique_ptr<uint8_t[]> owned;
    uint8_t* slots;
};

}  // namespace tavoro::inventory
