// Host names and IPv6 addresses for the C++ API's TCP endpoints: the text
// checks and the system's lookup. The C exports take dotted addresses only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// An IPv6 address as text ("::1", "fd00::5"), without brackets.
bool isIPv6Address(const std::string& text);

// One address of a host with the port, as the system's socket calls take it
// (a sockaddr_in or sockaddr_in6), for SystemLink::tcpConnectTo.
struct HostAddress {
    std::string text;  // "127.0.0.1", "::1"
    std::array<uint8_t, 128> socketAddress{};
    uint32_t length = 0;
};

struct HostAddresses {
    std::vector<HostAddress> addresses;  // in the order they are to be tried; empty when none
    std::string error;                   // why none, in words
    int32_t systemError = 0;             // errno or WSAGetLastError behind it, 0 when none
    int32_t resolverError = 0;           // getaddrinfo's own answer, 0 when it found some
};

// Every IPv4 and IPv6 address of `host` with `port`: a host name asked of
// the system (waiting as lookUpIPv4 does), or an IPv6 or dotted IPv4
// address as written, without a lookup.
HostAddresses lookUpAddresses(const std::string& host, uint16_t port);

}  // namespace tavoro::link
