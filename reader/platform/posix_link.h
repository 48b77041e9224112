// What the link holds on Linux: its descriptors beside the record every
// system link keeps, for the system's calls (posix_link.cpp) and for what
// both platforms do alike (system_link.cpp).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "link_record.h"

namespace tavoro::link {

struct SystemLink::State : LinkRecord {
    int serial = -1;
    int socket = -1;
    SystemLink::SerialDevice serialDevice;  // host's thread only
};

}  // namespace tavoro::link
