#include "access_exchange.h"

#include <algorithm>
#include <cstring>

#include "reader/link/command_frame.h"

namespace tavoro {

AccessPayload::AccessPayload(const AccessCommand& command)
    : capacity_(std::min<size_t>({command.sendBuffer, kMaxPayloadLength, kLargestAccessBuffer})) {}

AccessPayload& AccessPayload::byte(uint8_t value) { return bytes(&value, 1); }

AccessPayload& AccessPayload::word(uint32_t value) {
    const uint8_t field[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return bytes(field, sizeof field);
}

AccessPayload& AccessPayload::bytes(const uint8_t* data, uint64_t count) {
    if (overflow_ || count > capacity_ - size_) {
        overflow_ = true;
        return *this;
    }
    if (count > 0) std::memcpy(bytes_ + size_, data, static_cast<size_t>(count));
    size_ += static_cast<size_t>(count);
    return *this;
}

AccessPayload& AccessPayload::selector(const AccessSelector& s) {
    bytes(s.password, 4);
    byte(s.filterBank);
    word(s.filterStart);
    word(s.filterBits);
    return bytes(s.filterData, filterByteCount(s.filterBits));
}

void refuse(Refusal why) { lastCallDetail().refusal = why; }

namespace {

bool passes(ReplyTest test, const AccessReply& reply) {
    const uint8_t* r = reply.bytes;
    switch (test) {
    case ReplyTest::Status:
        return r[0] == 1;
    case ReplyTest::StatusAndAccessError:
        return r[0] == 1 && r[1] == 0;
    case ReplyTest::GbLockEcho:
        return reply.length == 2 && r[0] == 0x02 && r[1] == 1;
    }
    return false;
}

uint32_t bytesTested(ReplyTest test) { return test == ReplyTest::Status ? 1 : 2; }

}  // namespace

bool exchange(LinkPort& link, const AccessCommand& command, const AccessPayload& payload,
              AccessReply& reply) {
    if (!payload.fits()) {
        CallDetail& detail = lastCallDetail();
        detail = CallDetail{};
        detail.command = command.code;
        detail.result = static_cast<int32_t>(TransactionResult::RequestTooLong);
        detail.refusal = Refusal::RequestTooLong;
        return false;
    }
    const TransactionResult result =
        transact(link, *command.schedule, command.code, payload.data(), payload.size(),
                 reply.bytes, command.replyBuffer, &reply.length);
    if (result != TransactionResult::Ok) return false;
    // Only the GB lock's test is about the length itself.
    if (command.test != ReplyTest::GbLockEcho && reply.length < bytesTested(command.test)) {
        refuse(Refusal::ReplyTooShort);
        return false;
    }
    if (!passes(command.test, reply)) {
        refuse(Refusal::ReplyTest);
        return false;
    }
    return true;
}

}  // namespace tavoro
