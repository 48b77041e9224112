// Every setting through the library's exported C API against the virtual
// reader over 127.0.0.1 TCP: a set, then its get, returns what was set from
// reader state; a refusing or failing reader gives -1 and leaves the outputs
// alone; arguments that cannot be sent never reach the reader.
//
// Runs natively over libtavoro.so and under Wine over Tavoro.dll, one case at
// a time against the reader of a CTest fixture ($TAVORO_SIM_READY); each case
// starts from the reader's defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_control.h"
#include "tavoro.h"

namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using Values = std::vector<int32_t>;

// Doubles as the integer sentinel, widened to 238. No expected result in this file contains 238,
// so a getter that succeeds as expected cannot be mistaken for one that wrote nothing.
constexpr uint8_t kUnset = 0xEE;

// One getter call into sentinel-filled caller memory: its result, what it
// wrote (each output byte or integer as one value), and whether every output
// still holds its sentinel.
struct Got {
    int32_t result;
    Values values;
    bool untouched = false;
};
using Getter = std::function<Got()>;

Got bytesGot(int32_t result, const uint8_t* bytes, size_t count) {
    Got got{result, Values(bytes, bytes + count)};
    got.untouched = got.values == Values(count, kUnset);
    return got;
}

// N is the size of the caller's buffer and has to cover the longest answer the getter can write. A
// larger N leaves sentinels behind the answer, which shows that the getter stopped in time: with N
// = 8, a version answer of 7 bytes must end in one kUnset.
template <size_t N>
Getter byteGetter(int32_t (*get)(uint8_t*)) {
    return [get] {
        uint8_t out[N];
        std::memset(out, kUnset, sizeof out);
        const int32_t result = get(out);
        return bytesGot(result, out, N);
    };
}

Getter addressGetter(int32_t (*get)(uint8_t*, uint8_t*)) {
    return [get] {
        uint8_t out[6];
        std::memset(out, kUnset, sizeof out);
        const int32_t result = get(out, out + 4);
        return bytesGot(result, out, 6);
    };
}

Got hoppingGot() {
    int32_t table[34];
    for (int32_t& v : table) v = kUnset;
    const int32_t result = UHFGetJumpFrequency(table);
    // Slot 0 is a count only after success; after a refusal it still holds 238, which would slice
    // far past the 34 slots. Count 0 then leaves that one slot in values, while untouched looks at
    // the whole array.
    const size_t count = result == 0 ? size_t(table[0]) : 0;
    Got got{result, Values(table, table + 1 + count)};
    got.untouched = Values(table, table + 34) == Values(34, kUnset);
    return got;
}

Got gen2Got() {
    uint8_t f[14];
    std::memset(f, kUnset, sizeof f);
    const int32_t result = UHFGetGen2(f + 0, f + 1, f + 2, f + 3, f + 4, f + 5, f + 6, f + 7, f + 8,
                                      f + 9, f + 10, f + 11, f + 12, f + 13);
    return bytesGot(result, f, 14);
}

Got workTimeGot(int32_t antenna) {
    int32_t time = kUnset;
    const int32_t result = UHFGetANTWorkTime(antenna, &time);
    return {result, {time}, time == kUnset};
}

class SettingsOverTcp : public testing::Test {
protected:
    // The API functions take no handle, so one connection serves the whole suite. A missing reader
    // or a failed connect is kept in the statics and reported by SetUp for each case.
    static void SetUpTestSuite() {
        reader_ = SimEndpoints::fromEnvironment();
        if (reader_) connected_ = TCPConnect("127.0.0.1", reader_->tcpPort) == 0;
    }
    static void TearDownTestSuite() {
        if (connected_) TCPDisconnect();
        // The derived fixtures use the same statics; clearing the flag makes a later suite in this
        // process depend on its own TCPConnect, not on the link just closed.
        connected_ = false;
    }
    void SetUp() override {
        ASSERT_TRUE(reader_) << "no virtual reader: $TAVORO_SIM_READY names no ready file";
        ASSERT_TRUE(connected_) << "TCPConnect to the virtual reader failed";
        ASSERT_TRUE(control_.connect(reader_->controlPort)) << "no control channel";
        ASSERT_EQ(control_.command("reset"), "ok");
    }
    // The reader's own value of a state key, or the control error.
    std::string state(const std::string& key) {
        // The answer "ok 27" gives "27"; a bare "ok" is a key with an empty value, as the hopping
        // table has in the HoppingEmpty row. Anything else is passed on whole, so a failed
        // comparison prints the control error.
        const std::string answer = control_.command("get " + key);
        if (answer == "ok") return "";
        return answer.compare(0, 3, "ok ") == 0 ? answer.substr(3) : answer;
    }
    uint64_t framesIn() {
        const std::string stats = control_.command("stats");
        const size_t at = stats.find("frames-in=");
        return at == std::string::npos ? ~0ull : std::strtoull(stats.c_str() + at + 10, nullptr, 10);
    }

    SimControl control_;
    static std::optional<SimEndpoints> reader_;
    static bool connected_;
};
std::optional<SimEndpoints> SettingsOverTcp::reader_;
bool SettingsOverTcp::connected_ = false;

TEST_F(SettingsOverTcp, IdentityQueriesDecodeTheReadersState) {
    ASSERT_TRUE(control_.ok("set hardware-version 1.2.3"));
    ASSERT_TRUE(control_.ok("set software-version 10.0.12"));
    ASSERT_TRUE(control_.ok("set device-id 0x80000102"));
    ASSERT_TRUE(control_.ok("set temperature 6599"));

    const Got hardware = byteGetter<8>(UHFGetHardwareVersion)();
    EXPECT_EQ(hardware.result, 0);
    EXPECT_EQ(hardware.values, (Values{6, 'V', '1', '.', '2', '.', '3', kUnset}));
    // Here the first byte is one more than the characters after it: V10.0.12 has eight and the
    // expected byte is 9. The hardware version above counts its six exactly.
    const Got software = byteGetter<11>(UHFGetSoftwareVersion)();
    EXPECT_EQ(software.result, 0);
    EXPECT_EQ(software.values, (Values{9, 'V', '1', '0', '.', '0', '.', '1', '2', kUnset, kUnset}));

    uint32_t id = 0;
    EXPECT_EQ(UHFGetDeviceID(&id), 0);
    EXPECT_EQ(id, 0x80000102u);
    // 6599 must give 65: the last two decimal digits are cut off, where rounding would give 66.
    // The start value -7 shows up if the call succeeds without writing.
    int32_t temperature = -7;
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);
    EXPECT_EQ(temperature, 65);
}

// The identity queries over the serial link: the COM port the fixture maps
// to the reader's pseudo-terminal under Wine, the pseudo-terminal natively.
// The reader is shared with the other cases, which leave their settings and
// faults behind in whatever order CTest runs them: reset first.
class IdentityOverSerial : public testing::Test {
protected:
    void SetUp() override {
        const std::optional<SimEndpoints> reader = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(reader && !reader->ptyPath.empty()) << "no virtual reader with a pty ($TAVORO_SIM_READY)";
        ASSERT_TRUE(control_.connect(reader->controlPort)) << "no control channel";
        ASSERT_EQ(control_.command("reset"), "ok");
#if defined(_WIN32)
        ASSERT_EQ(ComOpen(TAVORO_SETTINGS_COM), 0);
#else
        ASSERT_EQ(ComOpenPath(reader->ptyPath.c_str()), 0);
#endif
    }
    // GoogleTest calls this even after a failed SetUp, so ClosePort can run with no port open.
    void TearDown() override { ClosePort(); }

    SimControl control_;
};

// The buffers fit the answers exactly: 1 + 6 bytes for V1.2.3 and 1 + 7 for V2.10.5, whose first
// byte is again one above its character count. Nothing is set here, so the values are those the
// reset leaves.
TEST_F(IdentityOverSerial, FourQueriesSucceed) {
    const Got hardware = byteGetter<7>(UHFGetHardwareVersion)();
    EXPECT_EQ(hardware.result, 0);
    EXPECT_EQ(hardware.values, (Values{6, 'V', '1', '.', '2', '.', '3'}));
    const Got software = byteGetter<8>(UHFGetSoftwareVersion)();
    EXPECT_EQ(software.result, 0);
    EXPECT_EQ(software.values, (Values{8, 'V', '2', '.', '1', '0', '.', '5'}));
    uint32_t id = 0;
    EXPECT_EQ(UHFGetDeviceID(&id), 0);
    EXPECT_EQ(id, 0x12345678u);
    int32_t temperature = -7;
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);
    EXPECT_EQ(temperature, 26);
}

// A setter, the getter that reads it back, what it must return, the reader's
// own record of it (control key and value), and the fault actions with which
// the reader refuses each: a status other than 1 where the reply carries one
// (the protocol-type set: a wrong echo), a broken reply for the getters whose
// R[0] is already data.
struct RoundTrip {
    const char* name;
    std::function<int32_t()> set;
    Getter get;
    // The result is part of the row because success is not 0 everywhere: the IO control getter
    // returns 2.
    Got expected;
    const char* key;
    const char* keyValue;
    const char* setRefusal = "status=00";
    const char* getRefusal = "status=00";
};

const uint8_t kAntennas[2] = {0x03, 0x80};
const uint8_t kAddress[4] = {0x0A, 0x00, 0x00, 0x05};
const uint8_t kPort[2] = {0x17, 0x70};
const uint8_t kFilter[2] = {0x30, 0x00};
// The reader records 0x7F0E2A32 as 0x0E2A32, which is 928306, and the getter returns that number,
// so this entry does not come back as it was passed.
const int32_t kHopping[3] = {902750, 915250, 0x7F0E2A32};  // the top byte is not sent

// Some rows pin a conversion: the 14 Gen2 values are held as four bytes, and the IO control
// argument 0x105 is recorded as 05, its low byte. HoppingEmpty passes a null table, which count 0
// must allow. The two TempVal rows pair the setter of one name with the getter of the other, so
// both must reach the same reader key.
const RoundTrip kRoundTrips[] = {
    {"Power", [] { return UHFSetPower(1, 27); }, byteGetter<1>(UHFGetPower), {0, {27}}, "power", "27",
     "status=00", "status=02"},  // the power getter takes status 0 as well
    {"Hopping", [] { return UHFSetJumpFrequency(3, kHopping); }, hoppingGot,
     {0, {3, 902750, 915250, 0x0E2A32}}, "hopping", "902750,915250,928306", "status=00", "checksum"},
    {"HoppingEmpty", [] { return UHFSetJumpFrequency(0, nullptr); }, hoppingGot, {0, {0}}, "hopping", "",
     "status=00", "checksum"},
    {"Gen2", [] { return UHFSetGen2(5, 1, 0, 1, 3, 12, 5, 1, 1, 0, 3, 0, 0, 3); }, gen2Got,
     {0, {5, 1, 0, 1, 3, 12, 5, 1, 1, 0, 3, 0, 0, 3}}, "gen2", "A5 3C 5A C3", "status=00", "checksum"},
    {"CW", [] { return UHFSetCW(1); }, byteGetter<1>(UHFGetCW), {0, {1}}, "cw", "1", "status=00", "checksum"},
    {"Antennas", [] { return UHFSetANT(1, kAntennas); }, byteGetter<2>(UHFGetANT), {0, {0x03, 0x80}},
     "antenna", "03 80", "status=00", "checksum"},
    {"Region", [] { return UHFSetRegion(1, 3); }, byteGetter<1>(UHFGetRegion), {0, {3}}, "region", "3"},
    {"AntennaWorkTime", [] { return UHFSetANTWorkTime(2, 1, 300); }, [] { return workTimeGot(2); },
     {0, {300}}, "antenna-work-time.2", "300"},
    {"RFLink", [] { return UHFSetRFLink(1, 2); }, byteGetter<1>(UHFGetRFLink), {0, {2}}, "rf-link", "2"},
    {"FastID", [] { return UHFSetFastID(1); }, byteGetter<1>(UHFGetFastID), {0, {1}}, "fastid", "1"},
    {"Tagfocus", [] { return UHFSetTagfocus(1); }, byteGetter<1>(UHFGetTagfocus), {0, {1}}, "tagfocus", "1"},
    {"DualSingel", [] { return UHFSetDualSingelMode(1, 2); }, byteGetter<1>(UHFGetDualSingelMode), {0, {2}},
     "dual-single", "2"},
    {"EPCTID", [] { return UHFSetEPCTIDMode(1, 1); }, byteGetter<1>(UHFGetEPCTIDMode), {0, {1}}, "epc-tid", "1"},
    {"TemperatureProtect", [] { return UHFSetTemperatureProtect(1); }, byteGetter<1>(UHFGetTemperatureProtect),
     {0, {1}}, "temperature-protect", "1"},
    {"TempValIsTheSameSetting", [] { return UHFSetTempVal(2); }, byteGetter<1>(UHFGetTemperatureProtect),
     {0, {2}}, "temperature-protect", "2"},
    {"TempValReadsTheSameSetting", [] { return UHFSetTemperatureProtect(3); }, byteGetter<1>(UHFGetTempVal),
     {0, {3}}, "temperature-protect", "3"},
    {"ProtocolType", [] { return UHFSetProtocolType(2); }, byteGetter<1>(UHFGetProtocolType), {0, {2}},
     "protocol-type", "2", "status=01"},
    {"OwnAddress", [] { return UHFSetIp(kAddress, kPort); }, addressGetter(UHFGetIp),
     {0, {0x0A, 0x00, 0x00, 0x05, 0x17, 0x70}}, "ip", "0A 00 00 05 17 70"},
    {"DestinationAddress", [] { return UHFSetDestIp(kAddress, kPort); }, addressGetter(UHFGetDestIp),
     {0, {0x0A, 0x00, 0x00, 0x05, 0x17, 0x70}}, "dest-ip", "0A 00 00 05 17 70"},
    {"WorkMode", [] { return UHFSetWorkMode(1); }, byteGetter<1>(UHFGetWorkMode), {0, {1}}, "work-mode", "1"},
    {"Beep", [] { return UHFSetBeep(0); }, byteGetter<1>(UHFGetBeep), {0, {0}}, "beep", "0"},
    {"IOControlReturnsTwo", [] { return UHFSetIOControl(1, 1, 0x105); }, byteGetter<2>(UHFGetIOControl),
     {2, {1, 1}}, "io-control", "01 01 05"},
};

std::ostream& operator<<(std::ostream& os, const RoundTrip& c) { return os << c.name; }

class SettingRoundTrip : public SettingsOverTcp, public testing::WithParamInterface<RoundTrip> {};

TEST_P(SettingRoundTrip, GetReturnsWhatWasSet) {
    const RoundTrip& c = GetParam();
    ASSERT_EQ(c.set(), 0);
    // The control channel checks the setter on its own. Without it, a setter and a getter that mix
    // up the same two fields would cancel each other out.
    EXPECT_EQ(state(c.key), c.keyValue);
    const Got got = c.get();
    EXPECT_EQ(got.result, c.expected.result);
    EXPECT_EQ(got.values, c.expected.values);
}

TEST_P(SettingRoundTrip, RefusedSetChangesNothing) {
    const RoundTrip& c = GetParam();
    // This get has to come before the fault is armed, because next=1 applies to the next request,
    // which must be the set. The values are the defaults left by the reset, and the second get
    // shows that the refused set did not replace them.
    const Got before = c.get();
    ASSERT_EQ(before.result, c.expected.result);
    ASSERT_TRUE(control_.ok(std::string("fault next=1 ") + c.setRefusal));
    EXPECT_EQ(c.set(), -1);
    const Got after = c.get();
    EXPECT_EQ(after.result, before.result);
    EXPECT_EQ(after.values, before.values);
}

TEST_P(SettingRoundTrip, RefusedGetWritesNothing) {
    const RoundTrip& c = GetParam();
    ASSERT_EQ(c.set(), 0);
    ASSERT_TRUE(control_.ok(std::string("fault next=1 ") + c.getRefusal));
    const Got got = c.get();
    EXPECT_EQ(got.result, -1);
    EXPECT_TRUE(got.untouched);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST_F(SettingsOverTcp, SettersWithoutGetterReachReaderState) {
    EXPECT_EQ(UHFDwell(100, 1000), 0);
    EXPECT_EQ(state("dwell"), "100,1000");
    // The recorded bytes follow the arguments: 00, 01, then 32 as 00 20 and 16 as 00 10, high byte
    // first, then the 16 bits of kFilter as 30 00.
    EXPECT_EQ(UHFSetFilter(0, 1, 32, 16, kFilter), 0);
    EXPECT_EQ(state("filter"), "00 01 00 20 00 10 30 00");
}

TEST_F(SettingsOverTcp, WorkTimeIsKeptPerAntenna) {
    ASSERT_EQ(UHFSetANTWorkTime(2, 1, 300), 0);
    // 65535 is the largest 16-bit value; it must come back positive, not sign-extended to -1.
    // Antenna 4 is not set and has to show the default 200.
    ASSERT_EQ(UHFSetANTWorkTime(3, 0, 65535), 0);
    EXPECT_EQ(workTimeGot(2).values, (Values{300}));
    EXPECT_EQ(workTimeGot(3).values, (Values{65535}));
    EXPECT_EQ(workTimeGot(4).values, (Values{200}));
}

TEST_F(SettingsOverTcp, DefaultModeRestoresSettingsAndSoftResetKeepsThem) {
    ASSERT_EQ(UHFSetRegion(1, 3), 0);
    // The soft reset has to be checked while region 3 is still set; after the default mode the
    // region is 1 again and a lost setting could not be told apart.
    EXPECT_EQ(UHFSetSoftReset(), 0);
    EXPECT_EQ(byteGetter<1>(UHFGetRegion)().values, (Values{3}));
    EXPECT_EQ(UHFSetDefaultMode(), 0);
    EXPECT_EQ(byteGetter<1>(UHFGetRegion)().values, (Values{1}));
}

TEST_F(SettingsOverTcp, ArgumentsThatCannotBeSentNeverReachTheReader) {
    std::vector<int32_t> table(85, 920125);
    // 753 bits need 95 bytes, since 94 bytes hold 752, so the array backs the whole length that is
    // claimed.
    const uint8_t filter[95] = {};
    const uint64_t before = framesIn();
    EXPECT_EQ(UHFSetJumpFrequency(85, table.data()), -1);
    EXPECT_EQ(UHFSetFilter(0, 1, 0, 753, filter), -1);
    EXPECT_EQ(UHFSetProtocolType(3), -1);
    // A result of -1 alone would not prove a local refusal, since the reader also refuses protocol
    // type 3. The unchanged frame count does.
    EXPECT_EQ(framesIn(), before);
    EXPECT_EQ(state("protocol-type"), "0");
}

TEST_F(SettingsOverTcp, HoppingTableComesBackOnlyWhenTheReplyBufferHoldsIt) {
    std::vector<int32_t> table;
    for (int32_t i = 0; i < 34; ++i) table.push_back(902750 + 500 * i);
    ASSERT_EQ(UHFSetJumpFrequency(33, table.data()), 0);
    // The braces make a vector with the single element 33, the count; parentheses would make 33
    // zeros.
    Values expected{33};
    expected.insert(expected.end(), table.begin(), table.begin() + 33);
    const Got got = hoppingGot();
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.values, expected);

    // The setter accepts 34 entries, but the getter would need 35 slots for them. It has to refuse
    // before writing anything, as hoppingGot supplies 34.
    ASSERT_EQ(UHFSetJumpFrequency(34, table.data()), 0);
    const Got tooMany = hoppingGot();
    EXPECT_EQ(tooMany.result, -1);
    EXPECT_TRUE(tooMany.untouched);
}

// Replies the library must refuse, one fault each, against one getter per
// reply layout; the outputs keep their sentinels.
struct BadReply {
    const char* name;
    const char* fault;
    Getter get;
};

// short=N leaves N reply bytes: the hopping reply cut to 7 holds the count and two entries of
// three bytes, though its count says 10. A first byte of 00 is refused by the address getter in
// kRoundTrips and 01 is refused here, so neither status value passes for the echo.
const BadReply kBadReplies[] = {
    {"TemperatureShort", "fault cmd=34 next=1 short=2", byteGetter<4>(
         [](uint8_t* out) { return UHFGetTemperature(reinterpret_cast<int32_t*>(out)); })},
    {"HardwareVersionShort", "fault cmd=00 next=1 short=2", byteGetter<7>(UHFGetHardwareVersion)},
    {"PowerStatusTwo", "fault cmd=12 next=1 status=02", byteGetter<1>(UHFGetPower)},
    {"Gen2Short", "fault cmd=22 next=1 short=3", gen2Got},
    {"HoppingCountBeyondReply", "fault cmd=16 next=1 short=7", hoppingGot},  // count 10, two entries
    {"RegionOnlyStatus", "fault cmd=2E next=1 short=1", byteGetter<1>(UHFGetRegion)},
    {"AddressShort", "fault cmd=A1/02 next=1 short=6", addressGetter(UHFGetIp)},
    {"AddressStatusForEcho", "fault cmd=A1/02 next=1 status=01", addressGetter(UHFGetIp)},
    {"IOControlTwoBytes", "fault cmd=A1/0A next=1 short=2", byteGetter<2>(UHFGetIOControl)},
    {"ProtocolTypeWrongEcho", "fault cmd=06/01 next=1 status=00", byteGetter<1>(UHFGetProtocolType)},
    {"NoAnswer", "fault cmd=2A next=1 silent", byteGetter<2>(UHFGetANT)},
    {"WrongChecksum", "fault cmd=26 next=1 checksum", byteGetter<1>(UHFGetCW)},
    {"OtherCommandsCode", "fault cmd=5E next=1 code=13", byteGetter<1>(UHFGetFastID)},
};

std::ostream& operator<<(std::ostream& os, const BadReply& c) { return os << c.name; }

class RefusedReply : public SettingsOverTcp, public testing::WithParamInterface<BadReply> {};

TEST_P(RefusedReply, GivesMinusOneAndWritesNothing) {
    ASSERT_TRUE(control_.ok(GetParam().fault));
    const Got got = GetParam().get();
    EXPECT_EQ(got.result, -1);
    EXPECT_TRUE(got.untouched);
}

INSTANTIATE_TEST_SUITE_P(Replies, RefusedReply, testing::ValuesIn(kBadReplies),
                         [](const testing::TestParamInfo<BadReply>& info) { return std::string(info.param.name); });

}  // namespace
