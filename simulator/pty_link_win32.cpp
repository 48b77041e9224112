// Windows has no pseudo-terminals: the virtual reader serves TCP there, and
// serial tests map a Linux simulator's pty as a Wine COM port instead.
#include "simulator/pty_link.h"

namespace tavoro::sim {

bool openRawPty(PtyPair&, std::string* error) {
    *error = "no pseudo-terminal on Windows: serve TCP (--tcp PORT)";
    return false;
}

long readPty(int, void*, size_t) { return -1; }
long writePty(int, const void*, size_t) { return -1; }
void closePtyEnd(int) {}

bool linkPty(const std::string&, const std::string&, std::string* error) {
    *error = "no pseudo-terminal on Windows";
    return false;
}

void unlinkPty(const std::string&, const std::string&) {}

}  // namespace tavoro::sim
