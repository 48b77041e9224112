// The link on Linux, with the results of the Windows link: a termios serial
// device at 115200 8N1 raw whose reads return at once, or a BSD TCP client
// whose receives and sends give up after 1 ms.
#include "posix_link.h"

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

#include "call_detail.h"
#include "handle_guard.h"
#include "ipv4_text.h"
#include "link_health.h"
#include "reader/inventory/never_destroyed.h"
#include "system_link.h"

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

// Ends the inventory worker's rests early: an eventfd that stays readable
// from endRest() until the rest it ends has taken its count.
class RestAlarm {
public:
    RestAlarm() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RestAlarm() {
        if (fd_ >= 0) ::close(fd_);
    }
    RestAlarm(const RestAlarm&) = delete;
    RestAlarm& operator=(const RestAlarm&) = delete;

    void ring() {
        const uint64_t one = 1;
        if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
    }
    void rest(uint32_t milliseconds) {
        if (fd_ < 0) {
            sleepMilliseconds(milliseconds);
            return;
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (pollUntil(pfd, Clock::now() + std::chrono::milliseconds(milliseconds)) > 0) take();
    }
    // For a wait on the alarm beside other descriptors; -1 when there is none.
    int descriptor() const { return fd_; }
    void take() {
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};
}  // namespace

struct SystemLink::State {
    // Changed under the call lock and the handle guard, read by the worker and by
    // health queries from any thread.
    std::atomic<LinkKind> kind{LinkKind::Serial};
    int serial = -1;
    int socket = -1;
    HandleGuard guard;
    HealthBook health;
    int32_t openError = 0;
    bool connectTimedOut = false;
    // A serial device that hangs up keeps reading as 0 bytes: the empty
    // reads look at the device now and then (worker's thread only).
    Clock::time_point nextHangUpCheck{};
    RestAlarm restAlarm;
    SystemLink::SerialDevice serialDevice;  // host's thread only
};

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

// The cause of a failed open or connect, for the link and for the caller's
// last-call detail.
int32_t failedOpen(SystemLink::State& s, int error, int32_t result) {
    s.openError = error;
    lastCallDetail().osError = error;
    return result;
}

}  // namespace

namespace {

// The guard's interrupt: whoever needs the link ends the worker's wait on it.
void interruptWorkerWait(void* state) { static_cast<SystemLink::State*>(state)->restAlarm.ring(); }

}  // namespace

SystemLink::SystemLink() : owned_(std::make_unique<State>()), state_(owned_.get()) {
    state_->guard.setInterrupt(&interruptWorkerWait, state_);
}

SystemLink::SystemLink(State& borrowed) : state_(&borrowed) {
    state_->guard.setInterrupt(&interruptWorkerWait, state_);
}

SystemLink::~SystemLink() {
    closePort();
    tcpDisconnect();
}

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

int32_t SystemLink::tcpConnect(const char* address, int32_t port, std::chrono::milliseconds timeout) {
    State& s = *state_;
    s.openError = 0;
    s.connectTimedOut = false;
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
    return connectTo(reinterpret_cast<const sockaddr*>(&addrSrv), sizeof addrSrv, timeout);
}

int32_t SystemLink::tcpConnectTo(const HostAddress& address, std::chrono::milliseconds timeout) {
    return connectTo(reinterpret_cast<const sockaddr*>(address.socketAddress.data()), address.length, timeout);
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
    // Frames go out at once: with Nagle a retry sent after an unanswered
    // frame waits for the reader's delayed ACK, past the reply window.
    const int noDelay = 1;
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    HandleChange change(s.guard);
    s.socket = fresh;
    s.kind = LinkKind::Tcp;
    s.health.opened(LinkKind::Tcp, s.kind);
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

int32_t SystemLink::lastOpenError() const { return state_->openError; }
bool SystemLink::lastConnectTimedOut() const { return state_->connectTimedOut; }

LinkKind SystemLink::kind() const { return state_->kind; }

int32_t SystemLink::write(const uint8_t* bytes, int32_t count) {
    State& s = *state_;
    if (bytes == nullptr || count <= 0) return 0;
    if (s.kind == LinkKind::Tcp) {
        // send() may take part of the frame; a frame cut short is a failed write.
        int32_t sent = 0;
        while (sent < count) {
            const ssize_t n = ::send(s.socket, bytes + sent, size_t(count - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && s.socket >= 0 && !transient(errno)) s.health.lost(LinkKind::Tcp, s.kind, socketLoss(errno), errno);
            if (n <= 0) return 0;
            sent += int32_t(n);
        }
        return count;
    }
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

// One read of the link in use, under the handle guard; notes a loss.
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

// Looks for a peer that went away while nobody read, taking no byte.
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

}  // namespace

int32_t SystemLink::read(uint8_t* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    return state_->guard.read([&]() -> int32_t { return readLocked(*state_, buffer, capacity); });
}

int32_t SystemLink::readFrom(uint64_t connection, uint8_t* buffer, int32_t capacity) {
    State& s = *state_;
    if (s.health.connection() != connection) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    return s.guard.read([&]() -> int32_t {
        if (s.health.connection() != connection) return -1;
        return readLocked(s, buffer, capacity);
    });
}

LinkHealth SystemLink::health() {
    State& s = *state_;
    s.guard.read([&]() -> int32_t {
        probeLocked(s);
        return 0;
    });
    return s.health.report(s.kind);
}

uint64_t SystemLink::connection() const { return state_->health.connection(); }

bool SystemLink::lost() const { return state_->health.lost(state_->kind); }

void SystemLink::purge() {
    if (state_->serial >= 0) tcflush(state_->serial, TCIOFLUSH);
}

void SystemLink::sleepMs(uint32_t milliseconds) { sleepMilliseconds(milliseconds); }

void SystemLink::restMs(uint32_t milliseconds) { state_->restAlarm.rest(milliseconds); }

void SystemLink::endRest() { state_->restAlarm.ring(); }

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

// ---- The process-default link ------------------------------------------

SystemLink& defaultLink() {
    // Never destroyed: a worker the host did not stop may read it while the
    // process exits. In static storage, so an unload leaves no allocation.
    static inventory::NeverDestroyed<SystemLink::State> state;
    static inventory::NeverDestroyed<SystemLink> link(state.get());
    return link.get();
}

int serialDescriptor() { return defaultLink().state().serial; }
int tcpDescriptor() { return defaultLink().state().socket; }

}  // namespace tavoro::link
