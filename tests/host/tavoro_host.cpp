/*
 * Gives the host tests a loaded library to call and far ends that answer it. The first call
 * through tavoro() loads the DLL and resolves its table of function pointers, and later calls
 * reuse both. TcpPeer and ComPeer own their handles and collect bytes in loops bounded by nowMs(),
 * so a silent link yields a short result instead of a hang. A test holds a WinsockSession while it
 * uses a TcpPeer, since socket calls need a start-up. Set-up failures end the process, while
 * failures in an exchange come back as false or missing bytes.
 */
#include "tavoro_host.h"

#include <cstdio>
#include <cstdlib>

namespace tavoro::host {

const Bytes kTemperatureRequest{0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
const Bytes kTemperatureReply{0xA5, 0x5A, 0x00, 0x0B, 0x35, 0x01, 0x0A, 0x28, 0x1D, 0x0D, 0x0A};

namespace {

[[noreturn]] void abortHost(const char* what, const char* name) {
    std::fprintf(stderr, "host: %s %s (error %lu)\n", what, name,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(2);
}

// A Unix path of the build tree as Wine reaches it: through drive Z:.
std::string windowsPath(std::string path) {
    // Only absolute paths get the drive, so "/build/a.dll" becomes "Z:\build\a.dll" while a
    // relative path changes only its slashes.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The function type is deduced from the field being filled, so each pointer keeps the signature
// declared in the library's header. The step through void* avoids the compiler's warning about
// casting between unrelated function types.
template <typename Function>
void resolve(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(tavoroModule(), name)));
    if (function == nullptr) abortHost("missing export", name);
}

}  // namespace

HMODULE tavoroModule() {
    // The module is kept for the life of the process, which keeps the pointers cached by tavoro()
    // valid.
    static HMODULE module = [] {
        const std::string path = windowsPath(TAVORO_DLL_PATH);
        HMODULE loaded = LoadLibraryA(path.c_str());
        if (loaded == nullptr) abortHost("cannot load", path.c_str());
        return loaded;
    }();
    return module;
}

const TavoroApi& tavoro() {
    static const TavoroApi api = [] {
        TavoroApi a{};
        resolve(a.comOpen, "ComOpen");
        resolve(a.tcpConnect, "TCPConnect");
        resolve(a.closePort, "ClosePort");
        resolve(a.tcpDisconnect, "TCPDisconnect");
        resolve(a.getTemperature, "UHFGetTemperature");
        resolve(a.inventory, "UHFInventory");
        resolve(a.stopGet, "UHFStopGet");
        resolve(a.lastCallDetail, "TavoroGetLastCallDetail");
        resolve(a.lastOsError, "TavoroGetLastOsError");
        resolve(a.lastCallReason, "TavoroGetLastCallReason");
        resolve(a.linkState, "TavoroGetLinkState");
        return a;
    }();
    return api;
}

TavoroCallDetail lastCallDetail() {
    TavoroCallDetail detail{};
    tavoro().lastCallDetail(&detail);
    return detail;
}

TavoroLinkState linkState() {
    TavoroLinkState state{};
    tavoro().linkState(&state);
    return state;
}

double nowMs() {
    // A counter running at 10,000,000 ticks per second gives 10,000 ticks per millisecond, so
    // 25,000 ticks read as 2.5 ms.
    static const double ticksPerMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / ticksPerMs;
}

WinsockSession::WinsockSession() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) abortHost("WSAStartup failed", "");
}

WinsockSession::~WinsockSession() { WSACleanup(); }

// ---- TcpPeer ----------------------------------------------------------------

namespace {

// Waits until the socket is readable; false when the wait ran out.
bool readable(SOCKET s, int waitMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits the wait into seconds and microseconds: 50 ms becomes {0, 50000} and 5000 ms becomes
    // {5, 0}.
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    // Winsock ignores the first argument. A connection the other side has closed also counts as
    // readable, and the recv that follows then returns 0.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
}

// Resetting the caller's variable makes a second close do nothing, so the destructor can follow
// stopListening() or closeConnection().
void closeSocket(SOCKET& s) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
}

}  // namespace

TcpPeer::TcpPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) abortHost("peer socket failed", "");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then writes back into address.
    address.sin_port = 0;
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 32) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        abortHost("peer listen failed", "");
    port_ = ntohs(address.sin_port);
}

TcpPeer::~TcpPeer() {
    closeSocket(connection_);
    closeSocket(listener_);
}

void TcpPeer::stopListening() { closeSocket(listener_); }

bool TcpPeer::accept() {
    // Only one accepted connection is held at a time, so the earlier one is closed even if no new
    // one arrives.
    closeSocket(connection_);
    if (!readable(listener_, kPeerWaitMs)) return false;
    connection_ = ::accept(listener_, nullptr, nullptr);
    return connection_ != INVALID_SOCKET;
}

Bytes TcpPeer::receive(size_t count, int waitMs) {
    Bytes bytes;
    const double deadline = nowMs() + waitMs;
    while (bytes.size() < count && nowMs() < deadline) {
        if (!readable(connection_, 50)) continue;
        char chunk[256];
        // Never asks for more than is still missing, so later bytes stay queued for the next call:
        // a count of 300 is read as at most 256, then the rest.
        const int want = static_cast<int>(count - bytes.size() < sizeof chunk ? count - bytes.size()
                                                                                 : sizeof chunk);
        const int n = recv(connection_, chunk, want, 0);
        // Zero means the other side closed and a negative value is an error; both return what has
        // arrived so far.
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

bool TcpPeer::send(const Bytes& bytes) {
    const int n = ::send(connection_, reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0);
    return n == static_cast<int>(bytes.size());
}

bool TcpPeer::seesClose() {
    const double deadline = nowMs() + kPeerWaitMs;
    while (nowMs() < deadline) {
        if (!readable(connection_, 50)) continue;
        char byte;
        // Bytes still queued ahead of the close are read and dropped one by one. An error such as
        // a reset counts as closed too.
        if (recv(connection_, &byte, 1, 0) <= 0) return true;
    }
    return false;
}

void TcpPeer::closeConnection() { closeSocket(connection_); }

// ---- ComPeer ----------------------------------------------------------------

std::wstring devicePathOfCom(int32_t port) { return L"\\\\.\\COM" + std::to_wstring(port); }

ComPeer::ComPeer(int32_t port) {
    handle_ = CreateFileW(devicePathOfCom(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    COMMTIMEOUTS timeouts{};
    // MAXDWORD here with both read totals left at zero makes ReadFile return at once with whatever
    // is buffered, even nothing; receive() depends on this to keep its deadline.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = 1000;
    SetCommTimeouts(handle_, &timeouts);
}

ComPeer::~ComPeer() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

Bytes ComPeer::receive(size_t count, int waitMs) {
    Bytes bytes;
    const double deadline = nowMs() + waitMs;
    while (bytes.size() < count && nowMs() < deadline) {
        uint8_t chunk[256];
        DWORD want = static_cast<DWORD>(count - bytes.size() < sizeof chunk ? count - bytes.size()
                                                                              : sizeof chunk);
        DWORD got = 0;
        if (!ReadFile(handle_, chunk, want, &got, nullptr)) break;
        // A successful read of nothing means no data yet, not the end, so the loop pauses briefly
        // rather than spinning.
        if (got == 0) {
            Sleep(1);
            continue;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

bool ComPeer::send(const Bytes& bytes) {
    DWORD written = 0;
    // A write stopped by its time-out can report success with fewer bytes, so the count is checked
    // as well.
    return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

}  // namespace tavoro::host
