// What the link holds on Windows: its port handle and socket beside the
// record every system link keeps, for the system's calls (win32_link.cpp)
// and for what both platforms do alike (system_link.cpp).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "link_record.h"

namespace tavoro::link {

// What the worker's wait on a quiet socket waits on: a manual-reset event
// that WSAEventSelect sets once bytes, or the end of the stream, are there.
class SocketReadiness {
public:
    SocketReadiness() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~SocketReadiness() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    SocketReadiness(const SocketReadiness&) = delete;
    SocketReadiness& operator=(const SocketReadiness&) = delete;

    HANDLE event() const { return event_; }

private:
    HANDLE event_;
};

struct SystemLink::State : LinkRecord {
    HANDLE serial = INVALID_HANDLE_VALUE;
    // The serial handle's read and write time-outs are ours. A port whose
    // configuration failed before SetCommTimeouts is kept until ClosePort,
    // but its reads could wait for ever: nothing is read from or written to it.
    bool serialBounded = false;
    SOCKET socket = INVALID_SOCKET;
    WSADATA wsaData{};
    bool socketsStarted = false;  // one WSAStartup not yet matched by WSACleanup
    SocketReadiness socketReadiness;
};

}  // namespace tavoro::link
