#include "invocation.h"

#include <cstring>

namespace tavoro::cli {
namespace {

// One row per option; parser and help both read it, so a new option needs only a row here and a
// field in Options to store it.
struct OptionEntry {
    const char* name;
    const char* value;  // placeholder of its value, or null for a flag
    const char* help;
    void (*apply)(Options&, const std::string&);
};

// The library takes the reader's address in dotted IPv4 form only.
void applyTcp(Options& options, const std::string& value) {
    const size_t colon = value.rfind(':');
    // parseEndpoint is called only for its check, and its error is replaced by one that names the
    // option and the expected form. The split below relies on it having accepted the value:
    // "A.B.C.D:4001" has its colon at index 7, giving the host before it and port 4001 after it.
    try {
        parseEndpoint(value);
    } catch (const UsageError&) {
        throw UsageError("--tcp: expected A.B.C.D:PORT (an IPv4 address), got \"" + value + "\"");
    }
    options.tcpHost = value.substr(0, colon);
    // 0xFFFF is the largest port that survives the cast to uint16_t.
    options.tcpPort = static_cast<uint16_t>(parseUnsigned(value.substr(colon + 1), "--tcp port", 0xFFFF));
}

void applyGs1Key(Options& options, const char* option, const std::string& value) {
    if (!options.gs1.keyOption.empty() && options.gs1.keyOption != option)
        throw UsageError(std::string(option) + ": the EPC already has " + options.gs1.keyOption);
    options.gs1.keyOption = option;
    options.gs1.key = value;
}

// A tag is chosen by BANK:STARTBIT:HEX; a lone digit 0..7 is the filter value
// of a GS1 EPC (epc encode, epc write), which no tag choice can be.
void applyFilter(Options& options, const std::string& value) {
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '7') {
        options.gs1.filter = value[0] - '0';
        return;
    }
    options.filter = parseTagFilter(value);
}

const OptionEntry kOptions[] = {
    {"--tcp", "A.B.C.D:PORT", "connect to a reader over TCP (IPv4 address)", applyTcp},
#if defined(_WIN32)
    {"--com", "COMn|N", "open serial port COMn (--com COM3 or --com 3)",
     [](Options& o, const std::string& v) { o.comPort = parseComPort(v); }},
#else
    {"--device", "PATH", "open a serial device (e.g. /dev/ttyUSB0)",
     [](Options& o, const std::string& v) { o.devicePath = v; }},
#endif
    {"--sim", nullptr, "start the virtual reader in-process and connect to it",
     [](Options& o, const std::string&) { o.simulator = true; }},
    {"--sim-control", "LINE", "with --sim: a control line run at start, e.g. \"fault cmd=34 silent\"",
     [](Options& o, const std::string& v) { o.simulatorControl.push_back(v); }},
    {"--trace", nullptr, "with --sim: show every frame of the conversation on stderr",
     [](Options& o, const std::string&) { o.trace = true; }},
    {"--json", nullptr, "print one JSON object per line",
     [](Options& o, const std::string&) { o.json = true; }},
    {"--seconds", "N", "inventory: how long to run (default: until Ctrl-C)",
     [](Options& o, const std::string& v) { o.seconds = parseUnsigned(v, "--seconds", 86400); }},
    {"--reconnect", nullptr, "inventory: reconnect and resume after a lost link or reader restart",
     [](Options& o, const std::string&) { o.reconnect = true; }},
    {"--password", "HEX8", "tag access password (default 00000000)",
     [](Options& o, const std::string& v) { o.password = parseHexOfSize(v, "--password", 4); }},
    {"--filter", "BANK:STARTBIT:HEX[:BITS]", "select the tag to access (epc: 0..7, the EPC's filter value)",
     applyFilter},
    {"--any-tag", nullptr, "kill, lock, permalock, EPC and reserved writes: any tag will do",
     [](Options& o, const std::string&) { o.anyTag = true; }},
    {"--block", nullptr, "write: one block-write command (up to 1013 words)",
     [](Options& o, const std::string&) { o.blockWrite = true; }},
    {"--gtin", "GTIN", "epc: GTIN-14, -13, -12 or -8 of an SGTIN",
     [](Options& o, const std::string& v) { applyGs1Key(o, "--gtin", v); }},
    {"--sscc", "SSCC", "epc: the 18 digits of an SSCC",
     [](Options& o, const std::string& v) { applyGs1Key(o, "--sscc", v); }},
    {"--gln", "GLN", "epc: the 13 digits of an SGLN's GLN (--extension for its extension)",
     [](Options& o, const std::string& v) { applyGs1Key(o, "--gln", v); }},
    {"--grai", "GRAI", "epc: the 14 digits of a GRAI (its serial with --serial)",
     [](Options& o, const std::string& v) { applyGs1Key(o, "--grai", v); }},
    {"--giai", "GIAI", "epc: a GIAI, company prefix and asset reference",
     [](Options& o, const std::string& v) { applyGs1Key(o, "--giai", v); }},
    {"--serial", "SERIAL", "epc: the serial of an SGTIN or GRAI",
     [](Options& o, const std::string& v) { o.gs1.serial = v; }},
    {"--extension", "EXT", "epc: the extension of an SGLN (default 0, none)",
     [](Options& o, const std::string& v) { o.gs1.extension = v; }},
    {"--prefix-length", "N", "epc: digits of the GS1 company prefix, 6..12",
     [](Options& o, const std::string& v) { o.gs1.prefixLength = static_cast<int>(parseUnsigned(v, "--prefix-length", 99)); }},
    {"--help", nullptr, "show this help", [](Options& o, const std::string&) { o.help = true; }},
    {"--version", nullptr, "show the tool's and the library's version",
     [](Options& o, const std::string&) { o.version = true; }},
};

// Names must match in full, dashes included; abbreviations are not found.
const OptionEntry* findOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions)
        if (name == entry.name) return &entry;
    return nullptr;
}

void checkConnection(const Options& options) {
    // Each condition adds 0 or 1, so --tcp together with --sim makes 2 and is refused. A total of
    // 0 passes here: no connection is not an error at this stage.
    const int chosen = (options.tcpPort != 0 || !options.tcpHost.empty()) +
                       options.comPort.has_value() + !options.devicePath.empty() +
                       options.simulator;
    if (chosen > 1) throw UsageError("choose one connection");
    if ((options.trace || !options.simulatorControl.empty()) && !options.simulator)
        throw UsageError("--trace and --sim-control need --sim");
}

}  // namespace

Invocation parseInvocation(int argc, char** argv) {
    Invocation invocation;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Options may stand before or after the command. A lone "--" is an ordinary positional
        // word and does not end option parsing, and so is a word with a single dash.
        if (word.rfind("--", 0) != 0 || word == "--") {
            positional.push_back(word);
            continue;
        }
        const size_t equals = word.find('=');
        // Without an equals sign, find returns npos and substr yields the whole word.
        // "--seconds=5" gives the name "--seconds" and, further down, the value "5".
        const std::string name = word.substr(0, equals);
        const OptionEntry* entry = findOption(name);
        if (entry == nullptr) throw UsageError("unknown option " + name);
        std::string value;
        if (entry->value != nullptr) {
            if (equals != std::string::npos)
                value = word.substr(equals + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            else
                throw UsageError(name + " needs " + entry->value);
        } else if (equals != std::string::npos) {
            throw UsageError(name + " takes no value");
        }
        entry->apply(invocation.options, value);
    }
    // Runs after the loop because --trace may come before the --sim it needs.
    checkConnection(invocation.options);
    // With no positional words the command keeps its default value, as when only --help is given.
    if (!positional.empty()) {
        invocation.command = positional.front();
        invocation.args.assign(positional.begin() + 1, positional.end());
    }
    return invocation;
}

std::string optionsHelp() {
    std::string text;
    for (const OptionEntry& entry : kOptions) {
        std::string left = std::string("  ") + entry.name;
        if (entry.value != nullptr) left += std::string(" ") + entry.value;
        constexpr size_t kHelpColumn = 32;
        // Short entries are padded to 32 characters. Longer ones, such as --filter at 35, put
        // their help on a new line with the same indent, so the texts still line up.
        left = left.size() < kHelpColumn ? left + std::string(kHelpColumn - left.size(), ' ')
                                         : left + "\n" + std::string(kHelpColumn, ' ');
        text += left + " " + entry.help + "\n";
    }
    return text;
}

}  // namespace tavoro::cli
