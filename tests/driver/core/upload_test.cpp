/*
 * Tests the upload table from XML text to result XML. Parsing turns each Tag into a row with the
 * EPC to find, the EPC to write and a password, and calls the given encoder when the row names a
 * GTIN instead of a NewEPC. A fault in one row is stored in that row, while text that is no table
 * sets the error of the whole and leaves no rows. The result XML then joins the rows with one
 * outcome each.
 */
#include "driver/core/upload.h"

#include <gtest/gtest.h>

#include "driver/core/xml.h"

namespace {

using orvalis::driver::DriverError;
using orvalis::driver::parseUploadTable;
using orvalis::driver::SgtinRequest;

// Records what the rows asked for; encodes a fixed EPC or refuses.
struct RecordingEncoder {
    std::vector<SgtinRequest> requests;
    bool refuse = false;
    orvalis::driver::SgtinEncoder function() {
        // The lambda captures this, so the RecordingEncoder must outlive the function it hands
        // out.
        return [this](const SgtinRequest& request, std::vector<uint8_t>& epc, DriverError& why) {
            requests.push_back(request);
            if (refuse) {
                // These words must come back as the row's reason, which the case with a complete
                // GTIN row checks.
                why = {orvalis::driver::ErrorCode::None, "GTIN refused", "GTIN отклонен"};
                return false;
            }
            epc = std::vector<uint8_t>(12, 0x30);
            return true;
        };
    }
};

TEST(UploadTable, ReadsNewEpcAndGtinRowsWithTheirDefaults) {
    RecordingEncoder encoder;
    const auto table = parseUploadTable(
        "<Tags><Tag EPC='e2000017220a012345678901' NewEPC='ABCD' AccessPassword='0102A0B0'/>"
        "<Tag EPC='E2000017220A012345678902' GTIN='80614141123458' Serial='6789'/>"
        "<Tag EPC='E2000017220A012345678903' GTIN='80614141123458' Serial='1' Filter='3' "
        "CompanyPrefixLength='9'/></Tags>",
        8, encoder.function());
    ASSERT_FALSE(table.error);
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_FALSE(table.rows[0].error);
    EXPECT_EQ(table.rows[0].epc.front(), 0xE2);
    EXPECT_EQ(table.rows[0].newEpc, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(table.rows[0].password, (std::array<uint8_t, 4>{0x01, 0x02, 0xA0, 0xB0}));
    // The NewEPC row does not reach the encoder, so requests[0] belongs to the second row and
    // requests[1] to the third.
    ASSERT_EQ(encoder.requests.size(), 2u);
    EXPECT_EQ(encoder.requests[0].filter, 0);
    EXPECT_EQ(encoder.requests[0].companyPrefixLength, 8) << "the parameter's value";
    EXPECT_EQ(encoder.requests[0].serial, "6789");
    EXPECT_EQ(encoder.requests[1].filter, 3);
    EXPECT_EQ(encoder.requests[1].companyPrefixLength, 9);
    EXPECT_EQ(table.rows[2].newEpc.size(), 12u);
}

TEST(UploadTable, ARowItCannotUseFailsAloneWithItsReason) {
    RecordingEncoder encoder;
    encoder.refuse = true;
    struct Case {
        const char* row;
        const char* reason;
    };
    // Among the bad EPCs, ABC has an odd number of digits, ABCG a digit that is not hex, and AB is
    // one byte, half a 16-bit word. The encoder refuses throughout, but only the row that passes
    // the parser's own checks gets its words.
    const Case cases[] = {
        {"<Tag NewEPC='ABCD'/>", "EPC is missing"},
        {"<Tag EPC='ABC' NewEPC='ABCD'/>", "EPC is missing or not an EPC"},
        {"<Tag EPC='ABCG' NewEPC='ABCD'/>", "EPC is missing or not an EPC"},
        {"<Tag EPC='AB' NewEPC='ABCD'/>", "EPC is missing or not an EPC"},
        {"<Tag EPC='ABCD' NewEPC='AB'/>", "NewEPC is not an EPC"},
        {"<Tag EPC='ABCD' NewEPC=''/>", "NewEPC is not an EPC"},
        {"<Tag EPC='ABCD'/>", "nothing to write"},
        {"<Tag EPC='ABCD' NewEPC='ABCD' GTIN='1'/>", "give one of them"},
        {"<Tag EPC='ABCD' GTIN='1'/>", "GTIN without Serial"},
        {"<Tag EPC='ABCD' GTIN='1' Serial='1' Filter='8'/>", "Filter is not 0 .. 7"},
        {"<Tag EPC='ABCD' GTIN='1' Serial='1' CompanyPrefixLength='13'/>", "CompanyPrefixLength is not"},
        {"<Tag EPC='ABCD' GTIN='1' Serial='1'/>", "GTIN refused"},
        {"<Tag EPC='ABCD' NewEPC='ABCD' AccessPassword='123'/>", "AccessPassword is not 8 hex digits"},
    };
    for (const Case& c : cases) {
        // A good row stands before each bad one, which makes the bad one rows[1] and shows that
        // its fault stays its own.
        const auto table = parseUploadTable(std::string("<Tags><Tag EPC='ABCD' NewEPC='1234'/>") + c.row + "</Tags>",
                                            7, encoder.function());
        ASSERT_FALSE(table.error) << c.row;
        ASSERT_EQ(table.rows.size(), 2u) << c.row;
        EXPECT_FALSE(table.rows[0].error) << "the good row stays good beside " << c.row;
        ASSERT_TRUE(table.rows[1].error) << c.row;
        EXPECT_NE(table.rows[1].error->english.find(c.reason), std::string::npos)
            << c.row << ": " << table.rows[1].error->english;
        EXPECT_FALSE(table.rows[1].error->russian.empty());
    }
    // 126 hex digits make 63 bytes, while the five length bits of the PC count 16-bit words up to
    // 31, which is 62 bytes. The encoder can be empty because the row has no GTIN.
    const std::string longEpc(126, 'A');
    EXPECT_TRUE(parseUploadTable("<T><Tag EPC='" + longEpc + "' NewEPC='ABCD'/></T>", 7, {}).rows[0].error)
        << "63 bytes: more than the PC's 31 words";
}

TEST(UploadTable, ATextThatIsNoTableFailsAsAWhole) {
    for (const char* text : {"", "<Tags>", "<Tags><Row EPC='ABCD'/></Tags>", "plain words"}) {
        const auto table = parseUploadTable(text, 7, {});
        ASSERT_TRUE(table.error) << text;
        EXPECT_TRUE(table.rows.empty());
        EXPECT_EQ(table.error->code, orvalis::driver::ErrorCode::BadTable);
    }
}

TEST(UploadTable, PcKeepsItsOtherBitsAndTakesTheNewLength) {
    // The length is the top five bits, in 16-bit words: 12 bytes are 6 words, and 6 << 11 is
    // 0x3000.
    EXPECT_EQ(orvalis::driver::pcForEpc(0x3000, 12), 0x3000);
    EXPECT_EQ(orvalis::driver::pcForEpc(0x3000, 2), 0x0800);
    // 16 bytes are 8 words, 8 << 11 is 0x4000, and the low eleven bits of 0x34FF are 0x04FF, which
    // together give 0x44FF.
    EXPECT_EQ(orvalis::driver::pcForEpc(0x34FF, 16), 0x44FF) << "UMI, XI and the rest stay";
    EXPECT_EQ(orvalis::driver::pcForEpc(0x0000, 62), 0xF800);
}

TEST(UploadTable, ResultEchoesTheRowsWithoutThePasswordAndWithTheirStatus) {
    const auto table = parseUploadTable(
        "<Tags><Tag EPC='ABCD' NewEPC='1234' AccessPassword='00000001' Status='forged'/><Tag EPC='ABCD'/></Tags>",
        7, {});
    // Outcomes pair with rows by position. The Status given in the input must yield to the real
    // outcome, and the quotes and angle brackets of the error text must survive escaping and
    // parsing.
    const std::string xml = orvalis::driver::uploadResultXml(table.rows, {{true, {}}, {false, "no \"tag\" <here>"}});
    const auto document = orvalis::driver::parseXml(xml);
    ASSERT_TRUE(document.root) << document.error << "\n" << xml;
    const auto& rows = document.root->children;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0].attribute("Status"), "ok");
    EXPECT_EQ(rows[0].attribute("AccessPassword"), nullptr);
    EXPECT_EQ(*rows[0].attribute("NewEPC"), "1234");
    EXPECT_EQ(*rows[1].attribute("Status"), "error");
    EXPECT_EQ(*rows[1].attribute("Error"), "no \"tag\" <here>");
}

}  // namespace
