// A reader's host as tavoro::Endpoint takes it: a dotted IPv4 address.
#pragma once

#include <optional>
#include <string>

namespace orvalis::driver {

// The text itself when it is a dotted IPv4 address, else the first IPv4
// address the system's resolver gives for the name; none, with the
// resolver's words, when there is none.
std::optional<std::string> resolveIpv4(const std::string& host, std::string& why);

}  // namespace orvalis::driver
