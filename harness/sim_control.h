// The virtual reader as tests and benchmarks drive it, natively and under
// Wine (the namespace is the one the tests have always used):
//  - SimEndpoints: where a running simulator listens, from its ready file
//    ("tcp PORT", "control PORT", "pty PATH" lines);
//  - SimControl: client of its control channel (one line per request, one
//    "ok ..." / "err ..." line per answer);
//  - SimProcess (native only): starts `tavoro-sim` as a child process, waits
//    for it to be ready and stops it in bounded time.
// Windows-side tests cannot start a Linux program themselves; they run under
// a CTest fixture (tests/support/sim_fixture.cmake) that does, and find it
// through $TAVORO_SIM_READY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavoro::test {

struct SimEndpoints {
    uint16_t tcpPort = 0;      // 0 when the simulator has no TCP listener
    uint16_t controlPort = 0;  // 0 without the control channel
    std::string ptyPath;       // empty without a pty; its link ("pty-link") when it has one

    // Parses ready-file text; nullopt when it names no listener at all.
    static std::optional<SimEndpoints> parse(const std::string& readyText);
    // Reads a ready file. Under Wine a Unix path ("/...") is read through Z:.
    static std::optional<SimEndpoints> readFile(const std::string& path);
    // The ready file named by $TAVORO_SIM_READY.
    static std::optional<SimEndpoints> fromEnvironment();
};

// The number after "key=" in a "stats" answer; all bits set when it is absent.
uint64_t statValue(const std::string& stats, const std::string& key);

class SimControl {
public:
    SimControl() = default;
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Connects to 127.0.0.1:port; port 0 takes $TAVORO_SIM_CONTROL_PORT, or
    // else the control port of the ready file named by $TAVORO_SIM_READY.
    bool connect(uint16_t port = 0);
    void close();
    bool connected() const { return socket_ != kNoSocket; }

    // Sends one line and returns the answer line without its newline;
    // "err no connection" / "err no answer" when the channel fails.
    std::string command(const std::string& line);
    // True when the answer starts with "ok".
    bool ok(const std::string& line) { return command(line).compare(0, 2, "ok") == 0; }

    // Port numbers the runner script exports (0 when unset).
    static uint16_t envPort(const char* name);

private:
#if defined(_WIN32)
    using Socket = uintptr_t;
    static constexpr Socket kNoSocket = ~Socket(0);
#else
    using Socket = int;
    static constexpr Socket kNoSocket = -1;
#endif
    Socket socket_ = kNoSocket;
    std::string pending_;
};

#if !defined(_WIN32)
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator with "--tcp 0 --control 0 --quiet", a ready file
    // of its own and then `arguments` (later options win), and waits up to
    // `timeoutMs` for it to be ready. `program` empty: $TAVORO_SIM, else the
    // tavoro-sim of this build. False with a message when it does not start,
    // exits early or is not ready in time (it is then stopped).
    bool start(const std::vector<std::string>& arguments, std::string* error,
               const std::string& program = {}, int timeoutMs = 10000);
    // SIGTERM, and SIGKILL when it has not ended after `graceMs`. The exit
    // status, or -1 when it had to be killed or was not running.
    int stop(int graceMs = 3000);

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    const SimEndpoints& endpoints() const { return endpoints_; }
    // The ready file (removed by the simulator when it stops).
    const std::string& readyFile() const { return readyFile_; }

private:
    int pid_ = -1;
    std::string directory_;
    std::string readyFile_;
    SimEndpoints endpoints_;
};
#endif

}  // namespace tavoro::test
