// Byte I/O on the virtual reader's pty and sockets, for its service and line tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "engine_helpers.h"

namespace tavoro::sim::test {

inline const Bytes kTemperatureRequest = hexBytes("A5 5A 00 08 34 3C 0D 0A");

inline void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Reads until `count` bytes arrived, the peer closed, or `within` passed.
inline Bytes readUpTo(int fd, size_t count, std::chrono::milliseconds within = std::chrono::seconds(2)) {
    Bytes out;
    const auto deadline = Clock::now() + within;
    while (out.size() < count && Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

inline int openRawPort(const std::string& path) {
    const int port = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) return port;
    termios raw{};
    tcgetattr(port, &raw);
    cfmakeraw(&raw);
    tcsetattr(port, TCSANOW, &raw);
    return port;
}

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace tavoro::sim::test
