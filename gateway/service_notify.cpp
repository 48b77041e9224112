/*
 * Tells systemd about the process's state, one datagram per call to a unix socket. fromEnvironment
 * reads the socket name and the watchdog interval, and notify builds the address anew for each
 * message. Without a usable socket name the notifier stays disabled, has no watchdog period and
 * reports success without sending.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavoro::gateway {
namespace {

// A decimal number and nothing else.
std::optional<unsigned long long> number(const char* text) {
    // strtoull itself takes leading blanks and a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno on overflow but leaves an old value in place on success.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::fromEnvironment(const Environment& environment, int pid) {
    ServiceNotifier notifier;
    const char* socket = environment("NOTIFY_SOCKET");
    // A path or an abstract name; one too long for an address is no socket.
    if (socket && (socket[0] == '/' || socket[0] == '@') && std::strlen(socket) < sizeof(sockaddr_un::sun_path))
        notifier.m_socket = socket;
    const auto usec = number(environment("WATCHDOG_USEC"));
    const char* pidText = environment("WATCHDOG_PID");
    const auto watchdogPid = number(pidText);
    const bool ours = !pidText || (watchdogPid && *watchdogPid == static_cast<unsigned long long>(pid));
    // A WATCHDOG_USEC of 30000000 gives a period of 15 seconds.
    if (notifier.enabled() && usec && *usec > 0 && ours) notifier.m_watchdogPeriod = std::chrono::microseconds(*usec / 2);
    return notifier;
}

Outcome ServiceNotifier::notify(const std::string& state) const {
    if (!enabled()) return Outcome::success();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_socket.data(), m_socket.size());
    // An abstract address starts with a NUL byte, and its length must count the name exactly:
    // further NULs would belong to the name.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Outcome::failure(std::string("no socket for systemd's notifications: ") + std::strerror(errno));
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (sent < 0)
        return Outcome::failure("cannot notify systemd at " + m_socket + ": " + std::strerror(error));
    return Outcome::success();
}

}  // namespace tavoro::gateway
