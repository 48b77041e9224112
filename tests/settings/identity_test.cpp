// Identity and status queries: versions, device identifier, temperature.
#include "settings_cases.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// Checks the argument-free queries by handing these wrappers to table cases: expectRequest
// compares the bytes sent, while expectReply feeds a payload back and compares result, refusal and
// Sink contents. The wrappers give the calls one signature and steer output into Sink, text into
// bytes and numbers into integers, so a write past the expected data breaks a sentinel.
int32_t hardware(LinkPort& l, Sink& s) { return getHardwareVersion(l, s.bytes); }
int32_t software(LinkPort& l, Sink& s) { return getSoftwareVersion(l, s.bytes); }
// The identifier is unsigned while Sink holds int32_t slots, so a reply of FF FF FF FF shows up in
// the table as -1.
int32_t deviceId(LinkPort& l, Sink& s) { return getDeviceID(l, reinterpret_cast<uint32_t*>(s.integers)); }
int32_t temperature(LinkPort& l, Sink& s) { return getTemperature(l, s.integers); }

TEST(IdentityQueries, TemperatureWorkedExampleOnTheWire) {
    ScriptedLink link;
    // Length 00 0B counts the whole 11-byte frame, and 35 is request code 34 plus one. After
    // status 01, 0A 28 is 2600 hundredths, hence 26. The 1D is the XOR of the bytes from the
    // length to the last data byte.
    link.queueRead(hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0A"));
    int32_t value = -7;
    EXPECT_EQ(getTemperature(link, &value), 0);
    EXPECT_EQ(link.lastWrite(), hex("A5 5A 00 08 34 3C 0D 0A"));
    EXPECT_EQ(value, 26);
}

TEST(IdentityQueries, HardwareVersionWorkedExampleOnTheWire) {
    ScriptedLink link;
    link.queueRead(hex("A5 5A 00 0B 01 01 02 03 0A 0D 0A"));
    uint8_t text[8];
    // The buffer is one byte longer than the expected output, so the last EE proves where writing
    // stopped.
    std::memset(text, 0xEE, sizeof text);
    EXPECT_EQ(getHardwareVersion(link, text), 0);
    EXPECT_EQ(link.lastWrite(), hex("A5 5A 00 08 00 08 0D 0A"));
    EXPECT_EQ(Bytes(text, text + 8), hex("06 56 31 2E 32 2E 33 EE"));  // no terminating zero
}

class IdentityRequests : public testing::TestWithParam<RequestCase> {};
TEST_P(IdentityRequests, SendsNoPayload) { expectRequest(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Frames, IdentityRequests, testing::Values(
    RequestCase{"Hardware", hardware, hex("A5 5A 00 08 00 08 0D 0A")},
    RequestCase{"Software", software, requestFrame(0x02, "")},
    RequestCase{"DeviceId", deviceId, requestFrame(0x04, "")},
    RequestCase{"Temperature", temperature, hex("A5 5A 00 08 34 3C 0D 0A")}), caseName<RequestCase>);

class IdentityReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(IdentityReplies, DecodesOrRefuses) { expectReply(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Decoding, IdentityReplies, testing::Values(
    ReplyCase{"HardwareDigits", hardware, "01 02 03", 0, hex("06 56 31 2E 32 2E 33"), {}},
    ReplyCase{"HardwareTenIsColon", hardware, "0A 00 00", 0, hex("06 56 3A 2E 30 2E 30"), {}},
    ReplyCase{"HardwareStatusZeroIsData", hardware, "00 00 00", 0, hex("06 56 30 2E 30 2E 30"), {}},
    ReplyCase{"HardwareExtraBytesIgnored", hardware, "01 02 03 04", 0, hex("06 56 31 2E 32 2E 33"), {}},
    ReplyCase{"SoftwareOneTwoDigitNumber", software, "01 0C 03", 0, hex("08 56 31 2E 31 32 2E 33"), {}},
    ReplyCase{"SoftwareLongest", software, "0A 0B 0C", 0, hex("0A 56 31 30 2E 31 31 2E 31 32"), {}},
    ReplyCase{"SoftwareZeros", software, "00 00 00", 0, hex("07 56 30 2E 30 2E 30"), {}},
    ReplyCase{"SoftwareHundredsNoThirdDigit", software, "64 FF 09", 0, hex("09 56 3A 30 2E 49 35 2E 39"), {}},
    ReplyCase{"DeviceId258", deviceId, "00 00 01 02", 0, {}, {258}},
    ReplyCase{"DeviceIdAllOnes", deviceId, "FF FF FF FF", 0, {}, {-1}},
    ReplyCase{"TemperatureRemainderDropped", temperature, "01 00 63", 0, {}, {0}},
    ReplyCase{"TemperatureHighest", temperature, "01 FF FF", 0, {}, {655}},
    ReplyCase{"TemperatureRefusedStatus", temperature, "00 0A 28", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"HardwareShort", hardware, "01 02", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"SoftwareShort", software, "01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"DeviceIdShort", deviceId, "00 00 01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"TemperatureShort", temperature, "01 0A", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"TemperatureEmpty", temperature, "", -1, {}, {}, Refusal::ReplyTooShort}),
    caseName<ReplyCase>);

}  // namespace
}  // namespace tavoro::test
