// The link on Linux, with the results of the Windows link: a termios serial
// device at 115200 8N1 raw whose reads return at once, or a BSD TCP client
// whose receives and sends give up after 1 ms. No locks, as on Windows.
#include "posix_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "call_detail.h"
#include "handle_guard.h"
#include "ipv4_text.h"
#include "reader/inventory/inventory_worker_handle.h"
#include "system_link_control.h"

namespace tavoro::link {

namespace {

struct LinkState {
    LinkKind kind = LinkKind::Serial;
    int serial = -1;
    int socket = -1;
};

LinkState state;

HandleGuard handleGuard;
using HandleChange = HandleGuard::HandleChange;

// The Windows write time-out: 1000 ms plus 10 ms per byte.
int serialWriteBudgetMs(int32_t count) { return 1000 + 10 * count; }

// The cause of a failed open or connect, for the caller's last-call detail.
int32_t failedWithErrno(int32_t result) {
    lastCallDetail().osError = errno;
    return result;
}

int32_t configureSerialPort(int fd) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return failedWithErrno(-4);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With O_NONBLOCK a read returns at once with what the driver holds.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return failedWithErrno(-5);
    tcflush(fd, TCIOFLUSH);
    return 0;
}

// A terminal is ours alone, as a COM port is on Windows: the lock turns away
// every other opener of the device (another process or this one again),
// TIOCEXCL also programs that do not lock (for all but root). An opener
// turned away sees EBUSY, whichever of the two refused it.
bool takeTerminal(int fd) {
    if (!isatty(fd)) return true;  // not a terminal: configuring it fails next
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        lastCallDetail().osError = errno == EWOULDBLOCK ? EBUSY : errno;
        return false;
    }
    return true;
}

int32_t openSerialDevice(const char* path) {
    if (path == nullptr) return -1;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failedWithErrno(-1);
    if (!takeTerminal(fd)) {
        ::close(fd);
        return -1;
    }
    const int32_t result = configureSerialPort(fd);
    HandleChange change(handleGuard);
    state.serial = fd;
    if (result == 0) state.kind = LinkKind::Serial;
    return result;
}

void releaseSocket() {
    HandleChange change(handleGuard);
    if (state.socket >= 0) ::close(state.socket);
    state.socket = -1;
}

int32_t writeSerial(const uint8_t* bytes, int32_t count) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(serialWriteBudgetMs(count));
    int32_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(state.serial, bytes + written, size_t(count - written));
        if (n > 0) {
            written += int32_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return written;  // what went before the error, as WriteFile reports it
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{state.serial, POLLOUT, 0};
        ::poll(&pfd, 1, int(left.count()));
    }
    return written;
}

// send() may take part of the frame; a frame cut short is a failed write.
int32_t writeTcp(const uint8_t* bytes, int32_t count) {
    int32_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(state.socket, bytes + sent, size_t(count - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        sent += int32_t(n);
    }
    return count;
}

void sleepMilliseconds(uint32_t milliseconds) {
    timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// poll() on the port: returns as soon as bytes wait, so a reply is seen
// within microseconds of arriving instead of at the end of a sleep. A port
// that cannot be waited on (closed, being replaced, its peer gone) sleeps,
// so no caller spins on it.
void waitReadable(uint32_t milliseconds) {
    const bool waited = handleGuard.read([&]() -> int32_t {
        const int descriptor = state.kind == LinkKind::Tcp ? state.socket : state.serial;
        if (descriptor < 0) return 0;
        pollfd pfd{descriptor, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(milliseconds));
        return ready == 0 || (ready > 0 && (pfd.revents & POLLIN) != 0) ? 1 : 0;
    }) != 0;
    if (!waited) sleepMilliseconds(milliseconds);
}

class PosixLink final : public LinkPort {
public:
    LinkKind kind() const override { return state.kind; }
    int32_t write(const uint8_t* bytes, int32_t count) override { return linkWrite(bytes, count); }
    int32_t read(uint8_t* buffer, int32_t capacity) override { return linkRead(buffer, capacity); }
    void purge() override {
        if (state.serial >= 0) tcflush(state.serial, TCIOFLUSH);
    }
    void sleepMs(uint32_t milliseconds) override { sleepMilliseconds(milliseconds); }
    void waitForBytes(uint32_t milliseconds) override { waitReadable(milliseconds); }
};

}  // namespace

// COMn is what Wine maps to /dev/ttyS(n-1); COM0 and below name no device.
int32_t comOpen(int32_t port) {
    if (port < 1) {
        lastCallDetail().osError = ENOENT;
        return -1;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyS%ld", long(port) - 1);
    return openSerialDevice(path);
}

int32_t comOpenPath(const char* devicePath) { return openSerialDevice(devicePath); }

int32_t tcpConnect(const char* address, int32_t port) {
    uint8_t octets[4];
    CallDetail& detail = lastCallDetail();
    if (!parseDottedIPv4(address, octets, &detail.reason)) {
        detail.refusal = Refusal::ArgumentInvalid;
        return 1;
    }
    sockaddr_in addrSrv;
    std::memset(&addrSrv, 0, sizeof addrSrv);
    addrSrv.sin_family = AF_INET;
    addrSrv.sin_port = htons(uint16_t(port & 0xFFFF));
    std::memcpy(&addrSrv.sin_addr, octets, sizeof octets);

    releaseSocket();  // the connection being replaced
    // The worker may be reading: it sees the socket only once it is connected.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return failedWithErrno(1);
    int rc;
    do {
        rc = ::connect(fresh, reinterpret_cast<const sockaddr*>(&addrSrv), sizeof addrSrv);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        detail.osError = errno;
        ::close(fresh);
        return 1;
    }
    const timeval timeout{0, 1000};  // 1 ms per send attempt
    setsockopt(fresh, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Frames go out at once: with Nagle a retry sent after an unanswered
    // frame waits for the reader's delayed ACK, past the reply window.
    const int noDelay = 1;
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    HandleChange change(handleGuard);
    state.socket = fresh;
    state.kind = LinkKind::Tcp;
    return 0;
}

void closePort() {
    inventory::releaseWorkerHandle();
    HandleChange change(handleGuard);
    if (state.serial >= 0) ::close(state.serial);
    state.serial = -1;
}

void tcpDisconnect() { releaseSocket(); }

LinkKind linkKind() { return state.kind; }

int32_t linkWrite(const uint8_t* bytes, int32_t count) {
    if (bytes == nullptr || count <= 0) return 0;
    if (state.kind == LinkKind::Tcp) return writeTcp(bytes, count);
    return state.serial < 0 ? 0 : writeSerial(bytes, count);
}

int32_t linkRead(uint8_t* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    return handleGuard.read([&]() -> int32_t {
        ssize_t n;
        if (state.kind == LinkKind::Tcp) {
            // The 1 ms idle wait is a poll: SO_RCVTIMEO rounds up to the kernel
            // tick (8 ms for 1 ms here), which would stretch every empty poll.
            if (state.socket < 0) return 0;
            pollfd pfd{state.socket, POLLIN, 0};
            if (::poll(&pfd, 1, 1) <= 0) return 0;
            do {
                n = ::recv(state.socket, buffer, size_t(capacity), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
        } else {
            do {
                n = ::read(state.serial, buffer, size_t(capacity));
            } while (n < 0 && errno == EINTR);
        }
        return n > 0 ? int32_t(n) : 0;
    });
}

int serialDescriptor() { return state.serial; }
int tcpDescriptor() { return state.socket; }

}  // namespace tavoro::link

namespace tavoro {

LinkPort& systemLink() {
    static link::PosixLink link;
    return link;
}

}  // namespace tavoro
