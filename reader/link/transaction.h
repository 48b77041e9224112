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

struct PollSchedule {
    uint32_t maxPolls;
    uint32_t serialSleepMs;
    uint32_t tcpSleepMs;
};

constexpr PollSchedule kCommandSchedule{30, 15, 3};
constexpr PollSchedule kBlockWriteSchedule{10, 25, 3};

constexpr int32_t kTcpPollSize = 64;
constexpr int32_t kSerialPollSize = 2048;
constexpr uint32_t kReceiveBufferSize = 2048;

// One exchange: build the frame, purge (serial), write, poll, scan.
// On Ok, reply holds *replyLength bytes; otherwise neither is touched.
// Records the outcome in lastCallDetail().
TransactionResult transact(LinkPort& link, const PollSchedule& schedule, uint8_t command,
                           const uint8_t* payload, uint32_t payloadLength, uint8_t* reply,
                           uint32_t replyCapacity, uint32_t* replyLength);

inline TransactionResult TransactCommand(LinkPort& link, uint8_t command, const uint8_t* payload,
                                         uint32_t payloadLength, uint8_t* reply,
                                         uint32_t replyCapacity, uint32_t* replyLength) {
    return transact(link, kCommandSchedule, command, payload, payloadLength, reply, replyCapacity,
                    replyLength);
}

inline TransactionResult TransactBlockWrite(LinkPort& link, uint8_t command,
                                            const uint8_t* payload, uint32_t payloadLength,
                                            uint8_t* reply, uint32_t replyCapacity,
                                            uint32_t* replyLength) {
    return transact(link, kBlockWriteSchedule, command, payload, payloadLength, reply,
                    replyCapacity, replyLength);
}

// Writes one frame and awaits nothing: 0 when the link took bytes, -1 when it
// took none or the payload exceeds 242 bytes (then nothing is sent).
int32_t SendCommandOnly(LinkPort& link, uint8_t command, const uint8_t* payload,
                        uint32_t payloadLength);

}  // namespace tavoro
