/*
 * Builds reader frames and turns hex text into bytes, so a test can write scripted replies as
 * text.
 */
#include "scripted_link.h"

#include <cctype>
#include <stdexcept>

#include "reader/frame/command_frame.h"

namespace tavoro::test {

Bytes replyFrame(uint8_t code, const Bytes& payload) {
    Bytes frame(payload.size() + kFrameOverhead);
    buildCommandFrame(code, payload.data(), payload.size(), frame.data());
    return frame;
}

// Spaces may fall anywhere, even inside a pair; a non-hex character or an odd digit count throws.
Bytes hex(const char* text) {
    Bytes out;
    // -1 marks no pending digit; "A5" gives 10 * 16 + 5 = 165.
    int nibble = -1;
    for (const char* p = text; *p; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) throw std::invalid_argument(text);
        const int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::toupper(*p) - 'A' + 10);
        if (nibble < 0) nibble = v;
        else { out.push_back(uint8_t(nibble * 16 + v)); nibble = -1; }
    }
    if (nibble >= 0) throw std::invalid_argument(text);
    return out;
}

}  // namespace tavoro::test
