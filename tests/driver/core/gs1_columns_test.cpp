/*
 * Checks the GS1 decoder and the SGTIN-96 encoder against each other: one test turns an EPC into
 * scheme, GTIN and serial, the other builds the same EPC from those values. Both are callables
 * that fill an output argument and return whether they succeeded.
 */
#include "driver/core/gs1_columns.h"

#include <gtest/gtest.h>

namespace {

using orvalis::driver::DriverError;
using orvalis::driver::Gs1Columns;
using orvalis::driver::parseHex;

std::vector<uint8_t> bytes(const char* hex) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(parseHex(hex, out));
    return out;
}

TEST(Gs1Columns, AnSgtinGivesItsGtinAndSerialOtherGs1SchemesTheirSchemeOthersNothing) {
    const auto decode = orvalis::driver::gs1Decoder();
    Gs1Columns columns;
    ASSERT_TRUE(decode(bytes("3074257BF7194E4000001A85"), columns));
    EXPECT_EQ(columns.scheme, "sgtin-96");
    EXPECT_EQ(columns.gtin, "80614141123458");
    EXPECT_EQ(columns.serial, "6789");
    // The same Gs1Columns is passed again, so the SGTIN's GTIN and serial must not linger in it.
    ASSERT_TRUE(decode(bytes("3174257BF4499602D2000000"), columns)) << "an SSCC-96";
    EXPECT_EQ(columns.scheme, "sscc-96");
    EXPECT_TRUE(columns.gtin.empty());
    EXPECT_TRUE(columns.serial.empty());
    EXPECT_FALSE(decode(bytes("E2000017220A012345678901"), columns)) << "a chip serial, no GS1 header";
}

TEST(Gs1Columns, GtinAndSerialEncodeAsSgtin96OrSayWhyNot) {
    const auto encode = orvalis::driver::sgtin96Encoder();
    std::vector<uint8_t> epc;
    DriverError why;
    ASSERT_TRUE(encode({"80614141123458", "6789", 3, 7}, epc, why)) << why.english;
    EXPECT_EQ(orvalis::driver::hexText(epc), "3074257BF7194E4000001A85");
    // The check digit of 8061414112345 is 8 (weighted sum 102, and 110 - 102 = 8), so a final 9
    // must fail.
    EXPECT_FALSE(encode({"80614141123459", "6789", 3, 7}, epc, why));
    EXPECT_NE(why.english.find("do not make an SGTIN-96"), std::string::npos) << why.english;
    EXPECT_NE(why.english.find("check digit"), std::string::npos) << why.english;
    EXPECT_NE(why.russian.find("не кодируются в SGTIN-96"), std::string::npos);
    // An SGTIN-96 holds its serial as a number, so 0123 would read back as 123.
    EXPECT_FALSE(encode({"80614141123458", "0123", 0, 7}, epc, why)) << "leading zero in a -96 serial";
}

}  // namespace
