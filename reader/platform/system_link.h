// One session's link over the operating system: a serial device or a TCP
// connection, routed by the kind opened last (the LinkState of one session).
// The system's calls are the platform's (win32_link.cpp, posix_link.cpp);
// what both do alike is written once (system_link.cpp).
//
// Besides the bytes, the link keeps its health: which of its two handles is
// open, and whether the one in use was found lost (the peer closed or reset
// the connection, the serial device went away). It also numbers its
// connections: the number changes whenever the link in use is opened,
// closed, replaced or found lost, so that a reader of the link (the
// inventory worker) can tell that the link it started on is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host_name.h"
#include "reader/link/link_port.h"

struct sockaddr;

namespace tavoro::link {

// Values of the link-state export; never renumber.
enum class LinkCondition : int32_t { Closed = 0, Open = 1, Lost = 2 };
enum class LossCause : int32_t {
    None = 0,
    PeerClosed = 1,   // the reader closed the TCP connection
    PeerReset = 2,    // the TCP connection was reset or broke (see systemError)
    DeviceGone = 3,   // the serial device hung up or went away
    ReadFailed = 4,   // a read failed otherwise (see systemError)
    WriteFailed = 5,  // a write failed in a way that ends the link (see systemError)
    // Closed, not lost: the serial port opened but could not be set up
    // (ComOpen failed from its time-outs on; see systemError).
    SetUpFailed = 6,
};

struct LinkHealth {
    LinkKind kind = LinkKind::Serial;  // the kind in use
    LinkCondition condition = LinkCondition::Closed;
    LossCause cause = LossCause::None;  // why it is Lost
    int32_t systemError = 0;            // errno / GetLastError of the loss
    uint32_t losses = 0;                // losses of either kind since the link was made
};

// "the reader closed the connection", ...; "" for None.
const char* lossCauseText(LossCause cause);

class SystemLink final : public LinkPort {
public:
    SystemLink();
    ~SystemLink() override;  // closes what is open
    SystemLink(const SystemLink&) = delete;
    SystemLink& operator=(const SystemLink&) = delete;

    // 0, or -1 open failed / GetCommTimeouts / SetCommMask, -2 null handle,
    // -3 SetCommTimeouts, -4 GetCommState, -5 SetCommState, -6 SetupComm.
    // The handle is kept from the moment the open succeeds, whatever fails
    // later; LinkKind becomes Serial only on full success. An open port is
    // not closed.
    int32_t comOpen(int32_t port);
#if !defined(_WIN32)
    // Opens any serial device path the way comOpen opens /dev/ttyS(port-1).
    int32_t comOpenPath(const char* devicePath);

    // The device the last successful comOpenPath opened: its path with every
    // link resolved ("/dev/ttyUSB1" for a /dev/serial/by-id name) and its
    // device number. A path that is a link may name another device later.
    struct SerialDevice {
        std::string path;
        uint64_t number = 0;
        bool operator==(const SerialDevice& other) const { return path == other.path && number == other.number; }
        bool operator!=(const SerialDevice& other) const { return !(*this == other); }
    };
    SerialDevice openedSerialDevice() const;
#endif
    // 0 on success, 1 on any failure. A socket left from an earlier call is
    // closed first; LinkKind becomes Tcp only on success. timeout: none waits
    // as long as the system's own connect does (the export's behaviour).
    int32_t tcpConnect(const char* address, int32_t port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    // As tcpConnect, to an IPv4 or IPv6 address lookUpAddresses gave (port
    // and all): the same results, socket options and link changes. For the
    // C++ API's endpoints; the export's tcpConnect takes dotted text only.
    int32_t tcpConnectTo(const HostAddress& address, std::chrono::milliseconds timeout);
    // Closes the serial port / the socket (with its sockets start-up).
    void closePort();
    void tcpDisconnect();

    // The system's error number of the last failed open or connect (0 when
    // none or when the connect ran out of time), and whether it ran out.
    int32_t lastOpenError() const;
    bool lastConnectTimedOut() const;

    // The health of the link in use. Looks at the handle first without
    // taking any byte, so an idle link whose peer went away shows as Lost.
    LinkHealth health();

    // LinkPort
    LinkKind kind() const override;
    int32_t write(const uint8_t* bytes, int32_t count) override;
    int32_t read(uint8_t* buffer, int32_t capacity) override;
    void purge() override;
    void sleepMs(uint32_t milliseconds) override;
#if !defined(_WIN32)
    void waitForBytes(uint32_t milliseconds) override;
#endif
    void restMs(uint32_t milliseconds) override;
    void endRest() override;
    bool awaitBytes(uint32_t milliseconds) override;
    bool lost() const override;
    uint64_t connection() const override;
    int32_t readFrom(uint64_t connection, uint8_t* buffer, int32_t capacity) override;

    // The platform's handles and the record both platforms keep
    // (posix_link.h, win32_link.h). Read by the Windows link's own test,
    // which sets the stored socket's buffers full: no export can show that.
    struct State;
    const State& state() const { return *state_; }

private:
    // The connect of tcpConnect and tcpConnectTo from the socket on, to a
    // sockaddr_in or sockaddr_in6.
    int32_t connectTo(const sockaddr* target, uint32_t length, std::chrono::milliseconds timeout);

    std::unique_ptr<State> state_;
};

}  // namespace tavoro::link
