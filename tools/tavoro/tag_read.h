// A tag as the library hands it over: the TagRecord of continuous inventory
// and the PC/EPC/extra data of a single inventory.
#pragma once

#include <cstdint>
#include <optional>

#include "values.h"

namespace tavoro::cli {

struct TagRead {
    Bytes pc;     // two bytes
    Bytes epc;    // as many words as the PC announces
    Bytes extra;  // whatever the reader placed after the EPC
    int16_t rssi = 0;
    uint8_t antenna = 0;
};

// TagRecord: P, PC+EPC (P bytes), X, extra (X bytes), RSSI (2, high first), antenna.
// Empty when the fields do not add up to `length`.
std::optional<TagRead> decodeTagRecord(const uint8_t* record, int32_t length);

// UHFInventorySingle's data: PC, EPC, extra; no RSSI or antenna.
// Empty when the PC announces more EPC bytes than there are.
std::optional<TagRead> decodeSingleInventory(const uint8_t* data, uint8_t length);

}  // namespace tavoro::cli
