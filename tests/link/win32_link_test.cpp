// The Win32 link's TCP side against a Winsock peer on 127.0.0.1, checking what
// the exported functions cannot show: the stored socket, and a write that
// the peer never takes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <vector>

#include "reader/platform/host_name.h"
#include "reader/platform/system_link.h"
#include "reader/platform/win32_link.h"

namespace tavoro {
namespace {

class Win32TcpLink : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener_, INVALID_SOCKET);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }

    void TearDown() override {
        link_.tcpDisconnect();
        if (peer_ != INVALID_SOCKET) closesocket(peer_);
        closesocket(listener_);
        WSACleanup();
    }

    void connectAndAccept() {
        ASSERT_EQ(link_.tcpConnect("127.0.0.1", port_), 0);
        peer_ = accept(listener_, nullptr, nullptr);  // already queued by the connect
        ASSERT_NE(peer_, INVALID_SOCKET);
    }

    SOCKET linkSocket() const { return link_.state().socket; }

    link::SystemLink link_;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// Fills the connection's buffers (the peer reads nothing) without blocking:
// afterwards a send can take no byte, and only its time-out can end it.
// Wine can lose the time-out of a blocking send that is still making
// progress when the time-out expires (the send then never returns), so the
// write under test must meet buffers that are already full.
void fillUntilFull(SOCKET s) {
    u_long nonBlocking = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &nonBlocking), 0);
    const std::vector<char> chunk(64 << 10, 0x00);
    size_t queued = 0;
    // Full once the socket stays unwritable over a few waits in a row; the
    // cap only keeps a peer that somehow reads from looping for ever.
    for (int quiet = 0; quiet < 3;) {
        ASSERT_LT(queued, size_t(1) << 30) << "the peer's side never filled";
        const int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n > 0) {
            queued += static_cast<size_t>(n);
            quiet = 0;
            continue;
        }
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval wait{0, 20000};
        quiet = select(0, nullptr, &writable, nullptr, &wait) == 0 ? quiet + 1 : 0;
    }
    nonBlocking = 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &nonBlocking), 0);
}

TEST_F(Win32TcpLink, WriteThatCannotGoWholeIsAFailure) {
    connectAndAccept();
    DWORD sendTimeout = 0;
    int length = sizeof sendTimeout;
    ASSERT_EQ(getsockopt(linkSocket(), SOL_SOCKET, SO_SNDTIMEO,
                         reinterpret_cast<char*>(&sendTimeout), &length), 0);
    EXPECT_EQ(sendTimeout, 1u) << "the send time-out is what ends a write the peer never takes";
    // The peer reads nothing: with the buffers full the 1 ms send time-out ends the write.
    ASSERT_NO_FATAL_FAILURE(fillUntilFull(linkSocket()));
    const std::vector<uint8_t> frame(2048, 0x00);
    EXPECT_EQ(link_.write(frame.data(), static_cast<int32_t>(frame.size())), 0);
}

// A reader that resets the connection (an abortive close: RST) is reported
// as a reset with Winsock's own error, as the Linux link reports errno 104;
// Wine's recv gives 0 there, as for a reader that closed in order.
TEST_F(Win32TcpLink, AResetIsReportedAsResetWithTheSystemsError) {
    connectAndAccept();
    const linger abortive{1, 0};
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive), 0);
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
    link::LinkHealth health;
    for (int i = 0; i < 1000; ++i) {
        uint8_t buffer[64];
        link_.read(buffer, sizeof buffer);
        health = link_.health();
        if (health.condition != link::LinkCondition::Open) break;
        Sleep(1);
    }
    EXPECT_EQ(health.condition, link::LinkCondition::Lost);
    EXPECT_EQ(health.cause, link::LossCause::PeerReset);
    EXPECT_EQ(health.systemError, WSAECONNRESET);
}

TEST_F(Win32TcpLink, DisconnectStoresNoSocket) {
    connectAndAccept();
    EXPECT_NE(linkSocket(), INVALID_SOCKET);
    link_.tcpDisconnect();
    EXPECT_EQ(linkSocket(), INVALID_SOCKET);
    EXPECT_EQ(link_.kind(), LinkKind::Tcp) << "close functions keep LinkKind";
    link_.tcpDisconnect();  // twice: harmless
}

// tcpConnectTo, the C++ API's connect, as the POSIX link's test has it: an
// IPv4 and an IPv6 address as lookUpAddresses gives them, each connected
// with its bytes carried, and a refusal told as tcpConnect tells it.
class ConnectTo : public ::testing::TestWithParam<int> {};

TEST_P(ConnectTo, AnAddressOfEitherFamilyAsTcpConnectDoes) {
    const int family = GetParam();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage address{};
    int length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        reinterpret_cast<sockaddr_in6&>(address).sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
    }
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (listener != INVALID_SOCKET) closesocket(listener);
        WSACleanup();
        if (family == AF_INET6) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
        FAIL() << "no listener on 127.0.0.1";
    }
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    const std::string text = family == AF_INET ? "127.0.0.1" : "::1";
    const link::HostAddresses found = link::lookUpAddresses(text, port);
    ASSERT_EQ(found.addresses.size(), 1u) << found.error;
    EXPECT_EQ(found.addresses[0].text, text);

    link::SystemLink own;
    ASSERT_EQ(own.tcpConnectTo(found.addresses[0], std::chrono::milliseconds(2000)), 0);
    EXPECT_EQ(own.kind(), LinkKind::Tcp);
    const SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    const uint8_t request[] = {0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
    EXPECT_EQ(own.write(request, sizeof request), int32_t(sizeof request));
    char got[sizeof request] = {};
    int taken = 0;
    while (taken < int(sizeof request)) {
        const int n = recv(peer, got + taken, int(sizeof request) - taken, 0);
        if (n <= 0) break;
        taken += n;
    }
    EXPECT_EQ(std::vector<uint8_t>(got, got + taken), std::vector<uint8_t>(request, request + sizeof request));
    closesocket(peer);
    closesocket(listener);
    EXPECT_EQ(own.tcpConnectTo(found.addresses[0], std::chrono::milliseconds(2000)), 1);
    EXPECT_EQ(own.lastOpenError(), WSAECONNREFUSED);
    EXPECT_FALSE(own.lastConnectTimedOut());
    own.tcpDisconnect();
    WSACleanup();
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectTo, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return std::string(info.param == AF_INET ? "IPv4" : "IPv6"); });

TEST_F(Win32TcpLink, BadAddressTextTouchesNothing) {
    connectAndAccept();
    const SOCKET connected = linkSocket();
    EXPECT_EQ(link_.tcpConnect("127.0.0.010", port_), 1);
    EXPECT_EQ(linkSocket(), connected);
}

}  // namespace
}  // namespace tavoro
