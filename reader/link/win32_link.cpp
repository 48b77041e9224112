// The link on Windows: a COM port (non-overlapped, polled) or a Winsock 2.2
// TCP client, selected by LinkKind.
#include "win32_link.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>

#include "call_detail.h"
#include "handle_guard.h"
#include "ipv4_text.h"
#include "link_health.h"
#include "reader/inventory/never_destroyed.h"
#include "precise_sleep_win32.h"
#include "system_link.h"

namespace tavoro::link {

using Clock = std::chrono::steady_clock;
using HandleChange = HandleGuard::HandleChange;

namespace {

// Ends the inventory worker's rests early: an auto-reset event, set from
// endRest() until the rest it ends has consumed it.
class RestAlarm {
public:
    RestAlarm() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~RestAlarm() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    RestAlarm(const RestAlarm&) = delete;
    RestAlarm& operator=(const RestAlarm&) = delete;

    void ring() {
        if (event_ != nullptr) SetEvent(event_);
    }
    void rest(uint32_t milliseconds) { preciseWaitMs(milliseconds, event_); }
    // For a wait on the alarm beside other handles; null when there is none.
    HANDLE event() const { return event_; }

private:
    HANDLE event_;
};

// What the worker's wait on a quiet socket waits on: a manual-reset event
// that WSAEventSelect sets once bytes, or the end of the stream, are there.
class SocketReadiness {
public:
    SocketReadiness() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~SocketReadiness() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    SocketReadiness(const SocketReadiness&) = delete;
    SocketReadiness& operator=(const SocketReadiness&) = delete;

    HANDLE event() const { return event_; }

private:
    HANDLE event_;
};

}  // namespace

struct SystemLink::State {
    // Changed under the call lock and the handle guard, read by the worker and by
    // health queries from any thread.
    std::atomic<LinkKind> kind{LinkKind::Serial};
    HANDLE serial = INVALID_HANDLE_VALUE;
    // The serial handle's read and write time-outs are ours. A port whose
    // configuration failed before SetCommTimeouts is kept until ClosePort,
    // but its reads could wait for ever: nothing is read from or written to it.
    bool serialBounded = false;
    SOCKET socket = INVALID_SOCKET;
    WSADATA wsaData{};
    bool socketsStarted = false;  // one WSAStartup not yet matched by WSACleanup
    HandleGuard guard;
    HealthBook health;
    int32_t openError = 0;
    bool connectTimedOut = false;
    // A port whose device went away may keep reading as 0 bytes: the empty
    // reads ask the driver now and then (worker's thread only).
    Clock::time_point nextHangUpCheck{};
    RestAlarm restAlarm;
    SocketReadiness socketReadiness;
};

namespace {

constexpr DWORD kSocketTimeoutMs = 1;
constexpr DWORD kSerialQueueBytes = 512;
constexpr auto kHangUpCheckInterval = std::chrono::milliseconds(50);

int32_t configureSerialPort(HANDLE port, bool& bounded) {
    bounded = false;
    COMMTIMEOUTS timeouts;
    if (!GetCommTimeouts(port, &timeouts)) return -1;
    // Reads return at once with whatever the driver holds; a write of n bytes
    // may take up to 1000 + 10 n ms.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(port, &timeouts)) return -3;
    bounded = true;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return -4;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 0;
    if (!SetCommState(port, &dcb)) return -5;

    if (!SetCommMask(port, EV_RXCHAR)) return -1;
    if (!SetupComm(port, kSerialQueueBytes, kSerialQueueBytes)) return -6;
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    return 0;
}

bool transientSocketError(int error) {
    return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// Connects within `timeout` (negative: as long as the system takes).
// 0, or the Winsock error of the failure (WSAETIMEDOUT when the time ran out).
int connectSocket(SOCKET fd, const sockaddr* target, int length, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0)
        return connect(fd, target, length) == SOCKET_ERROR ? WSAGetLastError() : 0;
    u_long nonBlocking = 1;
    ioctlsocket(fd, FIONBIO, &nonBlocking);
    int error = 0;
    if (connect(fd, target, length) == SOCKET_ERROR) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(fd, &writable);
            FD_SET(fd, &failed);
            timeval wait{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                error = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                error = WSAGetLastError();
            } else {
                int code = 0;
                int length = sizeof code;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
                error = FD_ISSET(fd, &failed) && code == 0 ? WSAECONNREFUSED : code;
            }
        }
    }
    nonBlocking = 0;
    ioctlsocket(fd, FIONBIO, &nonBlocking);
    return error;
}

// The end of the reader's stream: it closed the connection, or reset it.
// Windows' recv says WSAECONNRESET for a reset, but Wine's gives 0 for both;
// a send of no bytes tells them apart everywhere (a connection the peer
// only closed takes it, a reset one refuses it with WSAECONNRESET) and puts
// nothing on the wire.
void streamEnded(SystemLink::State& s) {
    if (s.health.lost(LinkKind::Tcp)) return;
    const char none = 0;
    if (send(s.socket, &none, 0, 0) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (!transientSocketError(error)) {
            s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerReset, error);
            return;
        }
    }
    s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerClosed, 0);
}

// One read of the link in use, under the handle guard; notes a loss.
int32_t readLocked(SystemLink::State& s, uint8_t* buffer, int32_t capacity) {
    if (s.kind == LinkKind::Tcp) {
        const int n = recv(s.socket, reinterpret_cast<char*>(buffer), capacity, 0);
        if (n == 0) streamEnded(s);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (!transientSocketError(error)) s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerReset, error);
        }
        return n > 0 ? n : 0;
    }
    if (!s.serialBounded) return 0;
    DWORD length = 0;
    if (!ReadFile(s.serial, buffer, static_cast<DWORD>(capacity), &length, nullptr)) {
        s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, int32_t(GetLastError()));
        return 0;
    }
    if (length == 0 && s.serial != INVALID_HANDLE_VALUE && Clock::now() >= s.nextHangUpCheck) {
        s.nextHangUpCheck = Clock::now() + kHangUpCheckInterval;
        DWORD errors = 0;
        COMSTAT status;
        if (!ClearCommError(s.serial, &errors, &status))
            s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, int32_t(GetLastError()));
    }
    return static_cast<int32_t>(length);
}

// Looks for a peer that went away while nobody read, taking no byte.
void probeLocked(SystemLink::State& s) {
    if (s.kind == LinkKind::Tcp) {
        if (s.socket == INVALID_SOCKET) return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s.socket, &readable);
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) != 1) return;
        char byte;
        const int n = recv(s.socket, &byte, 1, MSG_PEEK);
        if (n == 0) streamEnded(s);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (!transientSocketError(error)) s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerReset, error);
        }
        return;
    }
    if (s.serial == INVALID_HANDLE_VALUE || !s.serialBounded) return;
    DWORD errors = 0;
    COMSTAT status;
    if (!ClearCommError(s.serial, &errors, &status))
        s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, int32_t(GetLastError()));
}

}  // namespace

// The cause of a failed open or connect, for the link and for the caller's
// last-call detail.
static int32_t failedOpen(SystemLink::State& s, int32_t error, int32_t result) {
    s.openError = error;
    lastCallDetail().osError = error;
    return result;
}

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

int32_t SystemLink::comOpen(int32_t port) {
    State& s = *state_;
    s.openError = 0;
    wchar_t szPort[50];
    std::swprintf(szPort, 50, port <= 9 ? L"COM%d" : L"\\\\.\\COM%d", static_cast<int>(port));
    HANDLE handle = CreateFileW(szPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failedOpen(s, int32_t(GetLastError()), -1);
    if (handle == nullptr) return -2;
    bool bounded = false;
    const int32_t result = configureSerialPort(handle, bounded);
    if (result != 0) failedOpen(s, int32_t(GetLastError()), result);
    HandleChange change(s.guard);
    s.serial = handle;
    s.serialBounded = bounded;
    if (result == 0) s.kind = LinkKind::Serial;
    if (result == 0) s.health.opened(LinkKind::Serial, s.kind);
    else s.health.openFailed(LinkKind::Serial, s.kind, s.openError);
    return result;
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
    addrSrv.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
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
    WSADATA started;
    const int startup = WSAStartup(MAKEWORD(2, 2), &started);
    if (startup != 0) return failedOpen(s, startup, 1);
    tcpDisconnect();  // the connection being replaced, with its own start-up
    s.wsaData = started;
    s.socketsStarted = true;

    // The worker may be reading: it sees the socket only once it is connected
    // and has its time-outs, never one whose recv could block.
    const SOCKET fresh = socket(target->sa_family, SOCK_STREAM, 0);
    if (fresh == INVALID_SOCKET) return failedOpen(s, WSAGetLastError(), 1);
    const int error = connectSocket(fresh, target, int(length), timeout);
    if (error != 0) {
        s.connectTimedOut = error == WSAETIMEDOUT && timeout.count() >= 0;
        closesocket(fresh);
        return failedOpen(s, s.connectTimedOut ? 0 : error, 1);
    }
    const DWORD socketTimeout = kSocketTimeoutMs;
    setsockopt(fresh, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&socketTimeout),
               sizeof socketTimeout);
    setsockopt(fresh, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&socketTimeout),
               sizeof socketTimeout);
    // Frames go out at once: with Nagle a retry sent after an unanswered
    // frame waits for the reader's delayed ACK, past the reply window.
    const BOOL noDelay = TRUE;
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    HandleChange change(s.guard);
    s.socket = fresh;
    s.kind = LinkKind::Tcp;
    s.health.opened(LinkKind::Tcp, s.kind);
    return 0;
}

void SystemLink::closePort() {
    State& s = *state_;
    HandleChange change(s.guard);
    if (s.serial != INVALID_HANDLE_VALUE) {
        CloseHandle(s.serial);
        s.health.closed(LinkKind::Serial, s.kind);
    }
    s.serial = INVALID_HANDLE_VALUE;
    s.serialBounded = false;
}

// Closes the socket of an earlier connection together with the sockets
// start-up that came with it, so reconnect loops leak neither.
void SystemLink::tcpDisconnect() {
    State& s = *state_;
    // A worker blocked in recv holds the guard; shutting the connection down
    // first ends that recv at once, whatever becomes of its time-out.
    if (s.socket != INVALID_SOCKET) shutdown(s.socket, SD_BOTH);
    HandleChange change(s.guard);
    if (s.socket != INVALID_SOCKET) {
        closesocket(s.socket);
        s.socket = INVALID_SOCKET;
        s.health.closed(LinkKind::Tcp, s.kind);
    }
    if (s.socketsStarted) {
        WSACleanup();
        s.socketsStarted = false;
    }
}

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
            const int n = send(s.socket, reinterpret_cast<const char*>(bytes) + sent, count - sent, 0);
            if (n == SOCKET_ERROR) {
                const int error = WSAGetLastError();
                if (!transientSocketError(error))
                    s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerReset, error);
                return 0;
            }
            if (n <= 0) return 0;
            sent += n;
        }
        return count;
    }
    if (!s.serialBounded) return 0;
    DWORD written = 0;
    if (!WriteFile(s.serial, bytes, static_cast<DWORD>(count), &written, nullptr)) {
        s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, int32_t(GetLastError()));
        return 0;
    }
    return static_cast<int32_t>(written);
}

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
    if (state_->serialBounded) PurgeComm(state_->serial, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void SystemLink::sleepMs(uint32_t milliseconds) { preciseSleepMs(milliseconds); }

void SystemLink::restMs(uint32_t milliseconds) { state_->restAlarm.rest(milliseconds); }

void SystemLink::endRest() { state_->restAlarm.ring(); }

// A quiet socket is waited on with its readiness event beside the rest
// alarm: bytes, the end of the stream, a stop and anyone who needs the link
// (the guard's interrupt) end the wait at once. WSAEventSelect makes the
// socket non-blocking; it is made blocking again, with its 1 ms receive
// time-out, before anything else reads it. A COM port opened for plain
// reads cannot be waited on without holding up the host's writes on the
// same handle: the worker rests there.
bool SystemLink::awaitBytes(uint32_t milliseconds) {
    State& s = *state_;
    if (s.kind != LinkKind::Tcp || s.restAlarm.event() == nullptr || s.socketReadiness.event() == nullptr)
        return false;
    return s.guard.wait([&]() -> int32_t {
        if (s.kind != LinkKind::Tcp || s.socket == INVALID_SOCKET) return 0;
        HANDLE events[2] = {s.socketReadiness.event(), s.restAlarm.event()};
        ResetEvent(events[0]);
        if (WSAEventSelect(s.socket, events[0], FD_READ | FD_CLOSE) == SOCKET_ERROR) return 0;
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, milliseconds);
        WSAEventSelect(s.socket, nullptr, 0);
        u_long blocking = 0;
        ioctlsocket(s.socket, FIONBIO, &blocking);
        return woke == WAIT_FAILED ? 0 : 1;
    }) != 0;
}

// ---- The process-default link ------------------------------------------

SystemLink& defaultLink() {
    // Never destroyed: a worker the host did not stop may read it while the
    // process exits. In static storage, so an unload leaves no allocation.
    static inventory::NeverDestroyed<SystemLink::State> state;
    static inventory::NeverDestroyed<SystemLink> link(state.get());
    return link.get();
}

HANDLE serialPortHandle() { return defaultLink().state().serial; }
SOCKET tcpSocket() { return defaultLink().state().socket; }

}  // namespace tavoro::link
