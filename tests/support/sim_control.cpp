/*
 * Talks to the simulator over a loopback TCP socket, with Winsock or POSIX calls chosen at build
 * time. Connecting drops the previous socket and discards its buffered bytes; each command then
 * sends one line and reads until a newline arrives. Bytes past that newline stay buffered for the
 * next command, so one object expects one request at a time.
 */
#include "sim_control.h"

#include <cstdlib>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace tavoro::test {

namespace {

#if defined(_WIN32)
struct WinsockUser {
    WinsockUser() { WSADATA data; WSAStartup(MAKEWORD(2, 2), &data); }
    ~WinsockUser() { WSACleanup(); }
};
#endif

// Bounds each recv rather than the whole answer; when it runs out, command() returns "err no
// answer".
constexpr int kAnswerTimeoutMs = 5000;

}  // namespace

SimControl::~SimControl() { close(); }

uint16_t SimControl::envPort(const char* name) {
    const char* text = std::getenv(name);
    return text ? uint16_t(std::strtoul(text, nullptr, 10)) : 0;
}

bool SimControl::connect(uint16_t port) {
#if defined(_WIN32)
    // A function-local static starts Winsock once, on the first connect, before the ::socket call
    // that needs it.
    static WinsockUser winsock;
#endif
    close();
    if (port == 0) port = envPort("TAVORO_SIM_CONTROL_PORT");
    if (port == 0) return false;
    const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is still local here, so a refused connection must close it before returning.
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
#if defined(_WIN32)
        closesocket(s);
#else
        ::close(s);
#endif
        return false;
    }
#if defined(_WIN32)
    DWORD timeout = kAnswerTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
#else
    timeval timeout{kAnswerTimeoutMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
    socket_ = s;
    pending_.clear();
    return true;
}

void SimControl::close() {
    if (socket_ == kNoSocket) return;
#if defined(_WIN32)
    closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = kNoSocket;
}

std::string SimControl::command(const std::string& line) {
    if (socket_ == kNoSocket) return "err no connection";
    const std::string request = line + "\n";
    size_t sent = 0;
    // send may take part of the request, so the loop resumes at the first unsent byte.
    while (sent < request.size()) {
        const int n = int(::send(socket_, request.data() + sent, int(request.size() - sent), 0));
        if (n <= 0) return "err no connection";
        sent += size_t(n);
    }
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
        char buffer[512];
        const int n = int(::recv(socket_, buffer, sizeof buffer, 0));
        if (n <= 0) return "err no answer";
        pending_.append(buffer, size_t(n));
    }
    std::string answer = pending_.substr(0, end);
    // With "ok 1\r\nok" buffered, the answer becomes "ok 1" and "ok" stays for the next call.
    pending_.erase(0, end + 1);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

}  // namespace tavoro::test
