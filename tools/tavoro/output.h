// One result printed either for people ("label: value" lines) or as one JSON
// object per line for programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tavoro::cli {

std::string jsonQuoted(const std::string& text);

class Record {
public:
    Record& text(const std::string& key, const std::string& value);
    Record& number(const std::string& key, int64_t value);
    Record& decimal(const std::string& key, double value, int precision);
    Record& boolean(const std::string& key, bool value);
    // Shown to people as `shown`, to programs as a number.
    Record& number(const std::string& key, int64_t value, const std::string& shown);
    Record& numbers(const std::string& key, const std::vector<int64_t>& values,
                    const std::string& shown);

    struct Field {
        std::string key;
        std::string shown;
        std::string json;
    };
    const std::vector<Field>& fields() const { return m_fields; }
    std::string toJson() const;

private:
    std::vector<Field> m_fields;
};

class Printer {
public:
    Printer(bool json, std::FILE* out) : m_json(json), m_out(out) {}
    bool json() const { return m_json; }
    std::FILE* stream() const { return m_out; }

    // People: one "label: value" line per field, labels aligned. Programs: one
    // line. Flushed unless the caller flushes a batch of them itself.
    void print(const Record& record, bool flush = true) const;
    // One line of a table for people: the fields' values, each padded to `widths`,
    // with its newline.
    static std::string rowText(const Record& record, const std::vector<int>& widths);

private:
    bool m_json;
    std::FILE* m_out;
};

}  // namespace tavoro::cli
