// The real cause of the last command's outcome, kept per thread so that the
// exported API can keep its plain 0 / -1 results while tools and tests still
// see what happened (the transaction result, the status and error bytes).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tavoro {

// Why a command failed, beyond its transaction result.
enum class Refusal : int32_t {
    None = 0,              // the command succeeded
    Transaction = 1,       // TransactionResult was not Ok (see `result`)
    ReplyTest = 2,         // the reply failed its test (see `status`, `accessError`)
    ReplyTooShort = 3,     // the reply holds fewer bytes than the command decodes
    ReplyInconsistent = 4, // a count in the reply exceeds the reply or the caller's buffer
    RequestTooLong = 5,    // the arguments do not fit the request; nothing was sent
    ArgumentInvalid = 6,   // an argument the command cannot send; nothing was sent
    WorkerFailed = 7,      // the inventory thread could not be started
    NotAcknowledged = 8,   // the reader did not acknowledge (inventory stop)
    LinkLost = 9,          // a pop found the ring empty and the worker's link gone
};

struct CallDetail {
    uint8_t command = 0;        // request code of the last exchange
    int32_t result = 0;         // TransactionResult of the last exchange
    Refusal refusal = Refusal::None;
    int32_t replyCode = -1;     // command code of the first complete frame, or -1
    int32_t replyLength = -1;   // reply payload length, or -1
    int32_t status = -1;        // R[0] when a reply arrived, else -1
    int32_t accessError = -1;   // R[1] of tag-access replies, else -1
    uint32_t bytesReceived = 0; // bytes received during the exchange
    uint32_t polls = 0;         // polls made during the exchange
    int32_t osError = 0;        // errno, GetLastError or WSAGetLastError of a failed open or connect
    const char* reason = "";    // why an argument was refused, in words (static text)
};

CallDetail& lastCallDetail();

// Starts the calling thread's record of a new call.
CallDetail& beginCall(uint8_t command);

// A pointer a call reads or writes through, and the words that say so when
// it is null. A pointer to no bytes at all (a filter of 0 bits, 0 words to
// write) is not needed and may be null.
struct PointerArgument {
    const void* pointer;
    const char* whenNull;  // static text, e.g. "outLength is a null pointer"
    bool needed = true;
};

// Checks a call's pointers before anything is sent. On the first needed one
// that is null the call is begun for `command` and refused (ArgumentInvalid,
// the reason its words) and true returned: the caller then sends nothing and
// writes nothing.
bool refusedNullPointer(uint8_t command, std::initializer_list<PointerArgument> pointers);

}  // namespace tavoro
