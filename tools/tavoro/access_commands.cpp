// Tag memory access: the tag chosen by --password and --filter, banks by name
// or number, data as hex.
#include "commands.h"
#include "tavoro.h"

namespace tavoro::cli {
namespace {

// These two banks hold what requireChosenTag protects: the reserved bank keeps the kill and access
// passwords, the EPC bank the identity a tag is found by.
constexpr uint8_t kReservedBank = 0;
constexpr uint8_t kEpcBank = 1;

// The guard for writing and erasing, which depends on the bank: for reserved and EPC it hands over
// to requireChosenTag, for other banks it returns without a check. The command and bank name go
// into the refusal, so a "qt write" is told apart from a plain "write". Call it before the reader
// call it guards.
void requireChosenTagToWrite(const Options& options, const char* command, uint8_t bank) {
    if (bank == kReservedBank || bank == kEpcBank)
        requireChosenTag(options, std::string(command) + " in the " + bankName(bank) + " bank");
}

// Start addresses share this one limit, so a start above 65535 is refused while parsing, before
// the reader is asked.
uint32_t address(const std::string& text) { return parseUnsigned(text, "start", 0xFFFF); }

// Tag data to write: whole 16-bit words, at least one.
Bytes words(const std::string& text, const char* what) {
    // The size is tested in bytes: "1234" gives 2 bytes and passes as one word, "123456" gives 3
    // and is refused. Callers can therefore halve the size without losing a byte.
    Bytes data = parseHex(text, what);
    if (data.empty()) throw UsageError(std::string(what) + ": nothing to write");
    if (data.size() % 2 != 0) throw UsageError(std::string(what) + ": whole 16-bit words (4 hex digits each)");
    return data;
}

// The size is in bytes, while the printed count is in words: 12 bytes are shown as 6 words. The
// read handlers pass the length the reader reported, not the count that was asked for, so a
// shorter answer is printed as it came.
void printData(Session& session, uint8_t bank, uint32_t start, const uint8_t* data, size_t size) {
    session.printer().print(Record()
                                .text("bank", bankName(bank))
                                .number("start", start)
                                .number("words", static_cast<int64_t>(size / 2))
                                .text("data", toHex(data, size)));
}

void printDone(Session& session, const char* name) {
    session.printer().print(Record().text(name, "done"));
}

void read(Session& session, const Args& args) {
    expectArgs(args, 3, 3, "read BANK START COUNT");
    // The selector keeps its own copies of password and filter, and the reader call gets pointers
    // into them, so it has to live until that call has returned. The other handlers rely on the
    // same thing.
    const Selector s(session.options());
    const uint8_t bank = parseBank(args[0]);
    const uint32_t start = address(args[1]);
    const uint32_t count = parseUnsigned(args[2], "count", 0xFFFF);
    // Two bytes for each word asked for, plus one spare word: a count of 6 gives 14 bytes. The
    // spare word also keeps the buffer from being empty when the count is 0.
    Bytes data(2 * count + 2);
    uint32_t length = 0;
    session.require("UHFReadData", UHFReadData(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                               s.filter.bits, s.filter.dataOrNull(), bank, start,
                                               count, data.data(), &length) == 0);
    printData(session, bank, start, data.data(), length);
}

// Arguments are parsed first, then the tag choice is checked, then the reader is called, so a
// mistyped command changes nothing on a tag. The --block option chooses between two reader calls
// that differ in how large a word count they take.
void write(Session& session, const Args& args) {
    expectArgs(args, 3, 3, "write BANK START HEX [--block]");
    const Selector s(session.options());
    const uint8_t bank = parseBank(args[0]);
    const uint32_t start = address(args[1]);
    const Bytes data = words(args[2], "data");
    requireChosenTagToWrite(session.options(), "write", bank);
    const uint32_t count = static_cast<uint32_t>(data.size() / 2);
    if (session.options().blockWrite) {
        session.require("UHFBlockWriteData",
                        UHFBlockWriteData(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                          s.filter.bits, s.filter.dataOrNull(), bank, start, count,
                                          data.data()) == 0);
    } else {
        // The plain write call takes its count as one byte. Without this test, 256 words (1024 hex
        // digits) would be cast to 0 and the call would be given the wrong length. The block call
        // gets the full 32-bit count and needs no such limit.
        if (count > 255) throw UsageError("write: at most 255 words without --block");
        session.require("UHFWriteData", UHFWriteData(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                                     s.filter.bits, s.filter.dataOrNull(), bank, start,
                                                     static_cast<uint8_t>(count), data.data()) == 0);
    }
    session.printer().print(Record().text("write", "done").number("words", count));
}

void lock(Session& session, const Args& args) {
    expectArgs(args, 1, 1, "lock HEX3");
    const Selector s(session.options());
    const Bytes lockCode = parseHexOfSize(args[0], "lock code", 3);
    // Locking asks for a chosen tag whatever the lock code says, because the code is passed on as
    // raw bytes and is not examined here for the banks it touches.
    requireChosenTag(session.options(), "lock");
    // Success is judged differently here: a result other than TAVORO_LOCK_FAILED counts as done,
    // where the other calls in these commands must return 0.
    session.require("UHFLockTag", UHFLockTag(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                             s.filter.bits, s.filter.dataOrNull(),
                                             lockCode.data()) != TAVORO_LOCK_FAILED);
    printDone(session, "lock");
}

void kill(Session& session, const Args& args) {
    expectArgs(args, 1, 1, "kill KILLPASSWORD_HEX8");
    const Selector s(session.options());
    const Bytes killPassword = parseHexOfSize(args[0], "kill password", 4);
    requireChosenTag(session.options(), "kill");
    // The kill password from the command line takes the place that the --password value has in the
    // other calls; the selector supplies just the filter. Its size is fixed at 4 bytes because the
    // call receives a bare pointer with no length.
    session.require("UHFKillTag", UHFKillTag(killPassword.data(), s.filter.bank, s.filter.startBit,
                                             s.filter.bits, s.filter.dataOrNull()) == 0);
    printDone(session, "kill");
}

void erase(Session& session, const Args& args) {
    expectArgs(args, 3, 3, "erase BANK START COUNT");
    const Selector s(session.options());
    const uint8_t bank = parseBank(args[0]);
    const uint32_t start = address(args[1]);
    // The limit of 255 makes the cast to one byte exact. A larger limit here would silently erase
    // a different number of words than was typed.
    const uint8_t count = static_cast<uint8_t>(parseUnsigned(args[2], "count", 255));
    requireChosenTagToWrite(session.options(), "erase", bank);
    session.require("UHFBlockEraseData", UHFBlockEraseData(s.passwordBytes(), s.filter.bank,
                                                           s.filter.startBit, s.filter.bits,
                                                           s.filter.dataOrNull(), bank, start, count) == 0);
    printDone(session, "erase");
}

// The mask is both input and output: it is sent with the request, and the same buffer is printed
// after the call. That is why it is not const, and why the record shows it in place of a plain
// "done".
void permalock(Session& session, const Args& args) {
    const char* usage = "permalock MODE BANK BLOCKSTART RANGE [MASK_HEX]";
    expectArgs(args, 4, 5, usage);
    const Selector s(session.options());
    const uint8_t mode = static_cast<uint8_t>(parseUnsigned(args[0], "mode", 255));
    const uint8_t bank = parseBank(args[1]);
    const uint32_t blockStart = address(args[2]);
    const uint8_t range = static_cast<uint8_t>(parseUnsigned(args[3], "range", 255));
    // The mask has one 16-bit word for each unit of range, so range must be parsed first. A range
    // of 2 needs 4 bytes, typed as 8 hex digits; when no mask is given, 4 zero bytes are sent.
    Bytes mask = args.size() == 5 ? parseHexOfSize(args[4], "mask", 2u * range) : Bytes(2u * range, 0);
    // The check comes without regard to mode or bank, so a call meant just to read the mask also
    // needs a filter or --any-tag.
    requireChosenTag(session.options(), "permalock");
    session.require("UHFBlockPermalock",
                    UHFBlockPermalock(s.passwordBytes(), s.filter.bank, s.filter.startBit, s.filter.bits,
                                      s.filter.dataOrNull(), mode, bank, blockStart, range,
                                      mask.data()) == 0);
    session.printer().print(Record().text("bank", bankName(bank)).number("block_start", blockStart).text(
        "mask", toHex(mask)));
}

// qt            get the tag's QT setting
// qt VALUE      set it
// qt read QTMODE BANK START COUNT / qt write QTMODE BANK START HEX
void qt(Session& session, const Args& args) {
    const char* usage = "qt [VALUE | read QTMODE BANK START COUNT | write QTMODE BANK START HEX]";
    const Selector s(session.options());
    if (args.empty()) {
        uint8_t value = 0;
        session.require("UHFGetQT", UHFGetQT(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                             s.filter.bits, s.filter.dataOrNull(), &value) == 0);
        session.printer().print(Record().number("qt", value));
        return;
    }
    if (args[0] != "read" && args[0] != "write") {
        expectArgs(args, 1, 1, usage);
        const uint8_t value = static_cast<uint8_t>(parseUnsigned(args[0], "qt value", 255));
        session.require("UHFSetQT", UHFSetQT(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                             s.filter.bits, s.filter.dataOrNull(), value) == 0);
        printDone(session, "qt");
        return;
    }
    // From here on the first argument is "read" or "write", and both forms have five entries with
    // the same meaning up to the start address, so those are parsed once for the two of them.
    expectArgs(args, 5, 5, usage);
    const uint8_t mode = static_cast<uint8_t>(parseUnsigned(args[1], "qt mode", 255));
    const uint8_t bank = parseBank(args[2]);
    const uint32_t start = address(args[3]);
    if (args[0] == "read") {
        const uint8_t count = static_cast<uint8_t>(parseUnsigned(args[4], "count", 255));
        Bytes data(2u * count + 2);
        uint8_t length = 0;
        session.require("UHFReadQT", UHFReadQT(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                               s.filter.bits, s.filter.dataOrNull(), mode, bank, start,
                                               count, data.data(), &length) == 0);
        printData(session, bank, start, data.data(), length);
        return;
    }
    const Bytes data = words(args[4], "data");
    // The count is passed as one byte, as in the plain write, but there is no block variant to
    // turn to for longer data.
    if (data.size() / 2 > 255) throw UsageError("qt write: at most 255 words");
    requireChosenTagToWrite(session.options(), "qt write", bank);
    session.require("UHFWriteQT", UHFWriteQT(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                             s.filter.bits, s.filter.dataOrNull(), mode, bank, start,
                                             static_cast<uint8_t>(data.size() / 2), data.data()) == 0);
    printDone(session, "qt write");
}

void deactivate(Session& session, const Args& args) {
    expectArgs(args, 1, 1, "deactivate CODE");
    const Selector s(session.options());
    // The code goes to the reader as a 32-bit number, yet values above 65535 are refused here.
    // Note that it comes before the password in the call, unlike the parameters of the other
    // commands.
    const uint32_t code = parseUnsigned(args[0], "deactivate code", 0xFFFF);
    session.require("UHFDeactivate", UHFDeactivate(code, s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                                   s.filter.bits, s.filter.dataOrNull()) == 0);
    printDone(session, "deactivate");
}

void gbLock(Session& session, const Args& args) {
    expectArgs(args, 3, 3, "gblock P1 P2 P3");
    const Selector s(session.options());
    uint8_t params[3];
    // The three numbers are passed through in the order typed; the only rule applied to them is
    // that each fits in one byte.
    for (size_t i = 0; i < 3; ++i) params[i] = static_cast<uint8_t>(parseUnsigned(args[i], "gblock", 255));
    requireChosenTag(session.options(), "gblock");
    session.require("UHFGBTagLock", UHFGBTagLock(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                                 s.filter.bits, s.filter.dataOrNull(), params[0],
                                                 params[1], params[2]) == 0);
    printDone(session, "gblock");
}

}  // namespace

// Zero filter bits mean that no filter was given. Either a filter or --any-tag is enough, and
// nothing is asked of the reader. This function stands outside the unnamed namespace because the
// epc command's write calls it too.
void requireChosenTag(const Options& options, const std::string& what) {
    if (options.filter.bits != 0 || options.anyTag) return;
    throw UsageError(what + " would act on whichever tag answers first: choose the tag with "
                     "--filter BANK:STARTBIT:HEX, or give --any-tag");
}

// The entries leave out the last two fields of Command, which stay false: the link is already open
// when these handlers run, so none of them connects, and the GS1 options are not taken.
std::vector<Command> accessCommands() {
    return {
        {"read", "BANK START COUNT", "read COUNT words of a tag's bank", read},
        {"write", "BANK START HEX [--block]", "write words to a tag's bank", write},
        {"lock", "HEX3", "send a 3-byte lock code", lock},
        {"kill", "KILLPASSWORD_HEX8", "kill the tag", kill},
        {"erase", "BANK START COUNT", "block-erase COUNT words", erase},
        {"permalock", "MODE BANK BLOCKSTART RANGE [MASK_HEX]",
         "block permalock; prints the mask the reader returns", permalock},
        {"qt", "[VALUE | read QTMODE BANK START COUNT | write QTMODE BANK START HEX]",
         "the tag's QT setting and QT memory access", qt},
        {"deactivate", "CODE", "deactivate the tag", deactivate},
        {"gblock", "P1 P2 P3", "GB-standard tag lock", gbLock},
    };
}

}  // namespace tavoro::cli
