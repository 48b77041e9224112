// The gateway queue's segment scanner on any bytes (a segment damaged on
// disk, cut short, or written by someone else): every byte lies in exactly
// one whole record or one damaged span, in order; a damaged span is always
// followed by a record or the end; every record found decodes on its own to
// the same size and encodes back to its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "gateway/queue_records.h"

using namespace tavoro::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const SegmentScan scan = scanSegmentBytes(data, size, true);
    size_t at = 0;
    auto record = scan.records.begin();
    auto span = scan.damaged.begin();
    bool afterDamage = false;
    while (at < size) {
        if (record != scan.records.end() && record->at == at) {
            FUZZ_CHECK(record->size >= kRecordHeaderBytes);
            QueueRecord decoded;
            FUZZ_CHECK(decodeRecordAt(data, size, at, &decoded) == record->size);
            const std::string bytes = encodeRecord(decoded);
            FUZZ_CHECK(bytes.size() == record->size && std::memcmp(bytes.data(), data + at, bytes.size()) == 0);
            FUZZ_CHECK(decoded.reader == record->record.reader && decoded.lastSeq == record->record.lastSeq &&
                       decoded.payload == record->record.payload);
            at += record->size;
            ++record;
            afterDamage = false;
        } else {
            FUZZ_CHECK(span != scan.damaged.end() && span->at == at && span->size > 0 && !afterDamage);
            at += span->size;
            ++span;
            afterDamage = true;
        }
    }
    FUZZ_CHECK(at == size && record == scan.records.end() && span == scan.damaged.end());
    return 0;
}
