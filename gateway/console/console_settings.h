// The [console] table of the gateway's config, read from its TOML: what it
// allows is console_access.h's.
#pragma once

#include "console_access.h"

#include <toml++/toml.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavoro::gateway::console {

struct ConfigError {
    const toml::node* at;  // where in the file, for the line number
    std::string key;       // e.g. "console.token_file"
    std::string reason;    // never quotes the token
};

// At most `limit` + 1 bytes of a file, so that a larger one is seen without
// reading it all (/dev/zero never ends); nothing when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path, size_t limit)>;
std::optional<std::string> readFileBounded(const std::string& path, size_t limit);

// The [console] table of the gateway's config (absent: defaults). listenHost
// is the host part of [http] listen. getenv is the environment lookup,
// readFile how the token file is read.
ConsoleSettings parseConsoleSettings(const toml::table* console, const std::string& listenHost,
                                     std::vector<ConfigError>& errors,
                                     const std::function<const char*(const char*)>& getenv,
                                     const ReadFile& readFile = readFileBounded);

}  // namespace tavoro::gateway::console
