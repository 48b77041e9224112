/*
 * Encodes queue records into framed bytes, decodes them, and finds them again in a segment that
 * may be damaged. Decoding and scanning both go through one test of a position, which checks the
 * length, then the body's layout, then the CRC, and gives the record's size or 0. Only after that
 * test are the fields taken out, since the field decoder checks no bounds. The encoder and the
 * decoder must keep the same order and widths of fields.
 */
#include "queue_records.h"

#include <zlib.h>

namespace tavoro::gateway {
namespace {

constexpr uint8_t kBodyVersion = 1;
constexpr size_t kFixedBodyBytes = 1 + 1 + 8 + 4 + 2;  // version, name length, seq, reads, topic length

void putU16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Starts at the highest byte, so the bytes 34 12 (hex) give 0x1234 whatever the machine's byte
    // order.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint32_t crcOf(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// The cheap part of recognising a record: a plausible body layout, before
// the CRC is computed (a scan past damage tries many positions).
bool bodyLayoutFits(const uint8_t* body, size_t length) {
    if (length < kFixedBodyBytes || body[0] != kBodyVersion) return false;
    const size_t nameLength = body[1];
    // The topic length may be read only once this holds: with a name of 5 bytes it is at offset
    // 19, so the body needs at least 21 bytes.
    if (2 + nameLength + 8 + 4 + 2 > length) return false;
    const size_t topicLength = getLE(body + 2 + nameLength + 12, 2);
    return 2 + nameLength + 14 + topicLength <= length;
}

// Precondition: recordSizeAt() has accepted these bytes, as the lengths in them are followed
// unchecked. Reading starts at 1, behind the version byte.
void decodeBody(const uint8_t* p, size_t size, QueueRecord& record, bool withPayload) {
    size_t at = 1;
    const size_t nameLength = p[at++];
    record.reader.assign(reinterpret_cast<const char*>(p + at), nameLength);
    at += nameLength;
    record.lastSeq = getLE(p + at, 8);
    at += 8;
    record.reads = static_cast<uint32_t>(getLE(p + at, 4));
    at += 4;
    const size_t topicLength = getLE(p + at, 2);
    at += 2;
    record.topic.assign(reinterpret_cast<const char*>(p + at), topicLength);
    at += topicLength;
    if (withPayload) {
        record.payload.assign(reinterpret_cast<const char*>(p + at), size - at);
    } else {
        record.payload.clear();
    }
}

size_t recordSizeAt(const uint8_t* data, size_t size, size_t at) {
    if (at > size || size - at < kRecordHeaderBytes) return 0;
    const uint64_t length = getLE(data + at, 4);
    // The length is compared by subtraction, which cannot wrap because the line before made sure
    // that a header fits.
    if (length > size - at - kRecordHeaderBytes) return 0;
    const uint8_t* body = data + at + kRecordHeaderBytes;
    if (!bodyLayoutFits(body, length)) return 0;
    if (crcOf(body, length) != static_cast<uint32_t>(getLE(data + at + 4, 4))) return 0;
    return kRecordHeaderBytes + length;
}

}  // namespace

std::string encodeRecord(const QueueRecord& record) {
    std::string body;
    body.reserve(kFixedBodyBytes + record.reader.size() + record.topic.size() + record.payload.size());
    body += static_cast<char>(kBodyVersion);
    // One byte holds this length and two the topic's, so callers must keep the reader name to 255
    // bytes and the topic to 65535.
    body += static_cast<char>(record.reader.size());
    body += record.reader;
    putU64(body, record.lastSeq);
    putU32(body, record.reads);
    putU16(body, static_cast<uint16_t>(record.topic.size()));
    body += record.topic;
    body += record.payload;
    std::string out;
    out.reserve(kRecordHeaderBytes + body.size());
    putU32(out, static_cast<uint32_t>(body.size()));
    putU32(out, crcOf(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    out += body;
    return out;
}

// The claim is unchecked and may be nearly 4 GiB in a damaged header, so compare it with the bytes
// there are before relying on it. At least 4 bytes must be readable at the pointer.
size_t claimedRecordSize(const uint8_t* header) { return kRecordHeaderBytes + getLE(header, 4); }

size_t decodeRecordAt(const uint8_t* data, size_t size, size_t at, QueueRecord* record) {
    const size_t recordSize = recordSizeAt(data, size, at);
    // When no record starts here the result is 0 and the caller's record keeps its old contents.
    if (recordSize && record)
        decodeBody(data + at + kRecordHeaderBytes, recordSize - kRecordHeaderBytes, *record, true);
    return recordSize;
}

SegmentScan scanSegmentBytes(const uint8_t* data, size_t size, bool withPayloads) {
    SegmentScan scan;
    size_t at = 0;
    while (at < size) {
        size_t recordSize = recordSizeAt(data, size, at);
        if (recordSize) {
            ScannedRecord found;
            found.at = at;
            found.size = recordSize;
            decodeBody(data + at + kRecordHeaderBytes, recordSize - kRecordHeaderBytes, found.record, withPayloads);
            scan.records.push_back(std::move(found));
            at += recordSize;
            continue;
        }
        // Damage. A flipped byte in a body leaves the length whole: the next
        // record is likely right behind it; otherwise look at every byte.
        size_t resume = size;
        if (size - at >= kRecordHeaderBytes) {
            const uint64_t length = getLE(data + at, 4);
            const uint64_t behind = at + kRecordHeaderBytes + length;
            // The claimed length is believed only if a whole record follows it: damage at 100
            // claiming a body of 50 bytes is skipped only when a record checks out at 158.
            if (length <= size - at - kRecordHeaderBytes && behind < size && recordSizeAt(data, size, behind))
                resume = behind;
        }
        // With no record found up to the end, resume stays at size and the rest of the segment
        // becomes one damaged span.
        if (resume == size)
            for (size_t candidate = at + 1; candidate + kRecordHeaderBytes <= size; ++candidate)
                if (recordSizeAt(data, size, candidate)) {
                    resume = candidate;
                    break;
                }
        // Resume is past `at`, so the loop moves on, and it is either the end or the start of a
        // whole record, so two damaged spans never touch.
        scan.damaged.push_back(DamagedSpan{at, resume - at});
        at = resume;
    }
    return scan;
}

}  // namespace tavoro::gateway
