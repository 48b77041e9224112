// Tag memory access over any LinkPort: read, write, lock, kill, block
// operations, QT, deactivate and GB lock. One call is one exchange; outputs
// are written only on success. Results are 0 / -1 (UHFLockTag: 0 / 1), as the
// exports return them; lastCallDetail() keeps the real cause.
#pragma once

#include <cstdint>

#include "access_exchange.h"

namespace tavoro::access {

// Every tag-access command, for the check that each one also has its
// handler in the virtual reader and its command in the tool.
struct AccessCommandTable {
    const AccessCommand* const* rows;
    size_t count;
};
AccessCommandTable accessCommandTable();

int32_t readData(LinkPort& link, const AccessSelector& selector, uint8_t bank, uint32_t start,
                 uint32_t wordCount, uint8_t* outData, uint32_t* outLength);
int32_t writeData(LinkPort& link, const AccessSelector& selector, uint8_t bank, uint32_t start,
                  uint8_t wordCount, const uint8_t* writeData);
uint8_t lockTag(LinkPort& link, const AccessSelector& selector, const uint8_t* lockCode3);
// The selector's password is the kill password.
int32_t killTag(LinkPort& link, const AccessSelector& selector);
int32_t blockWriteData(LinkPort& link, const AccessSelector& selector, uint8_t bank,
                       uint32_t start, uint32_t wordCount, const uint8_t* writeData);
int32_t blockEraseData(LinkPort& link, const AccessSelector& selector, uint8_t bank,
                       uint32_t start, uint8_t wordCount);
int32_t blockPermalock(LinkPort& link, const AccessSelector& selector, uint8_t permalockMode,
                       uint8_t bank, uint32_t blockStart, uint8_t blockRange, uint8_t* mask);
int32_t setQT(LinkPort& link, const AccessSelector& selector, uint8_t qtValue);
int32_t getQT(LinkPort& link, const AccessSelector& selector, uint8_t* qtValue);
int32_t readQT(LinkPort& link, const AccessSelector& selector, uint8_t qtMode, uint8_t bank,
               uint32_t start, uint8_t wordCount, uint8_t* outData, uint8_t* outLength);
int32_t writeQT(LinkPort& link, const AccessSelector& selector, uint8_t qtMode, uint8_t bank,
                uint32_t start, uint8_t wordCount, const uint8_t* writeData);
int32_t deactivate(LinkPort& link, uint32_t deactivateCode, const AccessSelector& selector);
int32_t gbTagLock(LinkPort& link, const AccessSelector& selector, uint8_t gbParam1,
                  uint8_t gbParam2, uint8_t gbParam3);

}  // namespace tavoro::access
