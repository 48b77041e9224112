/*
 * Finds a running simulator, talks to it over a loopback TCP socket and, on POSIX builds, runs one
 * as a child process. The ready file ties these together: SimProcess::start polls it through
 * SimEndpoints::readFile until it parses, and SimControl::connect falls back to it for the control
 * port. A control connection carries one request at a time, with received bytes kept in a buffer
 * between commands. A process is stopped before its directory is removed and its endpoints are
 * reset.
 */
#include <algorithm>
#include "sim_control.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavoro::test {

namespace {

#if defined(_WIN32)
// Held as a function-local static in SimControl::connect, so Winsock starts at the first connect
// and is released at program exit.
struct WinsockUser {
    WinsockUser() { WSADATA data; WSAStartup(MAKEWORD(2, 2), &data); }
    ~WinsockUser() { WSACleanup(); }
};
#endif

constexpr int kAnswerTimeoutMs = 5000;

// The whole text must be a number from 1 to 65535: "80x" stops at the x and fails. `port` is left
// untouched on failure.
bool parsePort(const std::string& text, uint16_t& port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 65535) return false;
    port = uint16_t(value);
    return true;
}

}  // namespace

uint64_t statValue(const std::string& stats, const std::string& key) {
    std::istringstream words(stats);
    std::string word;
    // The "=" is part of the comparison, so key "read" does not match the word "reads=12", while
    // key "reads" yields 12.
    while (words >> word)
        if (word.compare(0, key.size() + 1, key + "=") == 0) return std::stoull(word.substr(key.size() + 1));
    return ~uint64_t(0);
}

std::optional<SimEndpoints> SimEndpoints::parse(const std::string& readyText) {
    SimEndpoints endpoints;
    std::istringstream lines(readyText);
    std::string kind, value, link;
    // Tokens are taken in pairs split at whitespace; a kind not named below is skipped together
    // with its value.
    while (lines >> kind >> value) {
        if (kind == "tcp" && !parsePort(value, endpoints.tcpPort)) return std::nullopt;
        if (kind == "control" && !parsePort(value, endpoints.controlPort)) return std::nullopt;
        if (kind == "pty") endpoints.ptyPath = value;
        if (kind == "pty-link") link = value;
    }
    // A pty's number goes to the next program that asks once the simulator
    // closes it; its link goes with it and follows it through a reopen.
    if (!link.empty()) endpoints.ptyPath = link;
    if (endpoints.tcpPort == 0 && endpoints.controlPort == 0 && endpoints.ptyPath.empty()) return std::nullopt;
    return endpoints;
}

std::optional<SimEndpoints> SimEndpoints::readFile(const std::string& path) {
#if defined(_WIN32)
    // Wine maps the Unix root to Z:.
    const std::string local = !path.empty() && path[0] == '/' ? "Z:" + path : path;
#else
    const std::string& local = path;
#endif
    // A file that is not there yet, or is still empty, gives nullopt, which SimProcess::start
    // takes as "not ready, ask again".
    std::ifstream in(local);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::optional<SimEndpoints> SimEndpoints::fromEnvironment() {
    const char* path = std::getenv("TAVORO_SIM_READY");
    if (!path || !*path) return std::nullopt;
    return readFile(path);
}

SimControl::~SimControl() { close(); }

// Unset and malformed both give 0, which connect() takes as a cue to try its next source.
uint16_t SimControl::envPort(const char* name) {
    const char* text = std::getenv(name);
    uint16_t port = 0;
    return text && parsePort(text, port) ? port : 0;
}

bool SimControl::connect(uint16_t port) {
#if defined(_WIN32)
    static WinsockUser winsock;
#endif
    // Dropping the old connection first means that a failed connect leaves the object unconnected,
    // not tied to the earlier simulator.
    close();
    if (port == 0) port = envPort("TAVORO_SIM_CONTROL_PORT");
    if (port == 0) {
        const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
        if (endpoints) port = endpoints->controlPort;
    }
    if (port == 0) return false;
    const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is not in socket_ yet, so close() would miss it; the failure path has to release
    // it here.
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
#if defined(_WIN32)
        closesocket(s);
#else
        ::close(s);
#endif
        return false;
    }
#if defined(_WIN32)
    // Windows takes this timeout as a count of milliseconds, POSIX as a timeval: 5000 ms becomes 5
    // s and 0 µs.
    DWORD timeout = kAnswerTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
#else
    timeval timeout{kAnswerTimeoutMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
    socket_ = s;
    // close() keeps the buffer, so bytes left from an earlier connection are dropped here before
    // they can pass for an answer.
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
    // send may take just part of the request, so the loop goes on from the first unsent byte.
    while (sent < request.size()) {
        const int n = int(::send(socket_, request.data() + sent, int(request.size() - sent), 0));
        if (n <= 0) return "err no connection";
        sent += size_t(n);
    }
    size_t end;
    // TCP keeps no line boundaries: a recv can bring half an answer or more than one. With "ok
    // 1\r\nok" buffered, this returns "ok 1" and keeps "ok" for the next command.
    while ((end = pending_.find('\n')) == std::string::npos) {
        char buffer[512];
        const int n = int(::recv(socket_, buffer, sizeof buffer, 0));
        if (n <= 0) return "err no answer";
        pending_.append(buffer, size_t(n));
    }
    std::string answer = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

#if !defined(_WIN32)

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::vector<std::string>& arguments, std::string* error,
                       const std::string& program, int timeoutMs) {
    std::string scratch;
    if (!error) error = &scratch;
    // Starting again ends the earlier child and removes its directory first, so one object owns at
    // most one process.
    stop();
    std::string path = program;
    if (path.empty() && std::getenv("TAVORO_SIM")) path = std::getenv("TAVORO_SIM");
#ifdef TAVORO_SIM_PROGRAM
    if (path.empty()) path = TAVORO_SIM_PROGRAM;
#endif
    if (path.empty()) {
        *error = "no simulator program: set TAVORO_SIM";
        return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real name
    // afterwards.
    std::string directory = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavoro-sim.XXXXXX";
    if (!::mkdtemp(directory.data())) {
        *error = "mkdtemp failed";
        return false;
    }
    // Recorded before the fork, so that stop() can remove the directory even if no child comes of
    // it.
    directory_ = directory;
    readyFile_ = directory + "/ready";

    std::vector<std::string> words = {path, "--tcp", "0", "--control", "0", "--quiet", "--ready-file", readyFile_};
    // A pty of its own gets a name of its own (see SimEndpoints::parse).
    const bool pty = std::find(arguments.begin(), arguments.end(), "--pty") != arguments.end();
    const bool linked = std::find(arguments.begin(), arguments.end(), "--pty-link") != arguments.end();
    if (pty && !linked) words.insert(words.end(), {"--pty-link", directory + "/pty"});
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers refer into `words`, which must not change from here on. The array is built
    // before the fork, so the child need not allocate memory before execv.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        *error = "fork failed";
        return false;
    }
    if (child == 0) {
        // Never outlive the test that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives fork and exec. A SIGTERM blocked in the test would stay blocked
        // in the simulator, and stop() would have to wait out its grace period and kill it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = child;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its pid may be reused; clearing it keeps the stop()
            // below from signalling a stranger and leaves it just the directory to remove.
            pid_ = -1;
            *error = path + " exited before it was ready (status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
            stop();
            return false;
        }
        if (std::optional<SimEndpoints> ready = SimEndpoints::readFile(readyFile_)) {
            endpoints_ = *ready;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *error = path + " not ready within " + std::to_string(timeoutMs) + " ms";
    stop();
    return false;
}

// Also returns -1 when SIGTERM itself ended the child, since there is then no exit status to
// report.
int SimProcess::stop(int graceMs) {
    int result = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        // The child is checked before the clock, so it is looked at once even with a grace period
        // of 0.
        while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        } else if (WIFEXITED(status)) {
            result = WEXITSTATUS(status);
        }
        pid_ = -1;
    }
    // Outside the pid check because start() can leave a directory without a child. The ready file
    // goes first, as rmdir takes just an empty directory.
    if (!directory_.empty()) {
        ::unlink(readyFile_.c_str());
        ::rmdir(directory_.c_str());
        directory_.clear();
    }
    endpoints_ = SimEndpoints();
    return result;
}

#endif

}  // namespace tavoro::test
