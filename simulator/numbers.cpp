#include "simulator/numbers.h"

#include <charconv>

namespace tavoro::sim {

std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max, NumberBase base,
                                    NumberError* why) {
    int radix = base == NumberBase::Hex ? 16 : 10;
    if (base == NumberBase::DecimalOrHex && text.size() > 2 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    auto fail = [why](NumberError reason) -> std::optional<int64_t> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // "-5" is a number out of range where no sign is allowed; a hex digit
    // string has no sign of its own.
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result read = std::from_chars(text.data(), end, value, radix);
    if (text.empty() || read.ptr != end || (radix == 16 && text[0] == '-')) return fail(NumberError::NotANumber);
    if (read.ec == std::errc::result_out_of_range || value < min || value > max) return fail(NumberError::OutOfRange);
    return value;
}

}  // namespace tavoro::sim
