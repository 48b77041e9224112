// Reader settings: one table entry per setting, with its getter, setter and
// the number of arguments each takes; most are one byte in, one byte out.
#include <cstdio>

#include "commands.h"
#include "tavoro.h"

namespace tavoro::cli {
namespace {

using Handler = std::function<void(Session&, const Args&)>;

// Both bounds are inclusive: {1, 2} accepts one or two arguments.
struct Arity {
    size_t min;
    size_t max;
    bool accepts(size_t count) const { return count >= min && count <= max; }
};

// The argument count alone decides between reading and writing, and the getter is tried first.
// Where a setting has both handlers, their ranges must not overlap, or the setter could not be
// reached with the shared counts.
struct Setting {
    const char* name;
    const char* usage;
    const char* summary;
    // Has no effect when get is empty, so kNone beside a null getter does not make a bare command
    // a read. This is how "reset" without arguments gets to its setter.
    Arity getArgs;
    Handler get;  // empty: no getter
    Arity setArgs;
    Handler set;  // empty: no setter
};

using ByteGetter = int32_t (*)(uint8_t*);
using OneArgSetter = int32_t (*)(int32_t);
using TwoArgSetter = int32_t (*)(int32_t, int32_t);

constexpr Arity kNone{0, 0};

// Parses with an upper limit of 255. The handlers index args without checks of their own because
// the dispatch in settingsCommands() has matched the count first; at() would throw on a wrong
// index.
int32_t byteArg(const Args& args, size_t index, const char* what) {
    return static_cast<int32_t>(parseUnsigned(args.at(index), what, 255));
}

// The setting's name is the record key, so a power of 30 is {"power":30} in JSON.
void printValue(Session& session, const char* name, int64_t value) {
    session.printer().print(Record().number(name, value));
}

// Reached only after require() has let the call pass, so "done" means that the library reported
// success.
void printDone(Session& session, const char* name) {
    session.printer().print(Record().text(name, "done"));
}

// Builds a getter for settings that are read as one byte. The lambda copies the two string
// pointers and the function pointer, since it outlives this call; the strings must therefore live
// as long as the table, as literals do.
Handler byteGet(const char* name, const char* step, ByteGetter getter) {
    return [=](Session& session, const Args&) {
        uint8_t value = 0;
        // On failure require() throws with the step name, and the value is not printed.
        session.require(step, getter(&value) == 0);
        printValue(session, name, value);
    };
}

// The setting's name serves three times: for parsing the argument, in the command table and as the
// key of the "done" record. A bad argument throws before the setter is called.
Handler oneByteSet(const char* name, const char* step, OneArgSetter setter) {
    return [=](Session& session, const Args& args) {
        session.require(step, setter(byteArg(args, 0, name)) == 0);
        printDone(session, name);
    };
}

Handler twoByteSet(const char* name, const char* step, TwoArgSetter setter) {
    return [=](Session& session, const Args& args) {
        // The arguments keep their command line order. C++ leaves open which of the two byteArg
        // calls runs first, so with two bad values either may be the one reported.
        session.require(step, setter(byteArg(args, 0, name), byteArg(args, 1, name)) == 0);
        printDone(session, name);
    };
}

// Wraps library calls that take no arguments, such as the soft reset. In the table they stand as
// setters with kNone.
Handler action(const char* name, const char* step, int32_t (*command)()) {
    return [=](Session& session, const Args&) {
        session.require(step, command() == 0);
        printDone(session, name);
    };
}

// ---- power ---------------------------------------------------------------

void getPower(Session& session, const Args&) {
    uint8_t power = 0;
    session.require("UHFGetPower", UHFGetPower(&power) == 0);
    printValue(session, "power", power);
}

// The flag byte goes out as 2 when non-zero; its meaning is the reader's.
void setPower(Session& session, const Args& args) {
    const int32_t power = byteArg(args, 0, "power");
    // The flag comes second on the command line but first in the library call: "power 30 0" calls
    // UHFSetPower(0, 30), and "power 30" calls UHFSetPower(1, 30).
    const int32_t flag = args.size() > 1 ? byteArg(args, 1, "power flag") : 1;
    session.require("UHFSetPower", UHFSetPower(flag, power) == 0);
    printDone(session, "power");
}

// ---- gen2 ----------------------------------------------------------------

struct Gen2Field {
    const char* name;
    // Text for people only; no packing is done from it here.
    const char* place;
    // Bounds the values setGen2 accepts: a width of 3 allows 0 to 7. The fourteen widths add up to
    // 32, the four packed bytes.
    unsigned width;
};

// Named by where they sit in the four packed bytes; their meaning is the reader's.
constexpr Gen2Field kGen2Fields[14] = {
    {"field1", "byte 0 bits 7-5", 3},  {"field2", "byte 0 bits 4-2", 3},
    {"field3", "byte 0 bit 1", 1},     {"field4", "byte 0 bit 0", 1},
    {"field5", "byte 1 bits 7-4", 4},  {"field6", "byte 1 bits 3-0", 4},
    {"field7", "byte 2 bits 7-4", 4},  {"field8", "byte 2 bit 3", 1},
    {"field9", "byte 2 bits 2-1", 2},  {"field10", "byte 2 bit 0", 1},
    {"field11", "byte 3 bits 7-6", 2}, {"field12", "byte 3 bits 5-4", 2},
    {"field13", "byte 3 bit 3", 1},    {"field14", "byte 3 bits 2-0", 3},
};

// Element i belongs to kGen2Fields[i]; getGen2, gen2Index and setGen2 all rely on this order.
std::array<uint8_t, 14> readGen2(Session& session) {
    std::array<uint8_t, 14> f{};
    session.require("UHFGetGen2", UHFGetGen2(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                                             &f[7], &f[8], &f[9], &f[10], &f[11], &f[12],
                                             &f[13]) == 0);
    return f;
}

void getGen2(Session& session, const Args&) {
    const std::array<uint8_t, 14> fields = readGen2(session);
    Record record;
    for (size_t i = 0; i < fields.size(); ++i) {
        const Gen2Field& field = kGen2Fields[i];
        char shown[64];
        // People see the value with its place, as in "5   (byte 0 bits 7-5, 3 bits)"; programs get
        // the bare 5.
        std::snprintf(shown, sizeof shown, "%-3u (%s, %u bit%s)", fields[i], field.place,
                      field.width, field.width > 1 ? "s" : "");
        record.number(field.name, fields[i], shown);
    }
    session.printer().print(record);
}

// Takes the name or the number counted from one: "field3" and "3" both give index 2.
size_t gen2Index(const std::string& name) {
    for (size_t i = 0; i < 14; ++i)
        if (name == kGen2Fields[i].name || name == std::to_string(i + 1)) return i;
    throw UsageError("gen2: no field \"" + name + "\" (field1 .. field14)");
}

// Either all fourteen values in order, or NAME=VALUE changes to the reader's current ones.
void setGen2(Session& session, const Args& args) {
    // The first argument fixes the form for all of them, and the loop below rejects one of the
    // other form. front() needs at least one argument, which the table's {1, 14} ensures.
    const bool named = args.front().find('=') != std::string::npos;
    if (!named && args.size() != 14) throw UsageError("gen2: give 14 values or NAME=VALUE pairs");
    // Changes are kept in argument order, so when a field is named twice the later value wins.
    std::vector<std::pair<size_t, uint8_t>> changes;
    for (size_t i = 0; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        if (named != (equals != std::string::npos))
            throw UsageError("gen2: do not mix plain values and NAME=VALUE");
        // "field2=5" splits at the first equals sign into index 1 and value 5, which is checked
        // against the limit 7 of a 3-bit field. A plain value takes its index from its position.
        const size_t index = named ? gen2Index(args[i].substr(0, equals)) : i;
        const Gen2Field& field = kGen2Fields[index];
        changes.emplace_back(index, static_cast<uint8_t>(parseUnsigned(
            named ? args[i].substr(equals + 1) : args[i], field.name, (1u << field.width) - 1)));
    }
    // Checked before the reader is asked for the fields left as they are.
    std::array<uint8_t, 14> fields{};
    // UHFSetGen2 writes all fourteen fields at once, so the unnamed ones must be filled with the
    // reader's current values, or they would be sent as 0. The plain form supplies every field and
    // skips the read.
    if (named) fields = readGen2(session);
    for (const auto& [index, value] : changes) fields[index] = value;
    const auto& f = fields;
    session.require("UHFSetGen2", UHFSetGen2(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                                             f[8], f[9], f[10], f[11], f[12], f[13]) == 0);
    printDone(session, "gen2");
}

// ---- antennas, hopping, work time, dwell, filter ---------------------------

void getAntennas(Session& session, const Args&) {
    // The two bytes are shown as hex and not interpreted.
    uint8_t antennas[2] = {};
    session.require("UHFGetANT", UHFGetANT(antennas) == 0);
    session.printer().print(Record().text("antennas", toHex(antennas, 2, " ")));
}

void setAntennas(Session& session, const Args& args) {
    const int32_t option = byteArg(args, 0, "antennas option");
    // Exactly two bytes are asked for. Both arguments are parsed before the library is called, so
    // a bad one leaves the reader's selection as it was.
    const Bytes antennas = parseHexOfSize(args[1], "antennas", 2);
    session.require("UHFSetANT", UHFSetANT(option, antennas.data()) == 0);
    printDone(session, "antennas");
}

constexpr size_t kMaxHoppingReply = 33;

void getHopping(Session& session, const Args&) {
    // Element 0 holds the count and the values follow from element 1.
    int32_t table[1 + kMaxHoppingReply] = {};
    session.require("UHFGetJumpFrequency", UHFGetJumpFrequency(table) == 0);
    std::vector<int64_t> values;
    std::string shown;
    for (int32_t i = 0; i < table[0]; ++i) {
        values.push_back(table[1 + i]);
        // Each entry starts with a line break, so the list stands below its label. An empty table
        // leaves the text empty and Printer drops the label for people; JSON still carries a count
        // of 0 and [].
        shown += "\n  " + std::to_string(table[1 + i]) + "  " + formatFrequency(table[1 + i]);
    }
    session.printer().print(Record()
                                .number("count", table[0])
                                .numbers("frequencies_khz", values, shown));
}

void setHopping(Session& session, const Args& args) {
    std::vector<int32_t> frequencies;
    // Frequencies keep the order given, repeats included, and all are parsed before any is sent.
    // The table's {1, 255} bounds the count passed on below.
    for (const std::string& arg : args) frequencies.push_back(parseFrequency(arg));
    session.require("UHFSetJumpFrequency",
                    UHFSetJumpFrequency(static_cast<int32_t>(frequencies.size()), frequencies.data()) == 0);
    printDone(session, "hopping");
}

// One argument reads and three write; two match neither range and end in the usage error.
void getWorkTime(Session& session, const Args& args) {
    const int32_t antenna = byteArg(args, 0, "antenna");
    int32_t workTime = 0;
    session.require("UHFGetANTWorkTime", UHFGetANTWorkTime(antenna, &workTime) == 0);
    session.printer().print(
        Record().number("antenna", antenna).number("worktime", workTime));
}

void setWorkTime(Session& session, const Args& args) {
    // The antenna and the second value are limited to 15, the largest four-bit number, and the
    // time to 65535, the largest 16-bit one.
    const int32_t antenna = static_cast<int32_t>(parseUnsigned(args[0], "antenna", 15));
    const int32_t second = static_cast<int32_t>(parseUnsigned(args[1], "worktime second value", 15));
    const int32_t workTime = static_cast<int32_t>(parseUnsigned(args[2], "work time", 0xFFFF));
    session.require("UHFSetANTWorkTime", UHFSetANTWorkTime(antenna, second, workTime) == 0);
    printDone(session, "worktime");
}

void setDwell(Session& session, const Args& args) {
    // The full unsigned 32-bit range is accepted and passed in a signed parameter with the same
    // bits: 4294967295 arrives as -1.
    const int32_t first = static_cast<int32_t>(parseUnsigned(args[0], "dwell", 0xFFFFFFFF));
    const int32_t second = static_cast<int32_t>(parseUnsigned(args[1], "dwell", 0xFFFFFFFF));
    session.require("UHFDwell", UHFDwell(first, second) == 0);
    printDone(session, "dwell");
}

void setFilter(Session& session, const Args& args) {
    const int32_t leading = byteArg(args, 0, "filter leading byte");
    // One argument such as BANK:STARTBIT:HEX carries the whole filter; parseTagFilter splits it
    // into the bank, start bit, bit count and data handed over below.
    const TagFilter filter = parseTagFilter(args[1]);
    session.require("UHFSetFilter", UHFSetFilter(leading, filter.bank, static_cast<int32_t>(filter.startBit),
                                                 filter.bits, filter.dataOrNull()) == 0);
    printDone(session, "filter");
}

// ---- net, io ---------------------------------------------------------------

struct NetTarget {
    const char* name;
    // The step names stand beside their function pointers so that a failure names the function
    // that was called; change them in pairs.
    const char* getStep;
    int32_t (*get)(uint8_t*, uint8_t*);
    const char* setStep;
    int32_t (*set)(const uint8_t*, const uint8_t*);
};

// The order is the one getNet prints in, and each name is both the word typed on the command line
// and the key of the printed field.
constexpr NetTarget kNetTargets[] = {
    {"own", "UHFGetIp", UHFGetIp, "UHFSetIp", UHFSetIp},
    {"dest", "UHFGetDestIp", UHFGetDestIp, "UHFSetDestIp", UHFSetDestIp},
};

// The reference points into the constant table, so getNet may keep its address.
const NetTarget& netTarget(const std::string& name) {
    for (const NetTarget& target : kNetTargets)
        if (name == target.name) return target;
    throw UsageError("net: expected own or dest, got \"" + name + "\"");
}

void getNet(Session& session, const Args& args) {
    std::vector<const NetTarget*> targets;
    // Without an argument both addresses are read, with one only the named target.
    if (args.empty())
        for (const NetTarget& target : kNetTargets) targets.push_back(&target);
    else
        targets.push_back(&netTarget(args[0]));
    Record record;
    for (const NetTarget* target : targets) {
        Endpoint endpoint;
        // Printing waits until every target has been read: if the second read fails, require()
        // throws and the first address is not shown either.
        session.require(target->getStep, target->get(endpoint.address.data(), endpoint.port.data()) == 0);
        record.text(target->name, formatEndpoint(endpoint));
    }
    session.printer().print(record);
}

void setNet(Session& session, const Args& args) {
    // The target name is checked before the endpoint is parsed, and both before the reader is
    // touched.
    const NetTarget& target = netTarget(args[0]);
    const Endpoint endpoint = parseEndpoint(args[1]);
    session.require(target.setStep, target.set(endpoint.address.data(), endpoint.port.data()) == 0);
    printDone(session, "net");
}

void getIo(Session& session, const Args&) {
    uint8_t io[2] = {};
    // Success is compared with TAVORO_IO_CONTROL_OK here, while the setter below tests for 0; keep
    // the two checks apart.
    session.require("UHFGetIOControl", UHFGetIOControl(io) == TAVORO_IO_CONTROL_OK);
    // Programs get an array of two numbers, people the same two with a space between.
    session.printer().print(Record().numbers(
        "io", {io[0], io[1]}, std::to_string(io[0]) + " " + std::to_string(io[1])));
}

void setIo(Session& session, const Args& args) {
    // Writing takes three bytes though reading returns two, so the output of a read cannot be
    // passed back as it is.
    session.require("UHFSetIOControl", UHFSetIOControl(byteArg(args, 0, "io"), byteArg(args, 1, "io"),
                                                       byteArg(args, 2, "io")) == 0);
    printDone(session, "io");
}

const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = {
        {"power", "[VALUE [FLAG]]", "output power (FLAG, default 1, passed through)", kNone,
         getPower, {1, 2}, setPower},
        {"region", "[OPTION REGION]", "region", kNone, byteGet("region", "UHFGetRegion", UHFGetRegion),
         {2, 2}, twoByteSet("region", "UHFSetRegion", UHFSetRegion)},
        {"gen2", "[14 VALUES | fieldN=VALUE...]", "the fourteen Gen2 fields", kNone, getGen2,
         {1, 14}, setGen2},
        {"antennas", "[OPTION HEX2]", "antenna selection bytes", kNone, getAntennas, {2, 2},
         setAntennas},
        {"hopping", "[FREQ...]", "hopping table (kHz, or e.g. 920.125MHz)", kNone, getHopping,
         {1, 255}, setHopping},
        {"cw", "[VALUE]", "CW setting", kNone, byteGet("cw", "UHFGetCW", UHFGetCW), {1, 1},
         oneByteSet("cw", "UHFSetCW", UHFSetCW)},
        {"worktime", "ANTENNA [HIGHNIBBLE TIME]", "work time of one antenna", {1, 1}, getWorkTime,
         {3, 3}, setWorkTime},
        {"rflink", "[OPTION RFLINK]", "RF link setting", kNone,
         byteGet("rflink", "UHFGetRFLink", UHFGetRFLink), {2, 2},
         twoByteSet("rflink", "UHFSetRFLink", UHFSetRFLink)},
        {"dwell", "FIRST SECOND", "dwell values (set only)", kNone, nullptr, {2, 2}, setDwell},
        {"fastid", "[VALUE]", "FastID mode", kNone, byteGet("fastid", "UHFGetFastID", UHFGetFastID),
         {1, 1}, oneByteSet("fastid", "UHFSetFastID", UHFSetFastID)},
        {"tagfocus", "[VALUE]", "Tagfocus mode", kNone,
         byteGet("tagfocus", "UHFGetTagfocus", UHFGetTagfocus), {1, 1},
         oneByteSet("tagfocus", "UHFSetTagfocus", UHFSetTagfocus)},
        {"dualmode", "[FLAG MODE]", "dual/single mode", kNone,
         byteGet("dualmode", "UHFGetDualSingelMode", UHFGetDualSingelMode), {2, 2},
         twoByteSet("dualmode", "UHFSetDualSingelMode", UHFSetDualSingelMode)},
        {"epctid", "[FLAG MODE]", "EPC/TID mode", kNone,
         byteGet("epctid", "UHFGetEPCTIDMode", UHFGetEPCTIDMode), {2, 2},
         twoByteSet("epctid", "UHFSetEPCTIDMode", UHFSetEPCTIDMode)},
        {"filter", "LEADING BANK:STARTBIT:HEX[:BITS]", "inventory filter (set only)", kNone, nullptr,
         {2, 2}, setFilter},
        {"tempprotect", "[VALUE]", "temperature protection", kNone,
         byteGet("tempprotect", "UHFGetTemperatureProtect", UHFGetTemperatureProtect), {1, 1},
         oneByteSet("tempprotect", "UHFSetTemperatureProtect", UHFSetTemperatureProtect)},
        {"protocol", "[TYPE]", "protocol type 0, 1 or 2", kNone,
         byteGet("protocol", "UHFGetProtocolType", UHFGetProtocolType), {1, 1},
         oneByteSet("protocol", "UHFSetProtocolType", UHFSetProtocolType)},
        {"reset", "", "soft reset of the reader", kNone, nullptr, kNone,
         action("reset", "UHFSetSoftReset", UHFSetSoftReset)},
        {"defaults", "", "return the reader to its default mode", kNone, nullptr, kNone,
         action("defaults", "UHFSetDefaultMode", UHFSetDefaultMode)},
        {"net", "[own|dest] [A.B.C.D:PORT]", "reader's own and destination address", {0, 1},
         getNet, {2, 2}, setNet},
        {"workmode", "[VALUE]", "work mode", kNone,
         byteGet("workmode", "UHFGetWorkMode", UHFGetWorkMode), {1, 1},
         oneByteSet("workmode", "UHFSetWorkMode", UHFSetWorkMode)},
        {"beep", "[VALUE]", "buzzer setting", kNone, byteGet("beep", "UHFGetBeep", UHFGetBeep),
         {1, 1}, oneByteSet("beep", "UHFSetBeep", UHFSetBeep)},
        {"io", "[A B C]", "I/O control bytes", kNone, getIo, {3, 3}, setIo},
    };
    return table;
}

}  // namespace

std::vector<Command> settingsCommands() {
    std::vector<Command> commands;
    for (const Setting& setting : settings()) {
        // Capturing by reference is sound because setting is a row of the static table, not a copy
        // local to the loop.
        commands.push_back({setting.name, setting.usage, setting.summary,
                            [&setting](Session& session, const Args& args) {
                                // An empty handler tests false and must be skipped, since calling
                                // it would throw std::bad_function_call. "worktime 1" fits the
                                // getter's {1, 1}, "worktime 1 2 300" the setter's {3, 3}; "dwell"
                                // alone fits kNone but has no getter, so it ends in the usage
                                // error.
                                if (setting.get && setting.getArgs.accepts(args.size()))
                                    setting.get(session, args);
                                else if (setting.set && setting.setArgs.accepts(args.size()))
                                    setting.set(session, args);
                                else
                                    throw UsageError(std::string("usage: tavoro ") + setting.name +
                                                     " " + setting.usage);
                            }});
    }
    return commands;
}

}  // namespace tavoro::cli
