// The [console] table of the gateway's config and what it allows: who may
// view the console and who may act through it (console.h has the rules).
#pragma once

#include "live_view.h"

#include <toml++/toml.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavoro::gateway::console {

struct ConsoleSettings {
    std::string listenHost = "127.0.0.1";  // the HTTP listener's address
    std::string token;                     // empty: none configured
    bool openView = false;                 // viewing without the token when not on loopback
    std::chrono::milliseconds refresh{500};
    unsigned maxStreams = 4;  // open pages; each holds one server thread
    LiveViewLimits limits;
};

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

// True for the addresses that reach only this machine: 127.0.0.1, ::1 and
// "localhost". Other 127.x addresses count as elsewhere, so a test can take
// the token path without leaving the machine.
bool isLoopbackOnly(const std::string& host);

enum class Permission { Open, NeedsToken, Off };

struct Access {
    Permission view = Permission::Open;
    Permission actions = Permission::Open;
    std::string note;  // what the page tells the user about it
};
Access accessFor(const ConsoleSettings& settings);

}  // namespace tavoro::gateway::console
