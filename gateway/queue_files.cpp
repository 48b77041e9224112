/*
 * Turns queue offsets into segment file names and back, and repeats write, pwrite and pread until
 * the whole buffer is moved. Failures come back as false with the cause left in errno, so the text
 * must be fetched before another call changes it; a read that meets the end of the file sets no
 * errno.
 */
#include "queue_files.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tavoro::gateway {

std::string segmentName(uint64_t start) {
    char name[40];
    // Twenty digits hold the largest uint64_t, and the zero padding makes the order of names the
    // order of offsets.
    std::snprintf(name, sizeof name, "%020" PRIu64 ".seg", start);
    return name;
}

std::optional<uint64_t> segmentStart(const std::string& name) {
    if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return std::nullopt;
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + 20, start);
    // All 20 characters must be digits, and a number beyond uint64_t is refused too.
    if (error != std::errc() || end != name.data() + 20) return std::nullopt;
    return start;
}

std::string errnoText() { return std::strerror(errno); }

bool writeAll(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t written = at < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        if (at >= 0) at += written;
    }
    return true;
}

bool readAll(int fd, uint8_t* data, size_t size, off_t at) {
    size_t have = 0;
    while (have < size) {
        const ssize_t got = ::pread(fd, data + have, size - have, at + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace tavoro::gateway
