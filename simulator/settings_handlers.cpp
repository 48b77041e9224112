// Every reader setting the host can set and read back. The plain one-byte
// settings are rows of kByteSettings; the rest have small handlers below.
#include "simulator/handler_table.h"

namespace tavoro::sim {

namespace {

using Value = uint8_t ReaderSettings::*;

// One-byte status replies shared by the setters. A refusing handler returns before it writes to
// the state, so a short payload leaves the old value in place.
const Bytes kAccepted = {0x01};
const Bytes kRefused = {0x00};

// A one-byte setting: the setter carries it at valueAt of its payload
// (optionally a flag byte at flagAt); the getter answers replyLead, then the
// flag when flagInReply, then the value.
struct ByteSetting {
    uint8_t setCode;
    int setSub;  // -1: no sub-command
    const char* setName;
    size_t valueAt;
    int flagAt;  // -1: none
    uint8_t getCode;
    int getSub;
    const char* getName;
    Bytes replyLead;
    bool flagInReply;
    // Members of ReaderSettings to store into. `flag` is null exactly in the rows where flagAt is
    // -1, and a row with flagInReply needs it set.
    Value value;
    Value flag;
};

// Rows with a sub-command have valueAt 1 because payload byte 0 is the sub-command itself, and
// their getters lead with the getter's own sub-command. For UHFSetRFLink, payload 00 01 03 stores
// flag 1 and value 3, and UHFGetRFLink then answers 01 01 03. UHFSetRegion with 01 08 stores both
// bytes, but its getter answers 01 08 where the 01 is replyLead, not the flag.
const ByteSetting kByteSettings[] = {
    {0x24, -1, "UHFSetCW", 0, -1, 0x26, -1, "UHFGetCW", {}, false, &ReaderSettings::cw, nullptr},
    {0x2C, -1, "UHFSetRegion", 1, 0, 0x2E, -1, "UHFGetRegion", {0x01}, false,
     &ReaderSettings::region, &ReaderSettings::regionFlag},
    {0x52, -1, "UHFSetRFLink", 2, 1, 0x54, -1, "UHFGetRFLink", {0x01}, true,
     &ReaderSettings::rfLink, &ReaderSettings::rfLinkFlag},
    {0x5C, -1, "UHFSetFastID", 0, -1, 0x5E, -1, "UHFGetFastID", {0x01}, false,
     &ReaderSettings::fastId, nullptr},
    {0x60, -1, "UHFSetTagfocus", 0, -1, 0x62, -1, "UHFGetTagfocus", {0x01}, false,
     &ReaderSettings::tagfocus, nullptr},
    {0x6A, -1, "UHFSetDualSingelMode", 1, 0, 0x6C, -1, "UHFGetDualSingelMode", {0x01}, false,
     &ReaderSettings::dualSingle, &ReaderSettings::dualSingleFlag},
    {0x70, -1, "UHFSetEPCTIDMode", 1, 0, 0x72, -1, "UHFGetEPCTIDMode", {0x01}, false,
     &ReaderSettings::epcTid, &ReaderSettings::epcTidFlag},
    {0x38, -1, "UHFSetTemperatureProtect", 0, -1, 0x3A, -1, "UHFGetTemperatureProtect", {0x01},
     false, &ReaderSettings::temperatureProtect, nullptr},
    {0xA1, 0x05, "UHFSetWorkMode", 1, -1, 0xA1, 0x06, "UHFGetWorkMode", {0x06}, false,
     &ReaderSettings::workMode, nullptr},
    {0xA1, 0x07, "UHFSetBeep", 1, -1, 0xA1, 0x08, "UHFGetBeep", {0x08}, false,
     &ReaderSettings::beep, nullptr},
};

// A negative sub registers the handler for the whole command code, otherwise for that sub-command
// only.
void addEntry(HandlerTable& table, uint8_t code, int sub, const char* name, Handler handler) {
    if (sub < 0) table.add(code, name, std::move(handler));
    else table.addSub(code, uint8_t(sub), name, std::move(handler));
}

// The handlers keep a reference to `row` and run long after this returns, so `row` must outlive
// the table; the static kByteSettings rows do.
void registerByteSetting(HandlerTable& table, const ByteSetting& row) {
    addEntry(table, row.setCode, row.setSub, row.setName,
             [&row](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
                 // Both positions are checked before anything is stored: with valueAt 2 and flagAt
                 // 1 the payload needs at least three bytes.
                 if (p.size() <= row.valueAt || (row.flagAt >= 0 && p.size() <= size_t(row.flagAt)))
                     return kRefused;
                 s.settings.*row.value = p[row.valueAt];
                 if (row.flag) s.settings.*row.flag = p[size_t(row.flagAt)];
                 return kAccepted;
             });
    addEntry(table, row.getCode, row.getSub, row.getName,
             [&row](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
                 Bytes reply = row.replyLead;
                 if (row.flagInReply) reply.push_back(s.settings.*row.flag);
                 reply.push_back(s.settings.*row.value);
                 return reply;
             });
}

// Multi-byte numbers travel high byte first: 0x0B 0xB8 is 11 * 256 + 184 = 3000. The readers do no
// bounds check, so callers test the payload size first.
uint16_t be16(const Bytes& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t be32(const Bytes& p, size_t at) {
    // The casts come before the shifts because a uint8_t promotes to signed int, where a top byte
    // of 0x80 or more shifted by 24 would not fit.
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
void put16(Bytes& out, uint16_t v) { out.push_back(uint8_t(v >> 8)); out.push_back(uint8_t(v)); }

// Own and destination address: 4 address bytes and 2 port bytes after the sub-command.
void registerAddress(HandlerTable& table, uint8_t setSub, const char* setName, uint8_t getSub,
                     const char* getName, std::array<uint8_t, 6> ReaderSettings::*address) {
    table.addSub(0xA1, setSub, setName, [address](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        // Seven bytes: the sub-command at 0, then the six that are kept. Longer payloads pass and
        // the rest is ignored.
        if (p.size() < 7) return kRefused;
        std::copy(p.begin() + 1, p.begin() + 7, (s.settings.*address).begin());
        return kAccepted;
    });
    table.addSub(0xA1, getSub, getName, [address, getSub](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // The reply opens with the getter's sub-command, so the address starts at byte 1, just as
        // in the setter's payload.
        Bytes reply = {getSub};
        reply.insert(reply.end(), (s.settings.*address).begin(), (s.settings.*address).end());
        return reply;
    });
}

}  // namespace

// Fills the table with setter and getter pairs that share fields of ReaderState::settings. Setters
// check the length, store and answer a status; getters rebuild their reply from the stored fields,
// so a host reads back what it last set.
void registerSettingsCommands(HandlerTable& table) {
    for (const ByteSetting& row : kByteSettings) registerByteSetting(table, row);

    table.add(0x10, "UHFSetPower", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.size() < 6) return kRefused;
        s.settings.powerFlag = p[0];
        s.settings.powerOption = p[1];
        s.settings.powerRead = be16(p, 2);
        s.settings.powerWrite = be16(p, 4);
        return kAccepted;
    });
    table.add(0x12, "UHFGetPower", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // Six bytes, status first: option 1 with both powers at 3000 gives 01 01 0B B8 0B B8.
        // powerFlag is stored but not sent back.
        Bytes reply = {0x01, s.settings.powerOption};
        put16(reply, s.settings.powerRead);
        put16(reply, s.settings.powerWrite);
        return reply;
    });

    table.add(0x14, "UHFSetJumpFrequency", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        // Byte 0 counts the three-byte entries that follow, so a count of 2 needs 7 bytes. The
        // empty test must come first, since p[0] is read right after it. A count of 0 is accepted
        // and clears the list.
        if (p.empty() || p.size() < 1 + 3 * size_t(p[0])) return kRefused;
        s.settings.hopping.clear();
        // Entry i starts at byte 1 + 3 * i; the bytes 0D F7 32 become 0x0DF732 = 915250.
        for (size_t i = 0; i < p[0]; ++i)
            s.settings.hopping.push_back(uint32_t(p[1 + 3 * i]) << 16 | uint32_t(p[2 + 3 * i]) << 8 |
                                         p[3 + 3 * i]);
        return kAccepted;
    });
    table.add(0x16, "UHFGetJumpFrequency", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // A list stored by the setter has at most 255 entries, as its count came from one byte, so
        // the cast loses nothing.
        Bytes reply = {uint8_t(s.settings.hopping.size())};
        for (uint32_t f : s.settings.hopping) {
            reply.push_back(uint8_t(f >> 16));
            reply.push_back(uint8_t(f >> 8));
            reply.push_back(uint8_t(f));
        }
        return reply;
    });

    table.add(0x20, "UHFSetGen2", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.size() < 4) return kRefused;
        std::copy(p.begin(), p.begin() + 4, s.settings.gen2.begin());
        return kAccepted;
    });
    table.add(0x22, "UHFGetGen2", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        return Bytes(s.settings.gen2.begin(), s.settings.gen2.end());
    });

    table.add(0x28, "UHFSetANT", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.size() < 3) return kRefused;
        s.settings.antennaOption = p[0];
        s.settings.antennas = {p[1], p[2]};
        return kAccepted;
    });
    table.add(0x2A, "UHFGetANT", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // Returns the two selection bytes alone, without a status byte; antennaOption is left out.
        return Bytes(s.settings.antennas.begin(), s.settings.antennas.end());
    });

    table.add(0x4A, "UHFSetANTWorkTime", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.size() < 3) return kRefused;
        // The low four bits pick the slot, which keeps the index within the 16 entries. A first
        // byte of 0x12 stores the time for antenna 2 and keeps 1 in antennaWorkHigh.
        const size_t antenna = p[0] & 0x0F;
        s.settings.antennaWorkHigh[antenna] = p[0] >> 4;
        s.settings.antennaWorkTime[antenna] = be16(p, 1);
        return kAccepted;
    });
    table.add(0x4C, "UHFGetANTWorkTime", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.empty()) return kRefused;
        // Echoes the request byte whole, including high bits that play no part in the lookup and
        // need not match those stored by the setter.
        Bytes reply = {0x01, p[0]};
        put16(reply, s.settings.antennaWorkTime[p[0] & 0x0F]);
        return reply;
    });

    table.add(0xB2, "UHFDwell", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        // Two 32-bit values, hence eight bytes.
        if (p.size() < 8) return kRefused;
        s.settings.dwellFirst = be32(p, 0);
        s.settings.dwellSecond = be32(p, 4);
        return kAccepted;
    });

    table.add(0x6E, "UHFSetFilter", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        // Bytes 4 and 5 give a length in bits, and the data after the six-byte head is that length
        // rounded up to whole bytes: 12 bits need 2 bytes, so 8 in all. The first size test guards
        // the read of those two bytes.
        if (p.size() < 6 || p.size() < 6 + (size_t(be16(p, 4)) + 7) / 8) return kRefused;
        // Kept whole, head included, along with any bytes beyond the required length.
        s.settings.filter = p;
        return kAccepted;
    });

    table.add(0x68, "UHFSetSoftReset", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // Only stops the inventory; settings and tags stay as they are.
        s.inventoryRunning = false;
        return kAccepted;
    });
    table.add(0x74, "UHFSetDefaultMode", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // Replaces every field of ReaderSettings, while the tag population, the stream settings
        // and a running inventory are untouched.
        s.settings = defaultSettings();
        return kAccepted;
    });

    table.addSub(0x06, 0x00, "UHFSetProtocolType", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        // Here the reply is the sub-command 0x00 followed by the status, so kRefused and
        // kAccepted, which have one byte, do not fit. Values 0 to 2 are accepted.
        if (p.size() < 2 || p[1] > 2) return Bytes{0x00, 0x00};
        s.settings.protocolType = p[1];
        return Bytes{0x00, 0x01};
    });
    table.addSub(0x06, 0x01, "UHFGetProtocolType", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        return Bytes{0x01, s.settings.protocolType};
    });

    registerAddress(table, 0x01, "UHFSetIp", 0x02, "UHFGetIp", &ReaderSettings::ownAddress);
    registerAddress(table, 0x03, "UHFSetDestIp", 0x04, "UHFGetDestIp", &ReaderSettings::destAddress);

    table.addSub(0xA1, 0x09, "UHFSetIOControl", [](ReaderState& s, const Bytes& p) -> std::optional<Bytes> {
        if (p.size() < 4) return kRefused;
        // Skips the sub-command and keeps the next three bytes.
        std::copy(p.begin() + 1, p.begin() + 4, s.settings.ioControl.begin());
        return kAccepted;
    });
    table.addSub(0xA1, 0x0A, "UHFGetIOControl", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        // Answers with the first two of the three stored bytes, after the sub-command.
        return Bytes{0x0A, s.settings.ioControl[0], s.settings.ioControl[1]};
    });
}

}  // namespace tavoro::sim
