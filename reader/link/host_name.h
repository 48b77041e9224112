// Host names for the C++ API's TCP endpoints: the text check and the
// system's lookup. The C exports take dotted addresses only.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::link {

// A DNS-style name: dot-separated labels of letters, digits and hyphens
// (1 to 63 characters, no hyphen at either end), 253 characters at most, a
// trailing dot allowed, and at least one letter (all digits is an address).
bool isHostName(const std::string& text);

struct HostLookup {
    bool found = false;
    std::string address;      // dotted IPv4, the first the system gives
    std::string error;        // why not, in words
    int32_t systemError = 0;  // errno or WSAGetLastError behind it, 0 when none
    int32_t resolverError = 0;  // getaddrinfo's own answer (an EAI_ or WSA code), 0 when it found one
};

// Asks the system (hosts file, DNS) for an IPv4 address of `name`. Waits as
// long as the system's resolver does: a name server that does not answer
// holds the call for its time-out.
HostLookup lookUpIPv4(const std::string& name);

}  // namespace tavoro::link
