#include "transaction.h"

#include <cstring>

#include "call_detail.h"
#include "reader/frame/command_frame.h"
#include "reader/trace/library_trace.h"

namespace tavoro {

const char* resultName(TransactionResult result) {
    switch (result) {
        case TransactionResult::Ok: return "Ok";
        case TransactionResult::WriteFailed: return "WriteFailed";
        case TransactionResult::NoReply: return "NoReply";
        case TransactionResult::NoValidFrame: return "NoValidFrame";
        case TransactionResult::WrongReplyCode: return "WrongReplyCode";
        case TransactionResult::RequestTooLong: return "RequestTooLong";
        case TransactionResult::ReplyTooLong: return "ReplyTooLong";
    }
    return "unknown result";
}

namespace {

TransactionResult finish(CallDetail& detail, TransactionResult result) {
    detail.result = static_cast<int32_t>(result);
    if (result != TransactionResult::Ok) detail.refusal = Refusal::Transaction;
    return result;
}

// The bytes of one exchange go to the scanner as they arrive, up to the
// first complete frame: it decides, and bytes after it are dropped. Only the
// first 2048 bytes count; more are read (so the paced schedule is kept) but
// dropped, and the first 2048 always hold the first reply.
class Intake {
public:
    Intake(ReplyScanner& scanner, bool traced) : scanner_(scanner), traced_(traced) { scanner_.reset(); }

    void take(const uint8_t* bytes, uint32_t count) {
        // The trace shows every byte that came, also those the scan drops.
        if (traced_) trace::traceBytesIn(bytes, count);
        for (uint32_t i = 0; i < count && !decided(); ++i) {
            complete_ = scanner_.feed(bytes[i]);
            ++kept_;
        }
    }
    bool complete() const { return complete_; }
    // Nothing that arrives later can change the outcome.
    bool decided() const { return complete_ || kept_ == kReceiveBufferSize; }

private:
    ReplyScanner& scanner_;
    bool traced_;
    uint32_t kept_ = 0;
    bool complete_ = false;
};

int32_t pollOnce(LinkPort& link, uint8_t* poll, int32_t pollSize, Intake& intake, CallDetail& detail) {
    ++detail.polls;
    int32_t got = link.read(poll, pollSize);
    if (got > pollSize) got = pollSize;  // a misbehaving port never overruns us
    if (got <= 0) return 0;
    detail.bytesReceived += static_cast<uint32_t>(got);
    intake.take(poll, static_cast<uint32_t>(got));
    return got;
}

// Both return whether any byte arrived.
bool pollPaced(LinkPort& link, const PollSchedule& schedule, Intake& intake, CallDetail& detail) {
    const bool serial = link.kind() == LinkKind::Serial;
    const int32_t pollSize = serial ? kSerialPollSize : kTcpPollSize;
    const uint32_t sleepMs = serial ? schedule.serialSleepMs : schedule.tcpSleepMs;
    uint8_t poll[kSerialPollSize];
    bool anyArrived = false;
    for (uint32_t i = 0; i < schedule.maxPolls; ++i) {
        if (pollOnce(link, poll, pollSize, intake, detail) > 0) anyArrived = true;
        else if (anyArrived) break;
        link.sleepMs(sleepMs);
        if (link.closePending()) break;
    }
    return anyArrived;
}

bool pollResponsively(LinkPort& link, const PollSchedule& schedule, Intake& intake,
                        CallDetail& detail) {
    const LinkKind kind = link.kind();
    const uint64_t deadlineUs =
        uint64_t{schedule.deadlineMs != 0 ? schedule.deadlineMs : silenceBoundMs(schedule, kind)} * 1000;
    // The paced schedule ends after data at its first empty poll, a sleep
    // (and over TCP one receive wait) after the last bytes.
    const uint64_t quietUs = uint64_t{kind == LinkKind::Serial ? schedule.serialSleepMs
                                                               : schedule.tcpSleepMs + kTcpReceiveWaitMs} *
                             1000;
    // Every empty poll waits at least 1 ms, so their count bounds the
    // exchange even where the clock stands still.
    const uint64_t emptyPollLimit = deadlineUs / 1000 + 1;
    uint8_t poll[kSerialPollSize];
    bool anyArrived = false;
    const uint64_t start = link.clockUs();
    uint64_t lastArrival = start;
    uint64_t emptyPolls = 0;
    for (;;) {
        const uint64_t before = link.clockUs();
        const int32_t got = pollOnce(link, poll, kSerialPollSize, intake, detail);
        const uint64_t now = link.clockUs();
        if (got > 0) {
            anyArrived = true;
            lastArrival = now;
            if (intake.decided() || now - start >= deadlineUs) break;
            continue;  // more may be waiting already
        }
        if (anyArrived && now - lastArrival >= quietUs) break;
        if (now - start >= deadlineUs || ++emptyPolls >= emptyPollLimit) break;
        // A peer that closed answers every poll at once with nothing, and
        // nothing more can come; a close waits for this call to end.
        if (link.lost() || link.closePending()) break;
        // A serial read returns at once, and so does a TCP read from a
        // closed peer: wait here instead of spinning on the port.
        if (now - before < uint64_t{kResponsiveWaitMs} * 1000) link.waitForBytes(kResponsiveWaitMs);
    }
    return anyArrived;
}

}  // namespace

TransactionResult Transact(LinkPort& link, const PollSchedule& schedule, uint8_t command,
                           const uint8_t* payload, uint32_t payloadLength, uint8_t* reply,
                           uint32_t replyCapacity, uint32_t* replyLength) {
    CallDetail& detail = beginCall(command);
    // Decided once, so that an exchange is traced whole or not at all.
    const bool traced = trace::libraryTraceOn();
    auto end = [&](TransactionResult result) {
        if (traced)
            trace::traceTransactionEnd(command, payload, payloadLength, static_cast<int32_t>(result),
                                       resultName(result));
        return finish(detail, result);
    };
    if (payloadLength > kMaxPayloadLength) return end(TransactionResult::RequestTooLong);

    uint8_t frame[kMaxFrameLength];
    const size_t frameLength = buildCommandFrame(command, payload, payloadLength, frame);
    if (traced) trace::traceFrameOut(frame, frameLength);

    if (link.kind() == LinkKind::Serial) link.purge();
    if (link.write(frame, static_cast<int32_t>(frameLength)) == 0)
        return end(TransactionResult::WriteFailed);

    static thread_local ReplyScanner scanner;
    Intake intake(scanner, traced);
    const ScheduleChoice choice = link.scheduleChoice();
    const bool anyArrived =
        schedule.style == PollStyle::Responsive
            ? pollResponsively(link, schedule, intake, detail)
        : choice.style == PollStyle::Responsive
            ? pollResponsively(link, responsive(schedule, choice.deadlineMs), intake, detail)
            : pollPaced(link, schedule, intake, detail);
    if (!anyArrived) return end(TransactionResult::NoReply);
    if (!intake.complete()) return end(TransactionResult::NoValidFrame);

    detail.replyCode = scanner.command();
    detail.replyLength = static_cast<int32_t>(scanner.payloadLength());
    if (scanner.payloadLength() > 0) detail.status = scanner.payload()[0];
    if (scanner.payloadLength() > 1) detail.accessError = scanner.payload()[1];
    if (scanner.command() != static_cast<uint8_t>(command + 1))
        return end(TransactionResult::WrongReplyCode);
    if (scanner.payloadLength() > replyCapacity)
        return end(TransactionResult::ReplyTooLong);

    std::memcpy(reply, scanner.payload(), scanner.payloadLength());
    *replyLength = static_cast<uint32_t>(scanner.payloadLength());
    return end(TransactionResult::Ok);
}

int32_t SendCommandOnly(LinkPort& link, uint8_t command, const uint8_t* payload,
                        uint32_t payloadLength) {
    if (payloadLength > kSendOnlyMaxPayload) return -1;
    uint8_t frame[kSendOnlyBufferSize];
    const size_t frameLength =
        buildSendOnlyFrame(command, payload, static_cast<uint8_t>(payloadLength), frame);
    const bool traced = trace::libraryTraceOn();
    if (traced) trace::traceFrameOut(frame, frameLength);
    if (link.write(frame, static_cast<int32_t>(frameLength)) != 0) return 0;
    if (traced)
        trace::traceTransactionEnd(command, payload, payloadLength,
                                   static_cast<int32_t>(TransactionResult::WriteFailed),
                                   resultName(TransactionResult::WriteFailed));
    return -1;
}

}  // namespace tavoro
