// The queue directory's files at the level of the system calls: segment
// file names, whole reads and writes (over EINTR and short transfers), and
// errno in words for the messages that tell why one failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavoro::gateway {

// "<offset, 20 digits>.seg": a segment is named by the queue offset of its first record.
std::string segmentName(uint64_t start);
// The start offset a segment file's name gives, when it is one.
std::optional<uint64_t> segmentStart(const std::string& name);

std::string errnoText();

// All of `data` written, at the file position (at < 0) or at `at`.
bool writeAll(int fd, const char* data, size_t size, off_t at = -1);
// Exactly `size` bytes from `at`; false on an error or a file shorter than that.
bool readAll(int fd, uint8_t* data, size_t size, off_t at);

}  // namespace tavoro::gateway
