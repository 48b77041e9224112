// Who may view the console and who may act through it (console.h has the
// rules), from the [console] table as parsed (console_settings.h). Free of
// the TOML parser, so that the gateway's configuration can hold these
// settings without every part of the gateway compiling toml++.
#pragma once

#include "live_view.h"

#include <chrono>
#include <string>

namespace tavoro::gateway::console {

struct ConsoleSettings {
    std::string listenHost = "127.0.0.1";  // the HTTP listener's address
    std::string token;                     // empty: none configured
    bool openView = false;                 // viewing without the token when not on loopback
    std::chrono::milliseconds refresh{500};
    unsigned maxStreams = 4;  // open pages; each holds one server thread
    LiveViewLimits limits;
};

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
