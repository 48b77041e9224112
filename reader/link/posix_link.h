// What the POSIX link holds, for checks of how a port was configured and
// what TCPConnect / TCPDisconnect left stored.
#pragma once

namespace tavoro::link {

int serialDescriptor();  // -1 when no port is held
int tcpDescriptor();     // -1 when no socket is held

}  // namespace tavoro::link
