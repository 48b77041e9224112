#include "judge_reply.h"

namespace tavoro {

namespace {

// The bytes a reply needs before its test can be read; the GB lock's exact
// length is its test, so a short GB reply fails the test itself.
uint32_t bytesRead(ReplyTest test) {
    switch (test) {
    case ReplyTest::None:
    case ReplyTest::GbLockEcho: return 0;
    case ReplyTest::StatusAndAccessError: return 2;
    case ReplyTest::Status:
    case ReplyTest::LenientStatus:
    case ReplyTest::Echo:
    case ReplyTest::ProtocolTypeSet:
    case ReplyTest::ProtocolTypeGet: return 1;
    }
    return 0;
}

bool passes(ReplyTest test, const uint8_t* r, uint32_t length, uint8_t requestFirstByte) {
    switch (test) {
    case ReplyTest::None: return true;
    case ReplyTest::Status: return r[0] == 1;
    case ReplyTest::LenientStatus: return r[0] == 0 || r[0] == 1;
    case ReplyTest::StatusAndAccessError: return r[0] == 1 && r[1] == 0;
    case ReplyTest::Echo: return r[0] == requestFirstByte;
    case ReplyTest::ProtocolTypeSet: return length == 2 && r[0] == 0 && r[1] == 1;
    case ReplyTest::ProtocolTypeGet: return length == 2 && r[0] == 1 && r[1] <= 2;
    case ReplyTest::GbLockEcho: return length == 2 && r[0] == 0x02 && r[1] == 1;
    }
    return false;
}

}  // namespace

Refusal judgeReply(ReplyTest test, const uint8_t* reply, uint32_t length, uint8_t requestFirstByte) {
    if (length < bytesRead(test)) return Refusal::ReplyTooShort;
    return passes(test, reply, length, requestFirstByte) ? Refusal::None : Refusal::ReplyTest;
}

}  // namespace tavoro
