// The virtual reader's settings commands against requests the library never
// sends: a payload too short for the command, or a value the reader does not
// know, is refused with status 0 and leaves the reader's state as it was.
#include <gtest/gtest.h>

#include "simulator/engine_helpers.h"

namespace tavoro::sim::test {
namespace {

struct MalformedSet {
    const char* name;
    uint8_t code;
    const char* payload;  // hex
    const char* reply;    // hex
    const char* key;      // the state the request would have changed
};
std::ostream& operator<<(std::ostream& os, const MalformedSet& c) { return os << c.name; }

const MalformedSet kMalformedSets[] = {
    {"PowerFiveBytes", 0x10, "02 01 0B B8 0B", "00", "power"},
    {"HoppingCountBeyondEntries", 0x14, "02 0E 0A 3D", "00", "hopping"},
    {"HoppingEmpty", 0x14, "", "00", "hopping"},
    {"Gen2ThreeBytes", 0x20, "A5 3C 5A", "00", "gen2"},
    {"CWEmpty", 0x24, "", "00", "cw"},
    {"AntennaOneByte", 0x28, "01 03", "00", "antenna"},
    {"RegionFlagOnly", 0x2C, "01", "00", "region"},
    {"WorkTimeNoLowByte", 0x4A, "12 01", "00", "antenna-work-time.2"},
    {"RFLinkNoValue", 0x52, "00 01", "00", "rf-link"},
    {"DwellSevenBytes", 0xB2, "00 00 00 64 00 00 03", "00", "dwell"},
    {"FastIDEmpty", 0x5C, "", "00", "fastid"},
    {"DualSingleFlagOnly", 0x6A, "01", "00", "dual-single"},
    {"FilterDataShorterThanLength", 0x6E, "00 01 00 20 00 10 30", "00", "filter"},
    {"ProtocolTypeUnknown", 0x06, "00 03", "00 00", "protocol-type"},
    {"ProtocolTypeMissing", 0x06, "00", "00 00", "protocol-type"},
    {"AddressFiveBytes", 0xA1, "01 0A 00 00 05 17", "00", "ip"},
    {"WorkModeMissing", 0xA1, "05", "00", "work-mode"},
    {"IOControlTwoBytes", 0xA1, "09 01 01", "00", "io-control"},
};

class SimMalformedSet : public testing::TestWithParam<MalformedSet> {};

TEST_P(SimMalformedSet, IsRefusedAndChangesNothing) {
    EngineHarness h;
    const MalformedSet& c = GetParam();
    const std::string before = h.control(std::string("get ") + c.key);
    EXPECT_EQ(h.exchange(c.code, hexBytes(c.payload)), hexBytes(c.reply));
    EXPECT_EQ(h.control(std::string("get ") + c.key), before);
}

INSTANTIATE_TEST_SUITE_P(Settings, SimMalformedSet, testing::ValuesIn(kMalformedSets),
                         [](const testing::TestParamInfo<MalformedSet>& info) { return std::string(info.param.name); });

TEST(SimSettings, WorkTimeQueryWithoutAntennaIsRefused) {
    EngineHarness h;
    EXPECT_EQ(h.exchange(0x4C), hexBytes("00"));
    EXPECT_EQ(h.exchange(0x4C, hexBytes("12 00")), hexBytes("01 12 00 C8"));  // antenna 2 (low 4 bits)
}

}  // namespace
}  // namespace tavoro::sim::test
