/*
 * Accepts TCP connections on the IPv6 loopback and copies bytes to and from a port on 127.0.0.1.
 * start() opens the listener and a pipe, then hands both to a thread in run(), which sleeps in
 * poll() without a timeout. The destructor wakes it through the pipe, joins it, and only then
 * closes the descriptors it was using.
 */
#include "ipv6_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavoro::test {
namespace {

// The caller owns the returned socket; -1 means that no connection was made.
int connectIpv4Loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Moves what `from` has to `to`; false once either is finished.
bool pass(int from, int to) {
    char buffer[4096];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    // Zero is an orderly close by the peer, a negative value an error; both end the relay.
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
        // send() may take fewer bytes than offered, so the rest follows in the next round. Without
        // MSG_NOSIGNAL, a peer that has gone could end the whole process with SIGPIPE.
        const ssize_t n = ::send(to, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

}  // namespace

Ipv6Relay::~Ipv6Relay() {
    // There is no thread after a failed start(); then just the descriptors opened so far are
    // closed.
    if (m_thread.joinable()) {
        const char stop = 1;
        if (::write(m_stop[1], &stop, 1) < 0) {
        }
        m_thread.join();
    }
    for (int fd : {m_listener, m_stop[0], m_stop[1]})
        if (fd >= 0) ::close(fd);
}

bool Ipv6Relay::start(uint16_t ipv4Port, std::string* error) {
    m_target = ipv4Port;
    m_listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // The port is left at 0, so the kernel picks a free one, which getsockname() reads back.
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(m_stop) != 0) {
        *error = std::string("no listener on [::1]: ") + std::strerror(errno);
        return false;
    }
    m_port = ntohs(address.sin6_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void Ipv6Relay::run() {
    while (true) {
        pollfd waiting[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return;
        // The stop byte is never read, so the pipe stays readable for whichever poll() looks next.
        if (waiting[1].revents) return;
        if (!(waiting[0].revents & POLLIN)) continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++m_connections;
        // If this fails, the client has been counted already and is closed without any data.
        const int target = connectIpv4Loopback(m_target);
        while (target >= 0) {
            // The pipe is watched here too; otherwise the destructor's join would last as long as
            // the connection does.
            pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[2].revents) {
                ::close(client);
                ::close(target);
                return;
            }
            // Hang-ups and errors also set revents, and recv() in pass() then reports the end.
            // Either direction ending closes both sockets.
            if (fds[0].revents && !pass(client, target)) break;
            if (fds[1].revents && !pass(target, client)) break;
        }
        ::close(client);
        if (target >= 0) ::close(target);
    }
}

}  // namespace tavoro::test
