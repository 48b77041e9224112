/*
 * Gives a serial-port service its pseudo-terminal: openRawPty() takes one that no other program
 * has locked and puts it in raw mode, linkPty() gives it a chosen name, and readPty() and
 * writePty() move bytes on the master side. At the end closePtyEnd() closes a descriptor and
 * unlinkPty() takes the name away. No state is kept here; the caller owns the descriptors in
 * PtyPair.
 */
#include "simulator/pty_link.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tavoro::sim {

namespace {

// Tries for a pty nobody else holds this many times.
constexpr int kPtyTries = 8;

bool openPty(PtyPair& pty, std::string* error) {
    if (::openpty(&pty.master, &pty.slave, nullptr, nullptr, nullptr) != 0) {
        *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ttyname(pty.slave);
    pty.path = name ? name : "";
    return true;
}

}  // namespace

bool ptyHeldElsewhere(const std::string& path) {
    const int probe = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return errno == EBUSY;  // opened exclusively (TIOCEXCL)
    // The lock belongs to this one open, so it fails if another open of the pty holds one. Closing
    // the probe gives it up again.
    const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    return held;
}

bool openRawPty(PtyPair& pty, std::string* error) {
    for (int tries = 1;; ++tries) {
        if (!openPty(pty, error)) return false;
        if (!ptyHeldElsewhere(pty.path)) break;
        ::close(pty.master);
        ::close(pty.slave);
        if (tries == kPtyTries) {
            *error = "every pty offered (the last " + pty.path + ") is held by another program";
            return false;
        }
    }
    termios raw{};
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    raw.c_cflag |= CLOCAL | CREAD;
    tcsetattr(pty.slave, TCSANOW, &raw);
    fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    // Adds to the flags already set; a plain O_NONBLOCK would replace them.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
    return true;
}

long readPty(int master, void* buffer, size_t capacity) {
    const ssize_t n = ::read(master, buffer, capacity);
    return n > 0 ? long(n) : -1;
}

long writePty(int master, const void* bytes, size_t count) {
    const ssize_t n = ::write(master, bytes, count);
    return n >= 0 ? long(n) : -1;
}

void closePtyEnd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool linkPty(const std::string& link, const std::string& target, std::string* error) {
    struct stat existing {};
    // lstat() looks at the link itself, so a symlink whose target is gone is still found and
    // replaced.
    if (::lstat(link.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            *error = link + " exists and is not a symlink; not replaced";
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        *error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void unlinkPty(const std::string& link, const std::string& target) {
    char pointsTo[PATH_MAX];
    // readlink() writes no terminator; one byte is held back for it.
    const ssize_t n = ::readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
    if (n < 0) return;
    pointsTo[n] = '\0';
    if (target == pointsTo) ::unlink(link.c_str());
}

}  // namespace tavoro::sim
