// The web console of tavoro-gateway, served by the gateway's own HTTP server:
//
//   GET  /                      the page (and /console/* its script and style),
//                               compiled into the program
//   GET  /api/console           who may do what here, the gateway and its readers
//   GET  /api/console/events    Server-Sent Events: "hello", one "snapshot", then
//                               "changes" every refresh (see live_view.h), one
//                               encoding shared by every stream (live_feed.h)
//   POST /api/command           {"reader": R, "command": {...}}: the command runs
//                               through the gateway's command dispatcher, the one
//                               MQTT commands take, and its reply is the answer
//   POST /api/clear             {"reader": R}: empties the console's tag table
//
// Access: a console listening on the loopback interface only lets anyone on
// this machine view and act. Listening elsewhere, actions need the token (a
// "Bearer" Authorization header), and so does viewing unless open_view is
// set; without a token configured, actions are off. A configured token is
// required on loopback too. The token is compared in constant time and never
// written anywhere.
#pragma once

#include "console_access.h"
#include "live_feed.h"
#include "live_view.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavoro::gateway::console {

// What the dispatcher does with an MQTT command: a command object for a
// reader in, the reply object out (with the result or the reason in words).
using CommandDispatcher = std::function<nlohmann::json(const std::string& reader, const nlohmann::json& command)>;

struct SettingFacts {
    std::string name;       // a key `get` and `set` take
    std::string valueText;  // what a value looks like
};

struct GatewayFacts {
    std::string id;
    std::vector<SettingFacts> settings;
};

// Wrong access tokens per client address: a few at once, then one more per
// `refill`; beyond that a client is told to wait (429) before its token is
// even compared, so guessing takes for ever.
class TokenGuesses {
public:
    TokenGuesses(unsigned burst, std::chrono::milliseconds refill);
    // How long the address must wait before its next try; nothing when it may try now.
    std::optional<std::chrono::milliseconds> wait(const std::string& address, Clock::time_point now);
    void wrong(const std::string& address, Clock::time_point now);

private:
    static constexpr size_t kAddressesKept = 4096;
    struct Bucket {
        unsigned used = 0;
        Clock::time_point since;
    };
    const unsigned burst_;
    const std::chrono::milliseconds refill_;
    std::mutex lock_;
    std::map<std::string, Bucket> wrong_;
};

struct Guarded;

class Console {
public:
    Console(ConsoleSettings settings, GatewayFacts gateway, LiveView& view, CommandDispatcher dispatch);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Adds the console's routes to the gateway's server (before it listens).
    void registerRoutes(httplib::Server& server);
    // Ends every open event stream within one refresh; call before stopping
    // the server so no stream holds a server thread.
    void stop();

    const Access& access() const { return access_; }
    // Whether `request` may view (the gateway's /healthz and /metrics follow
    // the console's rule); otherwise answers it.
    bool mayView(const httplib::Request& request, httplib::Response& response);
    const LiveFeed& feed() const { return feed_; }

private:
    struct Stream;
    bool streamNext(Stream& stream, const std::function<bool(const std::string&)>& write);
    nlohmann::json facts(bool withReaders) const;
    bool permitted(Permission permission, const httplib::Request& request, httplib::Response& response,
                   const Guarded& what);

    ConsoleSettings settings_;
    GatewayFacts gateway_;
    Access access_;
    LiveView& view_;
    LiveFeed feed_;
    CommandDispatcher dispatch_;
    std::atomic<unsigned> openStreams_{0};
    TokenGuesses guesses_{5, std::chrono::seconds(2)};
};

}  // namespace tavoro::gateway::console
