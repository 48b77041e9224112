/*
 * Checks the tag-access commands against a scripted link in place of a reader: the request bytes
 * they write, how they judge replies, and what they store. A test queues the reply first, runs the
 * command, then looks at the recorded writes, the return value and the outputs. With nothing
 * queued the link stays silent, which suits tests that care about the request alone.
 * lastCallDetail() describes the latest call, so it has to be read before another command runs.
 * Most cases sit in tables, where a new command needs one more row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reader/access/tag_access.h"
#include "reader/link/call_detail.h"
#include "support/scripted_link.h"

namespace tavoro::access {
namespace {

using test::Bytes;
using test::hex;
using test::replyFrame;
using test::ScriptedLink;

// All four bytes differ, so a swapped or shifted password shows in the payload.
const uint8_t kPassword[4] = {0x11, 0x22, 0x33, 0x44};
// Longer than any filter length tested with it, so a filter copied one byte too far puts a
// recognisable byte in the payload.
const uint8_t kFilter[] = {0xE2, 0x8F, 0x3C, 0x99, 0x55};

// The selector of the worked example: bank 1, start 32, 12 bits E2 8F.
AccessSelector exampleSelector() { return {kPassword, 1, 32, 12, kFilter}; }
// Bank and start are still sent when the bit count is 0; just the filter bytes drop out, so the
// null pointer must not be read.
AccessSelector noFilter() { return {kPassword, 1, 32, 0, nullptr}; }

// Cuts off the five bytes in front (A5 5A, two of length, the code) and the three behind
// (checksum, 0D 0A). Anything shorter than 8 bytes cannot be a frame and gives an empty payload.
Bytes payloadOf(const Bytes& frame) {
    return frame.size() < 8 ? Bytes{} : Bytes(frame.begin() + 5, frame.end() - 3);
}

// Consecutive values that wrap after 255, so lost or swapped bytes are noticed where a constant
// fill would hide them.
Bytes repeated(size_t count, uint8_t first = 0) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = uint8_t(first + i);
    return out;
}

// Takes the first argument by value, because it is extended and returned while the caller's copy
// must stay as it is.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- AccessSelector encoding ---------------------------------------------

struct SelectorCase {
    const char* name;
    uint32_t filterStart;
    // Counted in bits; the number of filter bytes sent is this divided by 8 and rounded up.
    uint32_t filterBits;
    const uint8_t* filterData;
    const char* expected;  // the selector after the password
};

class SelectorEncoding : public testing::TestWithParam<SelectorCase> {};

// The kill command adds no fields of its own behind the selector, so its payload shows the
// selector encoding and nothing else.
TEST_P(SelectorEncoding, KillPayloadIsTheSelectorAlone) {
    const SelectorCase& c = GetParam();
    ScriptedLink link;
    link.queueRead(replyFrame(0x8B, hex("01 00")));
    ASSERT_EQ(killTag(link, {kPassword, 3, c.filterStart, c.filterBits, c.filterData}), 0);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(payloadOf(link.lastWrite()), concat(hex("11 22 33 44 03"), hex(c.expected)));
}

// The lengths sit on both sides of the byte boundaries: 8 bits need one byte, 9 need two, 16 still
// two and 17 three. The start goes out as two bytes, high byte first, so 0x12345 becomes 23 45.
INSTANTIATE_TEST_SUITE_P(
    AllLengths, SelectorEncoding,
    testing::Values(
        SelectorCase{"ZeroBitsNullFilter", 32, 0, nullptr, "00 20 00 00"},
        SelectorCase{"OneBit", 32, 1, kFilter, "00 20 00 01 E2"},
        SelectorCase{"EightBits", 32, 8, kFilter, "00 20 00 08 E2"},
        SelectorCase{"NineBits", 32, 9, kFilter, "00 20 00 09 E2 8F"},
        SelectorCase{"TwelveBitsLastByteUnmasked", 32, 12, kFilter, "00 20 00 0C E2 8F"},
        SelectorCase{"SixteenBits", 32, 16, kFilter, "00 20 00 10 E2 8F"},
        SelectorCase{"SeventeenBits", 32, 17, kFilter, "00 20 00 11 E2 8F 3C"},
        SelectorCase{"StartAbove65535KeepsLow16", 0x12345, 8, kFilter, "23 45 00 08 E2"}),
    [](const testing::TestParamInfo<SelectorCase>& info) { return std::string(info.param.name); });

// ---- Exact payload of every command ----------------------------------------

struct PayloadCase {
    const char* name;
    uint8_t code;
    // Runs the command with fixed arguments; its result is dropped, as only the request matters
    // here.
    std::function<void(LinkPort&)> call;
    const char* expected;
};

const uint8_t kLockCode[3] = {0x0A, 0x0B, 0x0C};
const Bytes kSixBytes = hex("A1 A2 A3 A4 A5 A6");

class CommandPayload : public testing::TestWithParam<PayloadCase> {};

// No reply is queued, so the command ends without an answer, but the request has been recorded by
// then. Expecting exactly one write also shows that silence does not lead to a second request.
TEST_P(CommandPayload, SendsExactlyThesePayloadBytes) {
    const PayloadCase& c = GetParam();
    ScriptedLink link;
    c.call(link);
    ASSERT_EQ(link.writes().size(), 1u);
    // Index 4 is the code, after the two header bytes and the two length bytes.
    EXPECT_EQ(link.lastWrite()[4], c.code);
    EXPECT_EQ(payloadOf(link.lastWrite()), hex(c.expected));
}

// Output targets at namespace scope, because the captureless lambdas in the tables cannot refer to
// a test's local variables.
uint8_t gOut[2048];
uint32_t gOutLength;
uint8_t gOutLength8;
uint8_t gQt;
// Doubles as input: the permalock row expects these four bytes in its request, so no earlier case
// may change them.
uint8_t gMask[4] = {0x11, 0x22, 0x33, 0x44};

// The first row reads as password 11 22 33 44, bank 01, start 00 20 (32), bits 00 0C (12), filter
// E2 8F, then the target bank 02, word address 00 00 and word count 00 06. Most commands put their
// own fields behind the selector like this; Deactivate sends its code and GbTagLock its 02 in
// front. Addresses and counts wider than 16 bits lose their upper part: 0x10005 goes out as 00 05
// and 0x10203 as 02 03.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CommandPayload,
    testing::Values(
        PayloadCase{"ReadDataWorkedExample", 0x84,
                    [](LinkPort& l) { readData(l, exampleSelector(), 2, 0, 6, gOut, &gOutLength); },
                    "11 22 33 44 01 00 20 00 0C E2 8F 02 00 00 00 06"},
        PayloadCase{"ReadDataSendsLow16OfCount", 0x84,
                    [](LinkPort& l) { readData(l, noFilter(), 3, 0x10005, 0x10203, gOut, &gOutLength); },
                    "11 22 33 44 01 00 20 00 00 03 00 05 02 03"},
        PayloadCase{"WriteDataThreeWords", 0x86,
                    [](LinkPort& l) { writeData(l, noFilter(), 3, 4, 3, kSixBytes.data()); },
                    "11 22 33 44 01 00 20 00 00 03 00 04 00 03 A1 A2 A3 A4 A5 A6"},
        PayloadCase{"WriteDataZeroWordsReadsNoData", 0x86,
                    [](LinkPort& l) { writeData(l, noFilter(), 3, 4, 0, nullptr); },
                    "11 22 33 44 01 00 20 00 00 03 00 04 00 00"},
        PayloadCase{"LockTag", 0x88, [](LinkPort& l) { lockTag(l, noFilter(), kLockCode); },
                    "11 22 33 44 01 00 20 00 00 0A 0B 0C"},
        PayloadCase{"LockTagWithFilter", 0x88,
                    [](LinkPort& l) { lockTag(l, exampleSelector(), kLockCode); },
                    "11 22 33 44 01 00 20 00 0C E2 8F 0A 0B 0C"},
        PayloadCase{"BlockWriteMatchesWriteDataBelow256", 0x93,
                    [](LinkPort& l) { blockWriteData(l, noFilter(), 3, 4, 3, kSixBytes.data()); },
                    "11 22 33 44 01 00 20 00 00 03 00 04 00 03 A1 A2 A3 A4 A5 A6"},
        PayloadCase{"BlockErase", 0x95, [](LinkPort& l) { blockEraseData(l, exampleSelector(), 3, 0x0102, 4); },
                    "11 22 33 44 01 00 20 00 0C E2 8F 03 01 02 00 04"},
        PayloadCase{"BlockPermalock", 0x9F,
                    [](LinkPort& l) { blockPermalock(l, noFilter(), 1, 3, 0x0203, 2, gMask); },
                    "11 22 33 44 01 00 20 00 00 01 03 02 03 00 02 11 22 33 44"},
        PayloadCase{"BlockPermalockRangeZero", 0x9F,
                    [](LinkPort& l) { blockPermalock(l, noFilter(), 0, 3, 0, 0, nullptr); },
                    "11 22 33 44 01 00 20 00 00 00 03 00 00 00 00"},
        PayloadCase{"SetQT", 0x97, [](LinkPort& l) { setQT(l, exampleSelector(), 0x5A); },
                    "11 22 33 44 01 00 20 00 0C E2 8F 5A"},
        PayloadCase{"GetQT", 0x99, [](LinkPort& l) { getQT(l, noFilter(), &gQt); },
                    "11 22 33 44 01 00 20 00 00"},
        PayloadCase{"ReadQT", 0x9B,
                    [](LinkPort& l) { readQT(l, noFilter(), 1, 3, 0x0102, 4, gOut, &gOutLength8); },
                    "11 22 33 44 01 00 20 00 00 01 03 01 02 00 04"},
        PayloadCase{"WriteQT", 0x9D,
                    [](LinkPort& l) { writeQT(l, noFilter(), 1, 3, 0, 1, kSixBytes.data()); },
                    "11 22 33 44 01 00 20 00 00 01 03 00 00 00 01 A1 A2"},
        PayloadCase{"DeactivateCodeBeforeSelector", 0xB0,
                    [](LinkPort& l) { deactivate(l, 258, exampleSelector()); },
                    "01 02 11 22 33 44 01 00 20 00 0C E2 8F"},
        PayloadCase{"GbTagLockSubCommandFirst", 0x06,
                    [](LinkPort& l) { gbTagLock(l, exampleSelector(), 7, 8, 9); },
                    "02 11 22 33 44 01 00 20 00 0C E2 8F 07 08 09"}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

TEST(ReadData, WorkedExampleFrameAndReply) {
    ScriptedLink link;
    const Bytes data = repeated(12, 0x40);
    // The reply starts with a status byte, an error byte and a two-byte word count; six words then
    // mean twelve data bytes.
    link.queueRead(replyFrame(0x85, concat(hex("01 00 00 06"), data)));
    uint8_t out[12] = {};
    uint32_t length = 0;
    ASSERT_EQ(readData(link, exampleSelector(), 2, 0, 6, out, &length), 0);
    const Bytes frame = link.lastWrite();
    // The payload is 16 bytes: 11 for the selector with its two filter bytes and 5 for bank,
    // address and count. With 8 of framing that makes 24, the 00 18 in the length field.
    ASSERT_EQ(frame.size(), 24u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), hex("A5 5A 00 18 84"));
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(Bytes(out, out + 12), data);
}

TEST(BlockWriteData, ThreeHundredWordsInOneFrameOnTheBlockWriteSchedule) {
    ScriptedLink link;  // silent: the poll count shows the schedule
    const Bytes data = repeated(600);
    EXPECT_EQ(blockWriteData(link, noFilter(), 3, 0, 300, data.data()), -1);
    ASSERT_EQ(link.writes().size(), 1u);
    const Bytes payload = payloadOf(link.lastWrite());
    // Nine bytes of selector, one of bank, two of address, two of count and 600 of data give 614.
    ASSERT_EQ(payload.size(), 614u);
    // The count follows selector, bank and address, so it starts at 9 + 1 + 2 = 12; 01 2C is 300,
    // which needs the high byte that a write of up to 255 words leaves at zero.
    EXPECT_EQ(Bytes(payload.begin() + 12, payload.begin() + 14), hex("01 2C"));
    EXPECT_EQ(Bytes(payload.begin() + 14, payload.end()), data);
    // A silent link makes the command use up all its polls, so the number tells which schedule it
    // ran on.
    EXPECT_EQ(lastCallDetail().polls, kBlockWriteSchedule.maxPolls);
    EXPECT_EQ(lastCallDetail().result, int32_t(TransactionResult::NoReply));
}

// ---- Reply tests -------------------------------------------------------------

struct ReplyCase {
    const char* name;
    uint8_t replyCode;
    const char* reply;
    std::function<int32_t(LinkPort&)> call;
    // Failure is -1 for the commands in the table except the lock, where it is 1.
    int32_t expected;
    // Tells apart failures that return the same number: a bad transaction, a reply that is too
    // short and one whose content is refused.
    Refusal refusal;
};

class ReplyJudgement : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyJudgement, AcceptsOrRefuses) {
    const ReplyCase& c = GetParam();
    ScriptedLink link;
    // The reply must be waiting before the command runs, since the command sends and polls within
    // a single call.
    link.queueRead(replyFrame(c.replyCode, hex(c.reply)));
    EXPECT_EQ(c.call(link), c.expected);
    EXPECT_EQ(lastCallDetail().refusal, c.refusal);
}

// These wrappers give every command the one signature the table needs. Their arguments are valid,
// so the outcome depends on the queued reply alone.
int32_t callWrite(LinkPort& l) { return writeData(l, noFilter(), 3, 0, 3, kSixBytes.data()); }
int32_t callLock(LinkPort& l) { return lockTag(l, noFilter(), kLockCode); }
int32_t callKill(LinkPort& l) { return killTag(l, noFilter()); }
int32_t callErase(LinkPort& l) { return blockEraseData(l, noFilter(), 3, 0, 4); }
int32_t callBlockWrite(LinkPort& l) { return blockWriteData(l, noFilter(), 3, 0, 3, kSixBytes.data()); }
int32_t callWriteQT(LinkPort& l) { return writeQT(l, noFilter(), 1, 3, 0, 3, kSixBytes.data()); }
int32_t callSetQT(LinkPort& l) { return setQT(l, noFilter(), 1); }
int32_t callDeactivate(LinkPort& l) { return deactivate(l, 1, noFilter()); }
int32_t callGb(LinkPort& l) { return gbTagLock(l, noFilter(), 1, 2, 3); }

// Most commands want status 01 followed by error byte 00, so 01 09 is refused. SetQT and
// Deactivate look at the status alone and accept 01 05 and 01 09. GbTagLock expects exactly 02 01:
// the length is part of that test, so a missing or extra byte counts as ReplyTest and not as
// ReplyTooShort. A reply under another command's code fails earlier, as Transaction.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, ReplyJudgement,
    testing::Values(
        ReplyCase{"WriteAccepted", 0x87, "01 00", callWrite, 0, Refusal::None},
        ReplyCase{"WriteAccessError", 0x87, "01 09", callWrite, -1, Refusal::ReplyTest},
        ReplyCase{"WriteStatusFailed", 0x87, "00 00", callWrite, -1, Refusal::ReplyTest},
        ReplyCase{"WriteStatusOnlyTooShort", 0x87, "01", callWrite, -1, Refusal::ReplyTooShort},
        ReplyCase{"LockAcceptedIsZero", 0x89, "01 00", callLock, 0, Refusal::None},
        ReplyCase{"LockFailedIsOne", 0x89, "01 04", callLock, 1, Refusal::ReplyTest},
        ReplyCase{"LockWrongReplyCodeIsOne", 0x87, "01 00", callLock, 1, Refusal::Transaction},
        ReplyCase{"KillAccessError", 0x8B, "01 03", callKill, -1, Refusal::ReplyTest},
        ReplyCase{"EraseAccepted", 0x96, "01 00", callErase, 0, Refusal::None},
        ReplyCase{"EraseAccessError", 0x96, "01 03", callErase, -1, Refusal::ReplyTest},
        ReplyCase{"BlockWriteAccepted", 0x94, "01 00", callBlockWrite, 0, Refusal::None},
        ReplyCase{"BlockWriteStatusFailed", 0x94, "00 00", callBlockWrite, -1, Refusal::ReplyTest},
        ReplyCase{"WriteQTAccessError", 0x9E, "01 02", callWriteQT, -1, Refusal::ReplyTest},
        ReplyCase{"SetQTIgnoresSecondByte", 0x98, "01 05", callSetQT, 0, Refusal::None},
        ReplyCase{"SetQTStatusFailed", 0x98, "00 00", callSetQT, -1, Refusal::ReplyTest},
        ReplyCase{"DeactivateIgnoresSecondByte", 0xB1, "01 09", callDeactivate, 0, Refusal::None},
        ReplyCase{"DeactivateEmptyReply", 0xB1, "", callDeactivate, -1, Refusal::ReplyTooShort},
        ReplyCase{"GbLockAccepted", 0x07, "02 01", callGb, 0, Refusal::None},
        ReplyCase{"GbLockResultZero", 0x07, "02 00", callGb, -1, Refusal::ReplyTest},
        ReplyCase{"GbLockWrongEcho", 0x07, "01 01", callGb, -1, Refusal::ReplyTest},
        ReplyCase{"GbLockExtraByte", 0x07, "02 01 00", callGb, -1, Refusal::ReplyTest},
        ReplyCase{"GbLockOneByte", 0x07, "02", callGb, -1, Refusal::ReplyTest}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(LockTag, FailedTransactionIsOne) {
    ScriptedLink link;
    // Zero writes succeed, so the very first one fails and no reply is ever waited for.
    link.failWritesAfter(0);
    EXPECT_EQ(lockTag(link, noFilter(), kLockCode), 1);
    EXPECT_EQ(lastCallDetail().result, int32_t(TransactionResult::WriteFailed));
}

// ---- Decoded outputs, and outputs untouched on every failure ----------------

// readData and readQT share the reply layout; one adapter runs either.
struct ReadCommand {
    const char* name;
    uint8_t replyCode;
    // The common signature takes a 32-bit length, the wider of the two that the commands report.
    std::function<int32_t(LinkPort&, uint8_t wordCount, uint8_t* out, uint32_t* length)> call;
};

const ReadCommand kReadCommands[] = {
    {"ReadData", 0x85,
     [](LinkPort& l, uint8_t words, uint8_t* out, uint32_t* length) {
         return readData(l, noFilter(), 3, 0, words, out, length);
     }},
    {"ReadQT", 0x9C,
     [](LinkPort& l, uint8_t words, uint8_t* out, uint32_t* length) {
         // readQT reports an 8-bit length, so the caller's value is copied in first and copied
         // back afterwards. On failure the 0xBB placed there by the tests comes back unchanged;
         // starting from 0 would look like a store. Test values must therefore fit in 8 bits.
         uint8_t length8 = uint8_t(*length);
         const int32_t result = readQT(l, noFilter(), 0, 3, 0, words, out, &length8);
         *length = length8;
         return result;
     }},
};

struct ReadReplyCase {
    const char* name;
    uint8_t wordCount;
    Bytes reply;
    int32_t expected;
    // In bytes, twice the word count of the reply.
    uint32_t outLength;  // when accepted
    Refusal refusal;
};

// The count in the reply may be lower than the request, even 0, but it must agree with both sides.
// In CountBeyondReply four words need 8 bytes and 6 are there; in CountAboveRequest all 8 are
// there, but the caller asked for 2 words and may have room for only 4 bytes. NoCountField ends
// before the four-byte head is complete.
const ReadReplyCase kReadReplies[] = {
    {"FourWords", 4, concat(hex("01 00 00 04"), repeated(8, 0x60)), 0, 8, Refusal::None},
    {"FewerWordsThanAsked", 4, concat(hex("01 00 00 02"), repeated(4, 0x60)), 0, 4, Refusal::None},
    {"ZeroWords", 4, hex("01 00 00 00"), 0, 0, Refusal::None},
    {"AccessError", 4, concat(hex("01 09 00 04"), repeated(8)), -1, 0, Refusal::ReplyTest},
    {"StatusFailed", 4, concat(hex("00 00 00 04"), repeated(8)), -1, 0, Refusal::ReplyTest},
    {"CountBeyondReply", 4, concat(hex("01 00 00 04"), repeated(6)), -1, 0, Refusal::ReplyInconsistent},
    {"CountAboveRequest", 2, concat(hex("01 00 00 04"), repeated(8)), -1, 0, Refusal::ReplyInconsistent},
    {"NoCountField", 4, hex("01 00 00"), -1, 0, Refusal::ReplyTooShort},
};

TEST(ReadCommands, DecodeOrLeaveOutputsUntouched) {
    for (const ReadCommand& command : kReadCommands) {
        for (const ReadReplyCase& c : kReadReplies) {
            SCOPED_TRACE(std::string(command.name) + "/" + c.name);
            ScriptedLink link;
            link.queueRead(replyFrame(command.replyCode, c.reply));
            // Twice the 8 bytes that the largest accepted reply stores, which leaves room to see a
            // copy that runs on.
            uint8_t out[16];
            std::memset(out, 0xEE, sizeof out);
            uint32_t length = 0xBB;
            EXPECT_EQ(command.call(link, c.wordCount, out, &length), c.expected);
            EXPECT_EQ(lastCallDetail().refusal, c.refusal);
            // Zero for a refused reply, so the last check then covers the whole buffer.
            const uint32_t copied = c.expected == 0 ? c.outLength : 0;
            EXPECT_EQ(length, c.expected == 0 ? c.outLength : 0xBBu);
            EXPECT_EQ(Bytes(out, out + copied), Bytes(c.reply.begin() + 4, c.reply.begin() + 4 + copied));
            // Everything behind the copied data must still hold the preset value.
            EXPECT_EQ(Bytes(out + copied, out + sizeof out), Bytes(sizeof out - copied, 0xEE));
        }
    }
}

TEST(ReadCommands, SilentReaderLeavesOutputsUntouched) {
    for (const ReadCommand& command : kReadCommands) {
        SCOPED_TRACE(command.name);
        ScriptedLink link;
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t length = 0xBB;
        EXPECT_EQ(command.call(link, 2, out, &length), -1);
        // Separates a reader that never answered from a reply that was refused, since both return
        // -1.
        EXPECT_EQ(lastCallDetail().result, int32_t(TransactionResult::NoReply));
        EXPECT_EQ(length, 0xBBu);
        EXPECT_EQ(Bytes(out, out + 4), hex("EE EE EE EE"));
    }
}

TEST(ReadData, ReplyAboveTheHundredBytesOfOtherCommands) {
    // 500 words: only the 2048-byte reply buffer of UHFReadData holds this.
    ScriptedLink link;
    const Bytes data = repeated(1000, 1);
    // 01 F4 is 500, so the reply payload is 4 + 1000 bytes.
    link.queueRead(replyFrame(0x85, concat(hex("01 00 01 F4"), data)));
    std::vector<uint8_t> out(1000);
    uint32_t length = 0;
    ASSERT_EQ(readData(link, noFilter(), 3, 0, 500, out.data(), &length), 0);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(out, data);
}

// The second byte is the value itself here, not an error code, so 2A with status 01 is a success.
// With status 00 the same byte must not be stored.
TEST(GetQT, StoresSecondByteOrNothing) {
    struct Case {
        const char* reply;
        int32_t expected;
        uint8_t stored;
        Refusal refusal;
    };
    for (const Case& c : {Case{"01 2A", 0, 0x2A, Refusal::None},
                          Case{"00 2A", -1, 0xEE, Refusal::ReplyTest},
                          Case{"01", -1, 0xEE, Refusal::ReplyTooShort}}) {
        SCOPED_TRACE(c.reply);
        ScriptedLink link;
        link.queueRead(replyFrame(0x9A, hex(c.reply)));
        uint8_t value = 0xEE;
        EXPECT_EQ(getQT(link, noFilter(), &value), c.expected);
        EXPECT_EQ(value, c.stored);
        EXPECT_EQ(lastCallDetail().refusal, c.refusal);
    }
}

// A range of 2 words means a mask of 4 bytes, expected behind the two status bytes. Reading needs
// all four. Locking also accepts none, and then leaves the caller's mask alone, but a part of the
// mask is refused in both modes. A fifth byte is ignored.
TEST(BlockPermalock, MaskReplacedOnlyByACompleteAcceptedReply) {
    constexpr uint8_t kRead = 0, kLock = 1;
    struct Case {
        uint8_t mode;
        const char* reply;
        int32_t expected;
        const char* mask;
        Refusal refusal;
    };
    for (const Case& c : {Case{kRead, "01 00 A1 A2 A3 A4", 0, "A1 A2 A3 A4", Refusal::None},
                          Case{kRead, "01 00 A1 A2 A3 A4 A5", 0, "A1 A2 A3 A4", Refusal::None},
                          Case{kRead, "01 03 A1 A2 A3 A4", -1, "11 22 33 44", Refusal::ReplyTest},
                          Case{kRead, "01 00 A1 A2 A3", -1, "11 22 33 44", Refusal::ReplyTooShort},
                          Case{kRead, "01 00", -1, "11 22 33 44", Refusal::ReplyTooShort},
                          // A lock answered with the status alone has locked the blocks.
                          Case{kLock, "01 00", 0, "11 22 33 44", Refusal::None},
                          Case{kLock, "01 00 A1 A2 A3 A4", 0, "A1 A2 A3 A4", Refusal::None},
                          Case{kLock, "01 00 A1", -1, "11 22 33 44", Refusal::ReplyTooShort},
                          Case{kLock, "01 03", -1, "11 22 33 44", Refusal::ReplyTest}}) {
        SCOPED_TRACE(std::string("mode ") + char('0' + c.mode) + ", reply " + c.reply);
        ScriptedLink link;
        link.queueRead(replyFrame(0xA0, hex(c.reply)));
        // Matches the "11 22 33 44" of the table rows that expect no change; the two must be
        // altered together.
        uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_EQ(blockPermalock(link, noFilter(), c.mode, 3, 0, 2, mask), c.expected);
        EXPECT_EQ(Bytes(mask, mask + 4), hex(c.mask));
        EXPECT_EQ(lastCallDetail().refusal, c.refusal);
    }
}

// ---- Payloads that do not fit are refused before anything is sent ------------

struct LimitCase {
    const char* name;
    // Calls the command with `size` (words, mask words or filter bytes).
    std::function<int32_t(LinkPort&, uint32_t size)> call;
    // One unit more must be refused. For commands counted in words a unit is two bytes, so the
    // payload at the limit can stay one byte short of the maximum.
    uint32_t largestThatFits;
    size_t payloadAtLimit;
    // What the command returns when it refuses: 1 for the lock, -1 for the others.
    int32_t failure;
};

// Must cover the largest request that is really built, 1013 words or 2026 bytes, plus the one word
// more that is refused.
const Bytes kBig = repeated(2100);

// Whole bytes only, so the selector takes 9 + `bytes` bytes of the payload.
AccessSelector filterOfBytes(uint32_t bytes) { return {kPassword, 1, 0, bytes * 8, kBig.data()}; }

// The limit is 100 payload bytes, or 2040 for the block write, whose frame then reaches 2048.
// ReadData has 9 bytes of selector and 5 of its own, which leaves 86 for the filter. WriteData has
// the same 14, so 43 words fill the rest exactly. Permalock and WriteQT have 15, so 42 words end
// at 99 and a 43rd would need 101.
const LimitCase kLimits[] = {
    {"ReadDataFilter", [](LinkPort& l, uint32_t f) { return readData(l, filterOfBytes(f), 3, 0, 1, gOut, &gOutLength); }, 86, 100, -1},
    {"WriteDataWords", [](LinkPort& l, uint32_t w) { return writeData(l, noFilter(), 3, 0, uint8_t(w), kBig.data()); }, 43, 100, -1},
    {"LockTagFilter", [](LinkPort& l, uint32_t f) { return int32_t(lockTag(l, filterOfBytes(f), kLockCode)); }, 88, 100, 1},
    {"KillTagFilter", [](LinkPort& l, uint32_t f) { return killTag(l, filterOfBytes(f)); }, 91, 100, -1},
    {"BlockWriteWords", [](LinkPort& l, uint32_t w) { return blockWriteData(l, noFilter(), 3, 0, w, kBig.data()); }, 1013, 2040, -1},
    {"BlockEraseFilter", [](LinkPort& l, uint32_t f) { return blockEraseData(l, filterOfBytes(f), 3, 0, 1); }, 86, 100, -1},
    {"PermalockMaskWords", [](LinkPort& l, uint32_t r) {
         // Copied because the command may write into the mask, while kBig is const and shared by
         // the other rows.
         Bytes mask(kBig.begin(), kBig.begin() + 2 * r);
         return blockPermalock(l, noFilter(), 0, 3, 0, uint8_t(r), mask.data()); }, 42, 99, -1},
    {"SetQTFilter", [](LinkPort& l, uint32_t f) { return setQT(l, filterOfBytes(f), 1); }, 90, 100, -1},
    {"GetQTFilter", [](LinkPort& l, uint32_t f) { return getQT(l, filterOfBytes(f), &gQt); }, 91, 100, -1},
    {"ReadQTFilter", [](LinkPort& l, uint32_t f) { return readQT(l, filterOfBytes(f), 0, 3, 0, 1, gOut, &gOutLength8); }, 85, 100, -1},
    {"WriteQTWords", [](LinkPort& l, uint32_t w) { return writeQT(l, noFilter(), 0, 3, 0, uint8_t(w), kBig.data()); }, 42, 99, -1},
    {"DeactivateFilter", [](LinkPort& l, uint32_t f) { return deactivate(l, 1, filterOfBytes(f)); }, 89, 100, -1},
    {"GbTagLockFilter", [](LinkPort& l, uint32_t f) { return gbTagLock(l, filterOfBytes(f), 1, 2, 3); }, 87, 100, -1},
};

TEST(PayloadLimits, LargestFitIsSentOneMoreIsRefusedUnsent) {
    for (const LimitCase& c : kLimits) {
        SCOPED_TRACE(c.name);
        ScriptedLink fits;
        // The result is ignored: the link is silent, so even a request that fits ends in failure.
        // What counts is that it was written.
        c.call(fits, c.largestThatFits);
        ASSERT_EQ(fits.writes().size(), 1u);
        EXPECT_EQ(payloadOf(fits.lastWrite()).size(), c.payloadAtLimit);

        // A fresh link, so an empty list of writes proves that this call sent nothing.
        ScriptedLink tooLong;
        EXPECT_EQ(c.call(tooLong, c.largestThatFits + 1), c.failure);
        EXPECT_TRUE(tooLong.writes().empty());
        EXPECT_EQ(lastCallDetail().refusal, Refusal::RequestTooLong);
    }
}

TEST(PayloadLimits, HugeCountsDoNotWrapTheBound) {
    ScriptedLink link;
    // Doubling 0x80000000 words in 32 bits gives 0, which would look like a request that fits.
    EXPECT_EQ(blockWriteData(link, noFilter(), 3, 0, 0x80000000u, kBig.data()), -1);
    // Rounding up 0xFFFFFFFF bits by adding 7 in 32 bits gives 6, or zero bytes after the
    // division, so the bound has to be checked without that wrap.
    EXPECT_EQ(killTag(link, {kPassword, 1, 0, 0xFFFFFFFFu, kBig.data()}), -1);
    EXPECT_TRUE(link.writes().empty());
}

}  // namespace
}  // namespace tavoro::access
