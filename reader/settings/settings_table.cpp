#include "settings_table.h"

#include <cstring>

namespace tavoro::settings {

namespace {

uint8_t low8(int32_t value) { return static_cast<uint8_t>(value); }

uint32_t bigEndian(const uint8_t* bytes, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// ---- Odd payloads -------------------------------------------------------

// Output power goes out × 100, twice; the leading byte is 2 for any non-zero flag.
Refusal buildPower(const Inputs& in, Request& request) {
    const uint16_t centi = static_cast<uint16_t>(low8(in.values[1]) * 100);
    const uint8_t payload[6] = {static_cast<uint8_t>(low8(in.values[0]) != 0 ? 2 : 0), 1,
                                static_cast<uint8_t>(centi >> 8), static_cast<uint8_t>(centi),
                                static_cast<uint8_t>(centi >> 8), static_cast<uint8_t>(centi)};
    std::memcpy(request.bytes, payload, sizeof payload);
    request.length = sizeof payload;
    return Refusal::None;
}

// Count byte, then the low 24 bits of each frequency, most significant first.
Refusal buildHoppingTable(const Inputs& in, Request& request) {
    const uint8_t count = low8(in.values[0]);
    if (count > kMaxHoppingFrequenciesSent) return Refusal::RequestTooLong;
    request.bytes[0] = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t frequency = static_cast<uint32_t>(in.frequencies[i]);
        for (int b = 0; b < 3; ++b)
            request.bytes[1 + 3 * i + b] = static_cast<uint8_t>(frequency >> (16 - 8 * b));
    }
    request.length = 1 + 3 * count;
    return Refusal::None;
}

// Fourteen Gen2 fields in four bytes: field n sits in byte, at shift, width bits wide.
struct Gen2Field {
    uint8_t byte;
    uint8_t shift;
    uint8_t width;
};
constexpr Gen2Field kGen2Layout[14] = {
    {0, 5, 3}, {0, 2, 3}, {0, 1, 1}, {0, 0, 1},
    {1, 4, 4}, {1, 0, 4},
    {2, 4, 4}, {2, 3, 1}, {2, 1, 2}, {2, 0, 1},
    {3, 6, 2}, {3, 4, 2}, {3, 3, 1}, {3, 0, 3},
};
constexpr uint8_t widthMask(const Gen2Field& field) { return static_cast<uint8_t>((1u << field.width) - 1); }

Refusal buildGen2(const Inputs& in, Request& request) {
    std::memset(request.bytes, 0, 4);
    for (int n = 0; n < 14; ++n) {
        const Gen2Field& field = kGen2Layout[n];
        request.bytes[field.byte] |=
            static_cast<uint8_t>((static_cast<uint32_t>(in.values[n]) & widthMask(field)) << field.shift);
    }
    request.length = 4;
    return Refusal::None;
}

// Antenna number in the low nibble, the second value above it, both unmasked
// (an antenna number above 15 overlaps the high nibble); then the time.
Refusal buildAntennaWorkTime(const Inputs& in, Request& request) {
    const uint32_t workTime = static_cast<uint32_t>(in.values[2]);
    request.bytes[0] = static_cast<uint8_t>(low8(in.values[1]) << 4 | low8(in.values[0]));
    request.bytes[1] = static_cast<uint8_t>(workTime >> 8);
    request.bytes[2] = static_cast<uint8_t>(workTime);
    request.length = 3;
    return Refusal::None;
}

// Leading byte, bank, start, bit length, then ceil(bits / 8) data bytes as given.
Refusal buildFilter(const Inputs& in, Request& request) {
    const uint32_t bits = static_cast<uint32_t>(in.values[3]);
    const uint32_t dataBytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    if (dataBytes > kMaxFilterDataBytes) return Refusal::RequestTooLong;
    const uint32_t start = static_cast<uint32_t>(in.values[2]);
    const uint8_t header[6] = {low8(in.values[0]), low8(in.values[1]),
                               static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                               static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    std::memcpy(request.bytes, header, sizeof header);
    if (dataBytes > 0) std::memcpy(request.bytes + sizeof header, in.buffers[0], dataBytes);
    request.length = sizeof header + dataBytes;
    return Refusal::None;
}

// The type, after the sub-command; the reader knows the types 0 to 2 only.
Refusal buildProtocolTypeSet(const Inputs& in, Request& request) {
    const uint8_t type = low8(in.values[0]);
    if (type >= kProtocolTypeCount) return Refusal::ArgumentInvalid;
    request.bytes[request.length++] = type;
    return Refusal::None;
}

// ---- Odd decodings ------------------------------------------------------

// "V" and three single characters: 06 56 '0'+R0 2E '0'+R1 2E '0'+R2.
Refusal decodeHardwareVersion(const Reply& reply, const Outputs& out) {
    const uint8_t* r = reply.bytes;
    const uint8_t text[7] = {6,    0x56, static_cast<uint8_t>(0x30 + r[0]), 0x2E,
                             static_cast<uint8_t>(0x30 + r[1]), 0x2E,
                             static_cast<uint8_t>(0x30 + r[2])};
    std::memcpy(out.bytes[0], text, sizeof text);
    return Refusal::None;
}

// "V" and three numbers of one or two characters; byte 0 counts the whole text.
Refusal decodeSoftwareVersion(const Reply& reply, const Outputs& out) {
    uint8_t text[10];
    uint8_t position = 0;
    text[position++] = 0;
    text[position++] = 0x56;
    for (int i = 0; i < 3; ++i) {
        const uint8_t value = reply.bytes[i];
        if (value > 9) {
            text[position++] = static_cast<uint8_t>(0x30 + value / 10);
            text[position++] = static_cast<uint8_t>(0x30 + value % 10);
        } else {
            text[position++] = static_cast<uint8_t>(0x30 + value);
        }
        if (i < 2) text[position++] = 0x2E;
    }
    text[0] = position;
    std::memcpy(out.bytes[0], text, position);
    return Refusal::None;
}

Refusal decodeDeviceId(const Reply& reply, const Outputs& out) {
    *out.word = bigEndian(reply.bytes, 4);
    return Refusal::None;
}

Refusal decodeTemperature(const Reply& reply, const Outputs& out) {
    *out.integers = static_cast<int32_t>(bigEndian(reply.bytes + 1, 2) / 100);
    return Refusal::None;
}

Refusal decodePower(const Reply& reply, const Outputs& out) {
    *out.bytes[0] = static_cast<uint8_t>(bigEndian(reply.bytes + 2, 2) / 100);
    return Refusal::None;
}

// Element 0 gets the count, then one element per 3-byte entry. The count must
// fit both the reply and the caller's array of 1 + 33 elements.
Refusal decodeHoppingTable(const Reply& reply, const Outputs& out) {
    const uint32_t count = reply.bytes[0];
    if (count > kMaxHoppingFrequenciesReturned || 1 + 3 * count > reply.length)
        return Refusal::ReplyInconsistent;
    out.integers[0] = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        out.integers[1 + i] = static_cast<int32_t>(bigEndian(reply.bytes + 1 + 3 * i, 3));
    return Refusal::None;
}

Refusal decodeGen2(const Reply& reply, const Outputs& out) {
    for (int n = 0; n < 14; ++n) {
        const Gen2Field& field = kGen2Layout[n];
        *out.bytes[n] = static_cast<uint8_t>(reply.bytes[field.byte] >> field.shift & widthMask(field));
    }
    return Refusal::None;
}

Refusal decodeAntennaWorkTime(const Reply& reply, const Outputs& out) {
    *out.integers = static_cast<int32_t>(bigEndian(reply.bytes + 2, 2));
    return Refusal::None;
}

// ---- The command table --------------------------------------------------

constexpr SettingCommand kCommands[] = {
    // Identity and status
    SettingCommand(Setting::GetHardwareVersion).decodes(decodeHardwareVersion, 3),
    SettingCommand(Setting::GetSoftwareVersion).decodes(decodeSoftwareVersion, 3),
    SettingCommand(Setting::GetDeviceID).decodes(decodeDeviceId, 4),
    SettingCommand(Setting::GetTemperature).judged(ReplyTest::Status).decodes(decodeTemperature, 3),

    // RF and air interface
    SettingCommand(Setting::SetPower).sends(buildPower).judged(ReplyTest::Status),
    SettingCommand(Setting::GetPower).judged(ReplyTest::LenientStatus).decodes(decodePower, 4),
    SettingCommand(Setting::SetJumpFrequency).sends(buildHoppingTable).judged(ReplyTest::Status),
    SettingCommand(Setting::GetJumpFrequency).decodes(decodeHoppingTable, 1),
    SettingCommand(Setting::SetGen2).sends(buildGen2).judged(ReplyTest::Status),
    SettingCommand(Setting::GetGen2).decodes(decodeGen2, 4),
    SettingCommand(Setting::SetCW).sends({argByte(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetCW).copies({{0, 0, 1}}),
    SettingCommand(Setting::SetANT).sends({argByte(0), callerBytes(0, 2)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetANT).copies({{0, 0, 2}}),
    SettingCommand(Setting::SetRegion).sends({argByte(0), argByte(1)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetRegion).judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetANTWorkTime).sends(buildAntennaWorkTime).judged(ReplyTest::Status),
    SettingCommand(Setting::GetANTWorkTime).sends({argByte(0), constant(0)})
        .judged(ReplyTest::Status).decodes(decodeAntennaWorkTime, 4),
    SettingCommand(Setting::SetRFLink).sends({constant(0), argByte(0), argByte(1)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetRFLink).sends({constant(0), constant(0)})
        .judged(ReplyTest::Status).copies({{0, 2, 1}}),
    SettingCommand(Setting::Dwell).sends({argLong(0), argLong(1)}).judged(ReplyTest::Status),

    // Inventory behaviour modes
    SettingCommand(Setting::SetFastID).sends({argByte(0), constant(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetFastID).sends({constant(0), constant(0)})
        .judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetTagfocus).sends({argByte(0), constant(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetTagfocus).sends({constant(0), constant(0)})
        .judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetSoftReset).judged(ReplyTest::Status),
    SettingCommand(Setting::SetDualSingelMode).sends({argByte(0), argByte(1)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetDualSingelMode).judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetFilter).sends(buildFilter).judged(ReplyTest::Status),
    SettingCommand(Setting::SetEPCTIDMode).sends({argByte(0), argByte(1)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetEPCTIDMode).sends({constant(0), constant(0)})
        .judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetDefaultMode).judged(ReplyTest::Status),
    SettingCommand(Setting::SetTemperatureProtect).sends({argByte(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetTemperatureProtect).judged(ReplyTest::Status).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetProtocolType).sends(buildProtocolTypeSet)
        .judged(ReplyTest::ProtocolTypeSet),
    SettingCommand(Setting::GetProtocolType).judged(ReplyTest::ProtocolTypeGet).copies({{0, 1, 1}}),

    // Network, work mode and I/O: sub-command first; a set answers with the
    // status, a get echoes its sub-command before the values.
    SettingCommand(Setting::SetIp).sends({callerBytes(0, 4), callerBytes(1, 2)})
        .judged(ReplyTest::Status),
    SettingCommand(Setting::GetIp).judged(ReplyTest::Echo).copies({{0, 1, 4}, {1, 5, 2}}),
    SettingCommand(Setting::SetDestIp).sends({callerBytes(0, 4), callerBytes(1, 2)})
        .judged(ReplyTest::Status),
    SettingCommand(Setting::GetDestIp).judged(ReplyTest::Echo).copies({{0, 1, 4}, {1, 5, 2}}),
    SettingCommand(Setting::SetWorkMode).sends({argByte(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetWorkMode).judged(ReplyTest::Echo).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetBeep).sends({argByte(0)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetBeep).judged(ReplyTest::Echo).copies({{0, 1, 1}}),
    SettingCommand(Setting::SetIOControl)
        .sends({argByte(0), argByte(1), argByte(2)}).judged(ReplyTest::Status),
    SettingCommand(Setting::GetIOControl).judged(ReplyTest::Echo).copies({{0, 1, 2}}).succeedsWith(2),
};

constexpr bool tableInSettingOrder() {
    if (sizeof kCommands / sizeof kCommands[0] != static_cast<size_t>(Setting::Count)) return false;
    for (size_t i = 0; i < static_cast<size_t>(Setting::Count); ++i)
        if (static_cast<size_t>(kCommands[i].id) != i) return false;
    return true;
}
static_assert(tableInSettingOrder(), "kCommands must hold one row per Setting, in Setting order");

// `pointers`: every caller buffer the command reads or writes, checked
// before anything is sent.
int32_t run(LinkPort& link, Setting which, const Inputs& inputs = {}, const Outputs& outputs = {},
            std::initializer_list<PointerArgument> pointers = {}) {
    const SettingCommand& command = kCommands[static_cast<size_t>(which)];
    if (refusedNullPointer(command.code, pointers)) return -1;
    return runSetting(link, command, inputs, outputs);
}

Inputs values(std::initializer_list<int32_t> list) {
    Inputs in;
    size_t i = 0;
    for (int32_t v : list) in.values[i++] = v;
    return in;
}

Inputs buffers(const uint8_t* first, const uint8_t* second = nullptr) {
    Inputs in;
    in.buffers[0] = first;
    in.buffers[1] = second;
    return in;
}

Outputs bytes(uint8_t* first, uint8_t* second = nullptr) {
    Outputs out;
    out.bytes[0] = first;
    out.bytes[1] = second;
    return out;
}

Outputs integers(int32_t* destination) {
    Outputs out;
    out.integers = destination;
    return out;
}

}  // namespace

SettingTable settingCommandTable() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

int32_t getHardwareVersion(LinkPort& link, uint8_t* text7) {
    return run(link, Setting::GetHardwareVersion, {}, bytes(text7), {{text7, "text7 is a null pointer"}});
}
int32_t getSoftwareVersion(LinkPort& link, uint8_t* text10) {
    return run(link, Setting::GetSoftwareVersion, {}, bytes(text10), {{text10, "text10 is a null pointer"}});
}
int32_t getDeviceID(LinkPort& link, uint32_t* deviceId) {
    Outputs out;
    out.word = deviceId;
    return run(link, Setting::GetDeviceID, {}, out, {{deviceId, "deviceId is a null pointer"}});
}
int32_t getTemperature(LinkPort& link, int32_t* temperature) {
    return run(link, Setting::GetTemperature, {}, integers(temperature),
               {{temperature, "temperature is a null pointer"}});
}

int32_t setPower(LinkPort& link, int32_t flag, int32_t power) {
    return run(link, Setting::SetPower, values({flag, power}));
}
int32_t getPower(LinkPort& link, uint8_t* power) {
    return run(link, Setting::GetPower, {}, bytes(power), {{power, "power is a null pointer"}});
}
int32_t setJumpFrequency(LinkPort& link, int32_t count, const int32_t* frequencies) {
    Inputs in = values({count});
    in.frequencies = frequencies;
    return run(link, Setting::SetJumpFrequency, in, {},
               {{frequencies, "frequencies is a null pointer while count is not 0", low8(count) != 0}});
}
int32_t getJumpFrequency(LinkPort& link, int32_t* frequencies) {
    return run(link, Setting::GetJumpFrequency, {}, integers(frequencies),
               {{frequencies, "frequencies is a null pointer"}});
}
int32_t setGen2(LinkPort& link, const int32_t (&fields)[14]) {
    Inputs in;
    std::memcpy(in.values, fields, sizeof fields);
    return run(link, Setting::SetGen2, in);
}
int32_t getGen2(LinkPort& link, uint8_t* const (&fields)[14]) {
    Outputs out;
    std::memcpy(out.bytes, fields, sizeof fields);
    return run(link, Setting::GetGen2, {}, out,
               {{fields[0], "field1 is a null pointer"},   {fields[1], "field2 is a null pointer"},
                {fields[2], "field3 is a null pointer"},   {fields[3], "field4 is a null pointer"},
                {fields[4], "field5 is a null pointer"},   {fields[5], "field6 is a null pointer"},
                {fields[6], "field7 is a null pointer"},   {fields[7], "field8 is a null pointer"},
                {fields[8], "field9 is a null pointer"},   {fields[9], "field10 is a null pointer"},
                {fields[10], "field11 is a null pointer"}, {fields[11], "field12 is a null pointer"},
                {fields[12], "field13 is a null pointer"}, {fields[13], "field14 is a null pointer"}});
}
int32_t setCW(LinkPort& link, int32_t cw) { return run(link, Setting::SetCW, values({cw})); }
int32_t getCW(LinkPort& link, uint8_t* cw) {
    return run(link, Setting::GetCW, {}, bytes(cw), {{cw, "cw is a null pointer"}});
}
int32_t setANT(LinkPort& link, int32_t option, const uint8_t* antennas2) {
    Inputs in = values({option});
    in.buffers[0] = antennas2;
    return run(link, Setting::SetANT, in, {}, {{antennas2, "antennas2 is a null pointer"}});
}
int32_t getANT(LinkPort& link, uint8_t* antennas2) {
    return run(link, Setting::GetANT, {}, bytes(antennas2), {{antennas2, "antennas2 is a null pointer"}});
}
int32_t setRegion(LinkPort& link, int32_t option, int32_t region) {
    return run(link, Setting::SetRegion, values({option, region}));
}
int32_t getRegion(LinkPort& link, uint8_t* region) {
    return run(link, Setting::GetRegion, {}, bytes(region), {{region, "region is a null pointer"}});
}
int32_t setANTWorkTime(LinkPort& link, int32_t antenna, int32_t highNibble, int32_t workTime) {
    return run(link, Setting::SetANTWorkTime, values({antenna, highNibble, workTime}));
}
int32_t getANTWorkTime(LinkPort& link, int32_t antenna, int32_t* workTime) {
    return run(link, Setting::GetANTWorkTime, values({antenna}), integers(workTime),
               {{workTime, "workTime is a null pointer"}});
}
int32_t setRFLink(LinkPort& link, int32_t option, int32_t rfLink) {
    return run(link, Setting::SetRFLink, values({option, rfLink}));
}
int32_t getRFLink(LinkPort& link, uint8_t* rfLink) {
    return run(link, Setting::GetRFLink, {}, bytes(rfLink), {{rfLink, "rfLink is a null pointer"}});
}
int32_t dwell(LinkPort& link, int32_t first, int32_t second) {
    return run(link, Setting::Dwell, values({first, second}));
}

int32_t setFastID(LinkPort& link, int32_t value) { return run(link, Setting::SetFastID, values({value})); }
int32_t getFastID(LinkPort& link, uint8_t* value) {
    return run(link, Setting::GetFastID, {}, bytes(value), {{value, "value is a null pointer"}});
}
int32_t setTagfocus(LinkPort& link, int32_t value) { return run(link, Setting::SetTagfocus, values({value})); }
int32_t getTagfocus(LinkPort& link, uint8_t* value) {
    return run(link, Setting::GetTagfocus, {}, bytes(value), {{value, "value is a null pointer"}});
}
int32_t setSoftReset(LinkPort& link) { return run(link, Setting::SetSoftReset); }
int32_t setDualSingelMode(LinkPort& link, int32_t flag, int32_t mode) {
    return run(link, Setting::SetDualSingelMode, values({flag, mode}));
}
int32_t getDualSingelMode(LinkPort& link, uint8_t* mode) {
    return run(link, Setting::GetDualSingelMode, {}, bytes(mode), {{mode, "mode is a null pointer"}});
}
int32_t setFilter(LinkPort& link, int32_t leading, int32_t filterBank, int32_t filterStart,
                  uint32_t filterBits, const uint8_t* filterData) {
    Inputs in = values({leading, filterBank, filterStart, static_cast<int32_t>(filterBits)});
    in.buffers[0] = filterData;
    return run(link, Setting::SetFilter, in, {},
               {{filterData, "filterData is a null pointer while filterBits is not 0", filterBits != 0}});
}
int32_t setEPCTIDMode(LinkPort& link, int32_t flag, int32_t mode) {
    return run(link, Setting::SetEPCTIDMode, values({flag, mode}));
}
int32_t getEPCTIDMode(LinkPort& link, uint8_t* mode) {
    return run(link, Setting::GetEPCTIDMode, {}, bytes(mode), {{mode, "mode is a null pointer"}});
}
int32_t setDefaultMode(LinkPort& link) { return run(link, Setting::SetDefaultMode); }
int32_t setTemperatureProtect(LinkPort& link, int32_t value) {
    return run(link, Setting::SetTemperatureProtect, values({value}));
}
int32_t getTemperatureProtect(LinkPort& link, uint8_t* value) {
    return run(link, Setting::GetTemperatureProtect, {}, bytes(value), {{value, "value is a null pointer"}});
}
int32_t setProtocolType(LinkPort& link, int32_t type) {
    return run(link, Setting::SetProtocolType, values({type}));
}
int32_t getProtocolType(LinkPort& link, uint8_t* type) {
    return run(link, Setting::GetProtocolType, {}, bytes(type), {{type, "type is a null pointer"}});
}

int32_t setIp(LinkPort& link, const uint8_t* address4, const uint8_t* port2) {
    return run(link, Setting::SetIp, buffers(address4, port2), {},
               {{address4, "address4 is a null pointer"}, {port2, "port2 is a null pointer"}});
}
int32_t getIp(LinkPort& link, uint8_t* address4, uint8_t* port2) {
    return run(link, Setting::GetIp, {}, bytes(address4, port2),
               {{address4, "address4 is a null pointer"}, {port2, "port2 is a null pointer"}});
}
int32_t setDestIp(LinkPort& link, const uint8_t* address4, const uint8_t* port2) {
    return run(link, Setting::SetDestIp, buffers(address4, port2), {},
               {{address4, "address4 is a null pointer"}, {port2, "port2 is a null pointer"}});
}
int32_t getDestIp(LinkPort& link, uint8_t* address4, uint8_t* port2) {
    return run(link, Setting::GetDestIp, {}, bytes(address4, port2),
               {{address4, "address4 is a null pointer"}, {port2, "port2 is a null pointer"}});
}
int32_t setWorkMode(LinkPort& link, int32_t mode) { return run(link, Setting::SetWorkMode, values({mode})); }
int32_t getWorkMode(LinkPort& link, uint8_t* mode) {
    return run(link, Setting::GetWorkMode, {}, bytes(mode), {{mode, "mode is a null pointer"}});
}
int32_t setBeep(LinkPort& link, int32_t beep) { return run(link, Setting::SetBeep, values({beep})); }
int32_t getBeep(LinkPort& link, uint8_t* beep) {
    return run(link, Setting::GetBeep, {}, bytes(beep), {{beep, "beep is a null pointer"}});
}
int32_t setIOControl(LinkPort& link, int32_t first, int32_t second, int32_t third) {
    return run(link, Setting::SetIOControl, values({first, second, third}));
}
int32_t getIOControl(LinkPort& link, uint8_t* io2) {
    return run(link, Setting::GetIOControl, {}, bytes(io2), {{io2, "io2 is a null pointer"}});
}

}  // namespace tavoro::settings
