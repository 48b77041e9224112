/*
 * Runs the gateway program as a child whose output goes to a temporary log file. start() prepares
 * arguments and environment and forks; alive(), wait() and stop() can each find the child ended,
 * and the one that reaps it clears m_pid. If that was alive(), the exit status waits in m_ended
 * until the next wait() or stop() hands it out. runGateway() combines these steps for a single run
 * to the end.
 */
#include "gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tavoro::gateway::test {

std::string GatewayProcess::program() {
    if (const char* path = std::getenv("TAVORO_GATEWAY")) return path;
    return TAVORO_GATEWAY_PROGRAM;
}

GatewayProcess::~GatewayProcess() {
    // The log goes with the object, so output() has to be read before this.
    if (m_pid > 0) stop(SIGKILL, std::chrono::seconds(5));
    if (!m_log.empty()) std::remove(m_log.c_str());
}

const std::string& GatewayProcess::logPath(std::string* error) {
    if (m_log.empty()) {
        // mkstemp() creates the file and writes its real name into `pattern`. The descriptor is
        // not needed, since the child opens the file by name.
        char pattern[] = "/tmp/tavoro-gateway-log.XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) {
            if (error) *error = "no log file";
            return m_log;
        }
        ::close(fd);
        m_log = pattern;
    }
    return m_log;
}

void GatewayProcess::setEnvironment(const std::string& name, const std::string& value) {
    m_environment[name] = value;
}

bool GatewayProcess::start(const std::vector<std::string>& arguments, std::string* error) {
    if (logPath(error).empty()) return false;
    const std::string path = program();
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Made before the fork: the child of a threaded process may only exec.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        // Inherited variables that setEnvironment() replaces are left out, so that no name appears
        // with two values. An entry such as "LANG=C" is looked up as "LANG".
        if (!m_environment.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : m_environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `environment`, which must not change between here
    // and the exec.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // No O_CREAT, as logPath() has already made the file; O_APPEND collects successive runs in
        // it.
        const int out = ::open(m_log.c_str(), O_WRONLY | O_APPEND);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execve(path.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    m_pid = pid;
    return true;
}

namespace {

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

bool GatewayProcess::alive() {
    if (m_pid <= 0) return false;
    int status = 0;
    // Zero means still running. Otherwise this call has reaped the child, and its status can't be
    // asked for again, so it is saved.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
    m_pid = -1;
    m_ended = exitStatus(status);
    return false;
}

int GatewayProcess::wait(std::chrono::milliseconds timeout) {
    // Hands out the saved status once: a repeated call returns -1, as does a call when nothing was
    // started.
    if (m_pid <= 0) return std::exchange(m_ended, -1);
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        // Past the deadline the child is killed and reaped, and -1 replaces its status so that
        // callers can tell this from a death by signal.
        if (std::chrono::steady_clock::now() > until) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return exitStatus(status);
}

int GatewayProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::exchange(m_ended, -1);
    ::kill(m_pid, signal);
    return wait(timeout);
}

std::string GatewayProcess::output() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// When the start fails, the status stays -1 and the output holds the reason. The log is read
// before `process` goes out of scope, because its destructor deletes the file.
Ran runGateway(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    GatewayProcess process;
    Ran ran;
    std::string error;
    if (!process.start(arguments, &error)) {
        ran.output = error;
        return ran;
    }
    ran.status = process.wait(timeout);
    ran.output = process.output();
    return ran;
}

}  // namespace tavoro::gateway::test
