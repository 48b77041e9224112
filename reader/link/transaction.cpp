#include "transaction.h"

#include <cstring>

#include "call_detail.h"
#include "command_frame.h"

namespace tavoro {

namespace {

TransactionResult finish(CallDetail& detail, TransactionResult result) {
    detail.result = static_cast<int32_t>(result);
    if (result != TransactionResult::Ok) detail.refusal = Refusal::Transaction;
    return result;
}

}  // namespace

TransactionResult transact(LinkPort& link, const PollSchedule& schedule, uint8_t command,
                           const uint8_t* payload, uint32_t payloadLength, uint8_t* reply,
                           uint32_t replyCapacity, uint32_t* replyLength) {
    CallDetail& detail = lastCallDetail();
    detail = CallDetail{};
    detail.command = command;
    if (payloadLength > kMaxPayloadLength) return finish(detail, TransactionResult::RequestTooLong);

    uint8_t frame[kMaxFrameLength];
    const size_t frameLength = buildCommandFrame(command, payload, payloadLength, frame);

    const bool serial = link.kind() == LinkKind::Serial;
    if (serial) link.purge();
    if (link.write(frame, static_cast<int32_t>(frameLength)) == 0)
        return finish(detail, TransactionResult::WriteFailed);

    // Bytes beyond the receive buffer are read (so the poll schedule is kept)
    // but dropped: the first 2048 bytes always hold the first reply.
    uint8_t received[kReceiveBufferSize];
    uint32_t receivedCount = 0;
    uint8_t poll[kSerialPollSize];
    const int32_t pollSize = serial ? kSerialPollSize : kTcpPollSize;
    const uint32_t sleepMs = serial ? schedule.serialSleepMs : schedule.tcpSleepMs;
    bool anyArrived = false;
    for (uint32_t i = 0; i < schedule.maxPolls; ++i) {
        ++detail.polls;
        int32_t got = link.read(poll, pollSize);
        if (got > pollSize) got = pollSize;  // a misbehaving port never overruns us
        if (got > 0) {
            anyArrived = true;
            detail.bytesReceived += static_cast<uint32_t>(got);
            const uint32_t room = kReceiveBufferSize - receivedCount;
            const uint32_t kept = static_cast<uint32_t>(got) < room ? static_cast<uint32_t>(got) : room;
            std::memcpy(received + receivedCount, poll, kept);
            receivedCount += kept;
        } else if (anyArrived) {
            break;
        }
        link.sleepMs(sleepMs);
    }
    if (!anyArrived) return finish(detail, TransactionResult::NoReply);

    static thread_local ReplyScanner scanner;
    scanner.reset();
    bool complete = false;
    for (uint32_t i = 0; i < receivedCount && !complete; ++i) complete = scanner.feed(received[i]);
    if (!complete) return finish(detail, TransactionResult::NoValidFrame);

    detail.replyCode = scanner.command();
    detail.replyLength = static_cast<int32_t>(scanner.payloadLength());
    if (scanner.payloadLength() > 0) detail.status = scanner.payload()[0];
    if (scanner.payloadLength() > 1) detail.accessError = scanner.payload()[1];
    if (scanner.command() != static_cast<uint8_t>(command + 1))
        return finish(detail, TransactionResult::WrongReplyCode);
    if (scanner.payloadLength() > replyCapacity)
        return finish(detail, TransactionResult::ReplyTooLong);

    std::memcpy(reply, scanner.payload(), scanner.payloadLength());
    *replyLength = static_cast<uint32_t>(scanner.payloadLength());
    return finish(detail, TransactionResult::Ok);
}

int32_t SendCommandOnly(LinkPort& link, uint8_t command, const uint8_t* payload,
                        uint32_t payloadLength) {
    if (payloadLength > kSendOnlyMaxPayload) return -1;
    uint8_t frame[kSendOnlyBufferSize];
    const size_t frameLength =
        buildSendOnlyFrame(command, payload, static_cast<uint8_t>(payloadLength), frame);
    return link.write(frame, static_cast<int32_t>(frameLength)) == 0 ? -1 : 0;
}

}  // namespace tavoro
