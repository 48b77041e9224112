// Relay mode: sits between a host and a real reader, passes every byte on
// unchanged and traces both directions frame by frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavoro::sim {

struct RelayOptions {
    int listenPort = -1;        // TCP: listen on 127.0.0.1 (0 = free port) ...
    std::string targetHost;     // ... and connect each client to host:port
    uint16_t targetPort = 0;
    std::string serialDevice;   // or: a pty relayed to this serial device
    std::string ptyLink;        // symlink to the pty (optional)
    std::string traceFile;      // empty: stderr
};

class Relay {
public:
    explicit Relay(RelayOptions options);
    ~Relay();
    bool start(std::string* error);
    void stop();
    std::string readyText() const;  // "tcp PORT" or "pty PATH"

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavoro::sim
