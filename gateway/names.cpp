/*
 * Checks text that is to become MQTT topic levels, and takes the reader's name back out of a
 * command topic. The prefix check cuts its text at '/' and puts each piece through the level
 * check, so both keep one alphabet. That alphabet has no '/', '+' or '#', so a name that passes
 * stays one level and cannot act as a wildcard.
 */
#include "names.h"

namespace tavoro::gateway {

std::optional<std::string> topicLevelProblem(const std::string& name) {
    if (name.empty()) return std::string("must not be empty");
    if (name.size() > 64) return std::string("must be at most 64 characters");
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain)
            return "\"" + name + "\" may hold only letters, digits, '.', '_' and '-' (it is an MQTT topic level)";
    }
    return std::nullopt;
}

std::optional<std::string> topicPrefixProblem(const std::string& prefix) {
    size_t start = 0;
    while (true) {
        const size_t slash = prefix.find('/', start);
        const std::string level = prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty prefix and a leading, trailing or doubled '/' each give an empty level, which
        // is refused here.
        if (topicLevelProblem(level))
            return "\"" + prefix + "\": every level between '/' must be 1 to 64 of A-Z a-z 0-9 . _ -";
        if (slash == std::string::npos) return std::nullopt;
        start = slash + 1;
    }
}

std::optional<std::string> Topics::readerOfCommand(const std::string& topic) const {
    const std::string head = prefix + "/" + gateway + "/";
    const std::string tail = "/command";
    // The size test leaves at least one character for the reader: "a/b/command" has 11 characters,
    // "a/b/" and "/command" together 12.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::string reader = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (reader.find('/') != std::string::npos) return std::nullopt;
    return reader;
}

}  // namespace tavoro::gateway
