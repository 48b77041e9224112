/*
 * Turns a host name or dotted address into dotted IPv4 text, asking the system's resolver only
 * when the text is not an address already.
 */
#include "driver/device/host_address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace orvalis::driver {

namespace {

#if defined(_WIN32)
// getaddrinfo needs Winsock started; the link starts and ends its own.
class SocketsStarted {
public:
    // Winsock counts its starts, so each successful one needs its own cleanup, and a failed one
    // must have none.
    SocketsStarted() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketsStarted() {
        if (started_) WSACleanup();
    }
    SocketsStarted(const SocketsStarted&) = delete;
    SocketsStarted& operator=(const SocketsStarted&) = delete;

private:
    bool started_ = false;
};
#endif

// inet_pton takes only the full four-part form; a short one such as "10.1" goes to the resolver.
bool isDottedIpv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

std::optional<std::string> resolveIpv4(const std::string& host, std::string& why) {
#if defined(_WIN32)
    SocketsStarted sockets;
#endif
    if (isDottedIpv4(host)) return host;
    addrinfo hints{};
    // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || !found) {
        why = "the name " + host + " does not resolve to an IPv4 address (resolver error " +
              std::to_string(result) + ")";
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    // address points into this list, so it is freed only after the text has been made.
    freeaddrinfo(found);
    return std::string(text);
}

}  // namespace orvalis::driver
