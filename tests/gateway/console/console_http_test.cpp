// The console's HTTP contract on a real server on 127.0.0.1: who may view
// and act, what an action must look like to be taken, the event stream, and
// the [console] config table.
#include "console.h"
#include "console_settings.h"
#include "sse_events.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavoro::gateway::console {
namespace {

using namespace std::chrono_literals;

// The tests run a real console on a port the system picks and talk to it through an HTTP client,
// so status codes, headers and bodies are checked as a browser would get them. A callback takes
// the dispatcher's place and records each command under a mutex, since the server's handlers run
// on other threads than the test. The size of that record shows whether a refusal came before
// dispatch, which the reply alone could not prove. The access table and the config parser are
// tested as plain functions, with no server.
struct Dispatched {
    std::mutex lock;
    std::vector<std::pair<std::string, nlohmann::json>> calls;
};

// One console on its own server, the dispatcher recording what reaches it.
class Served {
public:
    // The callback captures this and writes to dispatched_, so dispatched_ must be declared before
    // console_: it is then built first and destroyed last.
    explicit Served(ConsoleSettings settings)
        : view_({"door-1", "door-2"}),
          console_(std::move(settings), {"dock", {{"power", "integer dBm"}, {"region", "region code"}}}, view_,
                   [this](const std::string& reader, const nlohmann::json& command) {
                       std::lock_guard<std::mutex> hold(dispatched_.lock);
                       dispatched_.calls.emplace_back(reader, command);
                       // The id is echoed and the power is fixed, so a test can compare the whole
                       // reply. value() with a string default throws when the id is present but
                       // not a string, so the commands sent here need string ids such as "c1".
                       return nlohmann::json{{"id", command.value("id", "")}, {"ok", true}, {"power", 27}};
                   }) {
        // Routes go in before the server listens, so no request can find it without handlers.
        console_.registerRoutes(server_);
        // Binding is separate from listening because the port must be known on this thread before
        // client() or port() is used.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server stops, hence the thread. The wait below
        // keeps a short test from reaching stop() before the listen loop has begun, which could
        // leave join() waiting forever.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The order matters: stopping the console ends its open event streams, so their handlers can
    // return; then the server stops listening, and only then can the join finish. A thread still
    // joinable at its destruction would terminate the program.
    ~Served() {
        console_.stop();
        server_.stop();
        thread_.join();
    }
    // Each call makes a separate client. With the 5 s read timeout a stalled reply becomes an
    // empty Result that an ASSERT can catch, not a test that hangs.
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(5, 0);
        return client;
    }
    size_t dispatchedCount() {
        std::lock_guard<std::mutex> hold(dispatched_.lock);
        return dispatched_.calls.size();
    }
    // At least one command must have been dispatched, as back() on an empty vector is undefined.
    // The pair is returned as a copy, so it stays valid after the lock is released.
    std::pair<std::string, nlohmann::json> lastDispatched() {
        std::lock_guard<std::mutex> hold(dispatched_.lock);
        return dispatched_.calls.back();
    }
    int port() const { return port_; }
    LiveView& view() { return view_; }
    Console& console() { return console_; }

private:
    // Members are destroyed from the bottom up, so the server and its handlers go before the
    // console, and the console before the view.
    LiveView view_;
    Dispatched dispatched_;
    Console console_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

ConsoleSettings settingsFor(const std::string& host, const std::string& token, bool openView = false) {
    ConsoleSettings settings;
    settings.listenHost = host;
    settings.token = token;
    settings.openView = openView;
    settings.refresh = 100ms;
    return settings;
}

// A request that is valid in every part, so when a case changes one thing, that thing is the
// reason for the refusal.
const std::string kAction = R"({"reader":"door-1","command":{"id":"c1","command":"get","setting":"power"}})";

// An empty token sends no Authorization header at all, which is a different case from a wrong
// token. The headers are taken by value, so adding one leaves the caller's table as it was.
httplib::Result postAction(httplib::Client& client, const std::string& token, const std::string& body = kAction,
                           const std::string& type = "application/json", httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Post("/api/command", headers, body, type.c_str());
}

TEST(ConsoleAccess, FollowsTheBindAddressTokenAndOpenView) {
    struct Case {
        const char* host;
        const char* token;
        bool openView;
        Permission view, actions;
    };
    const Case cases[] = {
        {"127.0.0.1", "", false, Permission::Open, Permission::Open},
        {"localhost", "", false, Permission::Open, Permission::Open},
        {"::1", "", false, Permission::Open, Permission::Open},
        {"127.0.0.1", "s3cret", false, Permission::Open, Permission::NeedsToken},
        {"0.0.0.0", "", false, Permission::Off, Permission::Off},
        {"0.0.0.0", "", true, Permission::Open, Permission::Off},
        {"0.0.0.0", "s3cret", false, Permission::NeedsToken, Permission::NeedsToken},
        {"192.168.1.5", "s3cret", true, Permission::Open, Permission::NeedsToken},
        {"127.0.0.2", "s3cret", true, Permission::Open, Permission::NeedsToken},
    };
    for (const auto& c : cases) {
        const Access access = accessFor(settingsFor(c.host, c.token, c.openView));
        EXPECT_EQ(access.view, c.view) << c.host << " token=" << c.token << " open_view=" << c.openView;
        EXPECT_EQ(access.actions, c.actions) << c.host << " token=" << c.token << " open_view=" << c.openView;
        // The note is free text about the access, and the token must not appear in it. Only the
        // rows with a token really test this.
        EXPECT_EQ(access.note.find("s3cret"), std::string::npos);
    }
}

TEST(ConsoleAccess, ActionsWithoutTheRightTokenNeverReachTheDispatcher) {
    Served served(settingsFor("127.0.0.2", "s3cret", true));
    auto client = served.client();
    struct Case {
        std::string token;
        int status;
        const char* error;
    };
    // The wrong tokens are near misses: one character short, one too long, and the other case. A
    // comparison by prefix or one that ignores case would let one of them pass. A null error marks
    // the case that succeeds.
    const Case cases[] = {{"", 401, "actions need the access token"},
                          {"s3cre", 401, "the access token is not the one configured"},
                          {"s3cret!", 401, "the access token is not the one configured"},
                          {"S3CRET", 401, "the access token is not the one configured"},
                          {"s3cret", 200, nullptr}};
    for (const auto& c : cases) {
        auto result = postAction(client, c.token);
        ASSERT_TRUE(result) << c.token;
        EXPECT_EQ(result->status, c.status) << "token '" << c.token << "'";
        if (c.error) {
            EXPECT_EQ(nlohmann::json::parse(result->body), (nlohmann::json{{"ok", false}, {"error", c.error}}));
        }
        // "s3cret!" contains the real token, so this also fails if a reply repeats the token that
        // was offered.
        EXPECT_EQ(result->body.find("s3cret"), std::string::npos);
    }
    // Five requests were sent and only the last had the right token, so exactly one may have
    // arrived.
    EXPECT_EQ(served.dispatchedCount(), 1u);

    // Viewing is open here; the facts say what actions need.
    auto facts = client.Get("/api/console");
    ASSERT_TRUE(facts);
    const auto body = nlohmann::json::parse(facts->body);
    EXPECT_EQ(body["access"]["actions"], "token");
    EXPECT_EQ(body["readers"], (nlohmann::json{"door-1", "door-2"}));
}

TEST(ConsoleAccess, ViewingBeyondLoopbackNeedsTheTokenUnlessOpen) {
    Served served(settingsFor("0.0.0.0", "s3cret"));
    auto client = served.client();
    auto refused = client.Get("/api/console/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "viewing needs the access token");
    // The facts are answered without a token so that a page can learn it needs one, but the reader
    // names are held back until viewing is allowed.
    auto facts = nlohmann::json::parse(client.Get("/api/console")->body);
    EXPECT_EQ(facts["access"]["view"], "token");
    EXPECT_FALSE(facts.contains("readers"));
    // The page itself is served to anyone: it asks for the token.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST(ConsoleActions, TakesOnlySameOriginJsonAndPassesTheCommandThrough) {
    Served served(settingsFor("127.0.0.1", ""));
    auto client = served.client();
    struct Case {
        const char* what;
        std::string body, type;
        httplib::Headers headers;
        int status;
    };
    // Loopback without a token leaves actions open, so none of these refusals is about the token.
    // A browser can send the first two content types to another site without asking that site
    // first, which is why the type must be JSON. JSON allows leading spaces, so the 70000 in the
    // last row leave the body valid and only its size can be refused.
    const Case cases[] = {
        {"a form post", kAction, "application/x-www-form-urlencoded", {}, 415},
        {"text/plain", kAction, "text/plain", {}, 415},
        {"another site", kAction, "application/json", {{"Origin", "http://evil.example"}}, 403},
        {"not JSON", "{reader", "application/json", {}, 400},
        {"no command", R"({"reader":"door-1"})", "application/json", {}, 400},
        {"reader not a string", R"({"reader":1,"command":{}})", "application/json", {}, 400},
        {"too large", std::string(70000, ' ') + kAction, "application/json", {}, 413},
    };
    for (const auto& c : cases) {
        auto result = postAction(client, "", c.body, c.type, c.headers);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
    }
    EXPECT_EQ(served.dispatchedCount(), 0u);

    // A charset parameter must not spoil the content type match, and an Origin naming the server's
    // own host and port must pass. The port is put in at run time because the system chose it.
    auto taken = postAction(client, "", kAction, "application/json; charset=utf-8",
                            {{"Origin", "http://127.0.0.1:" + std::to_string(served.port())}});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200);
    EXPECT_EQ(nlohmann::json::parse(taken->body), (nlohmann::json{{"id", "c1"}, {"ok", true}, {"power", 27}}));
    const auto [reader, command] = served.lastDispatched();
    EXPECT_EQ(reader, "door-1");
    // The dispatcher gets the inner command object only, without the envelope that names the
    // reader.
    EXPECT_EQ(command, (nlohmann::json{{"id", "c1"}, {"command", "get"}, {"setting", "power"}}));
}

// Returns a pointer into data, or null if the reader is not there, so data must outlive the
// result. Entries that are not objects are skipped, since a reader list can also hold plain names,
// as in /api/console. The "readers" key must exist: operator[] on const JSON does not add a
// missing one.
const nlohmann::json* readerNamed(const nlohmann::json& data, const std::string& name) {
    for (const auto& reader : data["readers"])
        if (reader.is_object() && reader["name"] == name) return &reader;
    return nullptr;
}

TEST(ConsoleStream, SaysHelloThenSnapshotThenOnlyChanges) {
    Served served(settingsFor("127.0.0.1", ""));
    // Recorded before the stream opens, so this read has to arrive in the snapshot.
    served.view().recordRead("door-1", {"E201", "3000", 1, -48, Clock::now()});
    auto client = served.client();
    bool added = false;
    const auto events = test::readEvents(client, [&](const auto& events) {
        // Three events are the hello, the snapshot and a first update. Recording door-2's read
        // only then means it cannot be in the snapshot and must come as a change. The flag keeps
        // it to one read, even if the condition is checked again at the same size.
        if (events.size() == 3 && !added) {
            served.view().recordRead("door-2", {"E299", "3000", 4, -61.5, Clock::now()});
            added = true;
        }
        const auto* door2 = readerNamed(events.back().second, "door-2");
        return events.size() > 3 && door2 && !(*door2)["tags"].empty();
    });
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].first, "hello");
    EXPECT_EQ(events[0].second["gateway"], "dock");
    EXPECT_EQ(events[0].second["settings"][1], (nlohmann::json{{"name", "region"}, {"value", "region code"}}));
    EXPECT_EQ(events[0].second["access"]["actions"], "open");
    EXPECT_EQ(events[1].first, "snapshot");
    EXPECT_EQ(events[1].second["readers"][0]["tags"][0]["epc"], "E201");
    for (size_t i = 2; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "changes");
        // The updates are shared: the first after the snapshot may repeat a
        // row changed since the update before; after it door-1's rate moves,
        // its row is not sent again.
        if (const auto* door1 = readerNamed(events[i].second, "door-1"); door1 && i > 2)
            EXPECT_TRUE((*door1)["tags"].empty());
    }
    const auto& door2 = *readerNamed(events.back().second, "door-2");
    EXPECT_EQ(door2["tags"][0]["epc"], "E299");
    // Comparing doubles with == is exact here because -61.5 has an exact binary form.
    EXPECT_EQ(door2["tags"][0]["rssi_last"], -61.5);
}

TEST(ConsoleStream, LimitsOpenStreamsAndEndsThemOnStop) {
    auto settings = settingsFor("127.0.0.1", "");
    // With one stream allowed, the first client uses up the limit and the second must be refused.
    settings.maxStreams = 1;
    Served served(settings);
    // The main thread polls opened while the other writes it, so it is atomic. ended needs no such
    // care, as it is read only after the join.
    std::atomic<bool> opened{false};
    std::chrono::steady_clock::time_point ended;
    std::thread first([&] {
        auto client = served.client();
        // Returning true keeps the stream open, so Get returns only when the server ends it or the
        // read fails. The first bytes to arrive prove that the stream is open.
        client.Get("/api/console/events", [&](const char*, size_t) {
            opened = true;
            return true;
        });
        ended = std::chrono::steady_clock::now();
    });
    while (!opened) std::this_thread::sleep_for(10ms);

    auto client = served.client();
    auto second = client.Get("/api/console/events");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    // The refusal names the setting to raise, so an operator can act on it.
    EXPECT_NE(nlohmann::json::parse(second->body)["error"].get<std::string>().find("console.max_streams"),
              std::string::npos);

    const auto stopped = std::chrono::steady_clock::now();
    served.console().stop();
    first.join();
    // The 1 s bound is well under the client's 5 s read timeout, so a stream that merely timed out
    // cannot pass for one that was ended.
    EXPECT_LT(ended - stopped, 1s);
}

TEST(ConsolePage, IsServedFromTheProgramWithATightPolicy) {
    Served served(settingsFor("127.0.0.1", ""));
    auto client = served.client();
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    // Each path is matched with a piece of text from its own content, so two files swapped under
    // the right types would still be noticed.
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "/console/app.js"},
        {"/console/app.js", "text/javascript; charset=utf-8", "/api/console/events"},
        {"/console/style.css", "text/css; charset=utf-8", ".table-box"},
        {"/console/icon.svg", "image/svg+xml", "<svg"},
    };
    for (const auto& c : cases) {
        auto result = client.Get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 200) << c.path;
        EXPECT_EQ(result->get_header_value("Content-Type"), c.type) << c.path;
        EXPECT_NE(result->body.find(c.contains), std::string::npos) << c.path;
        // The policy is expected on every path, scripts and styles included. A substring is
        // searched for, so other directives may stand beside it.
        EXPECT_NE(result->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    }
}

// Keeps a file with the given text on disk for as long as the object lives. The process id keeps
// parallel test runs apart and the counter keeps files within one run apart, so the first name
// ends in "-1".
class TempFile {
public:
    explicit TempFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("console-token-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int made_ = 0;
    std::filesystem::path path_;
};

TEST(ConsoleConfig, ReadsTheTokenFromAFileOrTheEnvironmentAndNamesEveryBadKey) {
    // The spaces and the newline around the token must be trimmed away: "file-token" is expected.
    // The second file holds nothing but a newline, so it is empty after trimming and counts as an
    // error.
    TempFile tokenFile("  file-token\n");
    TempFile emptyFile("\n");
    // Answers in place of the process environment, with null for an unset variable, so the test
    // does not depend on where it runs.
    const auto environment = [](const char* name) -> const char* {
        return std::string(name) == "CONSOLE_TOKEN" ? "env-token" : nullptr;
    };
    struct Case {
        std::string toml;
        std::string token;
        std::vector<std::string> errorKeys;
    };
    // Giving both sources is reported under console.token_file, yet the file's token is still
    // taken. The row with three bad values expects three errors in that order, so parsing must go
    // on after the first. An unknown key is an error too. Paths are in single quotes because TOML
    // then reads backslashes literally.
    const Case cases[] = {
        {"", "", {}},
        {"token_file = '" + tokenFile.path() + "'", "file-token", {}},
        {"token_env = 'CONSOLE_TOKEN'", "env-token", {}},
        {"token_env = 'UNSET_TOKEN'", "", {"console.token_env"}},
        {"token_file = '" + emptyFile.path() + "'", "", {"console.token_file"}},
        {"token_file = '/nonexistent/token'", "", {"console.token_file"}},
        {"token_file = '" + tokenFile.path() + "'\ntoken_env = 'CONSOLE_TOKEN'", "file-token", {"console.token_file"}},
        {"token_file = 3", "", {"console.token_file"}},
        {"open_view = 'yes'", "", {"console.open_view"}},
        {"refresh_ms = 50\nmax_streams = 0\ntags_per_reader = 2.5", "", {"console.refresh_ms", "console.max_streams", "console.tags_per_reader"}},
        {"refesh_ms = 500", "", {"console.refesh_ms"}},
    };
    for (const auto& c : cases) {
        const toml::table table = toml::parse(c.toml);
        std::vector<ConfigError> errors;
        const auto settings = parseConsoleSettings(&table, "0.0.0.0", errors, environment);
        std::vector<std::string> keys;
        for (const auto& error : errors) {
            keys.push_back(error.key);
            // Reasons may name a key such as token_file, but must not show the token's value. The
            // values are spelt with hyphens, so they cannot match a key name by chance.
            EXPECT_EQ(error.reason.find("token\n"), std::string::npos);
            EXPECT_EQ(error.reason.find("file-token"), std::string::npos);
            EXPECT_EQ(error.reason.find("env-token"), std::string::npos);
        }
        EXPECT_EQ(keys, c.errorKeys) << c.toml;
        EXPECT_EQ(settings.token, c.token) << c.toml;
        EXPECT_EQ(settings.listenHost, "0.0.0.0");
    }
}

}  // namespace
}  // namespace tavoro::gateway::console
