// RF and air-interface settings: power, hopping table, Gen2, CW, antennas,
// region, antenna work time, RF link, dwell.
#include <cstdio>
#include <deque>
#include <string>

#include "settings_cases.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// Checks the radio settings in both directions: factories and wrappers turn the calls into one
// signature, the request table compares frames, the reply table compares decoded output, and two
// tests probe the size limit of the hopping table. Arguments are kept by value because the calls
// run after the tables are built. Power is sent in hundredths, twice: 30 becomes 3000, or 0B B8.
Call setPowerWith(int32_t flag, int32_t power) {
    return [=](LinkPort& l, Sink&) { return setPower(l, flag, power); };
}
// The closure owns the vector, which keeps data() valid until the call. An empty table gives count
// 0 and goes out as a lone 00.
Call setHoppingWith(std::vector<int32_t> table) {
    return [=](LinkPort& l, Sink&) { return setJumpFrequency(l, int32_t(table.size()), table.data()); };
}
Call setGen2With(std::vector<int32_t> fields) {
    return [=](LinkPort& l, Sink&) {
        // setGen2 is given 14 fields, so a shorter list is filled up with zeros; a list longer
        // than 14 would overrun this array in the copy.
        int32_t f[14] = {};
        std::copy(fields.begin(), fields.end(), f);
        return setGen2(l, f);
    };
}
int32_t getGen2Into(LinkPort& l, Sink& s) {
    // Field i goes to byte i, so the expected bytes of a case list the fields in order.
    uint8_t* const f[14] = {s.bytes + 0, s.bytes + 1, s.bytes + 2,  s.bytes + 3,  s.bytes + 4,
                            s.bytes + 5, s.bytes + 6, s.bytes + 7,  s.bytes + 8,  s.bytes + 9,
                            s.bytes + 10, s.bytes + 11, s.bytes + 12, s.bytes + 13};
    return getGen2(l, f);
}
// The second argument goes into the upper four bits of the first byte: antenna 2 with 1 gives 12,
// and time 300 follows as 01 2C.
Call setWorkTimeWith(int32_t antenna, int32_t second, int32_t time) {
    return [=](LinkPort& l, Sink&) { return setANTWorkTime(l, antenna, second, time); };
}
// Both values go out as four bytes, high byte first, so 1000 is 00 00 03 E8 and -1 is FF FF FF FF.
Call dwellWith(int32_t first, int32_t second) {
    return [=](LinkPort& l, Sink&) { return dwell(l, first, second); };
}

class RfRequests : public testing::TestWithParam<RequestCase> {};
TEST_P(RfRequests, PutsExactBytesOnTheWire) { expectRequest(GetParam()); }
// The power flag becomes 02 if its low byte is nonzero, else 00, so 7 gives 02 and 256 gives 00.
// Gen2 packs its fields into 32 bits from the top, with widths 3 3 1 1, 4 4, 4 1 2 1 and 2 2 1 3:
// fields 5, 1, 0, 1 become 101 001 0 1, or A5. Oversized values lose their upper bits, so 9
// becomes 001. Work time joins antenna and nibble by OR: 0x11 with 0x10 stays 11, where a sum
// would give 21.
INSTANTIATE_TEST_SUITE_P(Frames, RfRequests, testing::Values(
    RequestCase{"PowerWorkedExample", setPowerWith(1, 30), hex("A5 5A 00 0E 10 02 01 0B B8 0B B8 1D 0D 0A")},
    RequestCase{"PowerZero", setPowerWith(0, 0), requestFrame(0x10, "00 01 00 00 00 00")},
    RequestCase{"PowerHighest", setPowerWith(7, 255), requestFrame(0x10, "02 01 63 9C 63 9C")},
    RequestCase{"PowerFlagLowByteZero", setPowerWith(256, 30), requestFrame(0x10, "00 01 0B B8 0B B8")},
    RequestCase{"PowerLowByteOnly", setPowerWith(1, 256 + 30), requestFrame(0x10, "02 01 0B B8 0B B8")},
    RequestCase{"GetPower", [](LinkPort& l, Sink& s) { return getPower(l, s.bytes); }, requestFrame(0x12, "")},
    RequestCase{"HoppingWorkedExample", setHoppingWith({0x0E0A3D, 0x0E1CCB}),
                hex("A5 5A 00 0F 14 02 0E 0A 3D 0E 1C CB F9 0D 0A")},
    RequestCase{"HoppingTopByteDropped", setHoppingWith({0x7F0E0A3D}), requestFrame(0x14, "01 0E 0A 3D")},
    RequestCase{"HoppingEmpty", setHoppingWith({}), requestFrame(0x14, "00")},
    RequestCase{"GetHopping", [](LinkPort& l, Sink& s) { return getJumpFrequency(l, s.integers); },
                requestFrame(0x16, "")},
    RequestCase{"Gen2FirstByteFull", setGen2With({7, 7, 1, 1}), requestFrame(0x20, "FF 00 00 00")},
    RequestCase{"Gen2FieldCutToWidth", setGen2With({9}), requestFrame(0x20, "20 00 00 00")},
    RequestCase{"Gen2EveryField", setGen2With({5, 1, 0, 1, 3, 12, 5, 1, 1, 0, 3, 0, 0, 3}),
                requestFrame(0x20, "A5 3C 5A C3")},
    RequestCase{"Gen2EveryFieldOverWidth", setGen2With({15, 15, 3, 3, 31, 31, 31, 3, 7, 3, 7, 7, 3, 15}),
                requestFrame(0x20, "FF FF FF FF")},
    RequestCase{"GetGen2", getGen2Into, requestFrame(0x22, "")},
    RequestCase{"CW", [](LinkPort& l, Sink&) { return setCW(l, 0x105); }, requestFrame(0x24, "05")},
    RequestCase{"GetCW", [](LinkPort& l, Sink& s) { return getCW(l, s.bytes); }, requestFrame(0x26, "")},
    RequestCase{"Antennas", [](LinkPort& l, Sink&) {
                    // The two bytes follow the first argument in array order, giving 01 03 80.
                    const uint8_t antennas[2] = {0x03, 0x80};
                    return setANT(l, 1, antennas);
                }, requestFrame(0x28, "01 03 80")},
    RequestCase{"GetAntennas", [](LinkPort& l, Sink& s) { return getANT(l, s.bytes); }, requestFrame(0x2A, "")},
    RequestCase{"Region", [](LinkPort& l, Sink&) { return setRegion(l, 1, 0x102); }, requestFrame(0x2C, "01 02")},
    RequestCase{"GetRegion", [](LinkPort& l, Sink& s) { return getRegion(l, s.bytes); }, requestFrame(0x2E, "")},
    RequestCase{"WorkTimeWorkedExample", setWorkTimeWith(2, 1, 300), hex("A5 5A 00 0B 4A 12 01 2C 7E 0D 0A")},
    RequestCase{"WorkTimeHighest", setWorkTimeWith(1, 0, 65535), requestFrame(0x4A, "01 FF FF")},
    RequestCase{"WorkTimeAntennaOverlapsNibble", setWorkTimeWith(0x11, 1, 0x12345), requestFrame(0x4A, "11 23 45")},
    RequestCase{"GetWorkTime", [](LinkPort& l, Sink& s) { return getANTWorkTime(l, 0x103, s.integers); },
                requestFrame(0x4C, "03 00")},
    RequestCase{"RFLink", [](LinkPort& l, Sink&) { return setRFLink(l, 1, 2); }, requestFrame(0x52, "00 01 02")},
    RequestCase{"GetRFLink", [](LinkPort& l, Sink& s) { return getRFLink(l, s.bytes); }, requestFrame(0x54, "00 00")},
    RequestCase{"DwellWorkedExample", dwellWith(100, 1000), hex("A5 5A 00 10 B2 00 00 00 64 00 00 03 E8 2D 0D 0A")},
    RequestCase{"DwellFullWidth", dwellWith(-1, 0x01020304), requestFrame(0xB2, "FF FF FF FF 01 02 03 04")}),
    caseName<RequestCase>);

int32_t power(LinkPort& l, Sink& s) { return getPower(l, s.bytes); }
int32_t hopping(LinkPort& l, Sink& s) { return getJumpFrequency(l, s.integers); }
int32_t cw(LinkPort& l, Sink& s) { return getCW(l, s.bytes); }
int32_t antennas(LinkPort& l, Sink& s) { return getANT(l, s.bytes); }
int32_t region(LinkPort& l, Sink& s) { return getRegion(l, s.bytes); }
// Antenna 1 is fixed because the reply cases check the decoding, not the request.
int32_t workTime(LinkPort& l, Sink& s) { return getANTWorkTime(l, 1, s.integers); }
int32_t rfLink(LinkPort& l, Sink& s) { return getRFLink(l, s.bytes); }

// A hopping reply with `count` and 3 * entries bytes of entry data (entry i = 00 00 i).
const std::string& hoppingReply(int count, int entries) {
    // A deque keeps references to its elements valid when push_back adds more; a vector could move
    // the strings and leave earlier c_str() pointers dangling.
    static std::deque<std::string> keep;  // case tables hold the text by pointer
    char byte[12];
    // The count is written apart from the entries, so a case can claim 34 while carrying data for
    // 33.
    std::snprintf(byte, sizeof byte, "%02X", count);
    std::string text = byte;
    for (int i = 0; i < entries; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", i);
        text += std::string(" 00 00 ") + byte;
    }
    keep.push_back(text);
    return keep.back();
}

std::vector<int32_t> hoppingTable(int count) {
    // Braces make one element holding the count; parentheses would make count zeros. The result
    // mirrors the output layout, with the count first and the frequencies 0, 1, 2 and so on after
    // it.
    std::vector<int32_t> table{count};
    for (int i = 0; i < count; ++i) table.push_back(i);
    return table;
}

class RfReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(RfReplies, DecodesOrRefuses) { expectReply(GetParam()); }
// Power accepts status 0 or 1 and refuses 2; its last two bytes are divided by 100 and cut to 8
// bits, so 65535 gives 655, or 0x28F, and then 8F. A hopping reply has no status, just a count: 33
// entries make 100 bytes, and a count the data cannot cover is ReplyInconsistent. CW, antennas and
// Gen2 also start with data. Region, work time and RF link need status 01, and the last two skip
// the second byte.
INSTANTIATE_TEST_SUITE_P(Decoding, RfReplies, testing::Values(
    ReplyCase{"Power30", power, "01 01 0B B8", 0, {30}, {}},
    ReplyCase{"PowerStatusZeroAccepted", power, "00 01 0A 28", 0, {26}, {}},
    ReplyCase{"PowerLow8BitsOfQuotient", power, "01 01 FF FF", 0, {0x8F}, {}},
    ReplyCase{"PowerStatusTwoRefused", power, "02 01 0B B8", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"PowerShort", power, "01 01 0B", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"HoppingWorkedExample", hopping, "02 0E 0A 3D 0E 1C CB", 0, {}, {2, 0x0E0A3D, 0x0E1CCB}},
    ReplyCase{"HoppingEmptyTable", hopping, "00", 0, {}, {0}},
    ReplyCase{"HoppingFullReplyBuffer", hopping, hoppingReply(33, 33).c_str(), 0, {}, hoppingTable(33)},
    ReplyCase{"HoppingCountBeyondReply", hopping, "02 0E 0A 3D 0E 1C", -1, {}, {}, Refusal::ReplyInconsistent},
    ReplyCase{"HoppingCountAbove33", hopping, hoppingReply(34, 33).c_str(), -1, {}, {}, Refusal::ReplyInconsistent},
    ReplyCase{"HoppingEmptyReply", hopping, "", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"Gen2Unpacked", getGen2Into, "A5 3C 5A C3", 0, hex("05 01 00 01 03 0C 05 01 01 00 03 00 00 03"), {}},
    ReplyCase{"Gen2AllOnes", getGen2Into, "FF FF FF FF", 0, hex("07 07 01 01 0F 0F 0F 01 03 01 03 03 01 07"), {}},
    ReplyCase{"Gen2Short", getGen2Into, "A5 3C 5A", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"CWZeroIsData", cw, "00", 0, {0x00}, {}},
    ReplyCase{"CWEmpty", cw, "", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"AntennasFromR0", antennas, "03 01", 0, {0x03, 0x01}, {}},
    ReplyCase{"AntennasShort", antennas, "03", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"RegionAfterStatus", region, "01 02", 0, {0x02}, {}},
    ReplyCase{"RegionRefusedStatus", region, "00 02", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"RegionShort", region, "01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"WorkTime300", workTime, "01 00 01 2C", 0, {}, {300}},
    ReplyCase{"WorkTimeHighestIgnoresR1", workTime, "01 07 FF FF", 0, {}, {65535}},
    ReplyCase{"WorkTimeRefusedStatus", workTime, "00 00 01 2C", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"WorkTimeShort", workTime, "01 00 01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"RFLinkFromR2", rfLink, "01 07 03", 0, {0x03}, {}},
    ReplyCase{"RFLinkRefusedStatus", rfLink, "00 07 03", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"RFLinkShort", rfLink, "01 07", -1, {}, {}, Refusal::ReplyTooShort}),
    caseName<ReplyCase>);

TEST(HoppingTable, LargestTableThatFitsIsSent) {
    ScriptedLink link;
    // The limit amounts to 84 entries, as the expected size confirms: 1 + 3 * 84 = 253 payload
    // bytes, plus 8 of framing.
    std::vector<int32_t> table(kMaxHoppingFrequenciesSent, 0x0E0A3D);
    setJumpFrequency(link, int32_t(table.size()), table.data());
    const Bytes frame = link.lastWrite();
    // Stops the test on a wrong size, since the checks below index into the frame and count back
    // from its end.
    ASSERT_EQ(frame.size(), 8u + 1 + 3 * 84);
    EXPECT_EQ(frame[5], 84);
    // The frame ends with the checksum and 0D 0A, so the final entry is the three bytes just
    // before them.
    EXPECT_EQ(Bytes(frame.end() - 6, frame.end() - 3), hex("0E 0A 3D"));
}

TEST(HoppingTable, TableBeyondSendBufferIsRefusedUnsent) {
    // 85 is the first count over the limit. 341 exceeds even the 300 entries provided below, so
    // the refusal has to come before the table is read.
    for (int32_t count : {85, 255, 256 + 85}) {
        // A fresh link per count makes writes() report this call alone.
        ScriptedLink link;
        std::vector<int32_t> table(300, 0x0E0A3D);
        EXPECT_EQ(setJumpFrequency(link, count, table.data()), -1) << count;
        EXPECT_TRUE(link.writes().empty()) << count;
        EXPECT_EQ(lastCallDetail().refusal, Refusal::RequestTooLong);
        // The command code is recorded even though no frame went out.
        EXPECT_EQ(lastCallDetail().command, 0x14);
    }
}

}  // namespace
}  // namespace tavoro::test
