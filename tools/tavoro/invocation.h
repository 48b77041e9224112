// The command line: options anywhere, then the command and its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "values.h"

namespace tavoro::cli {

// The GS1 identifier of epc encode and epc write.
struct Gs1Options {
    std::string keyOption;  // the one of --gtin, --sscc, --gln, --grai, --giai given
    std::string key;
    std::optional<std::string> serial;
    std::optional<std::string> extension;
    std::optional<int> filter;  // --filter 0..7
    std::optional<int> prefixLength;
    bool any() const {
        return !keyOption.empty() || serial || extension || filter || prefixLength;
    }
};

struct Options {
    std::string tcpHost;
    uint16_t tcpPort = 0;
    std::optional<int32_t> comPort;
    std::string devicePath;
    bool simulator = false;
    bool trace = false;
    std::vector<std::string> simulatorControl;  // control lines run as the simulator starts
    bool json = false;
    bool blockWrite = false;
    bool help = false;
    bool version = false;
    std::optional<uint32_t> seconds;  // inventory: none runs until Ctrl-C
    bool reconnect = false;           // inventory: carry on through lost links
    Bytes password = Bytes(4, 0);
    TagFilter filter;  // no filter: 0 bits
    bool anyTag = false;  // lets a command that changes a tag for good go without a filter
    Gs1Options gs1;
};

struct Invocation {
    Options options;
    std::string command;
    std::vector<std::string> args;
};

Invocation parseInvocation(int argc, char** argv);

// The option lines of the help text.
std::string optionsHelp();

}  // namespace tavoro::cli
