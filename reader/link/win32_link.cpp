// The link on Windows: a COM port (non-overlapped, polled) or a Winsock 2.2
// TCP client, selected by LinkKind. No locks: the host calls one export at a
// time and the inventory worker only reads.
#include "win32_link.h"

#include <atomic>
#include <cstring>
#include <cwchar>

#include "call_detail.h"
#include "handle_guard.h"
#include "ipv4_text.h"
#include "precise_sleep_win32.h"
#include "reader/inventory/inventory_worker_handle.h"
#include "system_link_control.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tavoro::link {

namespace {

struct LinkState {
    LinkKind kind = LinkKind::Serial;
    HANDLE serial = INVALID_HANDLE_VALUE;
    // The serial handle's read and write time-outs are ours. A port whose
    // configuration failed before SetCommTimeouts is kept until ClosePort,
    // but its reads could wait for ever: nothing is read from or written to it.
    bool serialBounded = false;
    SOCKET socket = INVALID_SOCKET;
    WSADATA wsaData{};
    bool socketsStarted = false;  // one WSAStartup not yet matched by WSACleanup
};

LinkState state;

HandleGuard handleGuard;
using HandleChange = HandleGuard::HandleChange;

constexpr DWORD kSocketTimeoutMs = 1;
constexpr DWORD kSerialQueueBytes = 512;

// The cause of a failed open or connect, for the caller's last-call detail.
int32_t failedWithLastError(int32_t result) {
    lastCallDetail().osError = static_cast<int32_t>(GetLastError());
    return result;
}

int32_t failedWithSocketError(int32_t result) {
    lastCallDetail().osError = WSAGetLastError();
    return result;
}

int32_t configureSerialPort(HANDLE port, bool& bounded) {
    bounded = false;
    COMMTIMEOUTS timeouts;
    if (!GetCommTimeouts(port, &timeouts)) return failedWithLastError(-1);
    // Reads return at once with whatever the driver holds; a write of n bytes
    // may take up to 1000 + 10 n ms.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(port, &timeouts)) return failedWithLastError(-3);
    bounded = true;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return failedWithLastError(-4);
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
    if (!SetCommState(port, &dcb)) return failedWithLastError(-5);

    if (!SetCommMask(port, EV_RXCHAR)) return failedWithLastError(-1);
    if (!SetupComm(port, kSerialQueueBytes, kSerialQueueBytes)) return failedWithLastError(-6);
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    return 0;
}

// Closes the socket of an earlier connection together with the sockets
// start-up that came with it, so reconnect loops leak neither.
void releaseSocket() {
    // A worker blocked in recv holds the guard; shutting the connection down
    // first ends that recv at once, whatever becomes of its time-out.
    if (state.socket != INVALID_SOCKET) shutdown(state.socket, SD_BOTH);
    HandleChange change(handleGuard);
    if (state.socket != INVALID_SOCKET) {
        closesocket(state.socket);
        state.socket = INVALID_SOCKET;
    }
    if (state.socketsStarted) {
        WSACleanup();
        state.socketsStarted = false;
    }
}

int32_t writeSerial(const uint8_t* bytes, int32_t count) {
    if (!state.serialBounded) return 0;
    DWORD written = 0;
    if (!WriteFile(state.serial, bytes, static_cast<DWORD>(count), &written, nullptr)) return 0;
    return static_cast<int32_t>(written);
}

// send() may take part of the frame; a frame cut short is a failed write.
int32_t writeTcp(const uint8_t* bytes, int32_t count) {
    int32_t sent = 0;
    while (sent < count) {
        const int n = send(state.socket, reinterpret_cast<const char*>(bytes) + sent, count - sent, 0);
        if (n == SOCKET_ERROR || n <= 0) return 0;
        sent += n;
    }
    return count;
}

class Win32Link final : public LinkPort {
public:
    LinkKind kind() const override { return state.kind; }
    int32_t write(const uint8_t* bytes, int32_t count) override { return linkWrite(bytes, count); }
    int32_t read(uint8_t* buffer, int32_t capacity) override { return linkRead(buffer, capacity); }
    void purge() override {
        if (state.serialBounded) PurgeComm(state.serial, PURGE_TXCLEAR | PURGE_RXCLEAR);
    }
    void sleepMs(uint32_t milliseconds) override { preciseSleepMs(milliseconds); }
};

}  // namespace

int32_t comOpen(int32_t port) {
    wchar_t szPort[50];
    std::swprintf(szPort, 50, port <= 9 ? L"COM%d" : L"\\\\.\\COM%d", static_cast<int>(port));
    HANDLE handle = CreateFileW(szPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failedWithLastError(-1);
    if (handle == nullptr) return -2;
    bool bounded = false;
    const int32_t result = configureSerialPort(handle, bounded);
    HandleChange change(handleGuard);
    state.serial = handle;
    state.serialBounded = bounded;
    if (result == 0) state.kind = LinkKind::Serial;
    return result;
}

int32_t tcpConnect(const char* address, int32_t port) {
    uint8_t octets[4];
    CallDetail& detail = lastCallDetail();
    if (!parseDottedIPv4(address, octets, &detail.reason)) {
        detail.refusal = Refusal::ArgumentInvalid;
        return 1;
    }
    if (const int started = WSAStartup(MAKEWORD(2, 2), &state.wsaData); started != 0) {
        detail.osError = started;
        return 1;
    }
    releaseSocket();  // the connection being replaced, with its own start-up
    state.socketsStarted = true;

    sockaddr_in addrSrv;
    std::memset(&addrSrv, 0, sizeof addrSrv);
    addrSrv.sin_family = AF_INET;
    addrSrv.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
    std::memcpy(&addrSrv.sin_addr, octets, sizeof octets);

    // The worker may be reading: it sees the socket only once it is connected
    // and has its time-outs, never one whose recv could block.
    const SOCKET fresh = socket(AF_INET, SOCK_STREAM, 0);
    if (fresh == INVALID_SOCKET) return failedWithSocketError(1);
    if (connect(fresh, reinterpret_cast<const sockaddr*>(&addrSrv), sizeof addrSrv) == SOCKET_ERROR) {
        failedWithSocketError(1);
        closesocket(fresh);
        return 1;
    }
    const DWORD timeout = kSocketTimeoutMs;
    setsockopt(fresh, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    setsockopt(fresh, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    // Frames go out at once: with Nagle a retry sent after an unanswered
    // frame waits for the reader's delayed ACK, past the reply window.
    const BOOL noDelay = TRUE;
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    HandleChange change(handleGuard);
    state.socket = fresh;
    state.kind = LinkKind::Tcp;
    return 0;
}

void closePort() {
    inventory::releaseWorkerHandle();
    HandleChange change(handleGuard);
    if (state.serial != INVALID_HANDLE_VALUE) CloseHandle(state.serial);
    state.serial = INVALID_HANDLE_VALUE;
    state.serialBounded = false;
}

void tcpDisconnect() { releaseSocket(); }

LinkKind linkKind() { return state.kind; }

int32_t linkWrite(const uint8_t* bytes, int32_t count) {
    if (bytes == nullptr || count <= 0) return 0;
    return state.kind == LinkKind::Tcp ? writeTcp(bytes, count) : writeSerial(bytes, count);
}

int32_t linkRead(uint8_t* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    return handleGuard.read([&]() -> int32_t {
        if (state.kind == LinkKind::Tcp) {
            const int n = recv(state.socket, reinterpret_cast<char*>(buffer), capacity, 0);
            return n > 0 ? n : 0;
        }
        if (!state.serialBounded) return 0;
        DWORD length = 0;
        if (!ReadFile(state.serial, buffer, static_cast<DWORD>(capacity), &length, nullptr))
            return 0;
        return static_cast<int32_t>(length);
    });
}

HANDLE serialPortHandle() { return state.serial; }
SOCKET tcpSocket() { return state.socket; }

}  // namespace tavoro::link

namespace tavoro {

LinkPort& systemLink() {
    static link::Win32Link link;
    return link;
}

}  // namespace tavoro
