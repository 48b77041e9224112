// The virtual reader's tag-memory commands. Every request opens with the
// selector (password, filter bank, filter start, filter bits, filter bytes);
// the filter picks the first live matching tag, the password is checked, then
// the command acts on that tag. Rules and error codes: README.md here.
#include <algorithm>
#include <array>
#include <optional>

#include "simulator/handler_table.h"
#include "simulator/wire.h"

namespace tavoro::sim {

namespace {

enum AccessError : uint8_t {
    kNoError = 0x00,
    kMemoryOverrun = 0x03,  // bank number or address range outside the tag
    kMemoryLocked = 0x04,   // a locked or permalocked field or block
    kNoTag = 0x09,          // no live tag matches the filter
    kWrongPassword = 0x0A,  // access (or kill) password does not match
    kMalformed = 0x0F,      // payload shorter or longer than its fields
};

constexpr size_t kMaxReplyPayload = kMaxFrameLength - kFrameOverhead;

// Reads big-endian fields from a request payload; any read past the end
// marks the request malformed.
class Fields {
public:
    explicit Fields(const Bytes& payload) : m_p(payload) {}
    uint8_t byte() { return m_at < m_p.size() ? m_p[m_at++] : fail(); }
    uint16_t word() {
        const uint8_t high = byte();
        return uint16_t(high << 8 | byte());
    }
    Bytes bytes(size_t count) {
        if (count > m_p.size() - std::min(m_at, m_p.size())) { fail(); return {}; }
        Bytes out(m_p.begin() + long(m_at), m_p.begin() + long(m_at + count));
        m_at += count;
        return out;
    }
    bool complete() const { return m_ok && m_at == m_p.size(); }

private:
    uint8_t fail() { m_ok = false; m_at = m_p.size(); return 0; }
    const Bytes& m_p;
    size_t m_at = 0;
    bool m_ok = true;
};

struct Selector {
    std::array<uint8_t, 4> password{};
    uint8_t filterBank = 0;
    uint16_t filterStart = 0;
    uint16_t filterBits = 0;
    Bytes filterData;
};

Selector readSelector(Fields& f) {
    Selector s;
    for (uint8_t& b : s.password) b = f.byte();
    s.filterBank = f.byte();
    s.filterStart = f.word();
    s.filterBits = f.word();
    s.filterData = f.bytes((size_t(s.filterBits) + 7) / 8);
    return s;
}

constexpr std::array<uint8_t, 4> kZeroPassword{};

// The tag a command acts on and the Gen2 state the password step leaves it
// in. A tag whose access password is zero is secured at once; otherwise a
// request without a password (00 00 00 00) leaves it open, and a request
// with one must carry the tag's own (no match: refused) and secures it.
struct Target {
    Tag* tag = nullptr;
    bool secured = false;
    uint8_t error = kNoError;
};

Target select(ReaderState& state, const Selector& s) {
    const int index = state.population.findMatching(s.filterBank, s.filterStart, s.filterBits,
                                                    s.filterData);
    if (index < 0) return {nullptr, false, kNoTag};
    Tag& tag = state.population.tags[size_t(index)];
    const std::array<uint8_t, 4> password = tag.accessPassword();
    if (s.password == kZeroPassword) return {&tag, password == kZeroPassword, kNoError};
    if (s.password != password) return {nullptr, false, kWrongPassword};
    return {&tag, true, kNoError};
}

// Lock, block permalock, set QT and GB lock act only on a secured tag.
Target selectSecured(ReaderState& state, const Selector& s) {
    const Target target = select(state, s);
    if (target.tag && !target.secured) return {nullptr, false, kWrongPassword};
    return target;
}

Bytes accepted() { return {0x01, kNoError}; }
Bytes failed(uint8_t error) { return {0x00, error}; }

bool validBank(uint8_t bank) { return bank <= uint8_t(Bank::User); }

LockField lockFieldOf(Bank bank, size_t word) {
    switch (bank) {
    case Bank::Reserved: return word < 2 ? LockField::KillPassword : LockField::AccessPassword;
    case Bank::Epc: return LockField::Epc;
    case Bank::Tid: return LockField::Tid;
    case Bank::User: break;
    }
    return LockField::User;
}

LockState lockOf(const Tag& tag, Bank bank, size_t word) {
    return tag.lock[size_t(lockFieldOf(bank, word))];
}

bool blockPermalocked(const Tag& tag, Bank bank, size_t word) {
    const Bytes& mask = tag.permalockMask[size_t(bank)];
    const size_t byte = word / 8;
    return byte < mask.size() && (mask[byte] >> (7 - word % 8)) & 1;
}

// Reserved words are readable unless their password field is locked (then
// only when secured) or permalocked; the other banks are always readable.
uint8_t checkRead(const Tag& tag, Bank bank, size_t start, size_t count, bool secured) {
    if (bank != Bank::Reserved) return kNoError;
    for (size_t w = start; w < start + count; ++w) {
        const LockState lock = lockOf(tag, bank, w);
        if (lock == LockState::PermaLocked || (lock == LockState::Locked && !secured))
            return kMemoryLocked;
    }
    return kNoError;
}

uint8_t checkWrite(const Tag& tag, Bank bank, size_t start, size_t count, bool secured) {
    for (size_t w = start; w < start + count; ++w) {
        const LockState lock = lockOf(tag, bank, w);
        if (lock == LockState::PermaLocked || (lock == LockState::Locked && !secured) ||
            blockPermalocked(tag, bank, w))
            return kMemoryLocked;
    }
    return kNoError;
}

bool inBank(const Tag& tag, Bank bank, size_t start, size_t count) {
    return (start + count) * 2 <= tag.bank(bank).size();
}

// The memory commands differ only in an optional qtMode byte, the operation
// and whether data follows the count.
enum class MemoryOperation : uint8_t { Read, Write, Erase };

struct MemoryCommand {
    uint8_t code;
    const char* name;
    bool qtMode;
    MemoryOperation operation;
};

constexpr MemoryCommand kMemoryCommands[] = {
    {0x84, "UHFReadData", false, MemoryOperation::Read},
    {0x86, "UHFWriteData", false, MemoryOperation::Write},
    {0x93, "UHFBlockWriteData", false, MemoryOperation::Write},
    {0x95, "UHFBlockEraseData", false, MemoryOperation::Erase},
    {0x9B, "UHFReadQT", true, MemoryOperation::Read},
    {0x9D, "UHFWriteQT", true, MemoryOperation::Write},
};

Bytes runMemoryCommand(const MemoryCommand& command, ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    if (command.qtMode) f.byte();  // the QT memory view is not modelled
    const uint8_t bankNumber = f.byte();
    const size_t start = f.word();
    const size_t count = f.word();
    const Bytes data = command.operation == MemoryOperation::Write ? f.bytes(2 * count) : Bytes{};
    if (!f.complete()) return failed(kMalformed);

    const Target target = select(state, selector);
    if (!target.tag) return failed(target.error);
    Tag& tag = *target.tag;
    const Bank bank = Bank(bankNumber);
    if (!validBank(bankNumber) || !inBank(tag, bank, start, count)) return failed(kMemoryOverrun);

    if (command.operation == MemoryOperation::Read) {
        if (4 + 2 * count > kMaxReplyPayload) return failed(kMemoryOverrun);
        if (const uint8_t error = checkRead(tag, bank, start, count, target.secured))
            return failed(error);
        Bytes reply = {0x01, kNoError, uint8_t(count >> 8), uint8_t(count)};
        Bytes words;
        tag.readWords(bank, start, count, words);
        reply.insert(reply.end(), words.begin(), words.end());
        return reply;
    }
    if (const uint8_t error = checkWrite(tag, bank, start, count, target.secured))
        return failed(error);
    tag.writeWords(bank, start, command.operation == MemoryOperation::Erase ? Bytes(2 * count, 0) : data);
    if (bank == Bank::Epc) tag.refreshEpcCrc();
    return accepted();
}

// Lock payload: the 20-bit Gen2 lock value in the low bits of three bytes,
// mask in bits 19..10 and action in bits 9..0, two bits per field in the
// order kill password, access password, EPC, TID, user (write/read lock bit
// first, then the perma bit).
LockState fromBits(unsigned lockBit, unsigned permaBit) {
    if (lockBit) return permaBit ? LockState::PermaLocked : LockState::Locked;
    return permaBit ? LockState::PermaUnlocked : LockState::Unlocked;
}

bool isPerma(LockState s) { return s == LockState::PermaLocked || s == LockState::PermaUnlocked; }

std::optional<Bytes> lockTag(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    const Bytes code = f.bytes(3);
    if (!f.complete()) return failed(kMalformed);
    const Target target = selectSecured(state, selector);
    if (!target.tag) return failed(target.error);

    const uint32_t value = (uint32_t(code[0]) << 16 | uint32_t(code[1]) << 8 | code[2]) & 0xFFFFF;
    std::array<LockState, kLockFieldCount> next = target.tag->lock;
    for (size_t field = 0; field < kLockFieldCount; ++field) {
        const unsigned mask = (value >> (18 - 2 * field)) & 3;
        const unsigned action = (value >> (8 - 2 * field)) & 3;
        const LockState now = next[field];
        const unsigned lockBit = mask & 2 ? (action >> 1) : (now == LockState::Locked || now == LockState::PermaLocked);
        const unsigned permaBit = mask & 1 ? (action & 1) : isPerma(now);
        next[field] = fromBits(lockBit, permaBit);
        if (isPerma(now) && next[field] != now) return failed(kMemoryLocked);
    }
    target.tag->lock = next;
    return accepted();
}

std::optional<Bytes> killTag(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    if (!f.complete()) return failed(kMalformed);
    const int index = state.population.findMatching(selector.filterBank, selector.filterStart,
                                                    selector.filterBits, selector.filterData);
    if (index < 0) return failed(kNoTag);
    Tag& tag = state.population.tags[size_t(index)];
    // A zero kill password cannot kill (Gen2).
    if (tag.killPassword() == kZeroPassword || tag.killPassword() != selector.password)
        return failed(kWrongPassword);
    tag.killed = true;
    return accepted();
}

// Blocks are single words; mask word k covers blocks 16k..16k+15, bit 15
// first. Mode 0 reads the permalock bits, mode 1 permalocks the set bits
// (bits are never cleared); both answer the resulting mask words.
std::optional<Bytes> blockPermalock(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    const uint8_t mode = f.byte();
    const uint8_t bankNumber = f.byte();
    const size_t blockStart = f.word();
    const size_t range = f.word();
    const Bytes mask = f.bytes(2 * range);
    if (!f.complete() || mode > 1) return failed(kMalformed);
    const Target target = mode == 1 ? selectSecured(state, selector) : select(state, selector);
    if (!target.tag) return failed(target.error);
    if (!validBank(bankNumber)) return failed(kMemoryOverrun);
    Tag& tag = *target.tag;
    const size_t bankWords = tag.bank(Bank(bankNumber)).size() / 2;
    Bytes stored = tag.permalockMask[bankNumber];
    const size_t firstByte = 2 * blockStart;
    if (stored.size() < firstByte + mask.size()) stored.resize(firstByte + mask.size(), 0);
    if (mode == 1) {
        for (size_t i = 0; i < mask.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                if (!((mask[i] >> (7 - bit)) & 1)) continue;
                if ((firstByte + i) * 8 + size_t(bit) >= bankWords) return failed(kMemoryOverrun);
            }
            stored[firstByte + i] |= mask[i];
        }
        tag.permalockMask[bankNumber] = stored;
    }
    Bytes reply = accepted();
    reply.insert(reply.end(), stored.begin() + long(firstByte), stored.begin() + long(firstByte + mask.size()));
    return reply;
}

std::optional<Bytes> setQT(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    const uint8_t value = f.byte();
    if (!f.complete()) return failed(kMalformed);
    const Target target = selectSecured(state, selector);
    if (!target.tag) return failed(target.error);
    target.tag->qtValue = value;
    return accepted();
}

std::optional<Bytes> getQT(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    const Selector selector = readSelector(f);
    if (!f.complete()) return failed(kMalformed);
    const Target target = select(state, selector);
    if (!target.tag) return failed(target.error);
    return Bytes{0x01, target.tag->qtValue};
}

std::optional<Bytes> deactivate(ReaderState& state, const Bytes& payload) {
    Fields f(payload);
    f.word();  // the deactivate code is acknowledged, not modelled
    const Selector selector = readSelector(f);
    if (!f.complete()) return failed(kMalformed);
    const Target target = select(state, selector);
    return target.tag ? accepted() : failed(target.error);
}

// 0x06 sub-command 2: the reply echoes the sub-command, then 1 or 0.
std::optional<Bytes> gbTagLock(ReaderState& state, const Bytes& payload) {
    constexpr uint8_t kSubCommand = 0x02;
    Fields f(payload);
    f.byte();
    const Selector selector = readSelector(f);
    const Bytes parameters = f.bytes(3);
    if (!f.complete()) return Bytes{kSubCommand, 0x00};
    const Target target = selectSecured(state, selector);
    if (!target.tag) return Bytes{kSubCommand, 0x00};
    std::copy(parameters.begin(), parameters.end(), target.tag->gbLock.begin());
    return Bytes{kSubCommand, 0x01};
}

}  // namespace

void registerAccessCommands(HandlerTable& table) {
    for (const MemoryCommand& command : kMemoryCommands) {
        table.add(command.code, command.name,
                  [&command](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
                      return runMemoryCommand(command, s, p);
                  });
    }
    table.add(0x88, "UHFLockTag", lockTag);
    table.add(0x8A, "UHFKillTag", killTag);
    table.add(0x9F, "UHFBlockPermalock", blockPermalock);
    table.add(0x97, "UHFSetQT", setQT);
    table.add(0x99, "UHFGetQT", getQT);
    table.add(0xB0, "UHFDeactivate", deactivate);
    table.addSub(0x06, 0x02, "UHFGBTagLock", gbTagLock);
}

}  // namespace tavoro::sim
