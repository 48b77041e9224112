#include "ipv4_text.h"

namespace tavoro {

bool parseDottedIPv4(const char* text, uint8_t octets[4]) {
    if (text == nullptr) return false;
    uint8_t parsed[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        unsigned value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 3) return false;
            value = value * 10 + unsigned(*p - '0');
        }
        if (value > 255) return false;
        parsed[part] = static_cast<uint8_t>(value);
    }
    if (*p != '\0') return false;
    for (int i = 0; i < 4; ++i) octets[i] = parsed[i];
    return true;
}

}  // namespace tavoro
