// The request/reply transaction on which every reader command rests.
#pragma once

#include <cstdint>

#include "link_port.h"

namespace tavoro {

enum class TransactionResult : int32_t {
    Ok = 0,
    WriteFailed = -1,
    NoReply = -2,
    NoValidFrame = -3,
    WrongReplyCode = -4,
    // Causes of our own, beyond the device's; commands map them to failure too.
    RequestTooLong = -5,  // payload above 2040 bytes: nothing sent
    ReplyTooLong = -6,    // a valid reply longer than the caller's buffer: nothing copied
};

// "Ok", "WriteFailed", ...: the enumerator's own name, as the trace shows it.
const char* resultName(TransactionResult result);

// PollStyle (link_port.h):
//  - Paced: the reader's documented schedule. A fixed sleep after every
//    poll, polling ends at the first empty poll after data, and only then
//    are the bytes scanned. A prompt reply costs its floor: 30 ms serial,
//    4 ms TCP.
//  - Responsive: short waits (about 1 ms) between polls, every poll's bytes
//    scanned at once, the exchange ends at the first complete frame. The
//    paced schedule's overall bounds hold, and its end after data: once
//    bytes arrived and no frame completed, a silence as long as its sleep
//    ends the exchange. Nothing limits how many bytes a poll takes. A link
//    found lost (a peer that closed answers every poll at once) ends the
//    wait at its next empty poll.
// Both end their wait within a sleep once a close of the link is pending
// (LinkPort::ClosePending), with the results the silence so far gives.

struct PollSchedule {
    uint32_t maxPolls;
    uint32_t serialSleepMs;
    uint32_t tcpSleepMs;
    PollStyle style = PollStyle::Paced;
    uint32_t deadlineMs = 0;  // Responsive: the whole wait; 0 keeps the paced bound
};

constexpr PollSchedule kCommandSchedule{30, 15, 3};
constexpr PollSchedule kBlockWriteSchedule{10, 25, 3};

// The responsive form of a paced schedule, with its own deadline or (0) the
// paced schedule's bound.
constexpr PollSchedule responsive(const PollSchedule& paced, uint32_t deadlineMs = 0) {
    return PollSchedule{paced.maxPolls, paced.serialSleepMs, paced.tcpSleepMs, PollStyle::Responsive,
                        deadlineMs};
}

constexpr int32_t kTcpPollSize = 64;
constexpr int32_t kSerialPollSize = 2048;
constexpr uint32_t kReceiveBufferSize = 2048;
// What an empty TCP read waits (the link's receive time-out).
constexpr uint32_t kTcpReceiveWaitMs = 1;
// The longest wait of the responsive schedule after an empty poll.
constexpr uint32_t kResponsiveWaitMs = 1;

// The paced schedule's bound when nothing comes back: every poll followed
// by its sleep (450 / 250 ms serial); over TCP every empty read also waits
// (120 / 40 ms). Also the responsive schedule's deadline unless it has one.
constexpr uint32_t silenceBoundMs(const PollSchedule& schedule, LinkKind kind) {
    return kind == LinkKind::Serial ? schedule.maxPolls * schedule.serialSleepMs
                                    : schedule.maxPolls * (schedule.tcpSleepMs + kTcpReceiveWaitMs);
}

// One exchange: build the frame, purge (serial), write, poll, scan, as the
// schedule's style says. Both styles give every result the same meaning. A
// paced schedule becomes responsive, with the link's deadline, when the
// link's schedule choice is Responsive.
// On Ok, reply holds *replyLength bytes; otherwise neither is touched.
// Records the outcome in lastCallDetail().
TransactionResult Transact(LinkPort& link, const PollSchedule& schedule, uint8_t command,
                           const uint8_t* payload, uint32_t payloadLength, uint8_t* reply,
                           uint32_t replyCapacity, uint32_t* replyLength);

inline TransactionResult TransactCommand(LinkPort& link, uint8_t command, const uint8_t* payload,
                                         uint32_t payloadLength, uint8_t* reply,
                                         uint32_t replyCapacity, uint32_t* replyLength) {
    return Transact(link, kCommandSchedule, command, payload, payloadLength, reply, replyCapacity,
                    replyLength);
}

inline TransactionResult TransactBlockWrite(LinkPort& link, uint8_t command,
                                            const uint8_t* payload, uint32_t payloadLength,
                                            uint8_t* reply, uint32_t replyCapacity,
                                            uint32_t* replyLength) {
    return Transact(link, kBlockWriteSchedule, command, payload, payloadLength, reply,
                    replyCapacity, replyLength);
}

// Writes one frame and awaits nothing: 0 when the link took bytes, -1 when it
// took none or the payload exceeds 242 bytes (then nothing is sent).
int32_t SendCommandOnly(LinkPort& link, uint8_t command, const uint8_t* payload,
                        uint32_t payloadLength);

}  // namespace tavoro
