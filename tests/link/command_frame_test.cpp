#include <gtest/gtest.h>

#include "reader/link/command_frame.h"
#include "support/scripted_link.h"

namespace tavoro::test {
namespace {

struct BuiltFrame {
    const char* name;
    uint8_t command;
    const char* payload;
    const char* frame;
};

class FrameBuilders : public ::testing::TestWithParam<BuiltFrame> {};

TEST_P(FrameBuilders, CommandFrameBytes) {
    const BuiltFrame& c = GetParam();
    const Bytes payload = hex(c.payload);
    Bytes out(payload.size() + kFrameOverhead);
    ASSERT_EQ(buildCommandFrame(c.command, payload.data(), payload.size(), out.data()), out.size());
    EXPECT_EQ(out, hex(c.frame));
    Bytes sendOnly(payload.size() + kFrameOverhead);
    buildSendOnlyFrame(c.command, payload.data(), uint8_t(payload.size()), sendOnly.data());
    EXPECT_EQ(sendOnly, hex(c.frame));
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, FrameBuilders,
    ::testing::Values(
        BuiltFrame{"StopInventory", 0x8C, "", "A5 5A 00 08 8C 84 0D 0A"},
        BuiltFrame{"StartInventory", 0x82, "00 00", "A5 5A 00 0A 82 00 00 88 0D 0A"},
        BuiltFrame{"SingleInventory", 0x80, "00 64", "A5 5A 00 0A 80 00 64 EE 0D 0A"},
        BuiltFrame{"Temperature", 0x34, "", "A5 5A 00 08 34 3C 0D 0A"},
        BuiltFrame{"ChecksumIs0D", 0x06, "00 01", "A5 5A 00 0A 06 00 01 0D 0D 0A"}),
    [](const auto& info) { return info.param.name; });

TEST(FrameBuilders, SendOnlyLengthWrapsModulo256) {
    Bytes payload(kSendOnlyMaxPayload, 0);
    Bytes out(payload.size() + kFrameOverhead);
    buildSendOnlyFrame(0x82, payload.data(), uint8_t(payload.size()), out.data());
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], uint8_t(kSendOnlyMaxPayload + 8));
}

}  // namespace
}  // namespace tavoro::test
