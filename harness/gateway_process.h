// The tavoro-gateway program as a child process of a test or benchmark:
// started with a config file, its stderr kept in a file, stopped by its own
// pid with the signal the caller chooses.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavoro::gateway::test {

class GatewayProcess {
public:
    GatewayProcess() = default;
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Runs `tavoro-gateway ARGS...` (the program of this build, or $TAVORO_GATEWAY).
    bool start(const std::vector<std::string>& arguments, std::string* error);
    // A variable for the program's environment from the next start on (as
    // systemd sets NOTIFY_SOCKET or JOURNAL_STREAM); the rest is this process's.
    void setEnvironment(const std::string& name, const std::string& value);
    // Sends `signal` and waits up to `timeout` for the exit. The exit status,
    // 128 + N for death by signal N, or -1 when it had to be killed after the wait.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(8));
    // Waits for the program to end by itself; as stop().
    int wait(std::chrono::milliseconds timeout);
    bool running() const { return m_pid > 0; }
    // False once the program has ended (by itself or by a signal); stop()
    // and wait() then return how it ended.
    bool alive();
    int pid() const { return m_pid; }
    // Everything it wrote to stderr (and stdout), every run of this object.
    std::string output() const;
    // The file its stderr and stdout go to (made on the first call or start).
    const std::string& logPath(std::string* error = nullptr);
    static std::string program();

private:
    int m_pid = -1;
    int m_ended = -1;  // the exit status alive() saw
    std::string m_log;
    std::map<std::string, std::string> m_environment;
};

// Runs the program to its end with `arguments`; its exit status and output.
struct Ran {
    int status = -1;
    std::string output;
};
Ran runGateway(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tavoro::gateway::test
