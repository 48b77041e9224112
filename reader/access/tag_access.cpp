#include "tag_access.h"

#include <cstring>

namespace tavoro::access {

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;

constexpr ReplyTest kStatusAndError = ReplyTest::StatusAndAccessError;
constexpr AccessCommand kReadData = accessCommand(TagCommand::ReadData, 100, 2048, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kWriteData = accessCommand(TagCommand::WriteData, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kLockTag = accessCommand(TagCommand::LockTag, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kKillTag = accessCommand(TagCommand::KillTag, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kBlockWriteData =
    accessCommand(TagCommand::BlockWriteData, 2048, 2048, kStatusAndError, &kBlockWriteSchedule);
constexpr AccessCommand kBlockEraseData =
    accessCommand(TagCommand::BlockEraseData, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kBlockPermalock =
    accessCommand(TagCommand::BlockPermalock, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kSetQT = accessCommand(TagCommand::SetQT, 100, 100, ReplyTest::Status, &kCommandSchedule);
constexpr AccessCommand kGetQT = accessCommand(TagCommand::GetQT, 100, 100, ReplyTest::Status, &kCommandSchedule);
constexpr AccessCommand kReadQT = accessCommand(TagCommand::ReadQT, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kWriteQT = accessCommand(TagCommand::WriteQT, 100, 100, kStatusAndError, &kCommandSchedule);
constexpr AccessCommand kDeactivate =
    accessCommand(TagCommand::Deactivate, 100, 100, ReplyTest::Status, &kCommandSchedule);
constexpr AccessCommand kGbTagLock =
    accessCommand(TagCommand::GBTagLock, 100, 100, ReplyTest::GbLockEcho, &kCommandSchedule);

// In TagCommand order, one row each.
constexpr const AccessCommand* kAccessCommands[] = {
    &kReadData, &kWriteData, &kLockTag, &kKillTag, &kBlockWriteData, &kBlockEraseData, &kBlockPermalock,
    &kSetQT, &kGetQT, &kReadQT, &kWriteQT, &kDeactivate, &kGbTagLock};

constexpr bool tableInTagCommandOrder() {
    if (sizeof kAccessCommands / sizeof kAccessCommands[0] != static_cast<size_t>(TagCommand::Count)) return false;
    for (size_t i = 0; i < static_cast<size_t>(TagCommand::Count); ++i)
        if (static_cast<size_t>(kAccessCommands[i]->id) != i) return false;
    return true;
}
static_assert(tableInTagCommandOrder(), "kAccessCommands must hold one row per TagCommand, in TagCommand order");

constexpr uint8_t kPermalockLockMode = 1;  // 0 reads the permalock bits

// The selector's pointers: the password always, the filter bytes when the
// filter has bits.
PointerArgument passwordOf(const AccessSelector& selector) {
    return {selector.password, "accessPassword is a null pointer"};
}
PointerArgument filterOf(const AccessSelector& selector) {
    return {selector.filterData, "filterData is a null pointer while filterBits is not 0",
            selector.filterBits != 0};
}

// Reply of the read commands: status, access error, N (16 bits), 2 x N data
// bytes. N must fit both the reply and the host's 2 x wordCount buffer.
struct WordsRead {
    const uint8_t* data;
    uint32_t byteCount;
};

bool decodeWordsRead(const AccessReply& reply, uint32_t wordCount, WordsRead& out) {
    constexpr uint32_t kDataOffset = 4;
    // Without this check the subtraction below would wrap on a short reply and accept almost any
    // word count.
    if (reply.length < kDataOffset) {
        refuse(Refusal::ReplyTooShort);
        return false;
    }
    const uint32_t words = uint32_t{reply.bytes[2]} << 8 | reply.bytes[3];
    // N has 16 bits, so doubling it cannot overflow. A 10-byte reply with N = 3 passes if at least
    // 3 words were asked for, since 6 bytes follow the header; N = 4 would read past the reply.
    if (2 * words > reply.length - kDataOffset || words > wordCount) {
        refuse(Refusal::ReplyInconsistent);
        return false;
    }
    // data points into the reply, so a WordsRead must not outlive the AccessReply it came from.
    out = {reply.bytes + kDataOffset, 2 * words};
    return true;
}

// Runs a read command and copies the words its reply carries to outData;
// on failure outData and byteCount are untouched.
bool runWordsRead(LinkPort& link, const AccessCommand& command, const AccessPayload& payload,
                  uint32_t wordCount, uint8_t* outData, uint32_t& byteCount) {
    AccessReply reply;
    WordsRead words;
    if (!exchange(link, command, payload, reply) || !decodeWordsRead(reply, wordCount, words))
        return false;
    // A reply with no words is a success that leaves outData alone and reports 0 bytes.
    if (words.byteCount > 0) std::memcpy(outData, words.data, words.byteCount);
    byteCount = words.byteCount;
    return true;
}

// Runs a command whose only output is its result.
int32_t run(LinkPort& link, const AccessCommand& command, const AccessPayload& payload) {
    AccessReply reply;
    return exchange(link, command, payload, reply) ? kOk : kFailed;
}

}  // namespace

AccessCommandTable accessCommandTable() {
    return {kAccessCommands, sizeof kAccessCommands / sizeof kAccessCommands[0]};
}

int32_t readData(LinkPort& link, const AccessSelector& selector, uint8_t bank, uint32_t start,
                 uint32_t wordCount, uint8_t* outData, uint32_t* outLength) {
    if (refusedNullPointer(kReadData.code,
                           {passwordOf(selector), filterOf(selector),
                            {outData, "outData is a null pointer while wordCount is not 0", wordCount != 0},
                            {outLength, "outLength is a null pointer"}}))
        return kFailed;
    AccessPayload payload(kReadData);
    payload.selector(selector).byte(bank).word(start).word(wordCount);
    return runWordsRead(link, kReadData, payload, wordCount, outData, *outLength) ? kOk : kFailed;
}

int32_t writeData(LinkPort& link, const AccessSelector& selector, uint8_t bank, uint32_t start,
                  uint8_t wordCount, const uint8_t* writeData) {
    if (refusedNullPointer(kWriteData.code,
                           {passwordOf(selector), filterOf(selector),
                            {writeData, "writeData is a null pointer while wordCount is not 0", wordCount != 0}}))
        return kFailed;
    AccessPayload payload(kWriteData);
    payload.selector(selector).byte(bank).word(start).word(wordCount).bytes(writeData, 2u * wordCount);
    return run(link, kWriteData, payload);
}

uint8_t lockTag(LinkPort& link, const AccessSelector& selector, const uint8_t* lockCode3) {
    if (refusedNullPointer(kLockTag.code, {passwordOf(selector), filterOf(selector),
                                           {lockCode3, "lockCode3 is a null pointer"}}))
        return 1;
    AccessPayload payload(kLockTag);
    payload.selector(selector).bytes(lockCode3, 3);
    return run(link, kLockTag, payload) == kOk ? 0 : 1;
}

int32_t killTag(LinkPort& link, const AccessSelector& selector) {
    if (refusedNullPointer(kKillTag.code,
                           {{selector.password, "killPassword is a null pointer"}, filterOf(selector)}))
        return kFailed;
    AccessPayload payload(kKillTag);
    payload.selector(selector);
    return run(link, kKillTag, payload);
}

int32_t blockWriteData(LinkPort& link, const AccessSelector& selector, uint8_t bank,
                       uint32_t start, uint32_t wordCount, const uint8_t* writeData) {
    if (refusedNullPointer(kBlockWriteData.code,
                           {passwordOf(selector), filterOf(selector),
                            {writeData, "writeData is a null pointer while wordCount is not 0", wordCount != 0}}))
        return kFailed;
    AccessPayload payload(kBlockWriteData);
    payload.selector(selector).byte(bank).word(start).word(wordCount)
        .bytes(writeData, 2 * uint64_t{wordCount});
    return run(link, kBlockWriteData, payload);
}

int32_t blockEraseData(LinkPort& link, const AccessSelector& selector, uint8_t bank,
                       uint32_t start, uint8_t wordCount) {
    if (refusedNullPointer(kBlockEraseData.code, {passwordOf(selector), filterOf(selector)})) return kFailed;
    AccessPayload payload(kBlockEraseData);
    payload.selector(selector).byte(bank).word(start).word(wordCount);
    return run(link, kBlockEraseData, payload);
}

int32_t blockPermalock(LinkPort& link, const AccessSelector& selector, uint8_t permalockMode,
                       uint8_t bank, uint32_t blockStart, uint8_t blockRange, uint8_t* mask) {
    if (refusedNullPointer(kBlockPermalock.code,
                           {passwordOf(selector), filterOf(selector),
                            {mask, "mask is a null pointer while blockRange is not 0", blockRange != 0}}))
        return kFailed;
    const uint32_t maskBytes = 2u * blockRange;
    AccessPayload payload(kBlockPermalock);
    payload.selector(selector).byte(permalockMode).byte(bank).word(blockStart).word(blockRange)
        .bytes(mask, maskBytes);
    AccessReply reply;
    if (!exchange(link, kBlockPermalock, payload, reply)) return kFailed;
    constexpr uint32_t kMaskOffset = 2;
    // Readers answer a lock with the status bytes alone: the blocks are
    // locked, and the mask stays what the host asked for.
    if (permalockMode == kPermalockLockMode && reply.length == kMaskOffset) return kOk;
    if (reply.length < kMaskOffset + maskBytes) {
        refuse(Refusal::ReplyTooShort);
        return kFailed;
    }
    if (maskBytes > 0) std::memcpy(mask, reply.bytes + kMaskOffset, maskBytes);
    return kOk;
}

int32_t setQT(LinkPort& link, const AccessSelector& selector, uint8_t qtValue) {
    if (refusedNullPointer(kSetQT.code, {passwordOf(selector), filterOf(selector)})) return kFailed;
    AccessPayload payload(kSetQT);
    payload.selector(selector).byte(qtValue);
    return run(link, kSetQT, payload);
}

int32_t getQT(LinkPort& link, const AccessSelector& selector, uint8_t* qtValue) {
    if (refusedNullPointer(kGetQT.code, {passwordOf(selector), filterOf(selector),
                                         {qtValue, "qtValue is a null pointer"}}))
        return kFailed;
    AccessPayload payload(kGetQT);
    payload.selector(selector);
    AccessReply reply;
    if (!exchange(link, kGetQT, payload, reply)) return kFailed;
    if (reply.length < 2) {
        refuse(Refusal::ReplyTooShort);
        return kFailed;
    }
    *qtValue = reply.bytes[1];
    return kOk;
}

int32_t readQT(LinkPort& link, const AccessSelector& selector, uint8_t qtMode, uint8_t bank,
               uint32_t start, uint8_t wordCount, uint8_t* outData, uint8_t* outLength) {
    if (refusedNullPointer(kReadQT.code,
                           {passwordOf(selector), filterOf(selector),
                            {outData, "outData is a null pointer while wordCount is not 0", wordCount != 0},
                            {outLength, "outLength is a null pointer"}}))
        return kFailed;
    AccessPayload payload(kReadQT);
    payload.selector(selector).byte(qtMode).byte(bank).word(start).word(wordCount);
    uint32_t byteCount = 0;
    if (!runWordsRead(link, kReadQT, payload, wordCount, outData, byteCount)) return kFailed;
    // The 100-byte reply buffer keeps byteCount below 256.
    *outLength = static_cast<uint8_t>(byteCount);
    return kOk;
}

int32_t writeQT(LinkPort& link, const AccessSelector& selector, uint8_t qtMode, uint8_t bank,
                uint32_t start, uint8_t wordCount, const uint8_t* writeData) {
    if (refusedNullPointer(kWriteQT.code,
                           {passwordOf(selector), filterOf(selector),
                            {writeData, "writeData is a null pointer while wordCount is not 0", wordCount != 0}}))
        return kFailed;
    AccessPayload payload(kWriteQT);
    payload.selector(selector).byte(qtMode).byte(bank).word(start).word(wordCount)
        .bytes(writeData, 2u * wordCount);
    return run(link, kWriteQT, payload);
}

int32_t deactivate(LinkPort& link, uint32_t deactivateCode, const AccessSelector& selector) {
    if (refusedNullPointer(kDeactivate.code, {passwordOf(selector), filterOf(selector)})) return kFailed;
    AccessPayload payload(kDeactivate);
    payload.word(deactivateCode).selector(selector);
    return run(link, kDeactivate, payload);
}

int32_t gbTagLock(LinkPort& link, const AccessSelector& selector, uint8_t gbParam1,
                  uint8_t gbParam2, uint8_t gbParam3) {
    if (refusedNullPointer(kGbTagLock.code, {passwordOf(selector), filterOf(selector)})) return kFailed;
    AccessPayload payload(kGbTagLock);
    payload.byte(static_cast<uint8_t>(kGbTagLock.subCommand)).selector(selector).byte(gbParam1).byte(gbParam2)
        .byte(gbParam3);
    return run(link, kGbTagLock, payload);
}

}  // namespace tavoro::access
