// systemd's service notifications (sd_notify(3)): "READY=1" once the
// gateway serves, "WATCHDOG=1" while it is alive, "STOPPING=1" at the stop.
// The protocol is a datagram of NAME=VALUE lines to the unix socket that
// NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace); with
// no NOTIFY_SOCKET (not started by systemd, or Type= not notify) nothing is sent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "reader_link.h"

namespace tavoro::gateway {

class ServiceNotifier {
public:
    using Environment = std::function<const char*(const char* name)>;

    // NOTIFY_SOCKET, and the watchdog: WATCHDOG_USEC, for this process
    // when WATCHDOG_PID is unset or names it.
    static ServiceNotifier fromEnvironment(const Environment& environment, int pid);

    bool enabled() const { return !m_socket.empty(); }
    // Sends `state` ("READY=1", or several lines); success when disabled.
    Outcome notify(const std::string& state) const;
    // How often to send WATCHDOG=1: half of WATCHDOG_USEC, as systemd asks.
    std::optional<std::chrono::microseconds> watchdogPeriod() const { return m_watchdogPeriod; }

private:
    std::string m_socket;
    std::optional<std::chrono::microseconds> m_watchdogPeriod;
};

}  // namespace tavoro::gateway
