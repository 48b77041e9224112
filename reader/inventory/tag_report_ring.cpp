#include "tag_report_ring.h"

#include <cstring>

namespace tavoro::inventory {

TagReportRing::TagReportRing(uint32_t slots, uint8_t* storage)
    : capacity_(slots < 2 ? 2 : slots),
      owned(storage != nullptr ? nullptr : new uint8_t[size_t{capacity_} * kSlotSize]),
      slots(storage != nullptr ? storage : owned.get()) {}

void TagReportRing::Push(const uint8_t* report, uint8_t length) {
    std::lock_guard<std::mutex> guard(lock);
    uint8_t* target = Slot(writePosition);
    target[0] = length;
    std::memcpy(target + 1, report, length);
    if (++writePosition == capacity_) {
        writePosition = 0;
        // Two passes ahead of the host: whatever it has not read is gone.
        if (++lapCount > 1) {
            ++overrunCount;
            ResetLocked();
        }
    }
}

int32_t TagReportRing::PopTagReport(uint8_t* buffer, uint8_t* length) {
    std::lock_guard<std::mutex> guard(lock);
    // Same pass: readable while behind the writer. One pass behind (the
    // writer has wrapped): readable while ahead of it. Anything else is an
    // empty ring or an overrun, and both restart the ring at slot 0.
    const bool readable = (readPosition < writePosition && lapCount == 0) ||
                          (readPosition > writePosition && lapCount == 1);
    if (!readable) {
        if (writePosition != readPosition || lapCount != 0) ++overrunCount;
        ResetLocked();
        return -1;
    }
    const uint8_t* source = Slot(readPosition);
    *length = source[0];
    std::memcpy(buffer, source + 1, source[0]);
    if (++readPosition == capacity_) {
        readPosition = 0;
        if (--lapCount < 0) ResetLocked();
    }
    return 0;
}

void TagReportRing::Reset() {
    std::lock_guard<std::mutex> guard(lock);
    ResetLocked();
}

TagReportRing::Positions TagReportRing::CurrentPositions() const {
    std::lock_guard<std::mutex> guard(lock);
    return {writePosition, readPosition, lapCount};
}

uint64_t TagReportRing::Overruns() const {
    std::lock_guard<std::mutex> guard(lock);
    return overrunCount;
}

void TagReportRing::ResetLocked() {
    writePosition = 0;
    readPosition = 0;
    lapCount = 0;
}

}  // namespace tavoro::inventory
