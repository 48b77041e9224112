// TagRecord rewriting of stored reports and the single inventory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "reader/inventory/tag_record.h"
#include "reader/link/call_detail.h"
#include "support/scripted_link.h"

namespace tavoro::inventory {
namespace {

using test::Bytes;
using test::hex;

// Fill byte for buffers before a call; a byte that still reads EE afterwards counts as not
// written. The test data avoids EE in what it expects back, so the two cannot be confused.
constexpr uint8_t kUntouched = 0xEE;
// Room for the longest record: a 247-byte report plus the P byte in front and the X byte after the
// EPC.
constexpr size_t kHostRecordSize = 249;

// P comes from the top five bits of the first PC byte: 0x30 >> 3 = 6 words, so 2 + 2 * 6 = 14
// bytes of PC and EPC.
const char* const kPcEpc = "30 00 E2 00 00 17 22 0A 01 23 45 67 89 AB";  // P = 14

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct RecordCase {
    // Becomes the gtest case suffix, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char* name;
    Bytes report;
    int32_t result;
    // Every byte after this prefix must stay untouched. A report refused by the RSSI test still
    // has its full 19 bytes here, because the record is written although the call returns -1; the
    // other refusals leave it empty.
    Bytes recordPrefix;   // bytes expected at the start of the host's record
    int32_t length;       // expected length, or -1 when it must stay unset
    Refusal refusal;
};

class TagRecordTest : public ::testing::TestWithParam<RecordCase> {
protected:
    // gtest builds a new fixture for each case, so the ring starts empty and holds just the one
    // report under test.
    std::unique_ptr<TagReportRing> ring = std::make_unique<TagReportRing>();
};

TEST_P(TagRecordTest, RewritesReport) {
    const RecordCase& c = GetParam();
    // The cast would wrap from 256 bytes on; the longest report in the table has 14 + 231 + 3 =
    // 248.
    ring->Push(c.report.data(), uint8_t(c.report.size()));
    // One byte more than the largest record, so that a write just past the end shows up in the
    // loop below.
    uint8_t record[kHostRecordSize + 1];
    std::memset(record, kUntouched, sizeof record);
    int32_t length = -1;

    EXPECT_EQ(TakeTagRecord(*ring, &length, record), c.result);
    EXPECT_EQ(length, c.length);
    // Checked before the second take at the end of the test, which is a library call of its own.
    EXPECT_EQ(lastCallDetail().refusal, c.refusal);
    EXPECT_EQ(Bytes(record, record + c.recordPrefix.size()), c.recordPrefix);
    for (size_t i = c.recordPrefix.size(); i < sizeof record; ++i)
        ASSERT_EQ(record[i], kUntouched) << "byte " << i << " written";
    // Refused or not, the report has left the ring.
    EXPECT_EQ(TakeTagRecord(*ring, &length, record), -1);
}

// The three leading zeroes do not matter: the bytes looked at are P + 3..5 of the report, here 11
// 22 33.
const Bytes kExtra12 = hex("00 00 00 11 22 33 44 55 66 77 88 99");  // 4th to 6th not all 0
// Gives a report of 14 + 7 + 3 = 24 bytes. Taken as EPC-only, it yields length 26, yet only 19
// bytes are written, so record bytes 19 to 25 keep their old content.
const Bytes kExtraWithZeroes = hex("AA BB CC 00 00 00 DD");          // P + 3..5 all 0
// 0xF8 >> 3 = 31 words, so P = 64; with 180 extra bytes and 3 for RSSI and antenna the report has
// 247 bytes and the record 249.
const Bytes kLongest = join({hex("F8 00"), Bytes(62, 0x11), Bytes(180, 0x22), hex("FE 0C 03")});

// RSSI is a signed big-endian value, accepted from -850 (FC AE) to -250 (FF 06), both included;
// the cases one step outside are refused.
INSTANTIATE_TEST_SUITE_P(
    Record, TagRecordTest,
    ::testing::Values(
        // EPC-only records carry the RSSI test.
        RecordCase{"EpcOnly", join({hex(kPcEpc), hex("FE 0C 01")}), 0,
                   join({hex("0E"), hex(kPcEpc), hex("00 FE 0C 01")}), 19, Refusal::None},
        RecordCase{"EpcOnlyRssiTooStrong", join({hex(kPcEpc), hex("FF 38 01")}), -1,
                   join({hex("0E"), hex(kPcEpc), hex("00 FF 38 01")}), -1, Refusal::ReplyTest},
        RecordCase{"RssiMinus850", join({hex(kPcEpc), hex("FC AE 01")}), 0,
                   join({hex("0E"), hex(kPcEpc), hex("00 FC AE 01")}), 19, Refusal::None},
        RecordCase{"RssiMinus851", join({hex(kPcEpc), hex("FC AD 01")}), -1,
                   join({hex("0E"), hex(kPcEpc), hex("00 FC AD 01")}), -1, Refusal::ReplyTest},
        RecordCase{"RssiMinus250", join({hex(kPcEpc), hex("FF 06 01")}), 0,
                   join({hex("0E"), hex(kPcEpc), hex("00 FF 06 01")}), 19, Refusal::None},
        RecordCase{"RssiMinus249", join({hex(kPcEpc), hex("FF 07 01")}), -1,
                   join({hex("0E"), hex(kPcEpc), hex("00 FF 07 01")}), -1, Refusal::ReplyTest},
        RecordCase{"ShortestEpcOnly", hex("00 00 FE 0C 04"), 0, hex("02 00 00 00 FE 0C 04"), 7,
                   Refusal::None},
        // Extra data: no RSSI test, even with an RSSI that would fail it.
        RecordCase{"ExtraData", join({hex(kPcEpc), kExtra12, hex("FF 38 02")}), 0,
                   join({hex("0E"), hex(kPcEpc), hex("0C"), kExtra12, hex("FF 38 02")}), 31,
                   Refusal::None},
        // One extra byte: the antenna byte is among P + 3..5 and sends it down this branch.
        RecordCase{"OneExtraByte", hex("08 00 E1 E2 55 FE 0C 01"), 0,
                   hex("04 08 00 E1 E2 01 55 FE 0C 01"), 10, Refusal::None},
        // Extra data that reads as EPC-only: extraLength 0, RSSI from the end, length L + 2.
        RecordCase{"ExtraDataTakenAsEpcOnly", join({hex(kPcEpc), kExtraWithZeroes, hex("FE 0C 02")}), 0,
                   join({hex("0E"), hex(kPcEpc), hex("00 FE 0C 02")}), 26, Refusal::None},
        RecordCase{"LongestReport", kLongest, 0,
                   join({hex("40"), hex("F8 00"), Bytes(62, 0x11), hex("B4"), Bytes(180, 0x22),
                         hex("FE 0C 03")}),
                   249, Refusal::None},
        RecordCase{"FourByteReportRefused", hex("30 00 FE 0C"), -1, {}, -1, Refusal::ReplyTooShort},
        // One byte more than a frame carries would need 250 bytes of record.
        RecordCase{"ReportPastTheLongestFrameRefused", join({hex(kPcEpc), Bytes(231, 0x5A), hex("FE 0C 01")}),
                   -1, {}, -1, Refusal::ReplyTooShort},
        // The PC announces 12 EPC bytes, the report holds 5: nothing is written.
        RecordCase{"PcAnnouncesMoreThanReportHolds", hex("30 00 E2 00 00 17 22 FE 0C 01"), -1, {}, -1,
                   Refusal::ReplyInconsistent}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A -1 can mean a refused report as well as an empty ring, so a host that stops popping at the
// first -1 may leave good reports behind.
TEST(TagRecordRing, RefusedReportIsLostAndTheNextOneFollows) {
    auto ring = std::make_unique<TagReportRing>();
    const Bytes refused = hex("30 00 FE 0C");
    const Bytes good = join({hex(kPcEpc), hex("FE 0C 01")});
    ring->Push(refused.data(), uint8_t(refused.size()));
    ring->Push(good.data(), uint8_t(good.size()));
    uint8_t record[kHostRecordSize];
    int32_t length = 0;
    EXPECT_EQ(TakeTagRecord(*ring, &length, record), -1);
    EXPECT_EQ(TakeTagRecord(*ring, &length, record), 0);
    EXPECT_EQ(length, 19);
}

// The pointers are checked before the pop: after two calls with a null argument, the same report
// is still delivered by the third.
TEST(TagRecordRing, NullPointerPopsNothingAndEmptyRingWritesNothing) {
    auto ring = std::make_unique<TagReportRing>();
    uint8_t record[kHostRecordSize];
    std::memset(record, kUntouched, sizeof record);
    int32_t length = 77;
    EXPECT_EQ(TakeTagRecord(*ring, &length, record), -1) << "empty ring";
    EXPECT_EQ(length, 77);
    EXPECT_EQ(record[0], kUntouched);

    const Bytes good = join({hex(kPcEpc), hex("FE 0C 01")});
    ring->Push(good.data(), uint8_t(good.size()));
    EXPECT_EQ(TakeTagRecord(*ring, nullptr, record), -1);
    EXPECT_EQ(TakeTagRecord(*ring, &length, nullptr), -1);
    EXPECT_EQ(TakeTagRecord(*ring, &length, record), 0) << "the report stayed in the ring";
}

struct SingleCase {
    const char* name;
    Bytes reply;  // bytes the reader sends back; empty = silence
    int32_t result;
    // Signed and wider than the uint8_t the call fills in, so that -1 can stand beside real
    // lengths, 0 included.
    int32_t length;  // expected data length, or -1 when untouched
    Bytes data;
    Refusal refusal;
};

class InventorySingleTest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(InventorySingleTest, HandsBackPcEpcAndExtra) {
    const SingleCase& c = GetParam();
    test::ScriptedLink link(LinkKind::Tcp);
    // With nothing queued the link stays silent, and the call must fail as a transaction.
    if (!c.reply.empty()) link.queueRead(c.reply);
    uint8_t data[100];
    std::memset(data, kUntouched, sizeof data);
    uint8_t length = 0xEE;

    EXPECT_EQ(InventorySingle(link, &length, data), c.result);
    // Exactly one request goes out, even when the reply is missing or has the wrong code: there is
    // no resend.
    ASSERT_EQ(link.writes().size(), 1u);
    // LEN 0A counts the whole ten-byte frame, and the checksum is the XOR from LEN to the payload:
    // 00 ^ 0A ^ 80 ^ 00 ^ 64 = EE.
    EXPECT_EQ(link.writes()[0], hex("A5 5A 00 0A 80 00 64 EE 0D 0A"));
    EXPECT_EQ(lastCallDetail().refusal, c.refusal);
    if (c.length < 0) {
        EXPECT_EQ(length, 0xEE);
    } else {
        EXPECT_EQ(length, c.length);
    }
    // On a refusal the expected data is empty, so the next check shows that not even the first
    // byte was written.
    EXPECT_EQ(Bytes(data, data + c.data.size()), c.data);
    EXPECT_EQ(data[c.data.size()], kUntouched);
}

// The last three payload bytes, RSSI and antenna, are dropped: 17 bytes give 14. Three bytes alone
// therefore succeed with length 0, while two are refused.
INSTANTIATE_TEST_SUITE_P(
    Single, InventorySingleTest,
    ::testing::Values(
        SingleCase{"EpcOnly", test::replyFrame(0x81, join({hex(kPcEpc), hex("FE 0C 01")})), 0, 14,
                   hex(kPcEpc), Refusal::None},
        SingleCase{"WithExtra", test::replyFrame(0x81, join({hex(kPcEpc), hex("01 02"), hex("FE 0C 01")})),
                   0, 16, join({hex(kPcEpc), hex("01 02")}), Refusal::None},
        SingleCase{"ThreeBytes", test::replyFrame(0x81, hex("FE 0C 01")), 0, 0, {}, Refusal::None},
        SingleCase{"TwoBytesRefused", test::replyFrame(0x81, hex("00 01")), -1, -1, {},
                   Refusal::ReplyTooShort},
        SingleCase{"NoReply", {}, -1, -1, {}, Refusal::Transaction},
        SingleCase{"WrongCode", test::replyFrame(0x83, join({hex(kPcEpc), hex("FE 0C 01")})), -1, -1, {},
                   Refusal::Transaction}),
    [](const ::testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavoro::inventory
