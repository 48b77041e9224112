// The virtual reader's tag memory, driven by the library's own access
// functions: each request frame the library writes is answered in-process by
// the simulator's handlers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reader/access/tag_access.h"
#include "reader/link/call_detail.h"
#include "simulator/handler_table.h"
#include "simulator/wire.h"
#include "support/scripted_link.h"

namespace tavoro::access {
namespace {

using sim::Bank;
using sim::Bytes;
using sim::LockState;
using test::hex;

constexpr uint8_t kNoTag = 0x09, kWrongPassword = 0x0A, kMemoryOverrun = 0x03,
                  kMemoryLocked = 0x04, kMalformed = 0x0F;
constexpr uint8_t kUser = 3, kReserved = 0, kEpc = 1, kTid = 2;

const uint8_t kZero[4] = {0, 0, 0, 0};
const uint8_t kSecret[4] = {0xC0, 0xFF, 0xEE, 0x01};
// The last EPC byte of default tag 2 sits at bit 32 + 88 of the EPC bank.
const uint8_t kTag2Suffix[] = {0x03};

class TagMemory : public testing::Test {
protected:
    // The inventory handlers are needed beside the access ones because the kill test also asks the
    // inventory for the tag.
    TagMemory() : state(sim::defaultReaderState()) {
        sim::registerAccessCommands(table);
        sim::registerInventoryCommands(table);
        // The reply is queued inside the library's write call, so it is already waiting when the
        // library reads. The scanner starts anew for each write, so a frame split over two writes
        // would not be put together. A command with no handler, or a handler that returns nothing,
        // queues no reply.
        link.onWrite([this](const test::Bytes& frame) {
            sim::FrameScanner scanner;
            for (uint8_t b : frame) {
                if (!scanner.feed(b)) continue;
                const sim::Handler* handler = table.find(scanner.code(), scanner.payload());
                if (!handler) return;
                // A reply carries the request's code plus one: the read request 0x84 is answered
                // with 0x85.
                if (std::optional<Bytes> reply = (*handler)(state, scanner.payload()))
                    link.queueRead(sim::encodeFrame(uint8_t(scanner.code() + 1), *reply));
            }
        });
    }

    AccessSelector anyTag(const uint8_t* password = kZero) { return {password, 0, 0, 0, nullptr}; }
    AccessSelector tag2(const uint8_t* password = kZero) {
        return {password, kEpc, 32 + 88, 8, kTag2Suffix};
    }
    sim::Tag& tag(size_t i) { return state.population.tags[i]; }

    // The count is in 16-bit words and is cast to one byte, so data must have an even length of at
    // most 510 bytes.
    int32_t write(const AccessSelector& s, uint8_t bank, uint32_t start, const Bytes& data) {
        return writeData(link, s, bank, start, uint8_t(data.size() / 2), data.data());
    }
    // An empty result stands for a failed call, whose reason accessError() then gives. The length
    // reported by the library is in bytes and sets the size of the result.
    Bytes read(const AccessSelector& s, uint8_t bank, uint32_t start, uint32_t words) {
        Bytes out(2 * words);
        uint32_t length = 0;
        if (readData(link, s, bank, start, words, out.data(), &length) != 0) return {};
        out.resize(length);
        return out;
    }
    uint8_t lock(const AccessSelector& s, const char* code) { return lockTag(link, s, hex(code).data()); }
    int32_t accessError() const { return lastCallDetail().accessError; }

    // Destruction runs in reverse order, so link, whose callback uses table and state, goes first.
    sim::ReaderState state;
    sim::HandlerTable table;
    test::ScriptedLink link;
};

TEST_F(TagMemory, WriteThenReadBackThroughTheFilter) {
    ASSERT_EQ(write(tag2(), kUser, 4, hex("12 34 56 78")), 0);
    EXPECT_EQ(read(tag2(), kUser, 3, 3), hex("00 00 12 34 56 78"));
    EXPECT_EQ(read(anyTag(), kUser, 4, 2), hex("00 00 00 00"));  // tag 0 untouched
}

TEST_F(TagMemory, FilterPicksTheFirstLiveMatchingTag) {
    struct Case {
        const char* name;
        uint8_t bank;
        uint32_t start;
        uint32_t bits;
        const char* data;
        int tagIndex;  // whose TID word 5 distinguishes it, or -1 for none
    };
    // The filter counts bits, high bit first. TwelveBitsSharedByAll compares E2 0 and has to
    // ignore the trailing F; LastBitsOfTag2 uses the top two bits of C0. BeyondTheBank starts at
    // bit 96, right after the six TID words.
    const Case cases[] = {
        {"NoFilterFirstTag", 0, 0, 0, "", 0},
        {"WholeEpcOfTag3", kEpc, 32, 96, "E2 00 00 17 22 0A 01 23 45 67 89 04", 3},
        {"TwelveBitsSharedByAll", kEpc, 32, 12, "E2 0F", 0},
        {"LastBitsOfTag2", kEpc, 32 + 94, 2, "C0", 2},  // ...0x03 ends in binary 11
        {"TidSerialOfTag1", kTid, 80, 16, "89 02", 1},
        {"NoMatch", kEpc, 32, 8, "E3", -1},
        {"BeyondTheBank", kTid, 96, 8, "00", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = hex(c.data);
        const Bytes tid = read({kZero, c.bank, c.start, c.bits, data.data()}, kTid, 5, 1);
        if (c.tagIndex < 0) {
            EXPECT_TRUE(tid.empty());
            EXPECT_EQ(accessError(), kNoTag);
        } else {
            EXPECT_EQ(tid, Bytes({0x89, uint8_t(c.tagIndex + 1)}));
        }
    }
}

TEST_F(TagMemory, AddressesBeyondTheBankAndMalformedRequests) {
    // The user bank has 32 words, so words 30 to 32 run one past the end. Bank 4 does not exist,
    // and a TID write of two words from word 5 passes its last word; all three give the same
    // error.
    EXPECT_TRUE(read(anyTag(), kUser, 30, 3).empty());
    EXPECT_EQ(accessError(), kMemoryOverrun);
    EXPECT_TRUE(read(anyTag(), 4, 0, 1).empty());
    EXPECT_EQ(accessError(), kMemoryOverrun);
    EXPECT_EQ(write(anyTag(), kTid, 5, hex("00 00 00 00")), -1);
    EXPECT_EQ(accessError(), kMemoryOverrun);

    const sim::Handler* readHandler = table.find(0x84, {});
    ASSERT_NE(readHandler, nullptr);
    // The handler is called directly with payloads built by hand. This one announces 16 filter
    // bits (00 10) but carries one data byte, E2; the next is a complete request for one user word
    // with a spare FF at the end.
    EXPECT_EQ((*readHandler)(state, hex("00 00 00 00 01 00 20 00 10 E2")), hex("00 0F"));
    EXPECT_EQ((*readHandler)(state, hex("00 00 00 00 01 00 20 00 00 03 00 00 00 01 FF")),
              Bytes({0x00, kMalformed}));
}

TEST_F(TagMemory, PasswordLeavesTheTagOpenOrSecured) {
    ASSERT_EQ(write(tag2(), kReserved, 2, Bytes(kSecret, kSecret + 4)), 0);
    const uint8_t wrong[4] = {0xC0, 0xFF, 0xEE, 0x02};

    // Open (no password): unlocked memory still reads and writes.
    EXPECT_EQ(write(tag2(), kUser, 0, hex("12 34")), 0);
    EXPECT_EQ(read(tag2(), kUser, 0, 1), hex("12 34"));
    // A password that is not the tag's is refused outright, on any tag.
    EXPECT_TRUE(read(tag2(wrong), kUser, 0, 1).empty());
    EXPECT_EQ(accessError(), kWrongPassword);
    EXPECT_TRUE(read(anyTag(wrong), kUser, 0, 1).empty());
    EXPECT_EQ(accessError(), kWrongPassword);

    // Secured-only commands: refused open, accepted with the password.
    struct SecuredOnly {
        const char* name;
        std::function<bool(const AccessSelector&)> succeeds;
        int32_t openReplyByte1;  // the access error; the GB lock answers 02 00
    };
    const SecuredOnly commands[] = {
        {"Lock", [&](const AccessSelector& s) { return lock(s, "00 08 00") == 0; }, kWrongPassword},
        {"SetQT", [&](const AccessSelector& s) { return setQT(link, s, 7) == 0; }, kWrongPassword},
        {"GbLock", [&](const AccessSelector& s) { return gbTagLock(link, s, 1, 2, 3) == 0; }, 0x00},
        {"Permalock", [&](const AccessSelector& s) {
             // blockPermalock writes the resulting mask back into this buffer, so each call builds
             // its own.
             uint8_t mask[2] = {0x00, 0x01};
             return blockPermalock(link, s, 1, kUser, 0, 1, mask) == 0;
         }, kWrongPassword},
    };
    for (const SecuredOnly& c : commands) {
        SCOPED_TRACE(c.name);
        // The open attempt comes first and its error is read at once, before the accepted call
        // with the password replaces it.
        EXPECT_FALSE(c.succeeds(tag2()));
        EXPECT_EQ(accessError(), c.openReplyByte1);
        EXPECT_TRUE(c.succeeds(tag2(kSecret)));
    }
    uint8_t value = 0;
    ASSERT_EQ(getQT(link, tag2(), &value), 0);  // reading QT is allowed open
    EXPECT_EQ(value, 7);
}

TEST_F(TagMemory, LockedAreasNeedTheSecuredStatePermalockedNeverChange) {
    // A tag without an access password is always secured: its lock guards nothing.
    ASSERT_EQ(lock(anyTag(), "00 08 02"), 0);
    EXPECT_EQ(write(anyTag(), kUser, 0, hex("0A 0A")), 0);

    ASSERT_EQ(write(anyTag(), kReserved, 2, Bytes(kSecret, kSecret + 4)), 0);
    // user field: mask bit 11 (lock), action bit 1 -> locked
    ASSERT_EQ(lock(anyTag(kSecret), "00 08 02"), 0);
    EXPECT_EQ(tag(0).lock[size_t(sim::LockField::User)], LockState::Locked);
    EXPECT_EQ(write(anyTag(), kUser, 0, hex("AB CD")), -1);
    EXPECT_EQ(accessError(), kMemoryLocked);
    EXPECT_EQ(read(anyTag(), kUser, 0, 1), hex("0A 0A"));  // still readable open
    EXPECT_EQ(write(anyTag(kSecret), kUser, 0, hex("AB CD")), 0);
    EXPECT_EQ(read(anyTag(kSecret), kUser, 0, 1), hex("AB CD"));

    // Unlock restores open writes.
    ASSERT_EQ(lock(anyTag(kSecret), "00 08 00"), 0);
    // In 00 08 00 mask bit 11 still selects the lock bit, but action bit 1 is 0, so the lock is
    // cleared and an open write passes again.
    EXPECT_EQ(write(anyTag(), kUser, 0, hex("11 11")), 0);

    // Permalock (both bits): no write ever, no unlock.
    ASSERT_EQ(lock(anyTag(kSecret), "00 0C 03"), 0);
    EXPECT_EQ(write(anyTag(kSecret), kUser, 0, hex("00 00")), -1);
    // The result is an unsigned byte, so a refusal is 1 here where the other calls give -1.
    EXPECT_EQ(lock(anyTag(kSecret), "00 0C 00"), 1);
    EXPECT_EQ(accessError(), kMemoryLocked);
    EXPECT_EQ(tag(0).lock[size_t(sim::LockField::User)], LockState::PermaLocked);
}

TEST_F(TagMemory, LockedPasswordsReadOnlySecuredPermalockedNever) {
    ASSERT_EQ(write(anyTag(), kReserved, 2, Bytes(kSecret, kSecret + 4)), 0);
    // access password field: mask bit 17, action bit 7 -> locked
    ASSERT_EQ(lock(anyTag(kSecret), "02 00 80"), 0);
    // A locked password cannot even be read open, unlike the locked user bank, which stays
    // readable. The kill password in words 0 and 1 has its own lock field and is unaffected.
    EXPECT_TRUE(read(anyTag(), kReserved, 2, 2).empty());
    EXPECT_EQ(accessError(), kMemoryLocked);
    EXPECT_EQ(read(anyTag(kSecret), kReserved, 2, 2), Bytes(kSecret, kSecret + 4));
    EXPECT_EQ(read(anyTag(), kReserved, 0, 2), hex("00 00 00 00"));  // kill password open

    // mask bits 17-16, action bits 7-6 -> permalocked: not even secured
    ASSERT_EQ(lock(anyTag(kSecret), "03 00 C0"), 0);
    EXPECT_TRUE(read(anyTag(kSecret), kReserved, 2, 2).empty());
    EXPECT_EQ(accessError(), kMemoryLocked);
}

TEST_F(TagMemory, KilledTagLeavesInventoryAndAccess) {
    EXPECT_EQ(killTag(link, tag2()), -1);  // zero kill password cannot kill
    EXPECT_EQ(accessError(), kWrongPassword);
    ASSERT_EQ(write(tag2(), kReserved, 0, hex("0B AD F0 0D")), 0);
    // For killTag the selector's password is the kill password, held in reserved words 0 and 1;
    // the kSecret used here does not match it.
    EXPECT_EQ(killTag(link, tag2(kSecret)), -1);
    const uint8_t killPassword[4] = {0x0B, 0xAD, 0xF0, 0x0D};
    ASSERT_EQ(killTag(link, tag2(killPassword)), 0);

    EXPECT_TRUE(tag(2).killed);
    EXPECT_TRUE(read(tag2(), kUser, 0, 1).empty());
    EXPECT_EQ(accessError(), kNoTag);
    const sim::Handler* single = table.find(0x80, hex("00 64"));
    ASSERT_NE(single, nullptr);
    for (int i = 0; i < 6; ++i) {
        const Bytes report = *(*single)(state, hex("00 64"));
        ASSERT_GE(report.size(), 14u);
        EXPECT_NE(report[13], 0x03) << "killed tag reported";
    }
}

TEST_F(TagMemory, EpcWriteChangesInventoryAndRecomputesCrc) {
    // Words 0 and 1 of the EPC bank are the CRC and the PC, so word 7 holds the last two of the 12
    // EPC bytes. After this write tag2() no longer matches, so the checks look at the state
    // directly.
    ASSERT_EQ(write(tag2(), kEpc, 7, hex("99 99")), 0);
    const Bytes epcBank = tag(2).bank(Bank::Epc);
    const Bytes pcEpc = tag(2).pcAndEpc();
    EXPECT_EQ(tag(2).epc().back(), 0x99);
    EXPECT_EQ(sim::gen2Crc16(pcEpc.data(), pcEpc.size()), uint16_t(epcBank[0] << 8 | epcBank[1]));
}

TEST_F(TagMemory, BlockWriteAndEraseOneLargeFrame) {
    tag(0).bank(Bank::User).resize(2 * 512);  // a large-memory tag
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_EQ(blockWriteData(link, anyTag(), kUser, 10, 300, data.data()), 0);
    EXPECT_EQ(read(anyTag(), kUser, 10, 300), data);

    ASSERT_EQ(blockEraseData(link, anyTag(), kUser, 11, 2), 0);
    // Words 11 and 12 are erased; the read from word 10 shows data[0] and data[1] before them and
    // data[6] and data[7], word 13, after them.
    const Bytes after = read(anyTag(), kUser, 10, 4);
    EXPECT_EQ(after, Bytes({data[0], data[1], 0, 0, 0, 0, data[6], data[7]}));
    EXPECT_EQ(blockWriteData(link, anyTag(), kUser, 300, 300, data.data()), -1);
    EXPECT_EQ(accessError(), kMemoryOverrun);
}

TEST_F(TagMemory, BlockPermalockMaskIsKeptAndGuardsItsBlocks) {
    // Mask bits run from the high bit of the first byte: 0x40 is block 1, and 0x80 0x01 below is
    // blocks 0 and 15. The count is in 16-bit mask words, so 2 needs a buffer of 4 bytes.
    uint8_t mask[4] = {0x40, 0x00, 0x00, 0x00};  // block (word) 1
    ASSERT_EQ(blockPermalock(link, anyTag(), 1, kUser, 0, 2, mask), 0);
    EXPECT_EQ(Bytes(mask, mask + 4), hex("40 00 00 00"));
    uint8_t more[2] = {0x80, 0x01};  // blocks 0 and 15
    // The buffer is both input and output: 40 00 already set, joined with 80 01, comes back as C0
    // 01.
    ASSERT_EQ(blockPermalock(link, anyTag(), 1, kUser, 0, 1, more), 0);
    EXPECT_EQ(Bytes(more, more + 2), hex("C0 01"));  // bits only ever added

    uint8_t readBack[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(blockPermalock(link, anyTag(), 0, kUser, 0, 2, readBack), 0);
    EXPECT_EQ(Bytes(readBack, readBack + 4), hex("C0 01 00 00"));

    EXPECT_EQ(write(anyTag(), kUser, 1, hex("00 01")), -1);
    EXPECT_EQ(accessError(), kMemoryLocked);
    EXPECT_EQ(write(anyTag(), kUser, 2, hex("00 01")), 0);

    // The start also counts in units of 16 blocks: 2 * 16 + 15 = 47.
    uint8_t beyond[2] = {0x00, 0x01};  // block 47 of a 32-word bank
    EXPECT_EQ(blockPermalock(link, anyTag(), 1, kUser, 2, 1, beyond), -1);
    EXPECT_EQ(accessError(), kMemoryOverrun);
}

TEST_F(TagMemory, QtValueAndGbLockAreKeptPerTag) {
    ASSERT_EQ(setQT(link, tag2(), 0x5A), 0);
    uint8_t value = 0;
    ASSERT_EQ(getQT(link, tag2(), &value), 0);
    EXPECT_EQ(value, 0x5A);
    ASSERT_EQ(getQT(link, anyTag(), &value), 0);
    EXPECT_EQ(value, 0x00);

    ASSERT_EQ(writeQT(link, tag2(), 1, kUser, 0, 1, hex("BE EF").data()), 0);
    uint8_t out[2] = {};
    uint8_t length = 0;
    ASSERT_EQ(readQT(link, tag2(), 1, kUser, 0, 1, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), hex("BE EF"));

    ASSERT_EQ(gbTagLock(link, tag2(), 1, 2, 3), 0);
    EXPECT_EQ(tag(2).gbLock, (std::array<uint8_t, 3>{1, 2, 3}));
    const uint8_t missing[] = {0xFF};
    EXPECT_EQ(gbTagLock(link, {kZero, kEpc, 32, 8, missing}, 1, 2, 3), -1);
    // The first reply byte, 02, becomes the status even though the call failed, so this status
    // does not mean success.
    EXPECT_EQ(lastCallDetail().status, 0x02);  // echo, then result 0
    EXPECT_EQ(deactivate(link, 258, tag2()), 0);
    EXPECT_EQ(deactivate(link, 258, {kZero, kEpc, 32, 8, missing}), -1);
}

}  // namespace
}  // namespace tavoro::access
