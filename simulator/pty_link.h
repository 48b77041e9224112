// The pseudo-terminal side of the virtual reader and the relay: a raw pty at
// 115200 8N1 and the optional symlink that names it (a Wine prefix maps COMn
// to dosdevices/comN).
#pragma once

#include <cstddef>
#include <string>

namespace tavoro::sim {

struct PtyPair {
    int master = -1;
    int slave = -1;   // kept open, so the master never sees a hang-up while no host has the port open
    std::string path;
};

// Opens a raw pty, its master side non-blocking; false with a message on
// failure (always on Windows, which has none). A pty that another program
// holds already (ptyHeldElsewhere) is given back and another one taken.
bool openRawPty(PtyPair& pty, std::string* error);
#if !defined(_WIN32)
// Whether a program other than the pty's owner has `path` open and locked,
// as every host of the library locks the serial device it opens: one that
// kept the name of an earlier pty with this number reached it first.
bool ptyHeldElsewhere(const std::string& path);
#endif
// The master side as the service thread moves bytes: the count moved, or -1
// when nothing moves now (no data, a full buffer, no peer).
long readPty(int master, void* buffer, size_t capacity);
long writePty(int master, const void* bytes, size_t count);
void closePtyEnd(int fd);  // -1: nothing

// Makes `link` a symlink to `target`. An existing symlink is replaced (a
// stale one from an earlier run); anything else at `link` is left alone and
// refused.
bool linkPty(const std::string& link, const std::string& target, std::string* error);
// Removes `link` if it still points to `target`.
void unlinkPty(const std::string& link, const std::string& target);

}  // namespace tavoro::sim
