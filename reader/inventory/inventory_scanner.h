// The inventory worker's frame scanner: recognises the reader's unsolicited
// tag reports (0x83) and its reply to the stop command (0x8D, one payload
// byte) in the continuous stream, one byte at a time. LEN high must be 0, so
// a report payload holds at most 247 bytes. Its state survives between
// reads, so a frame split across reads is assembled.
#pragma once

#include <cstdint>

namespace tavoro::inventory {

constexpr uint8_t kTagReportCode = 0x83;
constexpr uint8_t kStopReplyCode = 0x8D;

class InventoryScanner {
public:
    enum class Event : uint8_t {
        None,
        StopAcknowledged,  // the stop reply's payload byte arrived (before its checksum)
        TagReport,         // a complete, valid report with a payload is in Report()
    };

    Event Feed(uint8_t byte);

    const uint8_t* Report() const { return reportBytes; }
    uint8_t ReportLength() const { return length; }

private:
    enum class State : uint8_t {
        Idle, Header, LenHigh, LenLow, Command, Payload, Checksum, CarriageReturn, LineFeed
    };
    enum class Frame : uint8_t { TagReport, StopReply };

    State state = State::Idle;
    Frame frame = Frame::TagReport;
    uint8_t runningXor = 0;
    uint8_t length = 0;
    uint8_t count = 0;
    uint8_t reportBytes[256] = {};  // the report being assembled
};

}  // namespace tavoro::inventory
