// Reads a console event stream in a test: every complete event as
// (name, JSON data), until `enough` says so or the time is up.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavoro::gateway::console::test {

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Feeds each arriving chunk to a buffer and parses what is complete. Returning false from the
// receiver makes httplib cancel the endless GET, so its result is not looked at. Both `enough` and
// the deadline are tested when a chunk arrives, not in between.
inline Events readEvents(httplib::Client& client, const std::function<bool(const Events&)>& enough,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Events events;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    client.Get("/api/console/events", [&](const char* data, size_t size) {
        buffer.append(data, size);
        // A chunk can end in mid-event: "event: a\ndata: {}\n\neve" yields one event and leaves
        // "eve" for the next chunk.
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            std::istringstream lines(buffer.substr(0, end));
            buffer.erase(0, end + 2);
            std::string name, payload;
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) payload += line.substr(6);
            }
            // A block without data, such as a comment line, adds no event.
            if (!payload.empty()) events.emplace_back(name, nlohmann::json::parse(payload));
        }
        return !enough(events) && std::chrono::steady_clock::now() < deadline;
    });
    return events;
}

// Each reader as a page holds it after the events: the latest of each field,
// the tag rows merged by EPC (emptied by "reset"), "tags" an object by EPC;
// the readers an update says were removed are dropped.
inline std::map<std::string, nlohmann::json> foldReaders(const Events& events) {
    std::map<std::string, nlohmann::json> readers;
    for (const auto& [name, data] : events) {
        if (name != "snapshot" && name != "changes") continue;
        if (name == "snapshot") readers.clear();
        for (const auto& gone : data.value("removed", nlohmann::json::array())) readers.erase(gone.get<std::string>());
        for (const auto& update : data["readers"]) {
            nlohmann::json& reader = readers[update["name"].get<std::string>()];
            if (update.value("reset", false) || !reader.contains("tags")) reader["tags"] = nlohmann::json::object();
            for (const auto& [key, value] : update.items())
                if (key != "tags") reader[key] = value;
            for (const auto& tag : update["tags"]) reader["tags"][tag["epc"].get<std::string>()].update(tag);
        }
    }
    return readers;
}

}  // namespace tavoro::gateway::console::test
