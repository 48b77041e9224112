/*
 * Turns the numeric records of a failed library call, a lost link or a failed port open into a
 * sentence for people, mostly paired with an exit code. describeFailure looks first at why the
 * call was refused and hands transport failures to transactionFailure and bad reply statuses to
 * replyTestFailure, which adds the tag's own error where there is one. Lost links and failed opens
 * have entry points of their own, which append the system error number when it is non-zero.
 * Nothing here calls the reader library or keeps state, so the caller must pass in records it has
 * already fetched.
 */
#include "failure.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace tavoro::cli {
namespace {

constexpr int32_t kBlockWriteCommand = 0x93;

// How long a transaction polls before it gives up, by link and polling schedule.
int noReplyBoundMs(int32_t command, LinkType link) {
    // The bound only goes into the message text and nothing here waits on it, so a change in
    // polling must be carried over by hand. A block write over TCP reports 40 ms, any other
    // command over serial 450 ms.
    const bool blockWrite = command == kBlockWriteCommand;
    if (link == LinkType::Tcp) return blockWrite ? 40 : 120;
    return blockWrite ? 250 : 450;
}

// Patterns must use long long conversions (%lld, %llX), since both values are passed as that type
// whatever the caller had. A pattern may use fewer than two, as printf ignores surplus arguments.
// Text beyond 255 characters is cut, so strings of unknown length are joined on outside.
std::string format(const char* pattern, long long a = 0, long long b = 0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

FailureReport transactionFailure(const TavoroCallDetail& detail, LinkType link) {
    switch (detail.result) {
        // The tool writes only over a link it has just opened: one that takes
        // no byte has gone away since.
        case TAVORO_RESULT_WRITE_FAILED:
            return {"the link to the reader was lost: the request could not be written",
                    kExitLinkLost};
        case TAVORO_RESULT_NO_REPLY:
            return {format("no reply from the reader within %lld ms",
                           noReplyBoundMs(detail.command, link)),
                    kExitNoAnswer};
        case TAVORO_RESULT_NO_VALID_FRAME:
            return {format("no valid reply frame in the %lld bytes received",
                           detail.bytesReceived),
                    kExitNoAnswer};
        // The expected reply code is the command plus one, kept to a byte: 0x93 expects 0x94, and
        // 0xFF would wrap to 0x00.
        case TAVORO_RESULT_WRONG_REPLY_CODE:
            return {format("the reader answered another command (reply code 0x%02llX, expected "
                           "0x%02llX)",
                           detail.replyCode, (detail.command + 1) & 0xFF),
                    kExitNoAnswer};
        case TAVORO_RESULT_REQUEST_TOO_LONG:
            return {"request too long for one frame; nothing was sent", kExitNotSent};
        case TAVORO_RESULT_REPLY_TOO_LONG:
            return {format("reply too long (%lld payload bytes)", detail.replyLength),
                    kExitNoAnswer};
        // A result without words keeps its number in the message and counts as no answer.
        default:
            return {format("transaction failed (result %lld)", detail.result), kExitNoAnswer};
    }
}

// Tag-access commands whose reply carries the tag's error code in its second byte.
bool repliesWithTagError(int32_t command) {
    // A command absent from this list has its access error ignored, and replyTestFailure then
    // reports the status alone.
    constexpr int32_t kCodes[] = {0x84, 0x86, 0x88, 0x8A, 0x93, 0x95, 0x9B, 0x9D, 0x9F};
    for (int32_t code : kCodes)
        if (command == code) return true;
    return false;
}

struct TagErrorWords {
    int32_t code;
    const char* words;
};

// Row order is free, but each code may appear once: tagError does not stop at the first match and
// would append the words of both rows.
constexpr TagErrorWords kTagErrors[] = {
    {TAVORO_TAG_ERROR_MEMORY_OVERRUN, "past the end of the bank, or no such bank"},
    {TAVORO_TAG_ERROR_MEMORY_LOCKED, "memory locked"},
    {TAVORO_TAG_ERROR_NO_TAG, "no tag matches the filter"},
    {TAVORO_TAG_ERROR_WRONG_PASSWORD, "wrong password, or an all-zero kill password"},
    {TAVORO_TAG_ERROR_NON_SPECIFIC, "non-specific tag error"},
};

// "tag error code 0x09: no tag matches the filter"; codes without words alone.
std::string tagError(int32_t code) {
    std::string text = format("tag error code 0x%02llX", code);
    for (const TagErrorWords& known : kTagErrors)
        if (known.code == code) text += std::string(": ") + known.words;
    return text;
}

// A negative accessError means there is no tag error to report. With command 0x84 and accessError
// 0x09, status 1 blames the tag ("tag access failed"), while status 2 blames the reader and gives
// both codes. The status is masked to a byte because widening a negative value would print sixteen
// hex digits.
FailureReport replyTestFailure(const TavoroCallDetail& detail) {
    const bool carriesTagError = repliesWithTagError(detail.command) && detail.accessError >= 0;
    if (carriesTagError && detail.status == 1)
        return {"tag access failed (" + tagError(detail.accessError) + ")", kExitRefused};
    if (carriesTagError)
        return {format("reader refused the command (status 0x%02llX, ", detail.status & 0xFF) +
                    tagError(detail.accessError) + ")",
                kExitRefused};
    return {format("reader refused the command (status 0x%02llX)", detail.status & 0xFF),
            kExitRefused};
}

// What a failed open of the device means to the person who named it.
const char* openErrorWords(int32_t osError) {
#if defined(_WIN32)
    switch (osError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "no such port";
        // Windows refuses a port another program holds as it refuses a user.
        case ERROR_ACCESS_DENIED: return "access denied: the port is in use by another program, or this user may not open it";
        case ERROR_SHARING_VIOLATION: return "in use by another program";
        // Null tells serialOpenCause to use the system's own text instead.
        default: return nullptr;
    }
#else
    switch (osError) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return "no such port";
        case EBUSY: return "in use by another program";
        case EACCES:
        case EPERM: return "access denied";
        default: return nullptr;
    }
#endif
}

// The system's own text for an error without words of ours.
std::string systemErrorText(int32_t osError) {
#if defined(_WIN32)
    char text[256] = "";
    // IGNORE_INSERTS is needed because no arguments are supplied for placeholders such as %1 in a
    // system message. The return value is the length without the terminator, or 0 on failure,
    // which leaves the message empty.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(osError), 0, text, sizeof text, nullptr);
    std::string message(text, length);
#else
    std::string message = std::strerror(osError);
#endif
    // System texts may end in a full stop and line break, which would split the sentence once the
    // error number is appended. The empty test comes first because back() on an empty string is
    // undefined.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

}  // namespace

std::string linkLossCause(const TavoroLinkState& state) {
    // Indexed by TAVORO_LOSS_*.
    static const char* const kCauses[] = {"the link was closed", "the reader closed the connection",
                                          "the connection was reset or broke",
                                          "the serial device hung up or went away", "a read from the link failed",
                                          "a write to the link failed",
                                          "the serial port opened but could not be set up"};
    // Catches a cause added or removed at the end without its text, but checks only the count, so
    // the order must be kept by hand.
    static_assert(sizeof kCauses / sizeof kCauses[0] == TAVORO_LOSS_SET_UP_FAILED + 1);
    // Both ends are tested before indexing; a cause outside the table gets the general wording.
    const bool known = state.cause >= TAVORO_LOSS_NONE && state.cause <= TAVORO_LOSS_SET_UP_FAILED;
    std::string text = known ? kCauses[state.cause] : "the link was lost";
    if (state.systemError != 0) text += " (system error " + std::to_string(state.systemError) + ")";
    return text;
}

FailureReport lostLinkFailure(const TavoroLinkState& state) {
    return {"the link to the reader was lost: " + linkLossCause(state), kExitLinkLost};
}

std::string serialOpenCause(int32_t result, int32_t osError) {
    // Only a failed open uses osError; the other results already name the step that failed. An
    // osError of 2 gives "no such port (system error 2)" on Windows and Linux alike.
    if (result == TAVORO_COM_OPEN_FAILED && osError != 0) {
        const char* words = openErrorWords(osError);
        const std::string cause = words != nullptr ? words : systemErrorText(osError);
        return cause + " (system error " + std::to_string(osError) + ")";
    }
    switch (result) {
        // Reached only when osError is 0, so there is no system error to explain.
        case TAVORO_COM_OPEN_FAILED: return "the port could not be opened or configured";
        case TAVORO_COM_OPEN_NULL_HANDLE: return "the system returned a null handle";
        case TAVORO_COM_OPEN_SET_TIMEOUTS_FAILED: return "setting the port's time-outs failed";
        case TAVORO_COM_OPEN_GET_STATE_FAILED: return "not a serial port (reading its settings failed)";
        case TAVORO_COM_OPEN_SET_STATE_FAILED: return "setting 115200 8N1 failed";
        case TAVORO_COM_OPEN_SETUP_FAILED: return "setting the port's queue sizes failed";
        default: return "result " + std::to_string(result);
    }
}

// The link type affects only the waiting time quoted when no reply came.
FailureReport describeFailure(const TavoroCallDetail& detail, LinkType link) {
    switch (detail.refusal) {
        case TAVORO_REFUSAL_TRANSACTION: return transactionFailure(detail, link);
        case TAVORO_REFUSAL_REPLY_TEST: return replyTestFailure(detail);
        case TAVORO_REFUSAL_REPLY_TOO_SHORT:
            return {format(detail.replyLength == 1 ? "reply too short (%lld payload byte)"
                                                   : "reply too short (%lld payload bytes)",
                           detail.replyLength),
                    kExitRefused};
        case TAVORO_REFUSAL_REPLY_INCONSISTENT:
            return {"reply inconsistent (a count in it exceeds the reply or the buffer)",
                    kExitRefused};
        case TAVORO_REFUSAL_REQUEST_TOO_LONG:
            return {"the arguments do not fit one request; nothing was sent", kExitNotSent};
        case TAVORO_REFUSAL_ARGUMENT_INVALID:
            return {"an argument the command cannot send; nothing was sent", kExitNotSent};
        case TAVORO_REFUSAL_WORKER_FAILED:
            return {"the inventory receive thread could not be started", kExitInternal};
        case TAVORO_REFUSAL_NOT_ACKNOWLEDGED:
            return {"the reader did not acknowledge the stop", kExitRefused};
        case TAVORO_REFUSAL_NONE:
        default:
            // With no refusal, or one not listed above, a non-zero transaction result is still the
            // better explanation.
            if (detail.result != 0) return transactionFailure(detail, link);
            return {"failed (the library reported no cause)", kExitRefused};
    }
}

}  // namespace tavoro::cli
