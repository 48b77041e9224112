// The TagReport layout, shared by continuous and single inventory:
// PC, EPC, extra data, RSSI (2 bytes, signed, high byte first), antenna.
#pragma once

#include "simulator/reader_state.h"

namespace tavoro::sim {

Bytes tagReportPayload(const Tag& tag, const Bytes& extra, int16_t rssi, uint8_t antenna);
// The extra data the stream settings ask for, for this tag.
Bytes streamExtraData(const Tag& tag, const StreamSettings& stream);

}  // namespace tavoro::sim
