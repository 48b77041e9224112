// The queue's record framing, apart from any file: a record is
// [body length, 4 bytes LE][CRC-32 of the body, 4 bytes LE][body], the body
// version 1: reader name (1-byte length), last seq (8), reads (4), topic
// (2-byte length), payload (the rest). Segments are records back to back;
// the scanner finds every whole record of a segment, also past damage in
// its middle, because each record can be recognised on its own by its CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavoro::gateway {

struct QueueRecord {
    std::string reader;
    uint64_t lastSeq = 0;  // the highest seq among its reads
    uint32_t reads = 0;    // reads it carries (1, or a batch of consecutive seqs)
    std::string topic;
    std::string payload;

    uint64_t firstSeq() const { return reads == 0 || reads > lastSeq ? lastSeq : lastSeq - reads + 1; }
};

constexpr size_t kRecordHeaderBytes = 8;

// The whole size (header included) the header at `header` claims for its
// record: how much to read before decodeRecordAt() can check it.
size_t claimedRecordSize(const uint8_t* header);

std::string encodeRecord(const QueueRecord& record);

// The record starting at data[at], when a whole and undamaged one does:
// its size (header included), and the record itself when `record` is given.
size_t decodeRecordAt(const uint8_t* data, size_t size, size_t at, QueueRecord* record);

struct ScannedRecord {
    size_t at = 0;    // offset in the segment
    size_t size = 0;  // header included
    QueueRecord record;
};
struct DamagedSpan {
    size_t at = 0;  // offset in the segment
    size_t size = 0;
};
struct SegmentScan {
    std::vector<ScannedRecord> records;  // in order
    std::vector<DamagedSpan> damaged;    // the bytes between them that are no record, in order
};

// Every whole record of a segment's bytes and the damaged spans between
// and after them. Payloads are left out unless `withPayloads`.
SegmentScan scanSegmentBytes(const uint8_t* data, size_t size, bool withPayloads = false);

}  // namespace tavoro::gateway
