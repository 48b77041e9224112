/*
 * Checks how one record is written for programs and for people. A Record collects named fields in
 * call order, toJson turns them into one line of JSON, and Printer picks that or the aligned text.
 */
#include "output.h"

#include <gtest/gtest.h>

namespace tavoro::cli {
namespace {

TEST(JsonOutput, TextIsEscapedSoEveryRecordStaysOneValidLine) {
    const struct { std::string text; const char* quoted; } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"\xC2\xB0" "C", "\"\xC2\xB0" "C\""},  // UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.text), c.quoted);
}

TEST(JsonOutput, RecordKeepsFieldOrderAndTypes) {
    // number and numbers take a separate text for people, so JSON keeps -3 while the shown value
    // is "three". The 3 given to decimal is its digits: 1.23456 becomes 1.235.
    const Record record = Record()
                              .text("epc", "E2")
                              .number("count", -3, "three")
                              .decimal("seconds", 1.23456, 3)
                              .boolean("interrupted", false)
                              .numbers("io", {1, 2}, "1 2");
    EXPECT_EQ(record.toJson(),
              "{\"epc\":\"E2\",\"count\":-3,\"seconds\":1.235,\"interrupted\":false,\"io\":[1,2]}");
    EXPECT_EQ(record.fields()[1].shown, "three");
    EXPECT_EQ(record.fields()[3].shown, "no");
}

// Empty values (no extra data, an empty hopping table) print no bare labels
// for people; programs still get every key.
TEST(PeopleOutput, FieldsWithNothingToShowAreLeftOut) {
    const Record record = Record().text("pc", "3000").text("extra", "").text("epc", "E2");
    for (const bool json : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        Printer(json, out).print(record);
        std::rewind(out);
        char text[256] = {};
        const size_t size = std::fread(text, 1, sizeof text - 1, out);
        std::fclose(out);
        // The column fits the labels that are printed: "epc:" sets the width here, not the longer
        // "extra:" that was left out.
        EXPECT_EQ(std::string(text, size),
                  json ? "{\"pc\":\"3000\",\"extra\":\"\",\"epc\":\"E2\"}\n" : "pc:   3000\nepc:  E2\n");
    }
}

}  // namespace
}  // namespace tavoro::cli
