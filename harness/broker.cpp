/*
 * Runs a real mosquitto as a child process. start() writes a config into a temporary directory,
 * forks, then watches both the child and its port until one of them settles the attempt; stop()
 * signals the child and reaps it. A positive m_pid stands for a child not yet reaped. The
 * directory and the port outlive a stop, which is how a restart finds them again.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavoro::gateway::test {

// Binding to port 0 lets the kernel pick; the number is read back and the socket closed. Nothing
// reserves the port from then on, so another process may take it before the caller does. Returns 0
// when bind or getsockname fails.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Probes with a real connection, closed at once, about every 20 ms. With a timeout of 0 it returns
// false without probing.
bool waitForListener(uint16_t port, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

MosquittoBroker::~MosquittoBroker() {
    // The broker has to be gone before the directory with its config and log is removed.
    stop(true);
    if (!m_directory.empty()) {
        const std::string command = "rm -rf '" + m_directory + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

bool MosquittoBroker::start(std::string* error, const std::string& extraConfig) {
    // While a child is held, a second call changes nothing and `extraConfig` is ignored.
    if (m_pid > 0) return true;
    if (m_directory.empty()) {
        char pattern[] = "/tmp/tavoro-broker.XXXXXX";
        if (!::mkdtemp(pattern)) {
            *error = "no temporary directory";
            return false;
        }
        m_directory = pattern;
    }
    // A restart keeps its port (clients reconnect to it); the first start
    // takes another free one when the port it picked was taken meanwhile.
    const bool samePort = m_port != 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!samePort) m_port = freePort();
        const std::string config = m_directory + "/mosquitto.conf";
        {
            // The inner block closes the stream, so the whole config is on disk before the child
            // reads it.
            std::ofstream out(config);
            out << "listener " << m_port << " 127.0.0.1\nallow_anonymous true\npersistence false\n" << extraConfig;
            // Started as root, mosquitto changes to its own user, and a process
            // whose credentials change loses its parent-death signal: it would
            // outlive a test that crashed. Staying the user it was started as
            // keeps that signal.
            if (const passwd* user = ::getpwuid(::geteuid())) out << "user " << user->pw_name << "\n";
        }
        const std::string logPath = m_directory + "/log";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // O_APPEND keeps the output of earlier runs and attempts, so log() returns them all.
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_pid = pid;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // The child ended early, for example because the port was taken or the exec failed
            // (status 127). It is reaped now, so m_pid is cleared before anything could signal a
            // pid that the system may reuse.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            // Also paces the loop: the child is looked at again after roughly 50 ms.
            if (waitForListener(m_port, 50)) return true;
        }
        // Still running but not listening after 5 seconds: this gives up at once, while an early
        // exit leads to the next attempt.
        if (m_pid > 0) {
            stop(true);
            *error = "mosquitto did not listen on port " + std::to_string(m_port) + ": " + log();
            return false;
        }
        *error = "mosquitto exited: " + log();
        if (samePort) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// After SIGTERM the child has 5 seconds before SIGKILL follows. Returning only once it is reaped
// lets a later start() fork a new broker without two of them sharing the port. The parameter hides
// the system call of the same name, hence `::kill`.
void MosquittoBroker::stop(bool kill) {
    if (m_pid <= 0) return;
    ::kill(m_pid, kill ? SIGKILL : SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

std::string MosquittoBroker::log() const {
    std::ifstream in(m_directory + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavoro::gateway::test
