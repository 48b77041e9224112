// The tag-access exports of the real library (libtavoro.so, or Tavoro.dll
// under Wine) against the virtual reader over 127.0.0.1 TCP. A CTest fixture
// runs tavoro-sim and names its ready file in $TAVORO_SIM_READY; every test
// resets the reader first, so each starts from the default four tags with
// zero passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim_control.h"
#include "tavoro.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;

// Banks are addressed in 16-bit words. In the reserved bank the tests put the kill password at
// words 0 and 1 and the access password at words 2 and 3.
constexpr uint8_t kReserved = 0, kEpcBank = 1, kUser = 3;

const uint8_t kNoPassword[4] = {0, 0, 0, 0};
const uint8_t kAccessPassword[4] = {0xC0, 0xFF, 0xEE, 0x01};
const uint8_t kKillPassword[4] = {0x0B, 0xAD, 0xF0, 0x0D};

// Default tags differ in their last EPC byte (01 to 04), bit 120 of the EPC bank.
struct Selector {
    const uint8_t* password;
    uint8_t bank;
    // A bit address, unlike the word addresses of the read and write calls. The EPC follows 32
    // bits of CRC and PC, so its twelfth byte starts at 32 + 11 * 8 = 120.
    uint32_t start;
    uint32_t bits;
    const uint8_t* data;
};
// Suffix 03 is the third default tag; the 2 in the name counts from zero.
const uint8_t kTag2Suffix[] = {0x03};
const uint8_t kAbsent[] = {0x7F};
const uint8_t kLargeTagSuffix[] = {0xA0};
Selector tag2(const uint8_t* password = kNoPassword) { return {password, kEpcBank, 120, 8, kTag2Suffix}; }
// With zero filter bits the selector names no particular tag, so the null data pointer goes with a
// length of 0.
Selector firstTag(const uint8_t* password = kNoPassword) { return {password, 0, 0, 0, nullptr}; }
Selector noSuchTag() { return {kNoPassword, kEpcBank, 120, 8, kAbsent}; }

// Digits must come in pairs, since each step takes two characters at once; spaces may stand only
// between pairs.
Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') { ++p; continue; }
        out.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The call counts words, so the byte count is halved: six bytes are sent as 3 words. The count is
// cut to 8 bits, which limits this helper to 255 words.
int32_t write(const Selector& s, uint8_t bank, uint32_t start, const Bytes& data) {
    return UHFWriteData(s.password, s.bank, s.start, s.bits, s.data, bank, start,
                        uint8_t(data.size() / 2), data.data());
}

// The words read, or nothing when the call fails.
Bytes read(const Selector& s, uint8_t bank, uint32_t start, uint32_t words) {
    // The buffer starts as EE so that bytes the library did not fill cannot pass for zeroed tag
    // memory.
    Bytes out(2 * words, 0xEE);
    uint32_t length = 0;
    if (UHFReadData(s.password, s.bank, s.start, s.bits, s.data, bank, start, words, out.data(),
                    &length) != 0)
        return {};
    // The length comes back in bytes, not words, and may be smaller than what was asked for.
    out.resize(length);
    return out;
}

// Unlike the other calls, which fail with -1, this one fails with 1. The temporary from hex()
// lives until the call has returned, so its pointer stays valid for the call.
uint8_t lock(const Selector& s, const char* code) {
    return UHFLockTag(s.password, s.bank, s.start, s.bits, s.data, hex(code).data());
}

int32_t kill(const Selector& s) { return UHFKillTag(s.password, s.bank, s.start, s.bits, s.data); }

// The mask is both input and output: its size gives the range in words, and a successful call may
// overwrite its bytes. That is why it is taken by non-const reference.
int32_t permalock(const Selector& s, uint8_t mode, uint32_t blockStart, Bytes& mask) {
    return UHFBlockPermalock(s.password, s.bank, s.start, s.bits, s.data, mode, kUser, blockStart,
                             uint8_t(mask.size() / 2), mask.data());
}

class AccessEndToEnd : public testing::Test {
protected:
    // The library's connection is opened once and shared by all tests of the suite, so a test that
    // left an unread reply behind would disturb the next one.
    static void SetUpTestSuite() {
        const std::optional<SimEndpoints> sim = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(sim && sim->tcpPort != 0) << "no simulator: $TAVORO_SIM_READY names no TCP port";
        ASSERT_EQ(TCPConnect("127.0.0.1", sim->tcpPort), 0);
    }
    static void TearDownTestSuite() { TCPDisconnect(); }

    void SetUp() override {
        // Each test gets a new fixture object and with it a new control connection. The reset must
        // come before the test body, because tests change passwords, locks and even kill tags.
        ASSERT_TRUE(control.connect());
        ASSERT_TRUE(control.ok("reset"));
    }

    // EPC of each report of `count` single inventories.
    std::vector<Bytes> inventoryEpcs(int count) {
        std::vector<Bytes> epcs;
        for (int i = 0; i < count; ++i) {
            uint8_t length = 0;
            uint8_t data[256] = {};
            // A failed or short round is skipped, so the result can hold fewer than `count`
            // entries; callers that need every round must check the size.
            if (UHFInventorySingle(&length, data) != 0 || length < 14) continue;
            epcs.emplace_back(data + 2, data + 14);  // PC, then the 12-byte EPC
        }
        return epcs;
    }

    SimControl control;
};

TEST_F(AccessEndToEnd, WriteThenReadBackUserMemory) {
    ASSERT_EQ(write(tag2(), kUser, 4, hex("12 34 56 78 9A BC")), 0);
    // Reads one word before and one after the three written, so a write that lands at the wrong
    // address or runs over shows up.
    EXPECT_EQ(read(tag2(), kUser, 3, 5), hex("00 00 12 34 56 78 9A BC 00 00"));
    EXPECT_EQ(read(firstTag(), kUser, 4, 3), hex("00 00 00 00 00 00"));  // another tag
    // Word 2 is where the EPC starts, after CRC and PC; its six words are the 12 bytes expected
    // here.
    EXPECT_EQ(read(tag2(), kEpcBank, 2, 6), hex("E2 00 00 17 22 0A 01 23 45 67 89 03"));

    // A failing read leaves the host's buffers as they were.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t length = 0xBB;
    // The first call selects an absent tag; the second asks for words 31 and 32 of a bank whose
    // last word is 31.
    EXPECT_EQ(UHFReadData(kNoPassword, kEpcBank, 120, 8, kAbsent, kUser, 0, 2, out, &length), -1);
    EXPECT_EQ(UHFReadData(kNoPassword, 0, 0, 0, nullptr, kUser, 31, 2, out, &length), -1);
    EXPECT_EQ(length, 0xBBu);
    EXPECT_EQ(Bytes(out, out + 4), hex("EE EE EE EE"));
}

TEST_F(AccessEndToEnd, BlockWriteOfAWholeUserBankInOneFrameAndErase) {
    Bytes data(64);
    // The bytes run from A0 to DF, none of them zero, so the erased words stand out below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
    const Selector s = tag2();
    ASSERT_EQ(UHFBlockWriteData(s.password, s.bank, s.start, s.bits, s.data, kUser, 0, 32, data.data()), 0);
    EXPECT_EQ(read(s, kUser, 0, 32), data);

    ASSERT_EQ(UHFBlockEraseData(s.password, s.bank, s.start, s.bits, s.data, kUser, 1, 2), 0);
    Bytes erased = data;
    // Words 1 and 2 are bytes 2 to 5.
    std::fill(erased.begin() + 2, erased.begin() + 6, 0);
    EXPECT_EQ(read(s, kUser, 0, 32), erased);
}

TEST_F(AccessEndToEnd, BlockWriteOfThreeHundredWordsInOneFrameReadsBackInChunks) {
    // A fifth tag with 300 user words beside the default four (32 words each).
    ASSERT_EQ(control.command("tags add E2000017220A0123456789A0 -500 1 300"), "ok 4");
    const Selector large = {kNoPassword, kEpcBank, 120, 8, kLargeTagSuffix};
    Bytes data(600);
    // i * 7 alone repeats every 256 bytes, which is exactly one 128-word chunk. Adding i / 256
    // makes the chunks differ: they begin with 0, 1 and 2, so reading the same chunk twice would
    // fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 256);
    ASSERT_EQ(UHFBlockWriteData(large.password, large.bank, large.start, large.bits, large.data, kUser, 0, 300,
                                data.data()),
              0);
    // One request: 14 bytes, the filter byte and 600 data bytes, framed.
    const std::string stats = control.command("stats");
    // These counts need the block write to be the first reader command after the reset. The 615
    // payload bytes plus 8 of framing make 623.
    EXPECT_NE(stats.find(" frames-in=1 frames-out=1 "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" bytes-in=623 "), std::string::npos) << stats;

    Bytes readBack;
    // Three reads cover the bank: 128 words from 0, 128 from 128 and the last 44 from 256.
    for (uint32_t start = 0; start < 300; start += 128) {
        const Bytes chunk = read(large, kUser, start, std::min<uint32_t>(128, 300 - start));
        ASSERT_FALSE(chunk.empty()) << "chunk at word " << start;
        readBack.insert(readBack.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(readBack, data);
    EXPECT_TRUE(read(large, kUser, 299, 2).empty());  // the bank ends at word 300

    // A default tag refuses the same write and keeps its memory.
    const Selector s = firstTag();
    EXPECT_EQ(UHFBlockWriteData(s.password, s.bank, s.start, s.bits, s.data, kUser, 0, 300, data.data()), -1);
    EXPECT_EQ(read(s, kUser, 0, 1), hex("00 00"));
}

TEST_F(AccessEndToEnd, LockThenWriteFailsUntilUnlockedWithThePassword) {
    // The password has to be on the tag before the lock, or the attempt without it below would
    // have nothing to fail against.
    ASSERT_EQ(write(tag2(), kReserved, 2, Bytes(kAccessPassword, kAccessPassword + 4)), 0);
    // user field: mask bit 11, action bit 1 -> write-locked
    EXPECT_EQ(lock(tag2(), "00 08 02"), 1);  // no password, no lock
    ASSERT_EQ(lock(tag2(kAccessPassword), "00 08 02"), 0);

    EXPECT_EQ(write(tag2(), kUser, 0, hex("AB CD")), -1);
    // Block write and block erase take other commands than write, so each is checked against the
    // lock as well.
    const Selector s = tag2();
    const Bytes big(8, 0x11);
    EXPECT_EQ(UHFBlockWriteData(s.password, s.bank, s.start, s.bits, s.data, kUser, 0, 4, big.data()), -1);
    EXPECT_EQ(UHFBlockEraseData(s.password, s.bank, s.start, s.bits, s.data, kUser, 0, 1), -1);
    EXPECT_EQ(read(tag2(), kUser, 0, 1), hex("00 00"));  // locked is still readable

    EXPECT_EQ(write(tag2(kAccessPassword), kUser, 0, hex("AB CD")), 0);
    EXPECT_EQ(read(tag2(), kUser, 0, 1), hex("AB CD"));

    // Mask bit 11 still selects the user field, but action bit 1 is now clear, which lifts the
    // write lock.
    ASSERT_EQ(lock(tag2(kAccessPassword), "00 08 00"), 0);
    EXPECT_EQ(write(tag2(), kUser, 0, hex("12 12")), 0);
    EXPECT_EQ(read(tag2(), kUser, 0, 1), hex("12 12"));
}

TEST_F(AccessEndToEnd, KillThenTheTagIsGoneFromInventory) {
    const Bytes tag2Epc = hex("E2 00 00 17 22 0A 01 23 45 67 89 03");
    EXPECT_EQ(kill(tag2()), -1);  // a zero kill password cannot kill
    ASSERT_EQ(write(tag2(), kReserved, 0, Bytes(kKillPassword, kKillPassword + 4)), 0);
    EXPECT_EQ(kill(tag2(kAccessPassword)), -1);  // not the kill password
    ASSERT_EQ(kill(tag2(kKillPassword)), 0);

    // Six rounds for the three tags left give a killed tag repeated chances to appear. The size
    // check matters: without it, six failed rounds would pass the loop.
    const std::vector<Bytes> seen = inventoryEpcs(6);
    EXPECT_EQ(seen.size(), 6u);
    for (const Bytes& epc : seen) EXPECT_NE(epc, tag2Epc);
    EXPECT_TRUE(read(tag2(), kUser, 0, 1).empty());
    EXPECT_EQ(kill(tag2(kKillPassword)), -1);
    // The simulator keeps the killed tag in its list and marks it, so the state can be checked
    // even though the tag no longer answers.
    EXPECT_NE(control.command("tags list").find("E2000017220A012345678903/-575/3/killed"),
              std::string::npos);
}

TEST_F(AccessEndToEnd, PermalockMaskRoundTrip) {
    // Bits count from the most significant one: 40 is 0100 0000, whose second bit is block 1, and
    // the last of the 32 bits is block 31.
    Bytes mask = hex("40 00 00 01");  // blocks 1 and 31
    ASSERT_EQ(permalock(tag2(), 1, 0, mask), 0);
    EXPECT_EQ(mask, hex("40 00 00 01"));

    // Preset to all ones, so the expected mask can only come from the reply.
    Bytes readBack = hex("FF FF FF FF");
    ASSERT_EQ(permalock(tag2(), 0, 0, readBack), 0);
    EXPECT_EQ(readBack, hex("40 00 00 01"));

    // Word 1 is refused and word 2 accepted, so here block 1 covers word 1 and not word 2.
    EXPECT_EQ(write(tag2(), kUser, 1, hex("00 01")), -1);
    EXPECT_EQ(write(tag2(), kUser, 2, hex("00 01")), 0);

    Bytes unchanged = hex("12 34");
    EXPECT_EQ(permalock(noSuchTag(), 0, 0, unchanged), -1);
    EXPECT_EQ(unchanged, hex("12 34"));
}

TEST_F(AccessEndToEnd, QtSetGetAndQtMemory) {
    const Selector s = tag2();
    ASSERT_EQ(UHFSetQT(s.password, s.bank, s.start, s.bits, s.data, 0x5A), 0);
    uint8_t value = 0;
    ASSERT_EQ(UHFGetQT(s.password, s.bank, s.start, s.bits, s.data, &value), 0);
    EXPECT_EQ(value, 0x5A);
    ASSERT_EQ(UHFGetQT(kNoPassword, 0, 0, 0, nullptr, &value), 0);
    EXPECT_EQ(value, 0x00);  // the first tag keeps its own
    value = 0xEE;
    EXPECT_EQ(UHFGetQT(kNoPassword, kEpcBank, 120, 8, kAbsent, &value), -1);
    EXPECT_EQ(value, 0xEE);

    const Bytes data = hex("BE EF CA FE");
    // The word count is 2, while the length returned by the read below is in bytes, hence 4.
    ASSERT_EQ(UHFWriteQT(s.password, s.bank, s.start, s.bits, s.data, 1, kUser, 6, 2, data.data()), 0);
    uint8_t out[4] = {};
    uint8_t length = 0;
    ASSERT_EQ(UHFReadQT(s.password, s.bank, s.start, s.bits, s.data, 1, kUser, 6, 2, out, &length), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(Bytes(out, out + 4), data);
}

TEST_F(AccessEndToEnd, GbLockAndDeactivateAnswerForPresentTagsOnly) {
    const Selector s = tag2();
    const Selector missing = noSuchTag();
    EXPECT_EQ(UHFGBTagLock(s.password, s.bank, s.start, s.bits, s.data, 1, 2, 3), 0);
    EXPECT_EQ(UHFGBTagLock(missing.password, missing.bank, missing.start, missing.bits, missing.data, 1, 2, 3), -1);
    // 258 is 0x0102, a value that needs both bytes of the code.
    EXPECT_EQ(UHFDeactivate(258, s.password, s.bank, s.start, s.bits, s.data), 0);
    EXPECT_EQ(UHFDeactivate(258, missing.password, missing.bank, missing.start, missing.bits, missing.data), -1);
}

TEST_F(AccessEndToEnd, FailedOrShortRepliesLeaveOutputsUntouched) {
    // (A late reply would stay queued in the socket for the next exchange.)
    // short=5: 01 00 00 02 and one data byte, less than the two words announced.
    for (const char* fault : {"silent", "code=87", "checksum", "status=00", "short=5"}) {
        SCOPED_TRACE(fault);
        // The fault applies to the next read command alone, so each pass of the loop arms its own.
        ASSERT_TRUE(control.ok(std::string("fault cmd=84 next=1 ") + fault));
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t length = 0xBB;
        EXPECT_EQ(UHFReadData(kNoPassword, 0, 0, 0, nullptr, kUser, 0, 2, out, &length), -1);
        EXPECT_EQ(length, 0xBBu);
        EXPECT_EQ(Bytes(out, out + 4), hex("EE EE EE EE"));
    }
    // A permalock reply without all its mask bytes.
    ASSERT_TRUE(control.ok("fault cmd=9F next=1 short=3"));
    // One mask word needs two bytes after the two status bytes; a reply cut to three bytes carries
    // just one.
    Bytes mask = hex("12 34");
    EXPECT_EQ(permalock(firstTag(), 1, 0, mask), -1);
    EXPECT_EQ(mask, hex("12 34"));

    // A normal exchange after all the faults shows that the connection is still in step.
    EXPECT_EQ(lock(firstTag(), "00 08 02"), 0);
}

}  // namespace
