/*
 * Offers non-blocking loopback TCP and a UDP wake-up socket over Winsock. startSockets has to
 * succeed before the other calls can work. Sockets are created blocking and switched to
 * non-blocking before they are handed out, which receiveSome, sendSome and drainWake rely on. A
 * datagram from wakeUp makes the wake socket readable, which ends a pollSockets wait that includes
 * it.
 */
#include "simulator/sockets.h"

#include <ws2tcpip.h>

namespace tavoro::sim {

namespace {

std::string lastError(const char* call) { return std::string(call) + ": error " + std::to_string(WSAGetLastError()); }

void setNonBlocking(SOCKET socket) {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
}

// Winsock reports through WSAGetLastError, not errno, and a later call may overwrite the code, so
// this must directly follow the failed call.
bool interrupted() {
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

bool startSockets(std::string* error) {
    // Process-wide and never undone: the simulator may be started and
    // stopped many times in one process (the tool, the tests).
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly; WSAGetLastError can't be used when startup
    // failed. The first result is kept, so a failure is reported again on later calls, not
    // retried.
    if (started != 0 && error) *error = "WSAStartup: error " + std::to_string(started);
    return started == 0;
}

Socket listenLocal(int port, uint16_t* bound, std::string* error) {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        *error = lastError("socket");
        return kNoSocket;
    }
    // Windows lets SO_REUSEADDR take a port another program listens on;
    // exclusive use is what a reader's port needs.
    const BOOL on = TRUE;
    // Must come before bind to have an effect on it.
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address = loopback(uint16_t(port));
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 4) != 0) {
        *error = "listen on 127.0.0.1:" + std::to_string(port) + ": error " + std::to_string(WSAGetLastError());
        ::closesocket(socket);
        return kNoSocket;
    }
    int length = sizeof address;
    // For port 0 the system chooses the port at bind, and this call is how the caller learns it.
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = ntohs(address.sin_port);
    setNonBlocking(socket);
    return socket;
}

Socket acceptClient(Socket listener, bool noDelay) {
    const SOCKET socket = ::accept(listener, nullptr, nullptr);
    // Also the normal answer when no client is waiting, since the listener doesn't block.
    if (socket == INVALID_SOCKET) return kNoSocket;
    setNonBlocking(socket);
    const BOOL on = TRUE;
    if (noDelay) setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return socket;
}

void closeSocket(Socket socket) {
    if (socket != kNoSocket) ::closesocket(socket);
}

long receiveSome(Socket socket, void* buffer, size_t capacity) {
    const int n = ::recv(socket, static_cast<char*>(buffer), int(capacity), 0);
    if (n >= 0) return n;
    return interrupted() ? kWouldBlock : kBroken;
}

long sendSome(Socket socket, const void* bytes, size_t count) {
    const int n = ::send(socket, static_cast<const char*>(bytes), int(count), 0);
    // Zero from recv means the peer has closed its side; it is passed on as 0, distinct from both
    // error values.
    if (n >= 0) return n;
    return interrupted() ? kWouldBlock : kBroken;
}

Socket openWakeSocket(std::string* error) {
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = loopback(0);
    if (socket == INVALID_SOCKET || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = lastError("wake-up socket");
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        return kNoSocket;
    }
    int length = sizeof address;
    // The socket was bound to port 0, so its real address must be fetched before it can be
    // connected to itself.
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    setNonBlocking(socket);
    return socket;
}

void wakeUp(Socket wake) {
    const char byte = 1;
    if (wake != kNoSocket) ::send(wake, &byte, 1, 0);
}

void drainWake(Socket wake) {
    char drain[64];
    while (::recv(wake, drain, sizeof drain, 0) > 0) {}
}

// The timeout is rounded up to whole milliseconds: 300 microseconds becomes 1 ms. Rounded down it
// would be 0, and a caller waiting for a near deadline would spin.
void pollSockets(PollEntry* entries, size_t count, std::chrono::nanoseconds timeout) {
    // WSAPoll refuses an empty set; the service thread always has its wake socket.
    ::WSAPoll(entries, ULONG(count), INT(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
}

}  // namespace tavoro::sim
