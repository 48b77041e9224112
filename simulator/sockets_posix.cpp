/*
 * Offers non-blocking loopback TCP and a UDP wake-up socket over POSIX calls. A listener yields
 * clients, and receiveSome and sendSome turn errno into kWouldBlock, meaning try again later, or
 * kBroken. A wakeUp datagram makes the wake socket readable and so ends a pollSockets wait that
 * includes it. drainWake must then empty it, or the next poll returns at once.
 */
#include "simulator/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavoro::sim {

namespace {

// Reads errno, so it must run straight after the failed call. EINTR counts as "not now" because
// the connection itself is still good.
bool interrupted() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

bool startSockets(std::string*) { return true; }

Socket listenLocal(int port, uint16_t* bound, std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return kNoSocket;
    }
    const int one = 1;
    // Set before bind, so that old connections in TIME_WAIT don't keep the port from being taken
    // again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        *error = "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return kNoSocket;
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel picks a free port, so the real number has to be asked for.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = ntohs(address.sin_port);
    return fd;
}

Socket acceptClient(Socket listener, bool noDelay) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return kNoSocket;
    const int one = 1;
    if (noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void closeSocket(Socket socket) {
    if (socket != kNoSocket) ::close(socket);
}

long receiveSome(Socket socket, void* buffer, size_t capacity) {
    const ssize_t n = ::recv(socket, buffer, capacity, 0);
    if (n >= 0) return long(n);
    return interrupted() ? kWouldBlock : kBroken;
}

long sendSome(Socket socket, const void* bytes, size_t count) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would end the
    // process by default. The result may be less than count.
    const ssize_t n = ::send(socket, bytes, count, MSG_NOSIGNAL);
    if (n >= 0) return long(n);
    return interrupted() ? kWouldBlock : kBroken;
}

Socket openWakeSocket(std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = std::string("wake-up socket: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return kNoSocket;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Connected to itself: wakeUp() is a plain send.
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

void wakeUp(Socket wake) {
    const char byte = 1;
    if (wake != kNoSocket) (void)::send(wake, &byte, 1, MSG_NOSIGNAL);
}

void drainWake(Socket wake) {
    char drain[64];
    // Stops when the non-blocking recv finds nothing queued; on a blocking socket this loop would
    // hang.
    while (::recv(wake, drain, sizeof drain, 0) > 0) {}
}

void pollSockets(PollEntry* entries, size_t count, std::chrono::nanoseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // A timeout of 1.5 s becomes 1 s and 500,000,000 ns, as timespec wants its nanoseconds below
    // one second.
    const timespec wait{time_t(seconds.count()), long((timeout - seconds).count())};
    ::ppoll(entries, nfds_t(count), &wait, nullptr);
}

}  // namespace tavoro::sim
