// The tag-access exports: each forwards to its core function over the
// default session's link. No exception crosses the C boundary.
#include "reader/tavoro.h"

#include "reader/access/tag_access.h"
#include "reader/session/default_session_call.h"

namespace {

// Adapts a call without arguments to onDefaultSession, which passes a session that the exports
// here do not need. Result is deduced from `failure`, so the type of that constant must match the
// export's return type. Should an exception still get this far, noexcept ends the program instead
// of unwinding into a C caller.
template <typename Result, typename Call>
Result guarded(Result failure, Call&& call) noexcept {
    return tavoro::onDefaultSession(failure, [&](tavoro::ReaderSession&) { return call(); });
}

// The failure value of every export here except UHFLockTag.
constexpr int32_t kFailed = -1;
// UHFLockTag returns an unsigned byte, in which -1 would reach the caller as 255, so it has a
// failure value of its own.
constexpr uint8_t kLockFailed = 1;

}  // namespace

using tavoro::AccessSelector;
using tavoro::systemLink;

extern "C" {

// The C name carries no parameter types, so a caller built against a different signature still
// links. Widths and order of the parameters are therefore a binary contract, here and in the
// exports below.
int32_t TAVORO_CALL UHFReadData(const uint8_t* accessPassword, uint8_t filterBank,
                                uint32_t filterStart, uint32_t filterBits,
                                const uint8_t* filterData, uint8_t bank, uint32_t start,
                                uint32_t wordCount, uint8_t* outData, uint32_t* outLength) {
    return guarded(kFailed, [&] {
        // The braces fill AccessSelector by position: password, bank, start, bits, data. Start and
        // bits share a type, so swapping them would compile and select other tags. The selector
        // holds the caller's pointers, not copies, so the buffers must stay valid during the call.
        // systemLink() is evaluated inside the lambda and so runs under the guard too.
        return tavoro::readData(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                bank, start, wordCount, outData, outLength);
    });
}

// wordCount is one byte here, so a call covers at most 255 words; UHFReadData and
// UHFBlockWriteData take 32 bits.
int32_t TAVORO_CALL UHFWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                 uint32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData, uint8_t bank, uint32_t start,
                                 uint8_t wordCount, const uint8_t* writeData) {
    return guarded(kFailed, [&] {
        return tavoro::writeData(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                 bank, start, wordCount, writeData);
    });
}

uint8_t TAVORO_CALL UHFLockTag(const uint8_t* accessPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits,
                               const uint8_t* filterData, const uint8_t* lockCode3) {
    // Passing kLockFailed makes the guard's result uint8_t, the same as the export's; kFailed
    // would make it int32_t and narrow on return.
    return guarded(kLockFailed, [&] {
        return tavoro::lockTag(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                               lockCode3);
    });
}

int32_t TAVORO_CALL UHFKillTag(const uint8_t* killPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits,
                               const uint8_t* filterData) {
    return guarded(kFailed, [&] {
        // The kill password takes the selector's password slot, where the other exports put the
        // access password, so it goes out in the same leading four bytes of the payload.
        return tavoro::killTag(systemLink(), {killPassword, filterBank, filterStart, filterBits, filterData});
    });
}

// Same parameter order as UHFWriteData, but with a 32-bit wordCount; the two signatures are not
// interchangeable for a caller that goes through a function pointer.
int32_t TAVORO_CALL UHFBlockWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t bank, uint32_t start,
                                      uint32_t wordCount, const uint8_t* writeData) {
    return guarded(kFailed, [&] {
        return tavoro::blockWriteData(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      bank, start, wordCount, writeData);
    });
}

// Takes a range and no data pointer; wordCount is a single byte, unlike that of UHFBlockWriteData.
int32_t TAVORO_CALL UHFBlockEraseData(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t bank, uint32_t start,
                                      uint8_t wordCount) {
    return guarded(kFailed, [&] {
        return tavoro::blockEraseData(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      bank, start, wordCount);
    });
}

// `mask` is not const, so the core function can write through it and the caller must pass writable
// memory whatever permalockMode is. The mode goes ahead of the bank, both here and in the core
// call.
int32_t TAVORO_CALL UHFBlockPermalock(const uint8_t* accessPassword, uint8_t filterBank,
                                      uint32_t filterStart, uint32_t filterBits,
                                      const uint8_t* filterData, uint8_t permalockMode,
                                      uint8_t bank, uint32_t blockStart, uint8_t blockRange,
                                      uint8_t* mask) {
    return guarded(kFailed, [&] {
        return tavoro::blockPermalock(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                      permalockMode, bank, blockStart, blockRange, mask);
    });
}

// Takes qtValue by value, whereas UHFGetQT takes a pointer in the same position.
int32_t TAVORO_CALL UHFSetQT(const uint8_t* accessPassword, uint8_t filterBank,
                             uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                             uint8_t qtValue) {
    return guarded(kFailed, [&] {
        return tavoro::setQT(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                             qtValue);
    });
}

int32_t TAVORO_CALL UHFGetQT(const uint8_t* accessPassword, uint8_t filterBank,
                             uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                             uint8_t* qtValue) {
    return guarded(kFailed, [&] {
        return tavoro::getQT(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                             qtValue);
    });
}

// outLength points to one byte here but to a uint32_t in UHFReadData. A caller that reuses a
// 32-bit variable must clear it first, as the other three bytes are not part of this result.
int32_t TAVORO_CALL UHFReadQT(const uint8_t* accessPassword, uint8_t filterBank,
                              uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                              uint8_t qtMode, uint8_t bank, uint32_t start, uint8_t wordCount,
                              uint8_t* outData, uint8_t* outLength) {
    return guarded(kFailed, [&] {
        return tavoro::readQT(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                              qtMode, bank, start, wordCount, outData, outLength);
    });
}

// qtMode, bank and wordCount are all single bytes, so the compiler would not notice two of them
// exchanged; keep the order equal to that of the core call.
int32_t TAVORO_CALL UHFWriteQT(const uint8_t* accessPassword, uint8_t filterBank,
                               uint32_t filterStart, uint32_t filterBits, const uint8_t* filterData,
                               uint8_t qtMode, uint8_t bank, uint32_t start, uint8_t wordCount,
                               const uint8_t* writeData) {
    return guarded(kFailed, [&] {
        return tavoro::writeQT(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                               qtMode, bank, start, wordCount, writeData);
    });
}

// The one export here whose first parameter is not a password: the code comes before the selector
// in the core call as well.
int32_t TAVORO_CALL UHFDeactivate(uint32_t deactivateCode, const uint8_t* accessPassword,
                                  uint8_t filterBank, uint32_t filterStart, uint32_t filterBits,
                                  const uint8_t* filterData) {
    return guarded(kFailed, [&] {
        return tavoro::deactivate(systemLink(), deactivateCode,
                                  {accessPassword, filterBank, filterStart, filterBits, filterData});
    });
}

// The three parameters are passed on unchanged and in order, with no range check at this level.
// Since they share a type, a mix-up would compile.
int32_t TAVORO_CALL UHFGBTagLock(const uint8_t* accessPassword, uint8_t filterBank,
                                 uint32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData, uint8_t gbParam1, uint8_t gbParam2,
                                 uint8_t gbParam3) {
    return guarded(kFailed, [&] {
        return tavoro::gbTagLock(systemLink(), {accessPassword, filterBank, filterStart, filterBits, filterData},
                                 gbParam1, gbParam2, gbParam3);
    });
}

}  // extern "C"
