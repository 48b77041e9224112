// The tag-access exports: each forwards to its core function over the
// default session's link.
#include "tavoro.h"

#include "default_session_call.h"
#include "reader/access/tag_access.h"
#include "reader/commands/command_list.h"

// Each tag-access export as declared in tavoro.h has the result and argument
// types of its line in the command list.
TAVORO_TAG_COMMANDS(TAVORO_CHECK_TAG_DECLARATION)

namespace {

constexpr int32_t kFailed = -1;
constexpr uint8_t kLockFailed = 1;

}  // namespace

using tavoro::access::AccessSelector;
using tavoro::onDefaultSession;
using tavoro::ReaderSession;

extern "C" {

int32_t TAVORO_CALL UHFReadData(const uint8_t* accessPassword, uint8_t filterBank,
                                uint32_t filterStart, uint32_t filterBits,
                                const uint8_t* filterData, uint8_t bank, uint32_t start,
                                uint32_t wordCount, uint8_t* outData, uint32_t* outLength) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::readData(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                bank, start, wordCount, outData, outLength);
    });
}

int32_t TAVORO_CALL UHFWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                 uint32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData, uint8_t bank, uint32_t start,
                                 uint8_t wordCount, const uint8_t* writeData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::writeData(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                 bank, start, wordCount, writeData);
    });
}

uint8_t TAVORO_CALL UHFLockTag(const uint8_t* accessPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits,
                               const uint8_t* filterData, const uint8_t* lockCode3) {
    return onDefaultSession(kLockFailed, [&](ReaderSession& session) {
        return tavoro::access::lockTag(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                               lockCode3);
    });
}

int32_t TAVORO_CALL UHFKillTag(const uint8_t* killPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits,
                               const uint8_t* filterData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::killTag(session.link(), {killPassword, filterBank, filterStart, filterBits, filterData});
    });
}

int32_t TAVORO_CALL UHFBlockWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t bank, uint32_t start,
                                      uint32_t wordCount, const uint8_t* writeData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::blockWriteData(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      bank, start, wordCount, writeData);
    });
}

int32_t TAVORO_CALL UHFBlockEraseData(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t bank, uint32_t start,
                                      uint8_t wordCount) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::blockEraseData(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      bank, start, wordCount);
    });
}

int32_t TAVORO_CALL UHFBlockPermalock(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t permalockMode,
                                      uint8_t bank, uint32_t blockStart, uint8_t blockRange,
                                      uint8_t* mask) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::blockPermalock(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      permalockMode, bank, blockStart, blockRange, mask);
    });
}

int32_t TAVORO_CALL UHFSetQT(const uint8_t* accessPassword, uint8_t filterBank,
                             uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                             uint8_t qtValue) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::setQT(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                             qtValue);
    });
}

int32_t TAVORO_CALL UHFGetQT(const uint8_t* accessPassword, uint8_t filterBank,
                             uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                             uint8_t* qtValue) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::getQT(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                             qtValue);
    });
}

int32_t TAVORO_CALL UHFReadQT(const uint8_t* accessPassword, uint8_t filterBank,
                              uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                              uint8_t qtMode, uint8_t bank, uint32_t start, uint8_t wordCount,
                              uint8_t* outData, uint8_t* outLength) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::readQT(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                              qtMode, bank, start, wordCount, outData, outLength);
    });
}

int32_t TAVORO_CALL UHFWriteQT(const uint8_t* accessPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                               uint8_t qtMode, uint8_t bank, uint32_t start, uint8_t wordCount,
                               const uint8_t* writeData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::writeQT(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                               qtMode, bank, start, wordCount, writeData);
    });
}

int32_t TAVORO_CALL UHFDeactivate(uint32_t deactivateCode, const uint8_t* accessPassword,
                                  uint8_t filterBank, uint32_t filterStart, uint32_t filterBits,
                                  const uint8_t* filterData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::deactivate(session.link(), deactivateCode,
                                  {accessPassword, filterBank, filterStart, filterBits, filterData});
    });
}

int32_t TAVORO_CALL UHFGBTagLock(const uint8_t* accessPassword, uint8_t filterBank,
                                 uint32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData, uint8_t gbParam1, uint8_t gbParam2,
                                 uint8_t gbParam3) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return tavoro::access::gbTagLock(session.link(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                 gbParam1, gbParam2, gbParam3);
    });
}

}  // extern "C"
