// Commands to a reader as data: a JSON object in, a JSON reply out, the same
// for every transport (MQTT `P/G/R/command`, the HTTP console). A command
// is checked completely before it reaches the reader; it then runs on the
// reader's thread with inventory paused.
//
//   {"id": 7, "command": "read", "bank": "user", "start": 0, "count": 2}
//   {"id": 7, "reader": "door-1", "command": "read", "ok": true, "result": {"data": "CAFE0001", "words": 2}}
//   {"id": 7, "reader": "door-1", "command": "read", "ok": false, "error": "..."}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader_supervisor.h"

namespace tavoro::gateway {

// Larger command payloads are refused unread.
constexpr size_t kMaxCommandBytes = 64 * 1024;

// What a request that made the gateway fail inside is answered; the cause
// goes to the log only.
constexpr const char* kInternalError = "the gateway could not handle this request (an internal error; the log says more)";

class CommandDispatcher {
public:
    using Done = std::function<void(const nlohmann::json& reply)>;

    explicit CommandDispatcher(std::vector<ReaderSupervisor*> readers);
    // The readers commands go to from now on (a reload); a command already
    // handed to one that left is answered by it.
    void setReaders(const std::vector<std::shared_ptr<ReaderSupervisor>>& readers);

    // Checks `command` and runs it on its reader: the one `reader` names
    // (the topic it came on), else the command's "reader" field. `done`
    // gets the reply on the reader's thread, or at once when refused.
    void dispatch(const nlohmann::json& command, const std::string& reader, Done done);
    // The same for a payload that still has to be parsed.
    void dispatchText(std::string_view payload, const std::string& reader, Done done);
    // Waits for the reply (HTTP handlers); an error reply after `timeout`.
    nlohmann::json run(const nlohmann::json& command, const std::string& reader = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Replies by command name ("?" for unparsable ones) and outcome.
    std::map<std::pair<std::string, bool>, uint64_t> counts() const;
    // The names of the commands, for messages and docs.
    static std::string commandNames();
    // A reply as sent: id, reader, command, ok, then result or error.
    static std::string replyText(const nlohmann::json& reply);
    // The reply to a command whose handling failed inside the gateway.
    static nlohmann::json internalErrorReply(const std::string& reader);
    // A refusal before the command was looked at (no id known).
    static nlohmann::json refusal(const std::string& reader, const std::string& error);

private:
    void count(const nlohmann::json& reply);

    std::shared_ptr<ReaderSupervisor> readerNamed(const std::string& name) const;

    mutable std::mutex m_readersMutex;
    std::map<std::string, std::shared_ptr<ReaderSupervisor>> m_readers;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, bool>, uint64_t> m_counts;
};

}  // namespace tavoro::gateway
