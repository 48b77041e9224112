/*
 * Exercises the table that merges repeated sightings of a tag into one entry per EPC, and the XML
 * made from its entries. Recording returns true when the EPC is new to the table, and forgetting
 * or clearing makes it new again. Further tests record from several threads at once and convert
 * between hex text and bytes.
 */
#include "driver/core/tag_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "driver/core/xml.h"

namespace {

using orvalis::driver::TagSighting;
using orvalis::driver::TagTable;
using orvalis::driver::WallClock;

// Sightings with the same last byte share an EPC and so fall into one entry. rssi is in tenths of
// a dBm: -485 appears in the XML as -48.5.
TagSighting sighting(uint8_t last, int16_t rssi, uint8_t antenna, int64_t ms) {
    TagSighting s;
    s.pc = 0x3000;
    s.epc = {0xE2, 0x00, 0x00, last};
    s.rssi = rssi;
    s.antenna = antenna;
    s.when = WallClock::time_point(std::chrono::milliseconds(ms));
    return s;
}

TEST(TagTable, OneEntryPerEpcFirstSightingTellsAndClearStartsAgain) {
    TagTable table;
    EXPECT_TRUE(table.record(sighting(1, -500, 1, 1000)));
    EXPECT_TRUE(table.record(sighting(2, -600, 2, 1001)));
    EXPECT_FALSE(table.record(sighting(1, -450, 3, 1002)));
    EXPECT_FALSE(table.record(sighting(1, -700, 4, 1003)));
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 2u);
    // EPC 1 was seen at -500, -450 and -700: the strongest RSSI comes from its second sighting,
    // the antenna from its third.
    EXPECT_EQ(entries[0].count, 3u);
    EXPECT_EQ(entries[0].rssi, -450) << "the strongest";
    EXPECT_EQ(entries[0].antenna, 4) << "the latest";
    EXPECT_EQ(entries[0].firstSeen, WallClock::time_point(std::chrono::milliseconds(1000)));
    EXPECT_EQ(entries[0].lastSeen, WallClock::time_point(std::chrono::milliseconds(1003)));
    table.forget({0xE2, 0x00, 0x00, 1});
    ASSERT_EQ(table.entries().size(), 1u);
    // Forgetting the first entry moved EPC 2 from position 1 to 0; with a stale position this
    // known tag could look new.
    EXPECT_FALSE(table.record(sighting(2, -600, 2, 1004))) << "the index follows the erase";
    EXPECT_TRUE(table.record(sighting(1, -600, 2, 1005)));
    table.clear();
    EXPECT_TRUE(table.entries().empty());
    EXPECT_TRUE(table.record(sighting(1, -500, 1, 1006)));
}

TEST(TagTable, RecordsFromSeveralThreadsCountEverySighting) {
    TagTable table;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&table] {
            // i % 8 spreads each thread's 1000 sightings over the same eight EPCs, 125 each, so
            // the threads contend for the same entries and a lost update shows in the total.
            for (int i = 0; i < 1000; ++i) table.record(sighting(static_cast<uint8_t>(i % 8), -500, 1, i));
        });
    for (auto& thread : threads) thread.join();
    uint64_t total = 0;
    for (const auto& entry : table.entries()) total += entry.count;
    EXPECT_EQ(table.entries().size(), 8u);
    EXPECT_EQ(total, 4000u);
}

TEST(TagTable, XmlCarriesEveryColumnAndTheGs1OnesWhenTheEpcDecodes) {
    TagTable table;
    table.record(sighting(1, -485, 2, 1767225600123));  // 2026-01-01T00:00:00.123Z
    table.record(sighting(2, 5, 1, 951782400000));      // 2000-02-29T00:00:00.000Z
    const std::string xml = orvalis::driver::tagsXml(
        table.entries(), [](const std::vector<uint8_t>& epc, orvalis::driver::Gs1Columns& columns) {
            // Only the EPC ending in 2 decodes, so the first row must lack the GTIN attribute
            // altogether instead of carrying an empty one.
            if (epc.back() != 2) return false;
            columns = {"sgtin-96", "80614141123458", "6789"};
            return true;
        });
    const auto document = orvalis::driver::parseXml(xml);
    ASSERT_TRUE(document.root) << document.error;
    const auto& rows = document.root->children;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0].attribute("EPC"), "E2000001");
    EXPECT_EQ(*rows[0].attribute("PC"), "3000");
    EXPECT_EQ(*rows[0].attribute("RSSI"), "-48.5");
    EXPECT_EQ(*rows[0].attribute("Antenna"), "2");
    EXPECT_EQ(*rows[0].attribute("FirstSeen"), "2026-01-01T00:00:00.123Z");
    EXPECT_EQ(rows[0].attribute("GTIN"), nullptr);
    // 5 tenths: a value below one keeps its leading zero.
    EXPECT_EQ(*rows[1].attribute("RSSI"), "0.5");
    EXPECT_EQ(*rows[1].attribute("LastSeen"), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(*rows[1].attribute("GTIN"), "80614141123458");
    EXPECT_EQ(*rows[1].attribute("Serial"), "6789");
    EXPECT_EQ(*rows[1].attribute("Scheme"), "sgtin-96");
}

TEST(TagTable, HexBothWays) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(orvalis::driver::parseHex("0aFf", bytes));
    EXPECT_EQ(orvalis::driver::hexText(bytes), "0AFF");
    EXPECT_FALSE(orvalis::driver::parseHex("0a F", bytes));
    EXPECT_FALSE(orvalis::driver::parseHex("0g", bytes));
}

}  // namespace
