/*
 * Checks the functions that turn command-line text into values and those that format values for
 * display. The parsing tests set accepted spellings against texts that must raise UsageError, with
 * cases placed on both sides of a limit. No state is shared, so the tests can run in any order.
 */
#include "values.h"

#include <gtest/gtest.h>

namespace tavoro::cli {
namespace {

TEST(ValueParsing, BanksByNameOrNumber) {
    // Names match in either case, and a number need not belong to a named bank: 7 is accepted,
    // while 256 no longer fits a byte.
    const struct { const char* text; uint8_t bank; } cases[] = {
        {"reserved", 0}, {"epc", 1}, {"TID", 2}, {"user", 3}, {"7", 7}, {"0x03", 3}};
    for (const auto& c : cases) EXPECT_EQ(parseBank(c.text), c.bank) << c.text;
    for (const char* bad : {"flash", "256", "", "-1"}) EXPECT_THROW(parseBank(bad), UsageError) << bad;
    EXPECT_EQ(bankName(3), "user");
    EXPECT_EQ(bankName(9), "9");
}

TEST(ValueParsing, NumbersOutsideTheirRangeSaySoNegativeOnesToo) {
    // Text that is a number gets the range message even when negative or too large for 64 bits, as
    // the row of twenty nines is; it must not wrap round into range. Text without digits, or with
    // something after them, is called not a number.
    const struct { const char* text; const char* message; } refused[] = {
        {"-5", "power: -5 is out of range (0 to 255)"},
        {"256", "power: 256 is out of range (0 to 255)"},
        {"0x100", "power: 0x100 is out of range (0 to 255)"},
        {"99999999999999999999", "power: 99999999999999999999 is out of range (0 to 255)"},
        {"-", "power: not a number: \"-\""},
        {"5x", "power: not a number: \"5x\""},
        {"", "power: not a number: \"\""},
    };
    for (const auto& c : refused) {
        try {
            parseUnsigned(c.text, "power", 255);
            // Reached when nothing was thrown; without it an accepted value would pass unnoticed.
            ADD_FAILURE() << c.text << " accepted";
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(parseUnsigned("0xFF", "power", 255), 255u);
}

TEST(ValueParsing, ComPortsByNameOrNumber) {
    const struct { const char* text; int32_t port; } cases[] = {
        {"21", 21}, {"COM21", 21}, {"com3", 3}, {"Com10", 10}, {"255", 255}};
    for (const auto& c : cases) EXPECT_EQ(parseComPort(c.text), c.port) << c.text;
    // 255 is the highest port accepted, so COM256 fails by one.
    for (const char* bad : {"COM", "COMx", "COM256", "-1", "COM-1", "/dev/ttyS0", ""})
        EXPECT_THROW(parseComPort(bad), UsageError) << bad;
}

TEST(ValueParsing, HexIgnoresSeparatorsAndRefusesHalfBytes) {
    const Bytes expected = {0xE2, 0x8F};
    for (const char* text : {"E28F", "e2:8f", "0xE28F", "E2 8F", "E2-8F"})
        EXPECT_EQ(parseHex(text, "data"), expected) << text;
    // "0xE2 8" loses its prefix and space and leaves three digits, half a byte too many; "G1" has
    // an even length but a non-hex digit.
    for (const char* bad : {"E28", "G1", "0xE2 8"}) EXPECT_THROW(parseHex(bad, "data"), UsageError) << bad;
    EXPECT_THROW(parseHexOfSize("000000", "--password", 4), UsageError);
    EXPECT_EQ(parseHexOfSize("01020304", "--password", 4), (Bytes{1, 2, 3, 4}));
}

TEST(ValueParsing, TagFilterBitsMustNeedExactlyTheBytesGiven) {
    // The parts are bank, start bit, data and bit count. Twelve bits do not fit in one byte and do
    // fit in two, so E28F is the right length.
    const TagFilter partial = parseTagFilter("epc:32:E28F:12");
    EXPECT_EQ(partial.bank, 1);
    EXPECT_EQ(partial.startBit, 32u);
    EXPECT_EQ(partial.bits, 12u);
    EXPECT_EQ(partial.data, (Bytes{0xE2, 0x8F}));

    // Without a count, all bits of the data are used: one byte gives 8.
    EXPECT_EQ(parseTagFilter("user:0:30").bits, 8u);
    const TagFilter none = parseTagFilter("tid:16:");
    EXPECT_EQ(none.bits, 0u);
    EXPECT_EQ(none.dataOrNull(), nullptr);

    // Two bytes are too few for 17 bits and one too many for 8. The others lack the data part, end
    // in half a byte, or start one past the largest 16-bit value.
    for (const char* bad : {"epc:0:E28F:17", "epc:0:E28F:8", "epc:32", "epc:0:E2F", "epc:65536:00"})
        EXPECT_THROW(parseTagFilter(bad), UsageError) << bad;
}

TEST(ValueParsing, EndpointsAreWireBytesWithPortHighByteFirst) {
    const Endpoint endpoint = parseEndpoint("10.0.0.5:6000");
    EXPECT_EQ(endpoint.address, (std::array<uint8_t, 4>{0x0A, 0x00, 0x00, 0x05}));
    // 6000 is 0x17 * 256 + 0x70, that is 5888 + 112.
    EXPECT_EQ(endpoint.port, (std::array<uint8_t, 2>{0x17, 0x70}));
    EXPECT_EQ(formatEndpoint(endpoint), "10.0.0.5:6000");
    for (const char* bad : {"10.0.0:1", "10.0.0.256:1", "1.2.3.4:70000", "1.2.3.4"})
        EXPECT_THROW(parseEndpoint(bad), UsageError) << bad;
}

TEST(ValueParsing, FrequenciesInKilohertzOrMegahertz) {
    // A bare number is in kilohertz. 16777215 is the largest value that fits three bytes and the
    // last one accepted.
    const struct { const char* text; int32_t kilohertz; } cases[] = {
        {"920125", 920125}, {"920125kHz", 920125}, {"920.125MHz", 920125},
        {"920MHz", 920000}, {"920.5mhz", 920500}, {"16777215", 0xFFFFFF}};
    for (const auto& c : cases) EXPECT_EQ(parseFrequency(c.text), c.kilohertz) << c.text;
    // 920.1234 MHz would need a fraction of a kilohertz; 16777.216 MHz is 16777216 kHz, one past
    // the limit.
    for (const char* bad : {"920.1234MHz", "16777216", "16777.216MHz", "fast"})
        EXPECT_THROW(parseFrequency(bad), UsageError) << bad;
}

TEST(ValueFormatting, FrequenciesForPeople) {
    // Trailing zeros of the fraction are dropped, so 902750 shows as 902.75 MHz; below 1000 the
    // value stays in kilohertz.
    const struct { int32_t kilohertz; const char* shown; } cases[] = {
        {920125, "920.125 MHz"}, {920000, "920 MHz"}, {920500, "920.5 MHz"},
        {902750, "902.75 MHz"}, {999, "999 kHz"}, {0, "0 kHz"}};
    for (const auto& c : cases) EXPECT_EQ(formatFrequency(c.kilohertz), c.shown);
}

}  // namespace
}  // namespace tavoro::cli
