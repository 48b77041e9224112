// A relay from the IPv6 loopback to a port on 127.0.0.1, for tests that
// reach an IPv4-only listener (the virtual reader) at [::1]: it takes one
// connection at a time on a free port of ::1 and passes the bytes both
// ways until either side closes (native only).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tavoro::test {

class Ipv6Relay {
public:
    Ipv6Relay() = default;
    ~Ipv6Relay();
    Ipv6Relay(const Ipv6Relay&) = delete;
    Ipv6Relay& operator=(const Ipv6Relay&) = delete;

    // Listens on ::1; false with the reason when this machine has no IPv6
    // loopback (or no free port).
    bool start(uint16_t ipv4Port, std::string* error);
    uint16_t port() const { return m_port; }
    // Connections taken so far.
    unsigned connections() const { return m_connections.load(); }

private:
    void run();

    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    uint16_t m_target = 0;
    std::atomic<unsigned> m_connections{0};
    std::thread m_thread;
};

}  // namespace tavoro::test
