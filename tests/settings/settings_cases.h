// Table-driven checks shared by the settings tests: what a call puts on the
// wire, and what it makes of a reply (result, outputs, refusal cause).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "reader/link/call_detail.h"
#include "reader/settings/settings_table.h"
#include "support/scripted_link.h"

namespace tavoro::test {

// Caller memory pre-filled with sentinels, so a test sees exactly what a call wrote.
struct Sink {
    static constexpr uint8_t kByte = 0xEE;
    static constexpr int32_t kInteger = 0x5A5A5A5A;
    uint8_t bytes[40];
    int32_t integers[40];
    Sink() {
        std::memset(bytes, kByte, sizeof bytes);
        for (int32_t& v : integers) v = kInteger;
    }
};

using Call = std::function<int32_t(LinkPort&, Sink&)>;

inline Bytes requestFrame(uint8_t code, const char* payloadHex) { return replyFrame(code, hex(payloadHex)); }

// Answers every request with `payload` under the request's code + 1.
inline void answerWith(ScriptedLink& link, Bytes payload) {
    link.onWrite([&link, payload](const Bytes& request) { link.queueRead(replyFrame(uint8_t(request[4] + 1), payload)); });
}

struct RequestCase {
    const char* name;
    Call call;
    Bytes frame;  // the exact request on the wire
};

struct ReplyCase {
    const char* name;
    Call call;
    const char* reply;             // reply payload, hex
    int32_t result;
    Bytes bytes;                   // expected start of Sink::bytes; the rest untouched
    std::vector<int32_t> integers; // expected start of Sink::integers; the rest untouched
    Refusal refusal = Refusal::None;
};

inline std::ostream& operator<<(std::ostream& os, const RequestCase& c) { return os << c.name; }
inline std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.name; }

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

inline void expectRequest(const RequestCase& c) {
    ScriptedLink link;
    answerWith(link, {0x01});
    Sink sink;
    c.call(link, sink);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(link.lastWrite(), c.frame);
}

inline void expectReply(const ReplyCase& c) {
    ScriptedLink link;
    answerWith(link, hex(c.reply));
    Sink sink;
    EXPECT_EQ(c.call(link, sink), c.result);
    EXPECT_EQ(lastCallDetail().refusal, c.refusal);
    for (size_t i = 0; i < sizeof sink.bytes; ++i)
        EXPECT_EQ(sink.bytes[i], i < c.bytes.size() ? c.bytes[i] : Sink::kByte) << "byte " << i;
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(sink.integers[i], i < c.integers.size() ? c.integers[i] : Sink::kInteger) << "integer " << i;
}

}  // namespace tavoro::test
