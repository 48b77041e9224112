/*
 * Turns dotted decimal text into four address bytes in one pass from left to right. Each refusal
 * goes through one helper, which sets the caller's optional reason to a string literal, so the
 * pointer stays valid after the call.
 */
#include "ipv4_text.h"

namespace tavoro {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool refuse(const char** reason, const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
}

}  // namespace

bool parseDottedIPv4(const char* text, uint8_t octets[4], const char** reason) {
    constexpr const char* kNotDotted = "the address is not four numbers 0 to 255 separated by dots";
    if (text == nullptr) return refuse(reason, "address is a null pointer");
    uint8_t parsed[4];
    const char* p = text;
    while (isSpace(*p)) ++p;
    for (int part = 0; part < 4; ++part) {
        // The first part skips the dot test, and p moves past a dot only before parts 1 to 3.
        if (part > 0 && *p++ != '.') return refuse(reason, kNotDotted);
        if (!isDigit(*p)) return refuse(reason, kNotDotted);
        // Zeros are skipped only while another digit follows, so "000" keeps its last zero and
        // gives 0.
        const bool padded = *p == '0' && isDigit(p[1]);
        while (*p == '0' && isDigit(p[1])) ++p;
        unsigned value = 0;
        int digits = 0;
        for (; isDigit(*p); ++p) {
            // Counts digits after the padding, which holds value to 999 at most, so a long run of
            // digits cannot overflow it.
            if (++digits > 3) return refuse(reason, "a part of the address is above 255");
            value = value * 10 + unsigned(*p - '0');
        }
        // Past one significant digit, or with an 8 or 9, the octal reading
        // differs from the decimal one (or does not exist).
        if (padded && value > 7)
            return refuse(reason,
                          "a part with leading zeros reads as octal to other programs and means "
                          "another number there (\"010\" is 8, not 10): write it without the zeros");
        if (value > 255) return refuse(reason, "a part of the address is above 255");
        parsed[part] = static_cast<uint8_t>(value);
    }
    while (isSpace(*p)) ++p;
    if (*p != '\0') return refuse(reason, kNotDotted);
    for (int i = 0; i < 4; ++i) octets[i] = parsed[i];
    return true;
}

}  // namespace tavoro
