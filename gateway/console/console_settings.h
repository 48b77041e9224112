// The [console] table of the gateway's config, read from its TOML: what it
// allows is console_access.h's.
#pragma once

#include "console_access.h"

#include <toml++/toml.h>

#include <functional>
#include <string>
#include <vector>

namespace tavoro::gateway::console {

struct ConfigError {
    const toml::node* at;  // where in the file, for the line number
    std::string key;       // e.g. "console.token_file"
    std::string reason;    // never quotes the token
};

// The [console] table of the gateway's config (absent: defaults). listenHost
// is the host part of [http] listen. getenv is the environment lookup.
ConsoleSettings parseConsoleSettings(const toml::table* console, const std::string& listenHost,
                                     std::vector<ConfigError>& errors,
                                     const std::function<const char*(const char*)>& getenv);

}  // namespace tavoro::gateway::console
