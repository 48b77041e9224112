// Whole numbers as control lines, fault rules and the command line write
// them. One reader for all of them, so every place takes the same text and
// says the same thing when it cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavoro::sim {

enum class NumberBase {
    Decimal,       // 300
    Hex,           // 2C, without prefix (command codes, status bytes)
    DecimalOrHex,  // 300 or 0x12C
};

enum class NumberError { NotANumber, OutOfRange };

// The whole of `text` as an integer in [min, max]: no blanks, no '+', a '-'
// only where min is negative. On failure `why`, if given, says which.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max,
                                    NumberBase base = NumberBase::Decimal, NumberError* why = nullptr);

}  // namespace tavoro::sim
