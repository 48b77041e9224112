// The link on Windows: a COM port (non-overlapped, polled) or a Winsock 2.2
// TCP client, selected by LinkKind.
#include "system_link_state.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>

#include "reader/link/call_detail.h"
#include "precise_sleep_win32.h"

namespace tavoro::link {

using Clock = std::chrono::steady_clock;
using HandleChange = HandleGuard::HandleChange;

RestAlarm::RestAlarm() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

RestAlarm::~RestAlarm() {
    if (event_ != nullptr) CloseHandle(event_);
}

void RestAlarm::ring() {
    if (event_ != nullptr) SetEvent(event_);
}

void RestAlarm::rest(uint32_t milliseconds) { preciseWaitMs(milliseconds, event_); }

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

}  // namespace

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
    useConnectedSocket(s, fresh);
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

int32_t sendSome(SystemLink::State& s, const uint8_t* bytes, int32_t count) {
    const int n = send(s.socket, reinterpret_cast<const char*>(bytes), count, 0);
    if (n == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (!transientSocketError(error))
            s.health.lost(LinkKind::Tcp, s.kind, LossCause::PeerReset, error);
        return 0;
    }
    return n > 0 ? n : 0;
}

int32_t writeSerial(SystemLink::State& s, const uint8_t* bytes, int32_t count) {
    if (!s.serialBounded) return 0;
    DWORD written = 0;
    if (!WriteFile(s.serial, bytes, static_cast<DWORD>(count), &written, nullptr)) {
        s.health.lost(LinkKind::Serial, s.kind, LossCause::DeviceGone, int32_t(GetLastError()));
        return 0;
    }
    return static_cast<int32_t>(written);
}

void SystemLink::purge() {
    if (state_->serialBounded) PurgeComm(state_->serial, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void SystemLink::sleepMs(uint32_t milliseconds) { preciseSleepMs(milliseconds); }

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

}  // namespace tavoro::link
