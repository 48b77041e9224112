/*
 * Reads the [console] table into ConsoleSettings, starting from the defaults and replacing a value
 * only when it is valid. Problems are appended to the caller's error list and parsing goes on, so
 * one run reports them together; the caller has to look at that list before it uses the result.
 * The environment and the file reader are passed in, which lets a caller replace both.
 */
#include "console_settings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tavoro::gateway::console {

namespace {

constexpr size_t kMaxTokenBytes = 4096;

std::string trimmed(std::string text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    // For text of blanks only, the first loop has emptied it already, and substr(0) of an empty
    // string is valid.
    size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
}

// A config value as it was written, for messages.
std::string shown(const toml::node& node) {
    std::ostringstream text;
    // The node may hold any TOML type, so the visitor is generic and leaves the formatting to
    // toml++.
    node.visit([&text](const auto& value) { text << value; });
    return text.str();
}

}  // namespace

std::optional<std::string> readFileBounded(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra byte lets the caller tell a file of exactly `limit` bytes from a larger one.
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early sets the fail and end bits but not bad, so a short file is no error:
    // for 20 bytes gcount() is 20, and the buffer is cut to that.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

ConsoleSettings parseConsoleSettings(const toml::table* console, const std::string& listenHost,
                                     std::vector<ConfigError>& errors,
                                     const std::function<const char*(const char*)>& getenv,
                                     const ReadFile& readFile) {
    ConsoleSettings settings;
    settings.listenHost = listenHost;
    if (!console) return settings;
    const auto fail = [&](const toml::node* at, const std::string& key, const std::string& reason) {
        errors.push_back({at, "console." + key, reason});
    };
    static const char* const known[] = {"token_file", "token_env", "open_view", "refresh_ms", "max_streams",
                                        "tags_per_reader"};
    for (const auto& [key, value] : *console)
        if (std::find(std::begin(known), std::end(known), key.str()) == std::end(known))
            fail(&value, std::string(key.str()), "unknown key");

    const auto* tokenFile = console->get("token_file");
    const auto* tokenEnv = console->get("token_env");
    // Only reports the conflict; the file is then still read, so its own errors show up too.
    if (tokenFile && tokenEnv) fail(tokenFile, "token_file", "give token_file or token_env, not both");
    if (tokenFile) {
        if (!tokenFile->is_string()) {
            fail(tokenFile, "token_file", "must be a path (a string)");
        } else {
            // The messages below name the path and leave out what the file holds, since that may
            // be a token.
            const std::string path = tokenFile->as_string()->get();
            // A token is a line; reading a device such as /dev/zero must end.
            const auto text = readFile(path, kMaxTokenBytes);
            if (!text) fail(tokenFile, "token_file", "cannot read " + path);
            else if (text->size() > kMaxTokenBytes)
                fail(tokenFile, "token_file", path + " is larger than " + std::to_string(kMaxTokenBytes) + " bytes");
            else if ((settings.token = trimmed(*text)).empty()) fail(tokenFile, "token_file", path + " is empty");
        }
    } else if (tokenEnv) {
        if (!tokenEnv->is_string()) {
            fail(tokenEnv, "token_env", "must be the name of an environment variable (a string)");
        } else {
            const std::string name = tokenEnv->as_string()->get();
            const char* value = getenv(name.c_str());
            // The lookup returns null for an unset variable, which is treated like an empty one.
            settings.token = value ? trimmed(value) : std::string();
            if (settings.token.empty()) fail(tokenEnv, "token_env", "$" + name + " is not set, or empty");
        }
    }

    if (const auto* openView = console->get("open_view")) {
        if (!openView->is_boolean()) fail(openView, "open_view", "must be true or false");
        else settings.openView = openView->as_boolean()->get();
    }
    // Applies a value only within low and high, both included. refresh_ms = 50 is reported with
    // its range, and the refresh stays at 500 ms.
    const auto integer = [&](const char* key, int64_t low, int64_t high, auto apply) {
        const auto* node = console->get(key);
        if (!node) return;
        const auto value = node->value<int64_t>();
        // value<int64_t>() also converts a whole float such as 500.0, so the node's own type is
        // checked as well.
        if (!node->is_integer() || !value || *value < low || *value > high)
            fail(node, key, "must be an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                                " (got " + shown(*node) + ")");
        else apply(*value);
    };
    integer("refresh_ms", 100, 10000, [&](int64_t v) { settings.refresh = std::chrono::milliseconds(v); });
    integer("max_streams", 1, 64, [&](int64_t v) { settings.maxStreams = static_cast<unsigned>(v); });
    integer("tags_per_reader", 1, 100000, [&](int64_t v) { settings.limits.tagsPerReader = static_cast<size_t>(v); });
    return settings;
}

}  // namespace tavoro::gateway::console
