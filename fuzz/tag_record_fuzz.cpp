// UHF_GetReceived_EX's rewrite of one stored report as a TagRecord: an
// arbitrary report (1..247 bytes, all the worker can store), followed in the
// ring by a well-formed one, popped into a host buffer of exactly 249 bytes.
//
// Input: byte 0: bit 0 null length pointer, bit 1 null record pointer (only
// when byte 0 is 0xFF / 0xFE, so most runs pass both); then the report.
//
// Invariants asserted:
//  1. Nothing is written past the 249-byte record (ASan), nor past the
//     record's own bytes. (The length handed back is always L + 2, also for
//     a report with extra data taken as EPC-only, whose record is shorter.)
//  2. A record handed back is the one the rewrite rules give: P, PC+EPC, X,
//     extra data, RSSI, antenna (EPC-only when the bytes at P+3..P+5 are 0,
//     with the RSSI test -850..-250), and the length is L + 2.
//  3. Refused: reports below 5 bytes, EPC-only ones failing the RSSI test,
//     and those whose PC announces more EPC than the report holds (no place
//     for RSSI and antenna). Nothing else is refused. A refusal leaves the
//     length untouched; only an RSSI refusal may have written record bytes.
//  4. A refused report is consumed: the next call returns the report that
//     followed it. Null pointers pop nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reader/inventory/tag_record.h"
#include "reader/inventory/tag_report_ring.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kHostRecordSize = 249;

// PC 30 00, 12-byte EPC, RSSI FE 0C (-500), antenna 01: the 19-byte record 0E, PC, EPC, 00, FE 0C 01.
const Bytes kFollowing{0x30, 0x00, 0xE2, 0x00, 0x00, 0x17, 0x22, 0x0B, 0x01, 0x23,
                       0x45, 0x67, 0x89, 0xAB, 0xFE, 0x0C, 0x01};

struct Rewrite {
    bool accepted;
    bool recordWritten;  // refused by the RSSI test, record bytes already written
    Bytes record;
};

Rewrite reference(const Bytes& report) {
    uint8_t r[250] = {};
    std::copy(report.begin(), report.end(), r);
    const size_t L = report.size();
    if (L < 5 || L > 247) return {false, false, {}};
    const size_t P = 2 + 2 * (r[0] >> 3);
    if (P + 3 > L) return {false, false, {}};  // the PC overstates the EPC
    Bytes record;
    record.push_back(uint8_t(P));
    record.insert(record.end(), r, r + P);
    if (r[P + 3] == 0 && r[P + 4] == 0 && r[P + 5] == 0) {
        record.push_back(0);
        record.insert(record.end(), r + L - 3, r + L);
        const int16_t rssi = int16_t(r[L - 3] << 8 | r[L - 2]);
        return {rssi >= -850 && rssi <= -250, true, record};
    }
    const size_t X = L - P - 3;
    record.push_back(uint8_t(X));
    record.insert(record.end(), r + P, r + P + X);
    record.insert(record.end(), r + L - 3, r + L);
    return {true, true, record};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static tavoro::inventory::TagReportRing ring;
    ring.Reset();
    const bool nullLength = data[0] == 0xFF;
    const bool nullRecord = data[0] == 0xFE;
    const Bytes report(data + 1, data + std::min<size_t>(size, 248));
    ring.Push(report.data(), static_cast<uint8_t>(report.size()));
    ring.Push(kFollowing.data(), static_cast<uint8_t>(kFollowing.size()));

    fuzz::Guarded record(kHostRecordSize);
    int32_t length = -12345;
    const int32_t result = tavoro::inventory::TakeTagRecord(ring, nullLength ? nullptr : &length,
                                                           nullRecord ? nullptr : record.data());
    if (nullLength || nullRecord) {
        FUZZ_CHECK(result == -1 && length == -12345 && record.untouched());
        FUZZ_CHECK(ring.CurrentPositions().readPosition == 0);  // nothing popped
        return 0;
    }

    const Rewrite expected = reference(report);
    FUZZ_CHECK((result == 0) == expected.accepted);
    if (result == 0) {
        FUZZ_CHECK(length == int32_t(report.size() + 2));
        FUZZ_CHECK(size_t(length) <= kHostRecordSize);
        FUZZ_CHECK(std::equal(expected.record.begin(), expected.record.end(), record.data()));
        FUZZ_CHECK(record.untouchedFrom(expected.record.size()));
    } else {
        FUZZ_CHECK(length == -12345);
        if (expected.recordWritten) {
            FUZZ_CHECK(std::equal(expected.record.begin(), expected.record.end(), record.data()));
            FUZZ_CHECK(record.untouchedFrom(expected.record.size()));
        } else {
            FUZZ_CHECK(record.untouched());
        }
    }

    // The report that followed comes next, whatever became of this one.
    fuzz::Guarded next(kHostRecordSize);
    int32_t nextLength = 0;
    FUZZ_CHECK(tavoro::inventory::TakeTagRecord(ring, &nextLength, next.data()) == 0);
    const Rewrite following = reference(kFollowing);
    FUZZ_CHECK(nextLength == 19 && std::equal(following.record.begin(), following.record.end(), next.data()));
    return 0;
}
