/*
 * Checks host text by its form alone and asks the system's resolver for addresses. Both lookups
 * take the same path: a SocketsForLookup is made first and lives until the return, getaddrinfo
 * runs, and what it found is copied into the result before its list is freed. Failures come back
 * in the result as the resolver's code, a system error and a sentence.
 */
#include "host_name.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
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
    std::memcpy(octets, &address, sizeof octets);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

// The sockets library for one lookup (Windows: started for it and ended
// with it); `failed` is WSAStartup's error, 0 when it started.
struct SocketsForLookup {
#if defined(_WIN32)
    SocketsForLookup() {
        WSADATA started;
        failed = WSAStartup(MAKEWORD(2, 2), &started);
    }
    // WSACleanup must pair with a WSAStartup that succeeded, so a failed start is not undone.
    ~SocketsForLookup() {
        if (failed == 0) WSACleanup();
    }
#endif
    int failed = 0;
    static constexpr const char* kNotStarted = "the sockets library did not start";
};

}  // namespace

bool isHostName(const std::string& text) {
    std::string name = text;
    // Dropped before the length check, so 253 characters plus a final dot still pass, while "."
    // alone becomes empty and is refused.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    bool letter = false;
    size_t labelStart = 0;
    // Runs one step past the end so that the last label is checked like those followed by a dot.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const size_t length = i - labelStart;
            // The zero length test must come first: for ".a" it stops at i = 0, before name[i - 1]
            // would read ahead of the string. "a..b" fails here too, at i = 2 with labelStart 2.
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
    const SocketsForLookup sockets;
    if (sockets.failed != 0) {
        lookup.error = SocketsForLookup::kNotStarted;
        lookup.systemError = sockets.failed;
        return lookup;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list the same address once for each type.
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
        // Read while `sockets` is still alive, because its destructor calls WSACleanup after the
        // result is filled in.
        lookup.systemError = WSAGetLastError();
        lookup.error = "no IPv4 address found for " + name;
#else
        // errno has a meaning here only when the resolver answers EAI_SYSTEM.
        lookup.systemError = error == EAI_SYSTEM ? errno : 0;
        lookup.error = "no IPv4 address found for " + name + " (" + gai_strerror(error) + ")";
#endif
    }
    return lookup;
}

bool isIPv6Address(const std::string& text) {
    in6_addr address{};
    return text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

HostAddresses lookUpAddresses(const std::string& host, uint16_t port) {
    HostAddresses found;
    const SocketsForLookup sockets;
    if (sockets.failed != 0) {
        found.error = SocketsForLookup::kNotStarted;
        found.systemError = sockets.failed;
        return found;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    found.resolverError = error;
    if (error == 0) {
        for (const addrinfo* each = list; each != nullptr; each = each->ai_next) {
            // The size test keeps the memcpy below inside the fixed socketAddress array.
            if ((each->ai_family != AF_INET && each->ai_family != AF_INET6) ||
                each->ai_addrlen > sizeof(HostAddress::socketAddress))
                continue;
            HostAddress address;
            char text[INET6_ADDRSTRLEN] = {};
            const void* bytes = each->ai_family == AF_INET
                                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr)
                                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(each->ai_addr)->sin6_addr);
            inet_ntop(each->ai_family, const_cast<void*>(bytes), text, sizeof text);
            address.text = text;
            address.length = static_cast<uint32_t>(each->ai_addrlen);
            std::memcpy(address.socketAddress.data(), each->ai_addr, each->ai_addrlen);
            found.addresses.push_back(address);
        }
        freeaddrinfo(list);
    }
    // Tests the collected addresses, not `error`, so a list whose entries were all skipped also
    // counts as a failure, with resolverError 0.
    if (found.addresses.empty()) {
#if defined(_WIN32)
        found.systemError = error != 0 ? WSAGetLastError() : 0;
        found.error = "no address found for " + host;
#else
        found.systemError = error == EAI_SYSTEM ? errno : 0;
        found.error = "no address found for " + host + (error != 0 ? std::string(" (") + gai_strerror(error) + ")" : "");
#endif
    }
    return found;
}

}  // namespace tavoro::link
