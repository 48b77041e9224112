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
};

std::vector<Command> identityCommands();
std::vector<Command> inventoryCommands();
std::vector<Command> settingsCommands();
std::vector<Command> accessCommands();

// Throws UsageError naming the command's usage unless `args` has min..max entries.
void expectArgs(const Args& args, size_t min, size_t max, const std::string& usage);

}  // namespace tavoro::cli
