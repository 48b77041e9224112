/*
 * Checks whether text has the form of a DNS name and asks the system's resolver for an IPv4
 * address. The two are independent: the lookup does not run the check, so a caller who wants it
 * must call it first. A failed lookup is described in the returned struct's error fields.
 */
#include "host_name.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <cstring>

namespace tavoro::link {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string dotted(const in_addr& address) {
    uint8_t octets[4];
    // The address is held in network byte order, so its bytes in memory are already in reading
    // order on any host.
    std::memcpy(octets, &address, sizeof octets);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

}  // namespace

bool isHostName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    bool letter = false;
    size_t labelStart = 0;
    // Runs one step past the end so that the last label is checked like the others: "a.b" closes
    // labels at i = 1 and i = 3.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const size_t length = i - labelStart;
            // The zero test must come first: it refuses "a..b" at i = 2 and keeps both hyphen
            // tests inside the label.
            if (length == 0 || length > 63 || name[labelStart] == '-' || name[i - 1] == '-') return false;
            labelStart = i + 1;
            continue;
        }
        const char c = name[i];
        if (isLetter(c)) letter = true;
        else if (!isDigit(c) && c != '-') return false;
    }
    return letter;
}

HostLookup lookUpIPv4(const std::string& name) {
    HostLookup lookup;
#if defined(_WIN32)
    WSADATA started;
    const int startup = WSAStartup(MAKEWORD(2, 2), &started);
    if (startup != 0) {
        lookup.error = "the sockets library did not start";
        lookup.systemError = startup;
        return lookup;
    }
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    lookup.resolverError = error;
    if (error == 0 && found != nullptr) {
        lookup.found = true;
        lookup.address = dotted(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
        freeaddrinfo(found);
    } else {
#if defined(_WIN32)
        lookup.systemError = WSAGetLastError();
        lookup.error = "no IPv4 address found for " + name;
#else
        // errno belongs to this failure only with EAI_SYSTEM, and is taken before building the
        // message can change it.
        lookup.systemError = error == EAI_SYSTEM ? errno : 0;
        lookup.error = "no IPv4 address found for " + name + " (" + gai_strerror(error) + ")";
#endif
    }
#if defined(_WIN32)
    WSACleanup();
#endif
    return lookup;
}

}  // namespace tavoro::link
