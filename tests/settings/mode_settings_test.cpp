// Inventory behaviour modes: FastID, Tagfocus, dual/single, filter, EPC/TID,
// reset and default mode, temperature protection, protocol type.
#include "settings_cases.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// Checks the mode setters and getters through three tables: exact request frames, arguments
// refused before sending, and replies decoded or refused. The filter cases share this data and
// vary the numbers around it. Its 120 bytes exceed the 94 that the longest accepted filter of 752
// bits takes, and the elements past the first five are zero.
const uint8_t kFilterData[120] = {0x30, 0x00, 0xAB, 0xFF, 0x11};

// Captures the arguments by value, because the cases are built when the test tables are set up and
// the call runs later.
Call setFilterWith(int32_t leading, int32_t bank, int32_t start, uint32_t bits) {
    return [=](LinkPort& l, Sink&) { return setFilter(l, leading, bank, start, bits, kFilterData); };
}
Call setProtocolTypeWith(int32_t type) {
    return [=](LinkPort& l, Sink&) { return setProtocolType(l, type); };
}

class ModeRequests : public testing::TestWithParam<RequestCase> {};
TEST_P(ModeRequests, PutsExactBytesOnTheWire) { expectRequest(GetParam()); }
// A filter payload is two single bytes, a 16-bit start and a 16-bit bit count, both high byte
// first, then the data. The data size rounds up: 12 bits take 2 bytes, and 17 take 3 with the last
// one, AB, sent whole. Wide arguments are cut to their field, so start 0x10120 goes out as 01 20.
// Protocol type uses code 06 for both set and get, told apart by a first payload byte of 00 or 01.
INSTANTIATE_TEST_SUITE_P(Frames, ModeRequests, testing::Values(
    RequestCase{"FastIDWorkedExample", [](LinkPort& l, Sink&) { return setFastID(l, 1); },
                hex("A5 5A 00 0A 5C 01 00 57 0D 0A")},
    RequestCase{"GetFastID", [](LinkPort& l, Sink& s) { return getFastID(l, s.bytes); }, requestFrame(0x5E, "00 00")},
    RequestCase{"Tagfocus", [](LinkPort& l, Sink&) { return setTagfocus(l, 0x101); }, requestFrame(0x60, "01 00")},
    RequestCase{"GetTagfocus", [](LinkPort& l, Sink& s) { return getTagfocus(l, s.bytes); }, requestFrame(0x62, "00 00")},
    RequestCase{"SoftReset", [](LinkPort& l, Sink&) { return setSoftReset(l); }, requestFrame(0x68, "")},
    RequestCase{"DualSingel", [](LinkPort& l, Sink&) { return setDualSingelMode(l, 1, 2); }, requestFrame(0x6A, "01 02")},
    RequestCase{"GetDualSingel", [](LinkPort& l, Sink& s) { return getDualSingelMode(l, s.bytes); },
                requestFrame(0x6C, "")},
    RequestCase{"FilterWorkedExample", setFilterWith(0, 1, 32, 16), hex("A5 5A 00 10 6E 00 01 00 20 00 10 30 00 7F 0D 0A")},
    RequestCase{"FilterNoData", setFilterWith(0, 1, 32, 0), requestFrame(0x6E, "00 01 00 20 00 00")},
    RequestCase{"FilterPartialByteUnmasked", setFilterWith(0, 1, 32, 12), requestFrame(0x6E, "00 01 00 20 00 0C 30 00")},
    RequestCase{"FilterOneBitBeyondBytes", setFilterWith(0, 1, 32, 17), requestFrame(0x6E, "00 01 00 20 00 11 30 00 AB")},
    RequestCase{"FilterStart288", setFilterWith(0x102, 0x103, 288, 8), requestFrame(0x6E, "02 03 01 20 00 08 30")},
    RequestCase{"FilterStartLow16Bits", setFilterWith(0, 1, 0x10120, 0), requestFrame(0x6E, "00 01 01 20 00 00")},
    RequestCase{"EPCTID", [](LinkPort& l, Sink&) { return setEPCTIDMode(l, 1, 2); }, requestFrame(0x70, "01 02")},
    RequestCase{"GetEPCTID", [](LinkPort& l, Sink& s) { return getEPCTIDMode(l, s.bytes); }, requestFrame(0x72, "00 00")},
    RequestCase{"DefaultMode", [](LinkPort& l, Sink&) { return setDefaultMode(l); }, requestFrame(0x74, "")},
    RequestCase{"TemperatureProtectWorkedExample", [](LinkPort& l, Sink&) { return setTemperatureProtect(l, 1); },
                hex("A5 5A 00 09 38 01 30 0D 0A")},
    RequestCase{"GetTemperatureProtect", [](LinkPort& l, Sink& s) { return getTemperatureProtect(l, s.bytes); },
                requestFrame(0x3A, "")},
    RequestCase{"ProtocolTypeWorkedExample", setProtocolTypeWith(1), hex("A5 5A 00 0A 06 00 01 0D 0D 0A")},
    RequestCase{"ProtocolTypeZero", setProtocolTypeWith(0), requestFrame(0x06, "00 00")},
    RequestCase{"ProtocolTypeTwo", setProtocolTypeWith(2), requestFrame(0x06, "00 02")},
    RequestCase{"ProtocolTypeLowByteZero", setProtocolTypeWith(0x100), requestFrame(0x06, "00 00")},
    RequestCase{"GetProtocolTypeWorkedExample", [](LinkPort& l, Sink& s) { return getProtocolType(l, s.bytes); },
                hex("A5 5A 00 09 06 01 0E 0D 0A")}),
    caseName<RequestCase>);

TEST(Filter, LongestFilterFillsTheSendBuffer) {
    ScriptedLink link;
    // 752 bits are 94 bytes, which with the 6 bytes before them make a 100-byte payload. No reply
    // is queued, so the result is left unchecked and the sent frame is what counts.
    setFilter(link, 0, 1, 0, 752, kFilterData);
    const Bytes frame = link.lastWrite();
    // Has to stop the test on failure, since the next check takes iterators up to offset 16.
    ASSERT_EQ(frame.size(), 8u + 100);
    // The payload starts at offset 5, after two marker bytes, two length bytes and the code; 02 F0
    // is 752.
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 16), hex("00 01 00 00 02 F0 30 00 AB FF 11"));
}

// Kept apart from RequestCase, whose check demands exactly one write; here the write list must
// stay empty.
struct UnsentCase {
    const char* name;
    Call call;
    Refusal refusal;
};
// Lets GoogleTest print a failing parameter by its name instead of dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const UnsentCase& c) { return os << c.name; }

class ModeArgumentsRefused : public testing::TestWithParam<UnsentCase> {};
TEST_P(ModeArgumentsRefused, NothingIsSent) {
    ScriptedLink link;
    Sink sink;
    EXPECT_EQ(GetParam().call(link, sink), -1);
    EXPECT_TRUE(link.writes().empty());
    // Reads the detail left by the latest call, so no other settings call may come between.
    EXPECT_EQ(lastCallDetail().refusal, GetParam().refusal);
}
// The bit count is judged at full width: 0x10010 cut to 16 bits would look like 16, and 0xFFFFFFFF
// plus 7 for rounding up would wrap to 6 in 32 bits. The protocol type is judged by its low byte,
// so 0x103 counts as 3 and is refused, while 0x100 counts as 0 and is sent.
INSTANTIATE_TEST_SUITE_P(Refusals, ModeArgumentsRefused, testing::Values(
    UnsentCase{"Filter753Bits", setFilterWith(0, 1, 0, 753), Refusal::RequestTooLong},
    UnsentCase{"FilterLengthBeyond16Bits", setFilterWith(0, 1, 0, 0x10010), Refusal::RequestTooLong},
    UnsentCase{"FilterHugeLength", setFilterWith(0, 1, 0, 0xFFFFFFFFu), Refusal::RequestTooLong},
    UnsentCase{"ProtocolType3", setProtocolTypeWith(3), Refusal::ArgumentInvalid},
    UnsentCase{"ProtocolType255", setProtocolTypeWith(255), Refusal::ArgumentInvalid},
    UnsentCase{"ProtocolTypeLowByte3", setProtocolTypeWith(0x103), Refusal::ArgumentInvalid}),
    [](const testing::TestParamInfo<UnsentCase>& info) { return std::string(info.param.name); });

// Named wrappers let several reply cases share a call; the value read lands in the first byte of
// Sink.
int32_t fastId(LinkPort& l, Sink& s) { return getFastID(l, s.bytes); }
int32_t tagfocus(LinkPort& l, Sink& s) { return getTagfocus(l, s.bytes); }
int32_t dualSingel(LinkPort& l, Sink& s) { return getDualSingelMode(l, s.bytes); }
int32_t epcTid(LinkPort& l, Sink& s) { return getEPCTIDMode(l, s.bytes); }
int32_t temperatureProtect(LinkPort& l, Sink& s) { return getTemperatureProtect(l, s.bytes); }
int32_t protocolType(LinkPort& l, Sink& s) { return getProtocolType(l, s.bytes); }
// Writes nothing to Sink, so its cases expect the sentinels intact even on success.
int32_t setProtocolType1(LinkPort& l, Sink&) { return setProtocolType(l, 1); }

class ModeReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(ModeReplies, DecodesOrRefuses) { expectReply(GetParam()); }
// Getters other than protocol type expect status 01 and then the value; the dual/single case 01 02
// 09 shows a trailing byte being ignored. Protocol type demands exactly two bytes and reports a
// wrong length as ReplyTest, not ReplyTooShort. Its first byte must echo the request's, 01 for get
// and 00 for set. The getter refuses type 3, and setting type 1 needs 01 in second place.
INSTANTIATE_TEST_SUITE_P(Decoding, ModeReplies, testing::Values(
    ReplyCase{"FastID", fastId, "01 01", 0, {0x01}, {}},
    ReplyCase{"FastIDRefusedStatus", fastId, "00 01", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"FastIDShort", fastId, "01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"Tagfocus", tagfocus, "01 07", 0, {0x07}, {}},
    ReplyCase{"DualSingel", dualSingel, "01 02 09", 0, {0x02}, {}},
    ReplyCase{"DualSingelRefusedStatus", dualSingel, "02 02", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"EPCTID", epcTid, "01 01", 0, {0x01}, {}},
    ReplyCase{"EPCTIDShort", epcTid, "01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"TemperatureProtect", temperatureProtect, "01 01", 0, {0x01}, {}},
    ReplyCase{"TemperatureProtectRefused", temperatureProtect, "00 01", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"ProtocolType2", protocolType, "01 02", 0, {0x02}, {}},
    ReplyCase{"ProtocolType0", protocolType, "01 00", 0, {0x00}, {}},
    ReplyCase{"ProtocolTypeUnknown", protocolType, "01 03", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"ProtocolTypeThreeBytes", protocolType, "01 02 00", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"ProtocolTypeOneByte", protocolType, "01", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"ProtocolTypeWrongEcho", protocolType, "00 02", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"SetProtocolTypeAccepted", setProtocolType1, "00 01", 0, {}, {}},
    ReplyCase{"SetProtocolTypeWrongEcho", setProtocolType1, "01 01", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"SetProtocolTypeNotCarried", setProtocolType1, "00 00", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"SetProtocolTypeThreeBytes", setProtocolType1, "00 01 00", -1, {}, {}, Refusal::ReplyTest}),
    caseName<ReplyCase>);

TEST(ProtocolType, WorkedReplyFramesAreAccepted) {
    ScriptedLink link;
    // Whole frames are scripted here instead of payloads: code 07 answers 06, and 0C is the XOR of
    // 00 0A 07 00 01.
    link.queueRead(hex("A5 5A 00 0A 07 00 01 0C 0D 0A"));
    EXPECT_EQ(setProtocolType(link, 1), 0);

    // A second link keeps this exchange apart from the replies and writes of the first.
    ScriptedLink getLink;
    getLink.queueRead(hex("A5 5A 00 0A 07 01 02 0E 0D 0A"));
    // Starts at a value other than the expected 2, so a getter that returned 0 without writing
    // would be caught.
    uint8_t type = 0xEE;
    EXPECT_EQ(getProtocolType(getLink, &type), 0);
    EXPECT_EQ(type, 2);
}

}  // namespace
}  // namespace tavoro::test
