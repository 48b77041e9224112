/*
 * Serves the console's page and its JSON routes, and decides per request whether viewing or acting
 * is allowed. A request passes permitted() first; the POST routes then check for JSON from the
 * same origin before they parse the body and call the dispatcher or the live view. An event stream
 * is pulled by httplib, one event per call to streamNext(), from the feed all streams share. The
 * open-stream count and the wrong-token counts are shared between server threads, so one is atomic
 * and the other sits behind a mutex.
 */
#include "console.h"

#include "console_assets.h"
#include "json_input.h"

#include <httplib.h>

#include <cctype>

namespace tavoro::gateway::console {

namespace {

// A command is a few hundred bytes; a write of a whole user bank a few KiB.
constexpr size_t kMaxActionBody = 64 * 1024;

// These words go out in the JSON of facts(). The return after the switch gives a value outside the
// enum the strictest name.
const char* permissionName(Permission permission) {
    switch (permission) {
    case Permission::Open: return "open";
    case Permission::NeedsToken: return "token";
    case Permission::Off: return "off";
    }
    return "off";
}

// Compares every byte whatever the first difference, so the time taken tells
// nothing about how much of a guess was right.
bool sameSecret(const std::string& given, const std::string& secret) {
    // A length mismatch sets a bit that no later step can clear: "abab" against "ab" matches at
    // each wrapped index, yet is refused.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i % (secret.empty() ? 1 : secret.size())]);
    // An empty secret matches nothing, not even an empty guess.
    return difference == 0 && !secret.empty();
}

// "Bearer TOKEN"; the scheme's name is not case-sensitive in HTTP.
std::string bearerToken(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string scheme = "bearer";
    // The size test comes first, so that reading the separator after the scheme stays inside the
    // header.
    if (header.size() <= scheme.size() || (header[scheme.size()] != ' ' && header[scheme.size()] != '\t')) return {};
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
    // For "Bearer abc " start is 7 and end is 9, which gives 3 characters. With only blanks after
    // the scheme start is npos, and the result is empty like that of a missing header.
    const size_t start = header.find_first_not_of(" \t", scheme.size());
    const size_t end = header.find_last_not_of(" \t");
    return start == std::string::npos ? std::string() : header.substr(start, end + 1 - start);
}

void answer(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    // What is answered depends on the token and on the moment, so no cache may keep it.
    response.set_header("Cache-Control", "no-store");
    response.set_content(safeDump(body), "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& reason) {
    answer(response, status, {{"ok", false}, {"error", reason}});
}

}  // namespace

// What a refusal says of the viewing or of the actions.
struct Guarded {
    // Only the beginning of a sentence, which permitted() completes; needsToken is sent as it
    // stands.
    const char* off;
    const char* needsToken;
};

namespace {

constexpr Guarded kViewing{"viewing is off", "viewing needs the access token"};
constexpr Guarded kActions{"actions are off", "actions need the access token"};

}  // namespace

TokenGuesses::TokenGuesses(unsigned burst, std::chrono::milliseconds refill) : burst_(burst), refill_(refill) {}

// With a burst of 5 and a refill of 2 s, five wrong tries at 0 s leave used at 5. At 1 s nothing
// is earned yet and the wait is 1 s; at 5 s two are earned, used drops to 3 and the address may
// try.
std::optional<std::chrono::milliseconds> TokenGuesses::wait(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = wrong_.find(address);
    if (it == wrong_.end()) return std::nullopt;
    Bucket& bucket = it->second;
    const auto earned = static_cast<unsigned>((now - bucket.since) / refill_);
    if (earned > 0) {
        // The counter is unsigned, so it is held at zero instead of being subtracted below it.
        bucket.used = earned >= bucket.used ? 0 : bucket.used - earned;
        // Moves on by whole refills only; the part of a refill already waited still counts towards
        // the next one.
        bucket.since += refill_ * earned;
    }
    if (bucket.used == 0) {
        // An address that owes nothing needs no entry; wrong() makes a new one if it errs again.
        wrong_.erase(it);
        return std::nullopt;
    }
    if (bucket.used < burst_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(bucket.since + refill_ - now);
}

void TokenGuesses::wrong(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    // Bounds the map's size. An address already in it adds no entry, so it does not trigger the
    // clearing.
    if (wrong_.size() >= kAddressesKept && !wrong_.count(address)) wrong_.clear();
    Bucket& bucket = wrong_[address];
    // The refill time of a new bucket runs from its first wrong token; later ones must not push it
    // back.
    if (bucket.used == 0) bucket.since = now;
    ++bucket.used;
}

// Passes when the permission allows the request; otherwise answers it.
bool Console::permitted(Permission permission, const httplib::Request& request, httplib::Response& response,
                        const Guarded& what) {
    // When this returns false the response is already filled in, and the caller has only to
    // return.
    const std::string& token = settings_.token;
    switch (permission) {
    case Permission::Open: return true;
    case Permission::Off:
        refuse(response, 403, std::string(what.off) + " on this console: it listens beyond this machine and "
                              "no access token is configured");
        return false;
    case Permission::NeedsToken: break;
    }
    const std::string given = bearerToken(request);
    // A request without a token is not counted as a wrong guess, so it uses up none of the
    // address's tries.
    if (given.empty()) {
        refuse(response, 401, what.needsToken);
        return false;
    }
    const auto now = Clock::now();
    // Asked before the comparison: while an address has to wait, even the right token gets 429
    // from it.
    if (const auto wait = guesses_.wait(request.remote_addr, now)) {
        // Rounded up, so that a client is not sent back too early: 1500 ms becomes 2 s.
        response.set_header("Retry-After", std::to_string(wait->count() / 1000 + 1));
        refuse(response, 429, "too many wrong access tokens from " + request.remote_addr + "; try again in " +
                                  std::to_string(wait->count() / 1000 + 1) + " s");
        return false;
    }
    if (!sameSecret(given, token)) {
        guesses_.wrong(request.remote_addr, now);
        refuse(response, 401, "the access token is not the one configured");
        return false;
    }
    return true;
}

bool Console::mayView(const httplib::Request& request, httplib::Response& response) {
    return permitted(access_.view, request, response, kViewing);
}

namespace {

// A page of another site may send a browser's simple requests here (a form
// post, text/plain); it cannot send application/json without the browser
// asking this server first, which never allows it. So actions are JSON only,
// and a request naming another origin is refused.
bool sameOriginJson(const httplib::Request& request, httplib::Response& response) {
    const std::string type = request.get_header_value("Content-Type");
    // Compares the 16 characters of the type only, so "application/json; charset=utf-8" passes as
    // well.
    if (type.compare(0, 16, "application/json") != 0) {
        refuse(response, 415, "actions are sent as application/json");
        return false;
    }
    const std::string origin = request.get_header_value("Origin");
    // Clients that are not browsers usually send no Origin and pass here. Origin carries a scheme
    // and Host does not, so both schemes are tried.
    if (!origin.empty()) {
        const std::string host = request.get_header_value("Host");
        if (origin != "http://" + host && origin != "https://" + host) {
            refuse(response, 403, "this action comes from another site's page (" + origin + ")");
            return false;
        }
    }
    if (request.body.size() > kMaxActionBody) {
        refuse(response, 413, "the action is larger than " + std::to_string(kMaxActionBody) + " bytes");
        return false;
    }
    return true;
}

}  // namespace

// One stream's place, held by its content provider from one call to the next. No other stream
// touches it, so it needs no lock.
struct Console::Stream {
    enum class Phase { Hello, Snapshot, Changes } phase = Phase::Hello;
    uint64_t position = 0;  // in the feed's updates
};

// Members are initialized in the order the class declares them: settings_ has to stay ahead of
// access_ and feed_, which read it. The live view is held by reference and must outlive the
// console.
Console::Console(ConsoleSettings settings, GatewayFacts gateway, LiveView& view, CommandDispatcher dispatch)
    : settings_(std::move(settings)),
      gateway_(std::move(gateway)),
      access_(accessFor(settings_)),
      view_(view),
      feed_(view, settings_.refresh),
      dispatch_(std::move(dispatch)) {}

Console::~Console() { stop(); }

// Waiting streams wake, get a null event and end their responses. The destructor calls this too,
// so it may run twice without effect.
void Console::stop() { feed_.stop(); }

// Without withReaders only the access rules and the refresh time are told; the gateway's id,
// reader names and settings are for those who may view.
nlohmann::json Console::facts(bool withReaders) const {
    nlohmann::json facts = {
        {"access",
         {{"view", permissionName(access_.view)}, {"actions", permissionName(access_.actions)}, {"note", access_.note}}},
        {"refresh_ms", settings_.refresh.count()},
    };
    if (withReaders) {
        facts["gateway"] = gateway_.id;
        facts["readers"] = view_.readerNames();
        facts["settings"] = nlohmann::json::array();
        for (const auto& setting : gateway_.settings)
            facts["settings"].push_back({{"name", setting.name}, {"value", setting.valueText}});
    }
    return facts;
}

// Sends one event per call and moves the phase on before writing. A false result, from a failed
// write or a stopped feed, makes httplib end the response.
bool Console::streamNext(Stream& stream, const std::function<bool(const std::string&)>& write) {
    switch (stream.phase) {
    case Stream::Phase::Hello:
        stream.phase = Stream::Phase::Snapshot;
        // The retry field tells the browser to wait 2000 ms before it reconnects a broken stream.
        return write("retry: 2000\n\n" + sseEvent("hello", facts(true)));
    case Stream::Phase::Snapshot:
        stream.phase = Stream::Phase::Changes;
        // open() also sets the position from which next() carries on, so it must come before the
        // first change is asked for.
        return write(*feed_.open(stream.position));
    case Stream::Phase::Changes: break;
    }
    // Blocks until an update is due, and holds a server thread meanwhile; that is why streams are
    // limited in number.
    const LiveFeed::Event update = feed_.next(stream.position);
    return update && write(*update);
}

// The handlers keep `this`, so the console must outlive the server's use of them.
void Console::registerRoutes(httplib::Server& server) {
    for (const Asset& asset : pageAssets()) {
        // "/index.html" is served as "/", and "/app.js" as "/console/app.js".
        const std::string path = asset.path == std::string("/index.html") ? "/" : std::string("/console") + asset.path;
        // The asset is captured by reference and used long after this loop, so the vector behind
        // pageAssets() must stay in place.
        server.Get(path, [&asset](const httplib::Request&, httplib::Response& response) {
            // A browser may keep the file but has to ask again before using it, so a new build's
            // page is picked up.
            response.set_header("Cache-Control", "no-cache");
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
        });
    }

    server.Get("/api/console", [this](const httplib::Request& request, httplib::Response& response) {
        // A token given here is checked (and its guesses limited) as for viewing.
        httplib::Response ignored;
        // A refusal goes into the throwaway response: this route answers 200 either way, and the
        // page learns from the access part that it needs a token.
        const bool mayView = access_.view == Permission::Open ||
                             (access_.view == Permission::NeedsToken && !bearerToken(request).empty() &&
                              permitted(access_.view, request, ignored, kViewing));
        answer(response, 200, facts(mayView));
    });

    server.Get("/api/console/events", [this](const httplib::Request& request, httplib::Response& response) {
        if (!permitted(access_.view, request, response, kViewing)) return;
        // Counting first and checking the old value keeps two requests from both taking the last
        // place. With a limit of 4 the fourth sees 3 and enters; the fifth sees 4 and gives its
        // place back.
        if (openStreams_.fetch_add(1) >= settings_.maxStreams) {
            openStreams_.fetch_sub(1);
            refuse(response, 503, "this console already has " + std::to_string(settings_.maxStreams) +
                                      " pages open; close one (console.max_streams)");
            return;
        }
        // Shared because the provider is stored as a copyable function and runs after this handler
        // has returned.
        auto stream = std::make_shared<Stream>();
        response.set_header("Cache-Control", "no-store");
        // The last argument is run by httplib when it is done with the response, however that
        // ended, and frees the stream's place.
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& sink) {
                return streamNext(*stream, [&sink](const std::string& text) {
                    return sink.is_writable() && sink.write(text.data(), text.size());
                });
            },
            [this](bool) { openStreams_.fetch_sub(1); });
    });

    server.Post("/api/command", [this](const httplib::Request& request, httplib::Response& response) {
        if (!permitted(access_.actions, request, response, kActions)) return;
        if (!sameOriginJson(request, response)) return;
        std::string why;
        const auto body = parseJsonInput(request.body, &why);
        if (body.is_discarded()) {
            refuse(response, 400, "the action is " + why);
            return;
        }
        // The keys are checked before use, because operator[] on a const JSON object requires the
        // key to exist.
        if (!body.is_object() || !body.contains("reader") || !body["reader"].is_string() ||
            !body.contains("command") || !body["command"].is_object()) {
            refuse(response, 400, "an action is {\"reader\": NAME, \"command\": {...}}");
            return;
        }
        // The status is 200 even for a command that failed; the dispatcher's reply carries the
        // outcome.
        answer(response, 200, dispatch_(body["reader"].get<std::string>(), body["command"]));
    });

    server.Post("/api/clear", [this](const httplib::Request& request, httplib::Response& response) {
        if (!permitted(access_.actions, request, response, kActions)) return;
        if (!sameOriginJson(request, response)) return;
        const auto body = parseJsonInput(request.body);
        // Input that did not parse is not an object either, so it gets this same answer.
        if (!body.is_object() || !body.contains("reader") || !body["reader"].is_string()) {
            refuse(response, 400, "clearing takes {\"reader\": NAME}");
            return;
        }
        const std::string reader = body["reader"].get<std::string>();
        if (!view_.clearTags(reader)) {
            refuse(response, 404, "no reader named \"" + shortText(reader, 64) + "\"");
            return;
        }
        answer(response, 200, {{"ok", true}});
    });
}

}  // namespace tavoro::gateway::console
