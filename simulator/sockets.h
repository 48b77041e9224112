// The few socket calls the virtual reader's service thread makes, the same on
// Linux (BSD sockets, poll) and Windows (Winsock, WSAPoll). Every socket is
// non-blocking and bound to 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#endif

namespace tavoro::sim {

#if defined(_WIN32)
using Socket = SOCKET;
using PollEntry = WSAPOLLFD;
#else
using Socket = int;
using PollEntry = pollfd;
#endif
const Socket kNoSocket = static_cast<Socket>(-1);

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// What a send or receive did besides moving bytes.
constexpr long kWouldBlock = -1;  // nothing now; try after the next poll
constexpr long kBroken = -2;      // the connection is gone

// Winsock wants starting once per process; elsewhere this does nothing.
bool startSockets(std::string* error);

// A listener on 127.0.0.1:port (0: a free port, written to `bound`).
Socket listenLocal(int port, uint16_t* bound, std::string* error);
// The next connection waiting on `listener`, or kNoSocket. `noDelay` sends
// small frames at once instead of waiting for the peer's ACK.
Socket acceptClient(Socket listener, bool noDelay);
void closeSocket(Socket socket);

// Bytes moved (> 0), 0 when the peer has finished sending (receive only),
// kWouldBlock or kBroken.
long receiveSome(Socket socket, void* buffer, size_t capacity);
long sendSome(Socket socket, const void* bytes, size_t count);

// A datagram socket on 127.0.0.1 that wakeUp() sends to, so that another
// thread can end the service thread's wait.
Socket openWakeSocket(std::string* error);
void wakeUp(Socket wake);
void drainWake(Socket wake);

// ppoll() / WSAPoll() over `count` entries. Linux waits to the microsecond
// (a paced pty hands on bytes a fraction of a millisecond apart); WSAPoll
// counts whole milliseconds and waits at least the timeout, rounded up.
void pollSockets(PollEntry* entries, size_t count, std::chrono::nanoseconds timeout);

}  // namespace tavoro::sim
