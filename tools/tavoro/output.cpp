/*
 * Turns results into text for people or for programs. A Record gathers fields in the order they
 * are added and renders each one twice at that moment, as shown text and as a JSON fragment.
 * Printer then picks one of the two renderings, so code that fills a Record need not know the
 * output mode. Tables for people take the same fields through rowText, which returns the line and
 * leaves the writing to its caller.
 */
#include "output.h"

#include <algorithm>

namespace tavoro::cli {
namespace {

// Changes only the human label: "exit_code" reads "exit code", while JSON keeps the underscore.
// The length stays the same, so print can measure the raw key.
std::string label(const std::string& key) {
    std::string text = key;
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

}  // namespace

std::string jsonQuoted(const std::string& text) {
    std::string quoted = "\"";
    // Read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and fall under
    // the 0x20 test; they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    quoted += escaped;
                } else {
                    quoted += static_cast<char>(c);
                }
        }
    }
    return quoted + "\"";
}

Record& Record::text(const std::string& key, const std::string& value) {
    m_fields.push_back({key, value, jsonQuoted(value)});
    return *this;
}

Record& Record::number(const std::string& key, int64_t value) {
    return number(key, value, std::to_string(value));
}

Record& Record::number(const std::string& key, int64_t value, const std::string& shown) {
    m_fields.push_back({key, shown, std::to_string(value)});
    return *this;
}

Record& Record::decimal(const std::string& key, double value, int precision) {
    char text[64];
    // Both renderings share the rounded text, so 25.46 at precision 1 is 25.5 for programs too.
    std::snprintf(text, sizeof text, "%.*f", precision, value);
    m_fields.push_back({key, text, text});
    return *this;
}

Record& Record::boolean(const std::string& key, bool value) {
    m_fields.push_back({key, value ? "yes" : "no", value ? "true" : "false"});
    return *this;
}

Record& Record::numbers(const std::string& key, const std::vector<int64_t>& values,
                        const std::string& shown) {
    std::string json = "[";
    // The comma goes before each element but the first; an empty list gives [].
    for (size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + std::to_string(values[i]);
    m_fields.push_back({key, shown, json + "]"});
    return *this;
}

std::string Record::toJson() const {
    std::string json = "{";
    for (size_t i = 0; i < m_fields.size(); ++i)
        json += (i ? "," : "") + jsonQuoted(m_fields[i].key) + ":" + m_fields[i].json;
    return json + "}";
}

void Printer::print(const Record& record, bool flush) const {
    if (m_json) {
        std::fprintf(m_out, "%s\n", record.toJson().c_str());
    } else {
        // A field with nothing to show (no extra data, an empty hopping
        // table) would print as a bare label, a header over nothing.
        size_t width = 0;
        // Hidden fields do not widen the label column. With the keys antenna and worktime the
        // width is 8, and one more for the colon pads both labels to 9.
        for (const Record::Field& field : record.fields())
            if (!field.shown.empty()) width = std::max(width, field.key.size());
        for (const Record::Field& field : record.fields())
            if (!field.shown.empty())
                std::fprintf(m_out, "%-*s  %s\n", static_cast<int>(width + 1),
                             (label(field.key) + ":").c_str(), field.shown.c_str());
    }
    if (flush) std::fflush(m_out);
}

std::string Printer::rowText(const Record& record, const std::vector<int>& widths) {
    std::string line;
    const std::vector<Record::Field>& fields = record.fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        // A column without a width is not padded, and a value wider than its column pushes the
        // rest of the row to the right.
        const int width = i < widths.size() ? widths[i] : 0;
        char cell[512];
        std::snprintf(cell, sizeof cell, "%-*s", width, fields[i].shown.c_str());
        line += (i ? "  " : "") + std::string(cell);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

}  // namespace tavoro::cli
