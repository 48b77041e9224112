// Names that become MQTT topic levels (the gateway id, reader names) and
// the topics built from them.
#pragma once

#include <optional>
#include <string>

namespace tavoro::gateway {

// Why `name` cannot be one topic level, or nothing: 1 to 64 characters of
// A-Z a-z 0-9 . _ - (no '/', no wildcards, nothing a metrics label or a
// shell would have to quote).
std::optional<std::string> topicLevelProblem(const std::string& name);
// Why `prefix` cannot lead every topic: one or more such levels joined by '/'.
std::optional<std::string> topicPrefixProblem(const std::string& prefix);

struct Topics {
    std::string prefix;
    std::string gateway;

    std::string gatewayStatus() const { return prefix + "/" + gateway + "/status"; }
    std::string readerBase(const std::string& reader) const { return prefix + "/" + gateway + "/" + reader; }
    std::string reads(const std::string& reader) const { return readerBase(reader) + "/reads"; }
    std::string readerStatus(const std::string& reader) const { return readerBase(reader) + "/status"; }
    std::string command(const std::string& reader) const { return readerBase(reader) + "/command"; }
    std::string commandReply(const std::string& reader) const { return command(reader) + "/reply"; }
    // The subscription that takes every reader's commands.
    std::string commandFilter() const { return prefix + "/" + gateway + "/+/command"; }
    // The reader a command topic names, or nothing when it is not one.
    std::optional<std::string> readerOfCommand(const std::string& topic) const;
};

}  // namespace tavoro::gateway
