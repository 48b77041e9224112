// The pattern every tag-access command follows: a payload that opens with the
// AccessSelector, one transaction, a test of the reply's leading bytes.
//
// Commands are described as data (AccessCommand); each command function only
// lists its payload fields and decodes its outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/commands/command_list.h"
#include "reader/link/call_detail.h"
#include "reader/link/link_port.h"
#include "reader/link/judge_reply.h"
#include "reader/link/transaction.h"

namespace tavoro::access {

// The leading block of every tag-access payload:
//   password[4] filterBank filterStart(16) filterBits(16) filterData[ceil(bits/8)]
// The password goes out in the host's byte order; the last filter byte is
// sent unmasked. filterData is not read when filterBits is 0.
struct AccessSelector {
    const uint8_t* password;
    uint8_t filterBank;
    uint32_t filterStart;
    uint32_t filterBits;
    const uint8_t* filterData;
};

// Filter bytes on the wire: the bit count rounded up to whole bytes.
constexpr uint64_t filterByteCount(uint32_t filterBits) {
    return (uint64_t{filterBits} + 7) / 8;
}

struct AccessCommand {
    TagCommand id;
    uint8_t code;
    uint16_t sendBuffer;   // the payload must fit it (and the frame limit)
    uint16_t replyBuffer;  // a longer reply is refused by the transaction
    ReplyTest test;
    const PollSchedule* schedule;
    int16_t subCommand;  // first payload byte where a family shares the code; else kNoSubCommand
};

// A command's row: its code and sub-command from its line in
// reader/commands/command_list.h.
constexpr AccessCommand accessCommand(TagCommand which, uint16_t sendBuffer, uint16_t replyBuffer,
                                      ReplyTest test, const PollSchedule* schedule) {
    return {which, identityOf(which).code, sendBuffer, replyBuffer, test, schedule, identityOf(which).subCommand};
}

constexpr size_t kLargestAccessBuffer = 2048;

// Payload assembly bounded by the command's send buffer. A field that does
// not fit marks the payload as overflowing and is dropped; such a payload is
// never sent.
class AccessPayload {
public:
    explicit AccessPayload(const AccessCommand& command);

    AccessPayload& byte(uint8_t value);
    AccessPayload& word(uint32_t value);  // low 16 bits, high byte first
    AccessPayload& bytes(const uint8_t* data, uint64_t count);
    AccessPayload& selector(const AccessSelector& selector);

    bool fits() const { return !m_overflow; }
    const uint8_t* data() const { return m_bytes; }
    uint32_t size() const { return static_cast<uint32_t>(m_size); }

private:
    uint8_t m_bytes[kLargestAccessBuffer];
    size_t m_capacity;
    size_t m_size = 0;
    bool m_overflow = false;
};

struct AccessReply {
    uint8_t bytes[kLargestAccessBuffer];
    uint32_t length = 0;
};

// Sends the payload and applies the command's reply test. False on a payload
// that does not fit (nothing sent), a failed transaction or a failed test;
// lastCallDetail() then says which.
bool exchange(LinkPort& link, const AccessCommand& command, const AccessPayload& payload,
              AccessReply& reply);

// Marks the last call as refused for `why` (after its exchange, if any).
void refuse(Refusal why);

}  // namespace tavoro::access
