#include "failure.h"

#include <cstdio>

namespace tavoro::cli {
namespace {

// Refusal kinds of TavoroCallDetail::refusal.
enum Refusal : int32_t {
    kNone = 0,
    kTransaction = 1,
    kReplyTest = 2,
    kReplyTooShort = 3,
    kReplyInconsistent = 4,
    kRequestTooLong = 5,
    kArgumentInvalid = 6,
    kWorkerFailed = 7,
    kNotAcknowledged = 8,
};

// Transaction results of TavoroCallDetail::result.
enum Result : int32_t {
    kWriteFailed = -1,
    kNoReply = -2,
    kNoValidFrame = -3,
    kWrongReplyCode = -4,
    kRequestTooLongResult = -5,
    kReplyTooLong = -6,
};

constexpr int32_t kBlockWriteCommand = 0x93;

// How long a transaction polls before it gives up, by link and polling schedule.
int noReplyBoundMs(int32_t command, LinkType link) {
    const bool blockWrite = command == kBlockWriteCommand;
    if (link == LinkType::Tcp) return blockWrite ? 40 : 120;
    return blockWrite ? 250 : 450;
}

std::string format(const char* pattern, long long a = 0, long long b = 0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

FailureReport transactionFailure(const TavoroCallDetail& detail, LinkType link) {
    switch (detail.result) {
        case kWriteFailed:
            return {"could not write the request to the reader (link closed or broken)",
                    kExitNoAnswer};
        case kNoReply:
            return {format("no reply from the reader within %lld ms",
                           noReplyBoundMs(detail.command, link)),
                    kExitNoAnswer};
        case kNoValidFrame:
            return {format("no valid reply frame in the %lld bytes received",
                           detail.bytesReceived),
                    kExitNoAnswer};
        case kWrongReplyCode:
            return {format("the reader answered another command (reply code 0x%02llX, expected "
                           "0x%02llX)",
                           detail.replyCode, (detail.command + 1) & 0xFF),
                    kExitNoAnswer};
        case kRequestTooLongResult:
            return {"request too long for one frame; nothing was sent", kExitNotSent};
        case kReplyTooLong:
            return {format("reply too long (%lld payload bytes)", detail.replyLength),
                    kExitNoAnswer};
        default:
            return {format("transaction failed (result %lld)", detail.result), kExitNoAnswer};
    }
}

// Tag-access commands whose reply carries the tag's error code in its second byte.
bool repliesWithTagError(int32_t command) {
    constexpr int32_t kCodes[] = {0x84, 0x86, 0x88, 0x8A, 0x93, 0x95, 0x9B, 0x9D, 0x9F};
    for (int32_t code : kCodes)
        if (command == code) return true;
    return false;
}

FailureReport replyTestFailure(const TavoroCallDetail& detail) {
    const bool tagError = repliesWithTagError(detail.command) && detail.accessError >= 0;
    if (tagError && detail.status == 1)
        return {format("tag access failed (error code 0x%02llX)", detail.accessError),
                kExitRefused};
    if (tagError)
        return {format("reader refused the command (status 0x%02llX, tag error code 0x%02llX)",
                       detail.status & 0xFF, detail.accessError),
                kExitRefused};
    return {format("reader refused the command (status 0x%02llX)", detail.status & 0xFF),
            kExitRefused};
}

}  // namespace

FailureReport describeFailure(const TavoroCallDetail& detail, LinkType link) {
    switch (detail.refusal) {
        case kTransaction: return transactionFailure(detail, link);
        case kReplyTest: return replyTestFailure(detail);
        case kReplyTooShort:
            return {format(detail.replyLength == 1 ? "reply too short (%lld payload byte)"
                                                   : "reply too short (%lld payload bytes)",
                           detail.replyLength),
                    kExitRefused};
        case kReplyInconsistent:
            return {"reply inconsistent (a count in it exceeds the reply or the buffer)",
                    kExitRefused};
        case kRequestTooLong:
            return {"the arguments do not fit one request; nothing was sent", kExitNotSent};
        case kArgumentInvalid:
            return {"an argument the command cannot send; nothing was sent", kExitNotSent};
        case kWorkerFailed:
            return {"the inventory receive thread could not be started", kExitInternal};
        case kNotAcknowledged:
            return {"the reader did not acknowledge the stop", kExitRefused};
        case kNone:
        default:
            if (detail.result != 0) return transactionFailure(detail, link);
            return {"failed (the library reported no cause)", kExitRefused};
    }
}

}  // namespace tavoro::cli
