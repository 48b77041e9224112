// What the host receives about a tag: the single inventory's PC/EPC/extra
// data, and the TagRecord rewritten from a stored continuous-inventory report.
//
// TagReport (L bytes): PC(2) EPC(2 * (PC[0] >> 3)) extra(X) RSSI(2, big-endian) antenna(1)
// TagRecord (L + 2 bytes): P, PC+EPC(P), X, extra(X), RSSI(2), antenna(1)
//   where P = PcEpcLength = 2 + 2 * (PC[0] >> 3).
#pragma once

#include <cstdint>

#include "reader/inventory/tag_report_ring.h"
#include "reader/link/link_port.h"

namespace tavoro::inventory {

constexpr uint8_t kSingleInventoryCode = 0x80;
constexpr uint8_t kSingleInventoryPayload[] = {0x00, 0x64};
constexpr uint32_t kSingleReplyBufferSize = 100;
constexpr uint32_t kRssiAndAntennaLength = 3;

constexpr uint32_t kReceivedBufferSize = 8000;
constexpr uint32_t kReceivedClearedPrefix = 250;
constexpr uint8_t kMinRecordReportLength = 5;
// A report frame carries at most 247 bytes, whose record is the host's 249:
// anything longer in the ring could not be rewritten within that buffer.
constexpr uint8_t kMaxRecordReportLength = 247;
constexpr int16_t kMinEpcOnlyRssi = -850;
constexpr int16_t kMaxEpcOnlyRssi = -250;

inline uint32_t PcEpcLength(uint8_t pcFirstByte) { return 2u + 2u * (pcFirstByte >> 3); }

// UHFInventorySingle: one 0x80 exchange; data receives the reply without its
// trailing RSSI and antenna (at most 97 bytes), length their count.
int32_t InventorySingle(LinkPort& link, uint8_t* length, uint8_t* data);

// UHF_GetReceived_EX: pops one report and writes it as a TagRecord (record
// holds at least 249 bytes). A refused report is consumed; an EPC-only one
// whose RSSI fails its test leaves its record bytes written, length unset.
int32_t TakeTagRecord(TagReportRing& ring, int32_t* length, uint8_t* record);

}  // namespace tavoro::inventory
