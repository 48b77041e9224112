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

}  // namespace
}  // namespace tavoro::cli
