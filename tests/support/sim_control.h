// Client of the virtual reader's control channel (one line per request, one
// "ok ..." / "err ..." line per answer), for tests native and under Wine.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::test {

class SimControl {
public:
    SimControl() = default;
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Connects to 127.0.0.1:port; port 0 takes $TAVORO_SIM_CONTROL_PORT.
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

}  // namespace tavoro::test
