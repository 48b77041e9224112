// The settings exchange: one request, one reply test, decoding into the
// caller's outputs, result 0 (or the command's own success value) or -1.
//
// A settings command is data (SettingCommand): its code, how its payload is
// laid out from the call's arguments, how its reply is judged and which reply
// bytes land in which output. The few commands whose payload or decoding is
// not a plain byte layout name a small function instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "reader/commands/command_list.h"
#include "reader/link/call_detail.h"
#include "reader/link/link_port.h"
#include "reader/link/judge_reply.h"

namespace tavoro::settings {

// Each call's send and reply buffers: 100 bytes, the hopping-table setter's
// send buffer 255. What does not fit is refused, never cut.
constexpr uint32_t kSendBufferSize = 100;
constexpr uint32_t kHoppingSendBufferSize = 255;
constexpr uint32_t kReplyBufferSize = 100;

// The scalar and buffer arguments of one call, in argument order.
struct Inputs {
    int32_t values[14] = {};
    const uint8_t* buffers[2] = {};
    const int32_t* frequencies = nullptr;
};

// The caller's outputs of one call. Written only once the reply is accepted.
struct Outputs {
    uint8_t* bytes[14] = {};
    int32_t* integers = nullptr;  // temperature, antenna work time, hopping table
    uint32_t* word = nullptr;     // device identifier
};

struct Reply {
    const uint8_t* bytes;
    uint32_t length;
};

struct Request {
    uint8_t bytes[kHoppingSendBufferSize];
    uint32_t length;
};

// One field of a request payload.
struct PayloadField {
    enum class Kind : uint8_t { Constant, Byte, Word, Long, CallerBytes };
    Kind kind = Kind::Constant;
    uint8_t source = 0;  // Constant: the value; Byte/Word/Long: index into Inputs::values;
                         // CallerBytes: index into Inputs::buffers
    uint8_t count = 0;   // CallerBytes: how many bytes
};

constexpr PayloadField constant(uint8_t value) { return {PayloadField::Kind::Constant, value, 0}; }
constexpr PayloadField argByte(uint8_t index) { return {PayloadField::Kind::Byte, index, 0}; }
constexpr PayloadField argWord(uint8_t index) { return {PayloadField::Kind::Word, index, 0}; }
constexpr PayloadField argLong(uint8_t index) { return {PayloadField::Kind::Long, index, 0}; }
constexpr PayloadField callerBytes(uint8_t buffer, uint8_t count) {
    return {PayloadField::Kind::CallerBytes, buffer, count};
}

// Copies reply bytes R[from .. from + count) into Outputs::bytes[output].
struct ReplyCopy {
    uint8_t output = 0;
    uint8_t from = 0;
    uint8_t count = 0;
};

template <typename T, size_t N>
struct FixedList {
    T items[N] = {};
    size_t size = 0;
    constexpr FixedList() = default;
    constexpr FixedList(std::initializer_list<T> list) {
        for (const T& item : list) items[size++] = item;
    }
};

// An odd payload: appends to the request (after the sub-command, if any) or
// refuses the arguments (nothing is sent).
using BuildPayload = Refusal (*)(const Inputs&, Request&);
// An odd decoding: refuses the reply, or writes the outputs and returns None.
using DecodeReply = Refusal (*)(const Reply&, const Outputs&);

// One row of the settings table. Its code and sub-command come from the
// Setting's line in reader/commands/command_list.h; the sub-command of a
// family opens the payload, before the layout or what the builder appends.
struct SettingCommand {
    Setting id = Setting::Count;
    uint8_t code = 0;
    int16_t subCommand = commands::kNoSubCommand;
    FixedList<PayloadField, 4> payload;  // when build is null
    BuildPayload build = nullptr;
    ReplyTest test = ReplyTest::None;
    uint8_t replyBytesRead = 0;          // a shorter reply is refused
    FixedList<ReplyCopy, 2> replyCopies; // when decode is null
    DecodeReply decode = nullptr;
    int32_t successResult = 0;

    constexpr explicit SettingCommand(Setting which)
        : id(which), code(identityOf(which).code), subCommand(identityOf(which).subCommand) {}

    constexpr SettingCommand sends(FixedList<PayloadField, 4> layout) const {
        SettingCommand c = *this;
        c.payload = layout;
        return c;
    }
    constexpr SettingCommand sends(BuildPayload builder) const {
        SettingCommand c = *this;
        c.build = builder;
        return c;
    }
    constexpr SettingCommand judged(ReplyTest replyTest) const {
        SettingCommand c = *this;
        c.test = replyTest;
        return c;
    }
    constexpr SettingCommand copies(FixedList<ReplyCopy, 2> list) const {
        SettingCommand c = *this;
        c.replyCopies = list;
        for (size_t i = 0; i < list.size; ++i) {
            const uint32_t end = uint32_t(list.items[i].from) + list.items[i].count;
            if (end > c.replyBytesRead) c.replyBytesRead = uint8_t(end);
        }
        return c;
    }
    constexpr SettingCommand decodes(DecodeReply decoder, uint8_t bytesRead) const {
        SettingCommand c = *this;
        c.decode = decoder;
        if (bytesRead > c.replyBytesRead) c.replyBytesRead = bytesRead;
        return c;
    }
    constexpr SettingCommand succeedsWith(int32_t result) const {
        SettingCommand c = *this;
        c.successResult = result;
        return c;
    }
};

// Runs the settings exchange for `command`: builds the payload, transacts,
// judges and decodes. Returns command.successResult or -1, and leaves the
// cause in lastCallDetail().refusal.
int32_t runSetting(LinkPort& link, const SettingCommand& command, const Inputs& inputs,
                   const Outputs& outputs);

}  // namespace tavoro::settings
