/*
 * Carries bytes between one host and one reader on a background thread, tracing each chunk before
 * it is written to the other side. start() opens either a loopback listener or a serial device
 * plus a pty, then launches Impl::run(), which polls the descriptors held in Impl. Over TCP, each
 * accepted host gets its own connection to the target, and closing either side closes both. stop()
 * must wake and join the thread before it closes the descriptors, because the thread uses them
 * without a lock.
 */
#include "simulator/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "simulator/pty_link.h"
#include "simulator/trace.h"

namespace tavoro::sim {

namespace {

// Blocking connect over IPv4 that tries just the first address the lookup returns; -1 on failure,
// otherwise the caller owns the descriptor.
int connectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// cfmakeraw turns off echo, line editing and byte translation, so binary frames cross unaltered.
// CLOCAL ignores the modem control lines and CREAD enables the receiver.
bool makeRaw115200(int fd) {
    termios raw{};
    if (tcgetattr(fd, &raw) != 0) return false;
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    raw.c_cflag |= CLOCAL | CREAD;
    return tcsetattr(fd, TCSANOW, &raw) == 0;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `bytes`, waiting for a slow peer while the relay runs; false
// on failure or when it is stopped.
bool writeAll(int fd, const uint8_t* bytes, size_t count, const std::atomic<bool>& running) {
    while (count > 0 && running) {
        // The descriptors are non-blocking, so a write may take only part of the buffer: if 100 of
        // 300 bytes go out, the next round starts at byte 100 with 200 left.
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Waits at most 100 ms for room, then the loop looks at `running` again, so a peer
                // that stops reading cannot hold up stop() for good.
                pollfd wait{fd, POLLOUT, 0};
                ::poll(&wait, 1, 100);
                continue;
            }
            return false;
        }
        bytes += n;
        count -= size_t(n);
    }
    // Bytes left over here mean that the relay was stopped midway.
    return count == 0;
}

}  // namespace

struct Relay::Impl {
    RelayOptions options;
    Tracer tracer;
    std::thread thread;
    std::atomic<bool> running{false};
    // Self-pipe: stop() writes to wake[1] so that the poll on wake[0] returns at once.
    int wake[2] = {-1, -1};
    // -1 means not open. hostFd is the accepted client or the pty master; readerFd is the target
    // connection or the serial device.
    int listenFd = -1, hostFd = -1, readerFd = -1, ptySlave = -1;
    uint16_t port = 0;
    std::string ptyPath;

    // Ends a TCP session; with hostFd back at -1, run() polls the listener again. In serial mode
    // it does nothing: the pty and the device stay open until stop().
    void closePair() {
        if (options.serialDevice.empty()) {
            if (hostFd >= 0) ::close(hostFd);
            if (readerFd >= 0) ::close(readerFd);
            hostFd = readerFd = -1;
        }
    }

    void run() {
        StreamTracer fromHost(tracer, "host>reader", true);
        StreamTracer fromReader(tracer, "reader>host", false);
        while (running) {
            pollfd fds[4];
            nfds_t count = 0;
            fds[count++] = pollfd{wake[0], POLLIN, 0};
            const bool tcp = options.serialDevice.empty();
            // The listener is polled only while no host is connected, so there is one session at a
            // time and a further client waits in the listen backlog.
            if (tcp && hostFd < 0) fds[count++] = pollfd{listenFd, POLLIN, 0};
            // Index of the first data descriptor: 2 while the listener is polled, otherwise 1.
            const nfds_t pair = count;
            if (hostFd >= 0) fds[count++] = pollfd{hostFd, POLLIN, 0};
            if (readerFd >= 0) fds[count++] = pollfd{readerFd, POLLIN, 0};
            ::poll(fds, count, 200);
            if (fds[0].revents) {
                char drain[16];
                // Ends when the non-blocking pipe is empty and read returns -1.
                while (::read(wake[0], drain, sizeof drain) > 0) {}
            }
            // Slot 1 holds the listener only under the same tcp and hostFd test as above.
            if (tcp && hostFd < 0 && count > 1 && (fds[1].revents & POLLIN)) {
                const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                readerFd = connectTo(options.targetHost, options.targetPort);
                if (readerFd < 0) {
                    tracer.note("relay", "cannot connect to " + options.targetHost + ":" +
                                             std::to_string(options.targetPort));
                    ::close(client);
                    continue;
                }
                // Set only once the reader is reachable, so a failed connect leaves the relay
                // listening for the next client.
                hostFd = client;
                setNonBlocking(hostFd);
                setNonBlocking(readerFd);
                tracer.note("relay", "host connected, reader connected");
                // `fds` was filled before this pair existed, so the next round has to build it
                // anew.
                continue;
            }
            for (nfds_t i = pair; i < count; ++i) {
                if (!fds[i].revents) continue;
                const bool isHost = fds[i].fd == hostFd;
                uint8_t buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    // EIO is what a Linux pty master reports while nobody has the slave end open,
                    // so it does not count as a disconnect.
                    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) continue;
                    tracer.note("relay", isHost ? "host disconnected" : "reader disconnected");
                    closePair();
                    // Over TCP the remaining entries in `fds` now name closed descriptors, so the
                    // loop must not go on to them.
                    break;
                }
                (isHost ? fromHost : fromReader).feed(buffer, size_t(n));
                if (!writeAll(isHost ? readerFd : hostFd, buffer, size_t(n), running)) {
                    tracer.note("relay", "write failed");
                    closePair();
                    break;
                }
            }
        }
    }
};

Relay::Relay(RelayOptions options) : m_impl(new Impl{}) { m_impl->options = std::move(options); }

Relay::~Relay() { stop(); }

bool Relay::start(std::string* error) {
    Impl& d = *m_impl;
    if (!d.options.traceFile.empty()) {
        if (!d.tracer.toFile(d.options.traceFile)) { *error = "cannot write " + d.options.traceFile; return false; }
    } else {
        d.tracer.toStderr();
    }
    if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) { *error = "pipe failed"; return false; }
    if (d.options.serialDevice.empty()) {
        d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname below reads back the one it
        // chose.
        address.sin_port = htons(uint16_t(d.options.listenPort < 0 ? 0 : d.options.listenPort));
        if (::bind(d.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d.listenFd, 1) != 0) {
            *error = std::string("listen: ") + std::strerror(errno);
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        d.port = ntohs(address.sin_port);
    } else {
        d.readerFd = ::open(d.options.serialDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (d.readerFd < 0 || !makeRaw115200(d.readerFd)) {
            *error = "cannot open " + d.options.serialDevice + " at 115200 8N1: " + std::strerror(errno);
            return false;
        }
        PtyPair pty;
        if (!openRawPty(pty, error)) return false;
        d.hostFd = pty.master;
        setNonBlocking(d.hostFd);
        setNonBlocking(d.readerFd);
        // Holding the slave end open keeps the master from hanging up when a host closes the pty
        // and another opens it later.
        d.ptySlave = pty.slave;
        if (!d.options.ptyLink.empty() && !linkPty(d.options.ptyLink, pty.path, error)) return false;
        // Set only after the link succeeded: stop() removes the link only if ptyPath is filled, so
        // a failed linkPty leaves the existing name alone.
        d.ptyPath = pty.path;
    }
    // Must precede the thread, whose loop would otherwise end at once.
    d.running = true;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void Relay::stop() {
    Impl& d = *m_impl;
    // The exchange lets one call alone join the thread; the cleanup below also runs after a
    // start() that failed halfway.
    if (d.running.exchange(false)) {
        const char byte = 1;
        (void)!::write(d.wake[1], &byte, 1);
        d.thread.join();
    }
    for (int fd : {d.listenFd, d.hostFd, d.readerFd, d.ptySlave, d.wake[0], d.wake[1]})
        if (fd >= 0) ::close(fd);
    // Resetting to -1 keeps a second stop(), such as the destructor's, from closing descriptor
    // numbers that may since belong to something else.
    d.listenFd = d.hostFd = d.readerFd = d.ptySlave = d.wake[0] = d.wake[1] = -1;
    if (!d.options.ptyLink.empty() && !d.ptyPath.empty()) unlinkPty(d.options.ptyLink, d.ptyPath);
}

std::string Relay::readyText() const {
    if (m_impl->options.serialDevice.empty()) return "tcp " + std::to_string(m_impl->port) + "\n";
    return "pty " + m_impl->ptyPath + "\n";
}

}  // namespace tavoro::sim
