// Processes of the gateway's tests and benchmark, each stopped by its own
// pid (the namespace is the one the tests have always used):
//  - MosquittoBroker: a real `mosquitto` on a free 127.0.0.1 port, with a
//    config file of its own (listener, anonymous clients, no persistence);
//    it can be killed and started again on the same port;
//  - freePort(): a loopback port nothing listens on right now.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::gateway::test {

uint16_t freePort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForListener(uint16_t port, int timeoutMs);

class MosquittoBroker {
public:
    MosquittoBroker() = default;
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts it (on a free port the first time, on the same port after a
    // stop) and waits until it listens. `extraConfig` lines go into its file.
    bool start(std::string* error, const std::string& extraConfig = {});
    // SIGTERM, or SIGKILL with `kill`; waits for it to end.
    void stop(bool kill = false);
    bool running() const { return m_pid > 0; }
    int pid() const { return m_pid; }  // to pause it (SIGSTOP) and let it go on (SIGCONT)
    uint16_t port() const { return m_port; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;  // what it printed

private:
    int m_pid = -1;
    uint16_t m_port = 0;
    std::string m_directory;
};

}  // namespace tavoro::gateway::test
