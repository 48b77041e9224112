// The link on Linux, with the results of the Windows link: a termios serial
// device at 115200 8N1 raw whose reads return at once, or a BSD TCP client
// whose receives and sends give up after 1 ms.
#include "system_link_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "reader/link/call_detail.h"

namespace tavoro::link {

using Clock = std::chrono::steady_clock;
using HandleChange = HandleGuard::HandleChange;

namespace {

void sleepMilliseconds(uint32_t milliseconds) {
    timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// poll() until one of `fds` is ready or `deadline` has passed, through
// signals: poll's result, 0 at the deadline.
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        const int ready = ::poll(fds, count, int(left.count()));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

int pollUntil(pollfd& pfd, Clock::time_point deadline) { return pollUntil(&pfd, 1, deadline); }

}  // namespace

RestAlarm::RestAlarm() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RestAlarm::~RestAlarm() {
    if (fd_ >= 0) ::close(fd_);
}

void RestAlarm::ring() {
    const uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void RestAlarm::rest(uint32_t milliseconds) {
    if (fd_ < 0) {
        sleepMilliseconds(milliseconds);
        return;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (pollUntil(pfd, Clock::now() + std::chrono::milliseconds(milliseconds)) > 0) take();
}

void RestAlarm::take() {
    uint64_t count;
    (void)!::read(fd_, &count, sizeof count);
}

namespace {

// The Windows write time-out: 1000 ms plus 10 ms per byte.
int serialWriteBudgetMs(int32_t count) { return 1000 + 10 * count; }
constexpr auto kHangUpCheckInterval = std::chrono::milliseconds(50);

int32_t configureSerialPort(int fd) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return -4;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With O_NONBLOCK a read returns at once with what the driver holds.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return -5;
    tcflush(fd, TCIOFLUSH);
    return 0;
}

// A terminal is ours alone, as a COM port is on Windows: the lock turns away
// every other opener of the device (another process or this one again),
// TIOCEXCL also programs that do not lock (for all but root). An opener
// turned away sees EBUSY, whichever of the two refused it. 0 when taken.
int takeTerminal(int fd) {
    if (!isatty(fd)) return 0;  // not a terminal: configuring it fails next
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)
        return errno == EWOULDBLOCK ? EBUSY : errno;
    return 0;
}

bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

LossCause socketLoss(int error) { return error == EPIPE ? LossCause::PeerClosed : LossCause::PeerReset; }

// Connects within `timeout` (negative: as long as the system takes).
// 0, or the errno of the failure (ETIMEDOUT when the time ran out).
int connectSocket(int fd, const sockaddr* target, socklen_t length, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        int rc;
        do {
            rc = ::connect(fd, target, length);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, target, length) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            error = ETIMEDOUT;
            pollfd pfd{fd, POLLOUT, 0};
            if (pollUntil(pfd, Clock::now() + timeout) > 0) {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return error;
}

// What `fd`, opened by `path`, is: the path with its links resolved and the
// device number.
SystemLink::SerialDevice deviceOf(int fd, const char* path) {
    SystemLink::SerialDevice device;
    char resolved[PATH_MAX];
    device.path = ::realpath(path, resolved) != nullptr ? resolved : path;
    struct stat status {};
    if (::fstat(fd, &status) == 0) device.number = uint64_t(status.st_rdev);
    return device;
}

}  // namespace

#if !defined(_WIN32)
int32_t SystemLink::comOpenPath(const char* devicePath) {
    State& s = *state_;
    s.openError = 0;
    if (refusedNullPointer(0, {{devicePath, "devicePath is a null pointer"}})) return -1;
    const int fd = ::open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failedOpen(s, errno, -1);
    if (const int refused = takeTerminal(fd)) {
        ::close(fd);
        return failedOpen(s, refused, -1);
    }
    const int32_t result = configureSerialPort(fd);
    if (result != 0) failedOpen(s, errno, result);
    if (result == 0) s.serialDevice = deviceOf(fd, devicePath);
    HandleChange change(s.guard);
    s.serial = fd;
    if (result == 0) s.kind = LinkKind::Serial;
    if (result == 0) s.health.opened(LinkKind::Serial, s.kind);
    else s.health.openFailed(LinkKind::Serial, s.kind, s.openError);
    return result;
}
#endif

// COMn is what Wine maps to /dev/ttyS(n-1); COM0 and below name no device.
int32_t SystemLink::comOpen(int32_t port) {
    if (port < 1) return failedOpen(*state_, ENOENT, -1);
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyS%ld", long(port) - 1);
    return comOpenPath(path);
}

int32_t SystemLink::connectTo(const sockaddr* target, uint32_t length, std::chrono::milliseconds timeout) {
    State& s = *state_;
    s.openError = 0;
    s.connectTimedOut = false;
    tcpDisconnect();  // the connection being replaced
    // The worker may be reading: it sees the socket only once it is connected.
    const int fresh = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return failedOpen(s, errno, 1);
    const int error = connectSocket(fresh, target, socklen_t(length), timeout);
    if (error != 0) {
        s.connectTimedOut = error == ETIMEDOUT && timeout.count() >= 0;
        ::close(fresh);
        return failedOpen(s, s.connectTimedOut ? 0 : error, 1);
    }
    const timeval sendTimeout{0, 1000};  // 1 ms per send attempt
    setsockopt(fresh, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    useConnectedSocket(s, fresh);
    return 0;
}

void SystemLink::closePort() {
    State& s = *state_;
    HandleChange change(s.guard);
    if (s.serial >= 0) {
        ::close(s.serial);
        s.health.closed(LinkKind::Serial, s.kind);
    }
    s.serial = -1;
}

void SystemLink::tcpDisconnect() {
    State& s = *state_;
    HandleChange change(s.guard);
    if (s.socket >= 0) {
        ::close(s.socket);
        s.health.closed(LinkKind::Tcp, s.kind);
    }
    s.socket = -1;
}

SystemLink::SerialDevice SystemLink::openedSerialDevice() const { return state_->serialDevice; }

int32_t sendSome(SystemLink::State& s, const uint8_t* bytes, int32_t count) {
    for (;;) {
        const ssize_t n = ::send(s.socket, bytes, size_t(count), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && s.socket >= 0 && !transient(errno)) s.health.lost(LinkKind::Tcp, s.kind, socketLoss(errno), errno);
        return n > 0 ? int32_t(n) : 0;
    }
}

int32_t writeSerial(SystemLink::State& s, const uint8_t* bytes, int32_t count) {
    if (s.serial < 0) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(serialWriteBudgetMs(count));
    int32_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(s.serial, bytes + written, size_t(count - written));
        if (n > 0) {
            written += int32_t(n);
            continue;
        }
        if (n < 0 && !transient(errno)) {
            s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, errno);
            return written;  // what went before the error, as WriteFile reports it
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{s.serial, POLLOUT, 0};
        ::poll(&pfd, 1, int(left.count()));
    }
    return written;
}

namespace {

// A terminal whose other end hung up (a pty closed, a USB adapter pulled)
// and that holds no byte still to be read.
bool serialHungUp(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0;
}

}  // namespace

int32_t readLocked(SystemLink::State& s, uint8_t* buffer, int32_t capacity) {
    ssize_t n;
    if (s.kind == LinkKind::Tcp) {
        // The 1 ms idle wait is a poll: SO_RCVTIMEO rounds up to the kernel
        // tick (8 ms for 1 ms here), which would stretch every empty poll.
        if (s.socket < 0) return 0;
        pollfd pfd{s.socket, POLLIN, 0};
        if (::poll(&pfd, 1, 1) <= 0) return 0;
        do {
            n = ::recv(s.socket, buffer, size_t(capacity), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerClosed, 0);
        if (n < 0 && !transient(errno)) s.health.lost(LinkKind::Tcp, s.kind, socketLoss(errno), errno);
        return n > 0 ? int32_t(n) : 0;
    }
    if (s.serial < 0) return 0;
    do {
        n = ::read(s.serial, buffer, size_t(capacity));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !transient(errno)) s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, errno);
    if (n == 0 && Clock::now() >= s.nextHangUpCheck) {
        s.nextHangUpCheck = Clock::now() + kHangUpCheckInterval;
        if (serialHungUp(s.serial)) s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, 0);
    }
    return n > 0 ? int32_t(n) : 0;
}

void probeLocked(SystemLink::State& s) {
    if (s.kind == LinkKind::Tcp) {
        if (s.socket < 0) return;
        pollfd pfd{s.socket, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) return;
        uint8_t byte;
        const ssize_t n = ::recv(s.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerClosed, 0);
        if (n < 0 && !transient(errno)) s.health.lost(LinkKind::Tcp, s.kind, socketLoss(errno), errno);
        return;
    }
    if (s.serial < 0) return;
    if (serialHungUp(s.serial)) s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, 0);
}

void SystemLink::purge() {
    if (state_->serial >= 0) tcflush(state_->serial, TCIOFLUSH);
}

void SystemLink::sleepMs(uint32_t milliseconds) { sleepMilliseconds(milliseconds); }

// poll() on the port and the rest alarm together: bytes, the end of the
// stream, a stop and anyone who needs the link (the guard's interrupt) end
// it at once. A port that only says it hung up holds nothing to read: the
// worker rests, and its next read finds the loss.
bool SystemLink::awaitBytes(uint32_t milliseconds) {
    State& s = *state_;
    if (s.restAlarm.descriptor() < 0) return false;
    return s.guard.wait([&]() -> int32_t {
        const int descriptor = s.kind == LinkKind::Tcp ? s.socket : s.serial;
        if (descriptor < 0) return 0;
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {s.restAlarm.descriptor(), POLLIN, 0}};
        const int ready = pollUntil(fds, 2, Clock::now() + std::chrono::milliseconds(milliseconds));
        if (ready < 0) return 0;
        if ((fds[1].revents & POLLIN) != 0) s.restAlarm.take();
        return (fds[0].revents & ~POLLIN) != 0 && (fds[0].revents & POLLIN) == 0 ? 0 : 1;
    }) != 0;
}

// poll() on the port: returns as soon as bytes wait, so a reply is seen
// within microseconds of arriving instead of at the end of a sleep. A port
// that cannot be waited on (closed, being replaced, its peer gone) sleeps,
// so no caller spins on it.
void SystemLink::waitForBytes(uint32_t milliseconds) {
    State& s = *state_;
    const bool waited = s.guard.read([&]() -> int32_t {
        const int descriptor = s.kind == LinkKind::Tcp ? s.socket : s.serial;
        if (descriptor < 0) return 0;
        pollfd pfd{descriptor, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(milliseconds));
        return ready == 0 || (ready > 0 && (pfd.revents & POLLIN) != 0) ? 1 : 0;
    }) != 0;
    if (!waited) sleepMilliseconds(milliseconds);
}

}  // namespace tavoro::link
