// The one number reader of control lines, fault rules and the command line.
#include <gtest/gtest.h>

#include "simulator/numbers.h"

namespace tavoro::sim {
namespace {

// The text has to be a number from its first to its last character, and the two kinds of refusal
// are kept apart. Twenty nines do not even fit 64 bits and still count as out of range, not as no
// number.
TEST(SimNumbers, ReadTheWholeTextWithinItsRange) {
    using B = NumberBase;
    using E = NumberError;
    // `why` matters in the rows without a value. Their ranges are chosen to leave one reason: 1e3
    // would fit below 5000 and -5 lies within -10 to 10, so it is the spelling that is refused.
    const struct {
        const char* text;
        int64_t min, max;
        NumberBase base;
        std::optional<int64_t> value;
        NumberError why;
    } cases[] = {
        {"0", 0, 255, B::Decimal, 0, {}},
        {"255", 0, 255, B::Decimal, 255, {}},
        {"010", 0, 255, B::DecimalOrHex, 10, {}},  // leading zeros are decimal, not octal
        {"0x1F", 0, 255, B::DecimalOrHex, 31, {}},
        {"0XfF", 0, 255, B::DecimalOrHex, 255, {}},
        {"2c", 0, 255, B::Hex, 0x2C, {}},
        {"-32768", -32768, 32767, B::Decimal, -32768, {}},
        {"4294967295", 0, 0xFFFFFFFF, B::Decimal, 0xFFFFFFFF, {}},
        {"256", 0, 255, B::Decimal, std::nullopt, E::OutOfRange},
        {"-1", 0, 255, B::Decimal, std::nullopt, E::OutOfRange},
        {"99999999999999999999", 0, 255, B::Decimal, std::nullopt, E::OutOfRange},
        {"0x100", 0, 255, B::DecimalOrHex, std::nullopt, E::OutOfRange},
        {"", 0, 255, B::Decimal, std::nullopt, E::NotANumber},
        {" 5", 0, 255, B::Decimal, std::nullopt, E::NotANumber},
        {"5 ", 0, 255, B::Decimal, std::nullopt, E::NotANumber},
        {"+5", 0, 255, B::Decimal, std::nullopt, E::NotANumber},
        {"1e3", 0, 5000, B::Decimal, std::nullopt, E::NotANumber},
        {"0x", 0, 255, B::DecimalOrHex, std::nullopt, E::NotANumber},
        {"0x-5", -10, 10, B::DecimalOrHex, std::nullopt, E::NotANumber},
        {"-5", -10, 10, B::Hex, std::nullopt, E::NotANumber},
        {"0x10", 0, 255, B::Decimal, std::nullopt, E::NotANumber},
        {"1G", 0, 255, B::Hex, std::nullopt, E::NotANumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Starts from the other error, so a parser that leaves `why` untouched cannot pass by
        // luck.
        NumberError why = c.why == E::OutOfRange ? E::NotANumber : E::OutOfRange;  // must be overwritten
        EXPECT_EQ(parseInteger(c.text, c.min, c.max, c.base, &why), c.value);
        if (!c.value) {
            EXPECT_EQ(why, c.why);
        }
    }
}

}  // namespace
}  // namespace tavoro::sim
