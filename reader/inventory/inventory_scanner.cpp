/*
 * Finds the reader's frames in a byte stream, one state step per byte. A byte that does not fit
 * the current step returns the scanner to Idle, and the report being assembled is dropped. Report
 * bytes gather in reportBytes; the caller must take them on the TagReport event, because the next
 * Feed clears the length.
 */
#include "inventory_scanner.h"

namespace tavoro::inventory {

InventoryScanner::Event InventoryScanner::Feed(uint8_t byte) {
    switch (state) {
    case State::Idle:
        runningXor = 0;
        length = 0;
        count = 0;
        if (byte == 0xA5) state = State::Header;
        break;
    case State::Header:
        state = byte == 0x5A ? State::LenHigh : State::Idle;
        break;
    case State::LenHigh:
        runningXor ^= byte;
        state = byte == 0x00 ? State::LenLow : State::Idle;
        break;
    case State::LenLow:
        runningXor ^= byte;
        if (byte < 8) {
            state = State::Idle;
        } else {
            // LEN counts the whole frame, 8 bytes of it framing: 0x15 (21) leaves 13 payload
            // bytes, and 0xFF leaves 247, which still fits reportBytes.
            length = static_cast<uint8_t>(byte - 8);
            state = State::Command;
        }
        break;
    case State::Command:
        runningXor ^= byte;
        if (byte == kTagReportCode) {
            frame = Frame::TagReport;
            // An empty report must bypass Payload, which compares count with length only after
            // storing a byte.
            state = length > 0 ? State::Payload : State::Checksum;
        } else if (byte == kStopReplyCode && length == 1) {
            frame = Frame::StopReply;
            state = State::Payload;
        } else {
            state = State::Idle;
        }
        break;
    case State::Payload:
        runningXor ^= byte;
        if (frame == Frame::StopReply) {
            state = State::Checksum;
            return Event::StopAcknowledged;
        }
        reportBytes[count++] = byte;
        if (count == length) state = State::Checksum;
        break;
    case State::Checksum:
        state = byte == runningXor ? State::CarriageReturn : State::Idle;
        break;
    case State::CarriageReturn:
        state = byte == 0x0D ? State::LineFeed : State::Idle;
        break;
    case State::LineFeed:
        state = State::Idle;
        if (byte == 0x0A && frame == Frame::TagReport && length > 0) return Event::TagReport;
        break;
    }
    return Event::None;
}

}  // namespace tavoro::inventory
