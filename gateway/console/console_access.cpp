/*
 * Turns the listening address, the token and open_view into the two permissions and the sentence
 * the page shows. The note is built from the same conditions as the permissions, so a change to
 * one needs the other.
 */
#include "console_access.h"

namespace tavoro::gateway::console {

// Compares text and resolves no names; the brackets are how an IPv6 host is written before a port.
bool isLoopbackOnly(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

Access accessFor(const ConsoleSettings& settings) {
    Access access;
    const bool local = isLoopbackOnly(settings.listenHost);
    const bool token = !settings.token.empty();
    if (local) {
        access.view = Permission::Open;
        access.actions = token ? Permission::NeedsToken : Permission::Open;
        access.note = token ? "Actions need the access token." : "Only this machine can reach this console.";
        return access;
    }
    access.actions = token ? Permission::NeedsToken : Permission::Off;
    access.view = settings.openView ? Permission::Open : (token ? Permission::NeedsToken : Permission::Off);
    access.note = "This console is reachable from other machines (" + settings.listenHost + "): ";
    if (token) access.note += settings.openView ? "anyone can view; actions need the access token."
                                                : "viewing and actions need the access token.";
    else access.note += settings.openView ? "anyone can view; actions are off until a token is configured."
                                          : "configure a token (console.token_file or console.token_env) to use it.";
    return access;
}

}  // namespace tavoro::gateway::console
