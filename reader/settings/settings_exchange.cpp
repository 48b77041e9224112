/*
 * Turns one row of the settings table into an exchange with the reader. The request is assembled
 * in a local buffer, by the row's builder or from its field layout, and sent through
 * TransactCommand. The reply must then pass the row's test and minimum length before a decoder or
 * the plain copies touch the caller's outputs.
 */
#include "settings_exchange.h"

#include <cstring>

#include "reader/link/judge_reply.h"
#include "reader/link/transaction.h"

namespace tavoro::settings {

namespace {

void appendLayout(const FixedList<PayloadField, 4>& layout, const Inputs& inputs,
                  Request& request) {
    for (size_t i = 0; i < layout.size; ++i) {
        const PayloadField& field = layout.items[i];
        // A constant carries its value in source itself. For CallerBytes the value read here goes
        // unused, since source then picks a buffer.
        const uint32_t value = field.kind == PayloadField::Kind::Constant
                                   ? field.source
                                   : static_cast<uint32_t>(inputs.values[field.source]);
        uint8_t* out = request.bytes + request.length;
        switch (field.kind) {
        case PayloadField::Kind::Constant:
        case PayloadField::Kind::Byte:
            out[0] = static_cast<uint8_t>(value);
            request.length += 1;
            break;
        case PayloadField::Kind::Word:
            // High byte first: 0x1234 goes out as 0x12, 0x34.
            out[0] = static_cast<uint8_t>(value >> 8);
            out[1] = static_cast<uint8_t>(value);
            request.length += 2;
            break;
        case PayloadField::Kind::Long:
            for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(value >> (24 - 8 * b));
            request.length += 4;
            break;
        case PayloadField::Kind::CallerBytes:
            std::memcpy(out, inputs.buffers[field.source], field.count);
            request.length += field.count;
            break;
        }
    }
}

void copyIntoOutputs(const FixedList<ReplyCopy, 2>& copies, const Reply& reply,
                     const Outputs& outputs) {
    for (size_t i = 0; i < copies.size; ++i) {
        const ReplyCopy& copy = copies.items[i];
        // No length check is needed here: copies() raised replyBytesRead to cover from + count,
        // and runSetting has already refused shorter replies.
        std::memcpy(outputs.bytes[copy.output], reply.bytes + copy.from, copy.count);
    }
}

int32_t refuse(Refusal refusal) {
    lastCallDetail().refusal = refusal;
    return -1;
}

}  // namespace

int32_t runSetting(LinkPort& link, const SettingCommand& command, const Inputs& inputs,
                   const Outputs& outputs) {
    Request request{};
    request.length = 0;
    if (command.subCommand != commands::kNoSubCommand)
        request.bytes[request.length++] = static_cast<uint8_t>(command.subCommand);
    if (command.build != nullptr) {
        const Refusal refusal = command.build(inputs, request);
        if (refusal != Refusal::None) {
            // This path never reaches TransactCommand, so the call detail is begun here, before
            // refuse() records the cause in it.
            beginCall(command.code);
            return refuse(refusal);
        }
    } else {
        appendLayout(command.payload, inputs, request);
    }

    uint8_t replyBytes[kReplyBufferSize];
    uint32_t replyLength = 0;
    if (TransactCommand(link, command.code, request.bytes, request.length, replyBytes,
                        sizeof replyBytes, &replyLength) != TransactionResult::Ok)
        return -1;

    const Reply reply{replyBytes, replyLength};
    // The first request byte is the sub-command if the row has one, otherwise the first payload
    // byte, or 0 for an empty request.
    const Refusal judged = judgeReply(command.test, reply.bytes, reply.length, request.bytes[0]);
    if (judged != Refusal::None) return refuse(judged);
    // A copy of 4 bytes from offset 2 needs 6, so a 5-byte reply is refused.
    if (reply.length < command.replyBytesRead) return refuse(Refusal::ReplyTooShort);

    if (command.decode != nullptr) {
        const Refusal refusal = command.decode(reply, outputs);
        if (refusal != Refusal::None) return refuse(refusal);
    } else {
        copyIntoOutputs(command.replyCopies, reply, outputs);
    }
    return command.successResult;
}

}  // namespace tavoro::settings
