// The tool's commands, each a name, its usage, a line of help and a handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace tavoro::cli {

using Args = std::vector<std::string>;

struct Command {
    std::string name;
    std::string usage;  // arguments after the name
    std::string summary;
    std::function<void(Session&, const Args&)> run;
    // The handler opens the link itself when it needs one (epc decode and
    // encode need no reader); otherwise the link is open when it runs.
    bool opensLinkItself = false;
    bool takesGs1Options = false;  // --gtin, --serial, --filter 0..7, ...
};

std::vector<Command> identityCommands();
std::vector<Command> inventoryCommands();
std::vector<Command> settingsCommands();
std::vector<Command> accessCommands();
std::vector<Command> epcCommands();

// The five leading arguments of every access call.
struct Selector {
    explicit Selector(const Options& options) : password(options.password), filter(options.filter) {}
    const uint8_t* passwordBytes() const { return password.data(); }
    Bytes password;
    TagFilter filter;
};

// Without a filter the reader acts on whichever tag answers first. What
// changes a tag for good, or its EPC and passwords, must name its tag or be
// told that any tag will do: throws UsageError otherwise.
void requireChosenTag(const Options& options, const std::string& what);

// Throws UsageError naming the command's usage unless `args` has min..max entries.
void expectArgs(const Args& args, size_t min, size_t max, const std::string& usage);

}  // namespace tavoro::cli
