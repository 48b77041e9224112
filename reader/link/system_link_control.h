// Opening and closing the process-default session's link (defaultLink()),
// behind the exported ComOpen / TCPConnect / ClosePort / TCPDisconnect. One
// definition per platform: win32_link.cpp (the device's own platform) and
// posix_link.cpp (the same results on Linux). systemLink() then carries the
// bytes.
#pragma once

#include <cstdint>

#include "link_port.h"

namespace tavoro::link {

// 0, or -1 open failed / GetCommTimeouts / SetCommMask, -2 null handle,
// -3 SetCommTimeouts, -4 GetCommState, -5 SetCommState, -6 SetupComm.
// The handle is kept from the moment the open succeeds, whatever fails later;
// LinkKind becomes Serial only on full success. An open port is not closed.
int32_t comOpen(int32_t port);

// 0 on success, 1 on any failure (address text not dotted-decimal IPv4,
// start-up, socket, connect). A socket left from an earlier call is closed
// first; LinkKind becomes Tcp only on success.
int32_t tcpConnect(const char* address, int32_t port);

// Closes the serial port (the ClosePort export also releases the worker's
// thread handle: ReaderSession::closePort).
void closePort();

// Closes the socket and ends the sockets start-up it came with.
void tcpDisconnect();

#if !defined(_WIN32)
// Opens any serial device path the way comOpen opens /dev/ttyS(port-1):
// -1 open failed, -4 tcgetattr (not a terminal), -5 tcsetattr.
int32_t comOpenPath(const char* devicePath);
#endif

// The transport opened last (Serial until something succeeded).
LinkKind linkKind();

// Both primitives report every failure as 0.
int32_t linkWrite(const uint8_t* bytes, int32_t count);
int32_t linkRead(uint8_t* buffer, int32_t capacity);

}  // namespace tavoro::link
