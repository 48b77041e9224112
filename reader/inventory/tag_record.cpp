/*
 * Turns tag data from the reader into what the host receives. One path makes a single exchange
 * over the link and strips the trailing RSSI and antenna; the other pops a stored report from the
 * ring, works out from its PC where the EPC ends, and rewrites it with explicit length bytes. Both
 * return -1 on refusal, and the length is written only once the checks before it have passed.
 */
#include "tag_record.h"

#include <cstring>

#include "reader/inventory/inventory_scanner.h"
#include "reader/link/call_detail.h"
#include "reader/link/transaction.h"

namespace tavoro::inventory {

int32_t InventorySingle(LinkPort& link, uint8_t* length, uint8_t* data) {
    if (refusedNullPointer(kSingleInventoryCode, {{length, "length is a null pointer"},
                                                  {data, "data is a null pointer"}}))
        return -1;
    uint8_t reply[kSingleReplyBufferSize];
    uint32_t replyLength = 0;
    if (TransactCommand(link, kSingleInventoryCode, kSingleInventoryPayload,
                        sizeof kSingleInventoryPayload, reply, sizeof reply,
                        &replyLength) != TransactionResult::Ok)
        return -1;
    // Must come before the subtraction, which is unsigned and would wrap for a reply of 0 to 2
    // bytes.
    if (replyLength < kRssiAndAntennaLength) {
        lastCallDetail().refusal = Refusal::ReplyTooShort;
        return -1;
    }
    const uint32_t kept = replyLength - kRssiAndAntennaLength;
    *length = static_cast<uint8_t>(kept);
    std::memcpy(data, reply, kept);
    return 0;
}

int32_t TakeTagRecord(TagReportRing& ring, int32_t* length, uint8_t* record) {
    CallDetail& detail = beginCall(kTagReportCode);

    // Bytes past the end of a short report must read as 0 for the EPC-only test.
    uint8_t report[kReceivedBufferSize];
    std::memset(report, 0, kReceivedClearedPrefix);
    // Tested before the pop, so a null pointer does not cost the host a report.
    if (refusedNullPointer(kTagReportCode, {{length, "length is a null pointer"},
                                            {record, "record is a null pointer"}}))
        return -1;
    uint8_t reportLength = 0;
    if (ring.PopTagReport(report, &reportLength) != 0) return -1;
    const uint32_t L = reportLength;
    detail.replyLength = static_cast<int32_t>(L);
    if (L < kMinRecordReportLength || L > kMaxRecordReportLength) {
        detail.refusal = Refusal::ReplyTooShort;
        return -1;
    }
    // A first PC byte of 0x30 gives 6 EPC words, so P is 14 and the report needs at least 17
    // bytes.
    const uint32_t P = PcEpcLength(report[0]);
    // A PC announcing more EPC than the report holds has no place for the
    // RSSI and antenna: no record can be made of it.
    if (P + kRssiAndAntennaLength > L) {
        detail.refusal = Refusal::ReplyInconsistent;
        return -1;
    }
    record[0] = static_cast<uint8_t>(P);
    std::memcpy(record + 1, report, P);
    // Without extra data L is P + 3, so these three bytes lie just past the report, in the cleared
    // prefix. P is at most 64, which keeps the indexes within it.
    const bool epcOnly = report[P + 3] == 0 && report[P + 4] == 0 && report[P + 5] == 0;
    if (epcOnly) {
        record[P + 1] = 0;
        std::memcpy(record + P + 2, report + L - 3, 3);
        // The cast restores the sign: FE 0C becomes -500, which is within the limits.
        const int16_t rssi = static_cast<int16_t>((report[L - 3] << 8) | report[L - 2]);
        if (rssi < kMinEpcOnlyRssi || rssi > kMaxEpcOnlyRssi) {
            detail.refusal = Refusal::ReplyTest;
            return -1;
        }
    } else {
        // With L 29 and P 14, X is 12: the extra data starts at record + 16 and the last three
        // bytes at record + 28, making 31 in all.
        const uint32_t X = L - P - kRssiAndAntennaLength;
        record[P + 1] = static_cast<uint8_t>(X);
        std::memcpy(record + P + 2, report + P, X);
        std::memcpy(record + L - 1, report + L - 3, 3);
    }
    *length = static_cast<int32_t>(L + 2);
    return 0;
}

}  // namespace tavoro::inventory
