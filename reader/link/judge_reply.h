// How a command judges the reply payload its transaction brought back: which
// leading bytes say the reader (and, for tag access, the tag) carried the
// command out. The transaction itself never looks at them.
#pragma once

#include <cstdint>

#include "call_detail.h"

namespace tavoro {

enum class ReplyTest : uint8_t {
    None,                  // R[0] is already data
    Status,                // R[0] is 1
    LenientStatus,         // R[0] is 0 or 1
    StatusAndAccessError,  // R[0] is 1 and R[1], the tag's error, is 0
    Echo,                  // R[0] repeats the request's first byte (its sub-command)
    ProtocolTypeSet,       // exactly two bytes: 00 01
    ProtocolTypeGet,       // exactly two bytes: 01, then a type of 0 to 2
    GbLockEcho,            // exactly two bytes: 02 01, sub-command 2 echoed and result 1
};

// Refusal::None when `reply` passes `test`; ReplyTooShort when it lacks a byte
// the test reads; Refusal::ReplyTest otherwise. `requestFirstByte` is what
// Echo compares with.
Refusal judgeReply(ReplyTest test, const uint8_t* reply, uint32_t length, uint8_t requestFirstByte = 0);

}  // namespace tavoro
