// What the Win32 link holds, for checks of how ComOpen configured the port
// and what TCPConnect / TCPDisconnect left stored.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace tavoro::link {

HANDLE serialPortHandle();  // INVALID_HANDLE_VALUE when no port is held
SOCKET tcpSocket();         // INVALID_SOCKET when no socket is held

}  // namespace tavoro::link
