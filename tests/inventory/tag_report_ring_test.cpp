// The ring's lap-count rules, exercised by pushing directly (no link).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "reader/inventory/tag_report_ring.h"

namespace tavoro::inventory {
namespace {

// A report that names its sequence number, so order and loss both show.
struct NumberedReport {
    uint8_t bytes[6];
    explicit NumberedReport(uint32_t n)
        : bytes{0x30, 0x00, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x01} {}
};

uint32_t numberOf(const uint8_t* report) {
    return (uint32_t(report[2]) << 16) | (uint32_t(report[3]) << 8) | report[4];
}

class RingTest : public ::testing::Test {
protected:
    void pushNumbered(uint32_t first, uint32_t count) {
        for (uint32_t n = first; n < first + count; ++n) ring->Push(NumberedReport(n).bytes, 6);
    }
    // Pops until the ring refuses; every report must be the next number.
    uint32_t popNumbered(uint32_t expectedFirst) {
        uint8_t buffer[kMaxReportLength];
        uint8_t length = 0;
        uint32_t popped = 0;
        while (ring->PopTagReport(buffer, &length) == 0) {
            EXPECT_EQ(length, 6);
            EXPECT_EQ(numberOf(buffer), expectedFirst + popped);
            ++popped;
        }
        return popped;
    }

    std::unique_ptr<TagReportRing> ring = std::make_unique<TagReportRing>();
};

struct StoredCase {
    uint32_t stored;
    uint32_t writePosition, readPosition;
    int32_t lapCount;  // after the pushes, before any pop
    uint32_t poppable; // reports the host then gets, from the first still kept
    uint32_t firstPoppable;
};

class RingStoredTest : public RingTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(RingStoredTest, PopsWhatTheLapCountAllows) {
    const StoredCase& c = GetParam();
    pushNumbered(0, c.stored);
    const TagReportRing::Positions before = ring->CurrentPositions();
    EXPECT_EQ(before.writePosition, c.writePosition);
    EXPECT_EQ(before.readPosition, c.readPosition);
    EXPECT_EQ(before.lapCount, c.lapCount);

    EXPECT_EQ(popNumbered(c.firstPoppable), c.poppable);
    // Whichever way the ring ran dry, it restarts at slot 0.
    const TagReportRing::Positions after = ring->CurrentPositions();
    EXPECT_EQ(after.writePosition, 0u);
    EXPECT_EQ(after.readPosition, 0u);
    EXPECT_EQ(after.lapCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, RingStoredTest,
    ::testing::Values(StoredCase{0, 0, 0, 0, 0, 0},
                      StoredCase{1, 1, 0, 0, 1, 0},
                      StoredCase{19999, 19999, 0, 0, 19999, 0},
                      // The 20000th push wraps to slot 0 with lapCount 1: read = write, all lost.
                      StoredCase{20000, 0, 0, 1, 0, 0},
                      // Overrun: the writer laps the host; the next pop discards everything.
                      StoredCase{20005, 5, 0, 1, 0, 0},
                      // A second wrap resets the ring inside the push ...
                      StoredCase{40000, 0, 0, 0, 0, 0},
                      // ... so the reports pushed after it are readable.
                      StoredCase{40003, 3, 0, 0, 3, 40000}));

TEST_F(RingTest, SteadyPoppingWrapsBothPositionsWithoutLoss) {
    // Keep the host 1000 behind the writer across more than two wraps.
    constexpr uint32_t kTotal = 2 * kRingSlots + 7000;
    constexpr uint32_t kLag = 1000;
    pushNumbered(0, kLag);
    uint8_t buffer[kMaxReportLength];
    uint8_t length = 0;
    bool sawWriterAhead = false;
    for (uint32_t n = 0; n < kTotal; ++n) {
        if (n + kLag < kTotal) pushNumbered(n + kLag, 1);
        sawWriterAhead |= ring->CurrentPositions().lapCount == 1;
        ASSERT_EQ(ring->PopTagReport(buffer, &length), 0) << "report " << n;
        ASSERT_EQ(numberOf(buffer), n);
    }
    EXPECT_TRUE(sawWriterAhead);
    EXPECT_EQ(ring->PopTagReport(buffer, &length), -1);
}

TEST_F(RingTest, SlotKeepsReportBytesAndLengthExactly) {
    uint8_t longest[kMaxReportLength];
    for (size_t i = 0; i < sizeof longest; ++i) longest[i] = uint8_t(i + 1);
    const uint8_t shortReport[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ring->Push(longest, 247);
    ring->Push(shortReport, sizeof shortReport);

    uint8_t buffer[kMaxReportLength];
    uint8_t length = 0;
    ASSERT_EQ(ring->PopTagReport(buffer, &length), 0);
    EXPECT_EQ(length, 247);
    EXPECT_EQ(std::memcmp(buffer, longest, 247), 0);

    std::memset(buffer, 0x5C, sizeof buffer);
    ASSERT_EQ(ring->PopTagReport(buffer, &length), 0);
    EXPECT_EQ(length, sizeof shortReport);
    EXPECT_EQ(std::memcmp(buffer, shortReport, sizeof shortReport), 0);
    EXPECT_EQ(buffer[sizeof shortReport], 0x5C) << "copied past the report";
}

TEST_F(RingTest, ResetDiscardsUnreadReports) {
    pushNumbered(0, 10);
    ring->Reset();
    EXPECT_EQ(popNumbered(0), 0u);
    pushNumbered(100, 2);
    EXPECT_EQ(popNumbered(100), 2u);
}

}  // namespace
}  // namespace tavoro::inventory
