// The tags in the virtual reader's field.
//
// Each tag keeps its four Gen2 memory banks as bytes in wire order (two bytes
// per 16-bit word, most significant first), indexed by bank number:
//
//   bank 0 reserved  words 0-1 kill password, words 2-3 access password
//   bank 1 EPC       word 0 StoredCRC, word 1 PC, words 2.. EPC
//   bank 2 TID       vendor/model words (default 6 words)
//   bank 3 user      kUserWords words (or as many as the tag is made with),
//                    zero at start
//
// The passwords and the PC/EPC have no copy of their own: the accessors read
// and write the bank bytes, so a write to bank 0 or bank 1 changes what the
// inventory reports and what the access checks compare against. After a
// change of the PC or EPC words call refreshEpcCrc() (the tag recomputes its
// StoredCRC as a real tag does after an EPC write).
//
// Lock state follows the Gen2 Lock command: one LockState per lock field
// (kill password, access password, EPC, TID, user). Block permalock is kept
// per bank as mask words (bit 15 of word 0 = block 0). QT and GB lock keep
// the values the reader was last given for the tag.
//
// Inventory-visible fields: rssi (signed tenths of dBm as the report carries
// them, -850..-250 for a report the host accepts) and antenna (1-based).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavoro::sim {

using Bytes = std::vector<uint8_t>;

enum class Bank : uint8_t { Reserved = 0, Epc = 1, Tid = 2, User = 3 };

enum class LockField : uint8_t { KillPassword = 0, AccessPassword = 1, Epc = 2, Tid = 3, User = 4 };
constexpr size_t kLockFieldCount = 5;

enum class LockState : uint8_t {
    Unlocked = 0,      // writable without the access password
    Locked = 1,        // writable only in the secured state (access password)
    PermaUnlocked = 2, // writable, and can never be locked
    PermaLocked = 3,   // never writable again
};

constexpr size_t kUserWords = 32;
// Word addresses on the wire are 16 bits.
constexpr size_t kMaxUserWords = 65535;

struct Tag {
    std::array<Bytes, 4> banks;
    std::array<LockState, kLockFieldCount> lock{};
    std::array<Bytes, 4> permalockMask;  // per bank, mask words as bytes
    bool killed = false;
    uint8_t qtValue = 0;                 // last value set by the QT command
    std::array<uint8_t, 3> gbLock{};     // last GB lock parameters
    int16_t rssi = -500;
    uint8_t antenna = 1;

    Bytes& bank(Bank b) { return banks[static_cast<size_t>(b)]; }
    const Bytes& bank(Bank b) const { return banks[static_cast<size_t>(b)]; }

    std::array<uint8_t, 4> killPassword() const;
    std::array<uint8_t, 4> accessPassword() const;
    // PC word followed by the EPC, as many words as the PC announces (bounded
    // by what the EPC bank holds): the first bytes of every tag report.
    Bytes pcAndEpc() const;
    Bytes epc() const;
    void refreshEpcCrc();

    // Reads wordCount words from `start`; false when they lie outside the bank.
    bool readWords(Bank b, size_t start, size_t wordCount, Bytes& out) const;
    // Writes data (2 bytes per word) at `start`; false when outside the bank.
    bool writeWords(Bank b, size_t start, const Bytes& data);
};

// A tag with the given EPC (an even number of bytes, up to 62), default
// passwords 0, a 6-word TID derived from the EPC and an empty user bank of
// `userWords` words (up to kMaxUserWords).
Tag makeTag(const Bytes& epc, int16_t rssi = -500, uint8_t antenna = 1, size_t userWords = kUserWords);

struct TagPopulation {
    std::vector<Tag> tags;

    // Index of the first tag not killed whose memory in `bank` from bit
    // `startBit` matches the first `bitCount` bits of `mask` (the selector's
    // filter); bitCount 0 matches every live tag. -1 when none matches.
    int findMatching(uint8_t bank, uint32_t startBit, uint32_t bitCount, const Bytes& mask) const;
    size_t liveCount() const;
};

// Four tags with 12-byte EPCs (PC 30 00) on antennas 1 to 4, RSSI -480 to
// -620; see simulator/README.md for their EPCs and TIDs.
TagPopulation defaultPopulation();

// Gen2 CRC-16 (poly 0x1021, preset 0xFFFF, complemented) over `bytes`.
uint16_t gen2Crc16(const uint8_t* bytes, size_t count);

}  // namespace tavoro::sim
