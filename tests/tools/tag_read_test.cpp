/*
 * Checks the decoding of tag reads from raw bytes, both the records with their own length bytes
 * and the single-inventory reply, whose EPC length has to come from the PC. Good input is built
 * from the shared kPc and kEpc, and damaged input must give no result.
 */
#include "tag_read.h"

#include <gtest/gtest.h>

namespace tavoro::cli {
namespace {

// The top five bits of the PC give the EPC length in 16-bit words: 0x3000 holds 6, which is the 12
// bytes of kEpc.
const Bytes kPc = {0x30, 0x00};
const Bytes kEpc = {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// P, PC+EPC, X, extra, RSSI, antenna.
Bytes record(const Bytes& extra, Bytes tail) {
    // The first length covers PC and EPC together, 2 + 12 = 14. With no extra data the record is 1
    // + 14 + 1 + 0 + 3 = 19 bytes.
    return concat({{static_cast<uint8_t>(kPc.size() + kEpc.size())}, kPc, kEpc,
                   {static_cast<uint8_t>(extra.size())}, extra, tail});
}

TEST(TagRecordDecoding, EpcOnlyAndExtraDataRecords) {
    const Bytes epcOnly = record({}, {0xFE, 0x0C, 0x01});
    ASSERT_EQ(epcOnly.size(), 19u);
    const auto plain = decodeTagRecord(epcOnly.data(), 19);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->pc, kPc);
    EXPECT_EQ(plain->epc, kEpc);
    EXPECT_TRUE(plain->extra.empty());
    // The RSSI is a signed big-endian 16-bit value: 0xFE0C is 65036, less 65536 gives -500.
    EXPECT_EQ(plain->rssi, -500);
    EXPECT_EQ(plain->antenna, 1);

    const Bytes extra = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes withExtra = record(extra, {0x7F, 0xFF, 0x04});
    const auto decoded = decodeTagRecord(withExtra.data(), static_cast<int32_t>(withExtra.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->extra, extra);
    EXPECT_EQ(decoded->rssi, 32767);
    EXPECT_EQ(decoded->antenna, 4);
}

TEST(TagRecordDecoding, RefusesRecordsWhoseLengthsDisagree) {
    const Bytes good = record({}, {0xFE, 0x0C, 0x01});
    EXPECT_FALSE(decodeTagRecord(good.data(), 18));
    EXPECT_FALSE(decodeTagRecord(good.data(), 20));
    EXPECT_FALSE(decodeTagRecord(good.data(), 4));
    // The lengths add up here, 1 + 1 + 1 + 0 + 3 = 6, so what must be refused is a first part too
    // short for a two-byte PC.
    const uint8_t tooShortPc[] = {1, 0x30, 0, 0xFE, 0x0C, 0x01};
    EXPECT_FALSE(decodeTagRecord(tooShortPc, sizeof tooShortPc));
    // The extra length claims 9 bytes where only 3 follow.
    const uint8_t extraPastEnd[] = {2, 0x00, 0x00, 9, 0xFE, 0x0C, 0x01};
    EXPECT_FALSE(decodeTagRecord(extraPastEnd, sizeof extraPastEnd));
}

TEST(SingleInventoryDecoding, EpcLengthComesFromThePc) {
    const Bytes data = concat({kPc, kEpc, {0xAA, 0xBB}});
    const auto read = decodeSingleInventory(data.data(), static_cast<uint8_t>(data.size()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->epc, kEpc);
    EXPECT_EQ(read->extra, (Bytes{0xAA, 0xBB}));

    // The PC still announces 12 EPC bytes, but 10 are left.
    const Bytes announcesMore = concat({kPc, Bytes(kEpc.begin(), kEpc.end() - 2)});
    EXPECT_FALSE(decodeSingleInventory(announcesMore.data(), static_cast<uint8_t>(announcesMore.size())));
    const uint8_t one[] = {0x30};
    EXPECT_FALSE(decodeSingleInventory(one, 1));
}

}  // namespace
}  // namespace tavoro::cli
