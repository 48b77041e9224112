// The state of the platform's link (posix_link.h, win32_link.h) and the
// platform's calls that what both links do alike (system_link.cpp) is
// written over.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include "win32_link.h"
#else
#include "posix_link.h"
#endif

namespace tavoro::link {

// One read of the link in use, under the handle guard; notes a loss.
int32_t readLocked(SystemLink::State& s, uint8_t* buffer, int32_t capacity);

// Looks for a peer that went away while nobody read, taking no byte.
void probeLocked(SystemLink::State& s);

// One send of up to `count` bytes on the socket: the bytes it took, 0 when
// it failed (noting a loss).
int32_t sendSome(SystemLink::State& s, const uint8_t* bytes, int32_t count);

// A whole write to the serial port: the bytes written, noting a loss.
int32_t writeSerial(SystemLink::State& s, const uint8_t* bytes, int32_t count);

// The cause of a failed open or connect, for the link and for the caller's
// last-call detail; returns `result`.
int32_t failedOpen(SystemLink::State& s, int32_t error, int32_t result);

// A connect's start: the last open's error forgotten and the address text
// taken. False, and nothing else touched, when the text is not dotted IPv4
// (the reason in the call detail).
bool takeAddress(SystemLink::State& s, const char* address, uint8_t (&octets)[4]);

// The IPv4 socket address of `octets` and the low 16 bits of `port`.
sockaddr_in ipv4Address(const uint8_t (&octets)[4], int32_t port);

// A connected socket, with its time-outs set, becomes the link in use.
void useConnectedSocket(SystemLink::State& s, decltype(SystemLink::State::socket) fresh);

}  // namespace tavoro::link
