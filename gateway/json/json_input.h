// JSON that comes from outside the gateway (MQTT commands, HTTP bodies) and
// text of it quoted back in replies. A quoted piece is cut at a character
// boundary, so a reply stays valid UTF-8 whatever the sender put in; nesting
// is bounded before a document is built, because copying, comparing and
// writing JSON recurse once per level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavoro::gateway {

// Commands nest three or four levels ({"command": {"value": {"1": 200}}}).
constexpr size_t kMaxJsonDepth = 32;

// At most `maxBytes` of `text`, cut before a character that would not fit
// whole, with "..." appended when anything was cut.
std::string shortText(std::string_view text, size_t maxBytes);

// A value as JSON text for a message, at most `maxBytes` (cut as above);
// invalid UTF-8 in it is replaced.
std::string shortJson(const nlohmann::json& value, size_t maxBytes);

// JSON text as sent: replaces invalid UTF-8 instead of throwing.
std::string safeDump(const nlohmann::json& value, int indent = -1);
std::string safeDump(const nlohmann::ordered_json& value, int indent = -1);

// Parses outside input: a discarded value when `text` is not JSON or nests
// deeper than `maxDepth`; `why` then says which, in words.
nlohmann::json parseJsonInput(std::string_view text, std::string* why = nullptr, size_t maxDepth = kMaxJsonDepth);

}  // namespace tavoro::gateway
