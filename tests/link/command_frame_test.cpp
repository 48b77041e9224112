/*
 * Table-driven checks of both frame builders, of the byte-at-a-time reply scanner and of the
 * dotted IPv4 parser. Frames and payloads are written as hex text, turned into bytes and compared
 * whole, so one wrong length, checksum or trailer byte fails a case. The scanner cases feed a
 * stream from its first byte and stop at the first complete frame. The address cases check the
 * verdict, the octets written and, for some refusals, the reason reported. Nothing here opens a
 * link.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reader/frame/command_frame.h"
#include "reader/link/ipv4_text.h"
#include "support/scripted_link.h"

namespace tavoro::test {
namespace {

struct BuiltFrame {
    const char* name;
    uint8_t command;
    const char* payload;
    // The whole expected frame: A5 5A, a two-byte LEN with the high byte first, the command, the
    // payload, a checksum and 0D 0A. LEN counts the entire frame, and the checksum is the XOR of
    // LEN, command and payload. With payload 00 64 and command 80, LEN is 10 and the checksum 0A ^
    // 80 ^ 00 ^ 64 = EE.
    const char* frame;
};

class FrameBuilders : public ::testing::TestWithParam<BuiltFrame> {};

TEST_P(FrameBuilders, CommandFrameBytes) {
    const BuiltFrame& c = GetParam();
    const Bytes payload = hex(c.payload);
    // Sized to the exact frame, so the returned length can be compared with the buffer's own size.
    Bytes out(payload.size() + kFrameOverhead);
    ASSERT_EQ(buildCommandFrame(c.command, payload.data(), payload.size(), out.data()), out.size());
    EXPECT_EQ(out, hex(c.frame));
    Bytes sendOnly(payload.size() + kFrameOverhead);
    // Must yield the same bytes as the general builder. The length narrows to one byte here, which
    // the short payloads of this table fit.
    buildSendOnlyFrame(c.command, payload.data(), uint8_t(payload.size()), sendOnly.data());
    EXPECT_EQ(sendOnly, hex(c.frame));
}

// In the last case the checksum itself is 0D (0A ^ 06 ^ 00 ^ 01), so the frame ends 0D 0D 0A and
// neither 0D may be dropped.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, FrameBuilders,
    ::testing::Values(
        BuiltFrame{"StopInventory", 0x8C, "", "A5 5A 00 08 8C 84 0D 0A"},
        BuiltFrame{"StartInventory", 0x82, "00 00", "A5 5A 00 0A 82 00 00 88 0D 0A"},
        BuiltFrame{"SingleInventory", 0x80, "00 64", "A5 5A 00 0A 80 00 64 EE 0D 0A"},
        BuiltFrame{"Temperature", 0x34, "", "A5 5A 00 08 34 3C 0D 0A"},
        BuiltFrame{"ChecksumIs0D", 0x06, "00 01", "A5 5A 00 0A 06 00 01 0D 0D 0A"}),
    [](const auto& info) { return info.param.name; });

TEST(FrameBuilders, NullPayloadWithZeroLength) {
    uint8_t out[kFrameOverhead];
    EXPECT_EQ(buildCommandFrame(0x8C, nullptr, 0, out), kFrameOverhead);
    EXPECT_EQ(Bytes(out, out + kFrameOverhead), hex("A5 5A 00 08 8C 84 0D 0A"));
}

// The largest frame is 2048 bytes, 2040 of payload plus 8 of overhead. LEN is then 08 00, which
// shows that the high byte is written and enters the checksum.
TEST(FrameBuilders, LongFrameCarriesLengthHighByte) {
    Bytes payload(kMaxPayloadLength, 0x11);
    Bytes out(kMaxFrameLength);
    ASSERT_EQ(buildCommandFrame(0x10, payload.data(), payload.size(), out.data()), kMaxFrameLength);
    EXPECT_EQ(out[2], 0x08);
    EXPECT_EQ(out[3], 0x00);
    // 2040 bytes of 0x11 cancel out: XOR = 08 ^ 00 ^ 10.
    EXPECT_EQ(out[kMaxFrameLength - 3], 0x18);
    EXPECT_EQ(out[kMaxFrameLength - 2], 0x0D);
    EXPECT_EQ(out[kMaxFrameLength - 1], 0x0A);
}

TEST(FrameBuilders, SendOnlyTakesTheLargestPayloadItsBufferHolds) {
    Bytes payload(kSendOnlyMaxPayload, 0);
    Bytes out(kSendOnlyBufferSize);
    ASSERT_EQ(buildSendOnlyFrame(0x82, payload.data(), uint8_t(payload.size()), out.data()),
              kSendOnlyBufferSize);
    EXPECT_EQ(out[2], 0x00);
    // LEN is 250, the whole frame: 242 payload bytes and 8 of overhead.
    EXPECT_EQ(out[3], 250);
}

// ---- ReplyScanner -------------------------------------------------------

struct Recognised {
    uint8_t code;
    Bytes payload;
};

// Returns at the first byte that completes a frame, so later input is never fed. The payload is
// copied out because the scanner that holds it is local.
std::optional<Recognised> firstFrame(const Bytes& input) {
    ReplyScanner scanner;
    for (uint8_t b : input)
        if (scanner.feed(b))
            return Recognised{scanner.command(),
                              Bytes(scanner.payload(), scanner.payload() + scanner.payloadLength())};
    return std::nullopt;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame whose LEN field claims `len`, followed by enough zero bytes to fill it.
Bytes frameClaimingLength(uint16_t len) {
    // Only the header and code are real. For 2049 the LEN bytes are 08 01 and 2044 zeros follow;
    // none of them is A5, so the filler cannot start a frame of its own.
    Bytes frame = {0xA5, 0x5A, uint8_t(len >> 8), uint8_t(len & 0xFF), 0x35};
    frame.resize(len, 0x00);
    return frame;
}

struct ScanCase {
    const char* name;
    Bytes input;
    // Empty when the input must not produce any frame at all.
    std::optional<Recognised> expected;
};

const Bytes kValid = hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0A");  // temperature reply
const Recognised kValidFrame{0x35, hex("01 0A 28")};
const Bytes kMaxPayload(kMaxPayloadLength, 0x5A);

class ScannerCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerCases, FirstCompleteFrame) {
    const ScanCase& c = GetParam();
    const auto got = firstFrame(c.input);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Both sides are empty here, so there is nothing left to compare.
    if (!got) return;
    EXPECT_EQ(got->code, c.expected->code);
    EXPECT_EQ(got->payload, c.expected->payload);
}

// The LEN 7 frame has a correct checksum (07 ^ 35 = 32), so the length alone must refuse it. After
// a stray A5, the real A5 arrives where 5A is expected and is dropped; the 5A behind it then
// starts nothing, and only the next frame is recognised. Header bytes inside a payload are plain
// data, because LEN decides where the frame ends.
INSTANTIATE_TEST_SUITE_P(
    Part, ScannerCases,
    ::testing::Values(
        ScanCase{"WorkedExample", kValid, kValidFrame},
        ScanCase{"Len8EmptyPayload", hex("A5 5A 00 08 35 3D 0D 0A"), Recognised{0x35, {}}},
        ScanCase{"Len2048", replyFrame(0x81, kMaxPayload), Recognised{0x81, kMaxPayload}},
        ScanCase{"Len7Refused", hex("A5 5A 00 07 35 32 0D 0A"), std::nullopt},
        ScanCase{"Len7ThenValid", hex("A5 5A 00 07 35 32 0D 0A") + kValid, kValidFrame},
        ScanCase{"Len2049Refused", frameClaimingLength(2049), std::nullopt},
        ScanCase{"Len2049ThenValid", frameClaimingLength(2049) + kValid, kValidFrame},
        ScanCase{"StrayA5HidesFrame", hex("A5") + kValid, std::nullopt},
        ScanCase{"StrayA5ThenSecondFrame", hex("A5") + kValid + replyFrame(0x37, hex("01")),
                 Recognised{0x37, hex("01")}},
        ScanCase{"WrongChecksumThenValid", hex("A5 5A 00 0B 35 01 0A 28 1E 0D 0A") + kValid,
                 kValidFrame},
        ScanCase{"ChecksumIs0D", hex("A5 5A 00 0A 06 00 01 0D 0D 0A"), Recognised{0x06, hex("00 01")}},
        ScanCase{"ChecksumIsA5", hex("A5 5A 00 08 AD A5 0D 0A"), Recognised{0xAD, {}}},
        ScanCase{"HeaderBytesInsidePayload", replyFrame(0x35, hex("A5 5A 00 08")),
                 Recognised{0x35, hex("A5 5A 00 08")}},
        ScanCase{"MissingCarriageReturn", hex("A5 5A 00 0B 35 01 0A 28 1D 0A"), std::nullopt},
        ScanCase{"MissingLineFeed", hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0D"), std::nullopt},
        ScanCase{"CutOff", Bytes(kValid.begin(), kValid.end() - 1), std::nullopt},
        ScanCase{"LeadingNoise", hex("00 FF 0D 0A 5A") + kValid, kValidFrame},
        ScanCase{"FirstOfTwoDecides", replyFrame(0x83, hex("11 22")) + kValid,
                 Recognised{0x83, hex("11 22")}}),
    [](const auto& info) { return info.param.name; });

TEST(ReplyScanner, StartsAfreshAfterReset) {
    ReplyScanner scanner;
    // Six bytes stop after the first payload byte, leaving the scanner in the middle of a frame.
    // Without the reset, the next frame's A5 5A would be taken as the two payload bytes still due.
    for (uint8_t b : Bytes(kValid.begin(), kValid.begin() + 6)) EXPECT_FALSE(scanner.feed(b));
    scanner.reset();
    bool complete = false;
    // Overwritten on each byte, so it ends up true only if the final 0A completes the frame.
    for (uint8_t b : kValid) complete = scanner.feed(b);
    EXPECT_TRUE(complete);
    EXPECT_EQ(Bytes(scanner.payload(), scanner.payload() + scanner.payloadLength()), hex("01 0A 28"));
}

// ---- Address text ---------------------------------------------------------

struct AddressCase {
    const char* text;
    bool accepted;
    // Compared only for accepted texts; refused ones leave it zeroed.
    uint8_t octets[4];
};

class DottedIPv4 : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DottedIPv4, StrictParse) {
    const AddressCase& c = GetParam();
    // A refused text must leave the caller's octets as they were, which the EE filling makes
    // visible.
    const Bytes untouched = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t octets[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(parseDottedIPv4(c.text, octets), c.accepted) << c.text;
    EXPECT_EQ(Bytes(octets, octets + 4), c.accepted ? Bytes(c.octets, c.octets + 4) : untouched)
        << c.text;
}

// Leading zeros pass only if octal and decimal agree: 007 is 7 either way, but 010 would be 8 or
// 10, 0255 would be 173 or 255, and 08 is not octal at all. White space is accepted around the
// address, not inside it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DottedIPv4,
    ::testing::Values(AddressCase{"127.0.0.1", true, {127, 0, 0, 1}},
                      AddressCase{"192.168.1.200", true, {192, 168, 1, 200}},
                      AddressCase{"0.0.0.0", true, {0, 0, 0, 0}},
                      AddressCase{"255.255.255.255", true, {255, 255, 255, 255}},
                      // Zero padding that reads the same in octal, white space around.
                      AddressCase{"127.000.000.001", true, {127, 0, 0, 1}},
                      AddressCase{"127.0.0.01", true, {127, 0, 0, 1}},
                      AddressCase{"1.2.3.0004", true, {1, 2, 3, 4}},
                      AddressCase{"007.0.0.1", true, {7, 0, 0, 1}},
                      AddressCase{"1.2.3.4 ", true, {1, 2, 3, 4}},
                      AddressCase{" \t1.2.3.4\r\n", true, {1, 2, 3, 4}},
                      // Padding whose octal reading differs, or has none.
                      AddressCase{"010.1.1.1", false, {}}, AddressCase{"192.168.001.010", false, {}},
                      AddressCase{"08.1.1.1", false, {}}, AddressCase{"1.2.3.0255", false, {}},
                      AddressCase{"256.1.1.1", false, {}}, AddressCase{"1.2.3.1000", false, {}},
                      AddressCase{"1.2.3", false, {}}, AddressCase{"1.2.3.4.5", false, {}},
                      AddressCase{"1..3.4", false, {}}, AddressCase{"1. 2.3.4", false, {}},
                      AddressCase{"1.2.3.", false, {}}, AddressCase{"1.2.3.4 x", false, {}},
                      AddressCase{"0x7f.0.0.1", false, {}}, AddressCase{"localhost", false, {}},
                      AddressCase{"", false, {}}, AddressCase{" ", false, {}},
                      AddressCase{"-1.2.3.4", false, {}}, AddressCase{"1.2.3.4:80", false, {}}));

// The optional third argument receives the reason. Each case looks for one telling word in it, so
// the wording may change as long as that word stays.
TEST(DottedIPv4, RefusalSaysWhy) {
    struct Case {
        const char* text;
        const char* reasonNames;
    };
    for (const Case& c : {Case{"192.168.001.010", "octal"}, Case{"08.1.1.1", "octal"},
                          Case{"256.1.1.1", "255"}, Case{"1.2.3", "dots"}, Case{nullptr, "null pointer"}}) {
        SCOPED_TRACE(c.text ? c.text : "null");
        uint8_t octets[4];
        const char* reason = "";
        EXPECT_FALSE(parseDottedIPv4(c.text, octets, &reason));
        EXPECT_NE(std::string(reason).find(c.reasonNames), std::string::npos) << reason;
    }
}

TEST(DottedIPv4, NullTextRefused) {
    uint8_t octets[4];
    EXPECT_FALSE(parseDottedIPv4(nullptr, octets));
}

}  // namespace
}  // namespace tavoro::test
