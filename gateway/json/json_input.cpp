/*
 * Parses outside JSON in two passes over the same text: the first builds nothing and only tracks
 * nesting, the second builds the document once the first has accepted the text. The other helpers
 * go the opposite way, from a value to text for a reply, replacing bad UTF-8 before any cut.
 */
#include "json_input.h"

namespace tavoro::gateway {
namespace {

using nlohmann::json;

// Counts the levels while the parser reads and stops it at the first one too many.
class DepthLimit : public nlohmann::json_sax<json> {
public:
    explicit DepthLimit(size_t maxDepth) : m_maxDepth(maxDepth) {}
    bool tooDeep() const { return m_tooDeep; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // m_tooDeep stays false here, which is how parseJsonInput tells bad syntax from depth.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Objects and arrays count alike, scalars not at all: with a limit of 2, [[1]] passes and
    // [[[1]]] stops at its third bracket.
    bool enter() {
        if (++m_depth <= m_maxDepth) return true;
        m_tooDeep = true;
        return false;
    }
    bool leave() {
        --m_depth;
        return true;
    }

    size_t m_maxDepth;
    size_t m_depth = 0;
    bool m_tooDeep = false;
};

bool continuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string shortText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text[end] is the first byte dropped, so the cut is good once that byte starts a character:
    // "aé" (61 C3 A9) cut at 2 steps back to 1 and gives "a...". The dots come on top of maxBytes.
    size_t end = maxBytes;
    // Back to the start of the character the cut falls in (at most 3 bytes back).
    while (end > 0 && continuationByte(static_cast<unsigned char>(text[end]))) --end;
    return std::string(text.substr(0, end)) + "...";
}

std::string safeDump(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string safeDump(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string shortJson(const json& value, size_t maxBytes) { return shortText(safeDump(value), maxBytes); }

json parseJsonInput(std::string_view text, std::string* why, size_t maxDepth) {
    DepthLimit limit(maxDepth);
    if (!json::sax_parse(text.begin(), text.end(), &limit)) {
        if (why)
            *why = limit.tooDeep() ? "JSON that nests deeper than " + std::to_string(maxDepth) + " levels"
                                   : std::string("not JSON");
        // Discarded is not null: the text null is valid JSON and comes back as a null value.
        return json(json::value_t::discarded);
    }
    return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace tavoro::gateway
