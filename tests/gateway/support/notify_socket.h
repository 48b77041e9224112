// A stand-in for systemd's end of NOTIFY_SOCKET: a unix datagram socket
// the test binds, and the notifications as they arrive, with their time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavoro::gateway::test {

class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;
    struct Notification {
        std::string text;
        Clock::time_point at;
    };

    // A path in the file system, or "@name" for the abstract namespace.
    explicit NotifySocket(std::string address);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return m_fd >= 0; }
    const std::string& address() const { return m_address; }
    // The next datagram, or nothing within `timeout`.
    std::optional<Notification> next(std::chrono::milliseconds timeout);

private:
    std::string m_address;
    int m_fd = -1;
};

}  // namespace tavoro::gateway::test
