#include "tag_report_ring.h"

#include <cstring>

namespace tavoro::inventory {

void TagReportRing::push(const uint8_t* report, uint8_t length) {
    std::lock_guard<std::mutex> guard(lock);
    uint8_t* slot = slots[writePosition];
    slot[0] = length;
    std::memcpy(slot + 1, report, length);
    if (++writePosition == kRingSlots) {
        writePosition = 0;
        // Two passes ahead of the host: whatever it has not read is gone.
        if (++lapCount > 1) resetLocked();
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
        resetLocked();
        return -1;
    }
    const uint8_t* slot = slots[readPosition];
    *length = slot[0];
    std::memcpy(buffer, slot + 1, slot[0]);
    if (++readPosition == kRingSlots) {
        readPosition = 0;
        if (--lapCount < 0) resetLocked();
    }
    return 0;
}

void TagReportRing::reset() {
    std::lock_guard<std::mutex> guard(lock);
    resetLocked();
}

TagReportRing::Positions TagReportRing::positions() const {
    std::lock_guard<std::mutex> guard(lock);
    return {writePosition, readPosition, lapCount};
}

void TagReportRing::resetLocked() {
    writePosition = 0;
    readPosition = 0;
    lapCount = 0;
}

}  // namespace tavoro::inventory
