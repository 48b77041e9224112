/*
 * Binds a unix datagram socket at the given address and hands out what arrives one datagram at a
 * time, stamped with a steady clock; a failed setup leaves the descriptor at -1, which ok() and
 * next() test.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace tavoro::gateway::test {

NotifySocket::NotifySocket(std::string address) : m_address(std::move(address)) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (m_address.size() >= sizeof local.sun_path) return;
    std::memcpy(local.sun_path, m_address.data(), m_address.size());
    // An abstract name starts with a zero byte. A path still there from an earlier run would make
    // bind() fail.
    if (local.sun_path[0] == '@') local.sun_path[0] = '\0';
    else ::unlink(m_address.c_str());
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The length ends with the name's last byte: in an abstract address, trailing zeros would
    // count as part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address.size());
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_address.empty() && m_address[0] == '/') ::unlink(m_address.c_str());
}

std::optional<NotifySocket::Notification> NotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd ready{m_fd, POLLIN, 0};
    if (m_fd < 0 || ::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return Notification{std::string(buffer, static_cast<size_t>(got)), Clock::now()};
}

}  // namespace tavoro::gateway::test
