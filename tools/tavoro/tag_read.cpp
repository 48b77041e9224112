/*
 * Splits raw tag buffers into a TagRead. Both decoders check a length before reading the bytes it
 * covers and copy the fields out, so the result outlives the caller's buffer. Input that fails a
 * check gives nullopt, not a partly filled tag.
 */
#include "tag_read.h"

namespace tavoro::cli {
namespace {

// PC byte 0's top five bits count the EPC's 16-bit words.
size_t epcBytesOf(uint8_t pcFirstByte) { return 2u * (pcFirstByte >> 3); }

}  // namespace

std::optional<TagRead> decodeTagRecord(const uint8_t* record, int32_t length) {
    if (length < 5) return std::nullopt;
    const size_t size = static_cast<size_t>(length);
    const size_t PcEpcLength = record[0];
    if (PcEpcLength < 2 || PcEpcLength + 2 > size) return std::nullopt;
    const size_t extraLength = record[1 + PcEpcLength];
    // The 5 counts P, X, two RSSI bytes and the antenna: P = 14 with X = 0 needs exactly 19 bytes.
    if (PcEpcLength + extraLength + 5 != size) return std::nullopt;

    TagRead tag;
    const uint8_t* pcEpc = record + 1;
    tag.pc.assign(pcEpc, pcEpc + 2);
    tag.epc.assign(pcEpc + 2, pcEpc + PcEpcLength);
    const uint8_t* extra = record + 2 + PcEpcLength;
    tag.extra.assign(extra, extra + extraLength);
    const uint8_t* tail = extra + extraLength;
    // The cast restores the sign: 0xFD 0xA8 becomes -600.
    tag.rssi = static_cast<int16_t>((tail[0] << 8) | tail[1]);
    tag.antenna = tail[2];
    return tag;
}

std::optional<TagRead> decodeSingleInventory(const uint8_t* data, uint8_t length) {
    if (length < 2) return std::nullopt;
    // A first byte of 0x30 announces 6 words, so 12 EPC bytes.
    const size_t epcBytes = epcBytesOf(data[0]);
    if (2 + epcBytes > length) return std::nullopt;
    TagRead tag;
    tag.pc.assign(data, data + 2);
    tag.epc.assign(data + 2, data + 2 + epcBytes);
    tag.extra.assign(data + 2 + epcBytes, data + length);
    return tag;
}

}  // namespace tavoro::cli
