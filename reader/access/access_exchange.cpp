/*
 * Builds a bounded command payload, sends it in one transaction and judges the reply. A field that
 * does not fit sets a lasting overflow mark, which exchange() checks before touching the link.
 * Failures found here are recorded in the call detail, where the caller can read the reason after
 * a false return.
 */
#include "access_exchange.h"

#include <algorithm>
#include <cstring>

#include "reader/frame/command_frame.h"

namespace tavoro::access {

// The smallest of the three limits wins, so m_capacity cannot exceed the array that bytes() copies
// into.
AccessPayload::AccessPayload(const AccessCommand& command)
    : m_capacity(std::min<size_t>({command.sendBuffer, kMaxPayloadLength, kLargestAccessBuffer})) {}

AccessPayload& AccessPayload::byte(uint8_t value) { return bytes(&value, 1); }

AccessPayload& AccessPayload::word(uint32_t value) {
    const uint8_t field[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return bytes(field, sizeof field);
}

AccessPayload& AccessPayload::bytes(const uint8_t* data, uint64_t count) {
    // m_size stays within m_capacity, so the subtraction cannot wrap. Once a field is dropped
    // later ones are too, even if they would fit, which avoids a payload with a hole.
    if (m_overflow || count > m_capacity - m_size) {
        m_overflow = true;
        return *this;
    }
    if (count > 0) std::memcpy(m_bytes + m_size, data, static_cast<size_t>(count));
    m_size += static_cast<size_t>(count);
    return *this;
}

AccessPayload& AccessPayload::selector(const AccessSelector& s) {
    bytes(s.password, 4);
    byte(s.filterBank);
    word(s.filterStart);
    word(s.filterBits);
    // 96 filter bits add 12 bytes, 97 add 13, and 0 add none.
    return bytes(s.filterData, filterByteCount(s.filterBits));
}

void refuse(Refusal why) { lastCallDetail().refusal = why; }


bool exchange(LinkPort& link, const AccessCommand& command, const AccessPayload& payload,
              AccessReply& reply) {
    if (!payload.fits()) {
        // Transact is not reached on this path, so the call detail is begun and filled in here.
        CallDetail& detail = beginCall(command.code);
        detail.result = static_cast<int32_t>(TransactionResult::RequestTooLong);
        detail.refusal = Refusal::RequestTooLong;
        return false;
    }
    const TransactionResult result =
        Transact(link, *command.schedule, command.code, payload.data(), payload.size(),
                 reply.bytes, command.replyBuffer, &reply.length);
    if (result != TransactionResult::Ok) return false;
    const Refusal judged = judgeReply(command.test, reply.bytes, reply.length);
    if (judged != Refusal::None) {
        refuse(judged);
        return false;
    }
    return true;
}

}  // namespace tavoro::access
