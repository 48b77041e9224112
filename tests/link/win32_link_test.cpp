// The Win32 link's TCP side against a Winsock peer on 127.0.0.1, checking what
// the exported functions cannot show: the stored socket, and a write that
// the peer never takes.
#include <gtest/gtest.h>

#include <vector>

#include "reader/link/system_link_control.h"
#include "reader/link/win32_link.h"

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
        link::tcpDisconnect();
        if (peer_ != INVALID_SOCKET) closesocket(peer_);
        closesocket(listener_);
        WSACleanup();
    }

    void connectAndAccept() {
        ASSERT_EQ(link::tcpConnect("127.0.0.1", port_), 0);
        peer_ = accept(listener_, nullptr, nullptr);  // already queued by the connect
        ASSERT_NE(peer_, INVALID_SOCKET);
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

TEST_F(Win32TcpLink, WriteThatCannotGoWholeIsAFailure) {
    connectAndAccept();
    // The peer reads nothing: the socket buffers fill and the 1 ms send time-out ends the write.
    const std::vector<uint8_t> huge(16 << 20, 0x00);
    EXPECT_EQ(link::linkWrite(huge.data(), static_cast<int32_t>(huge.size())), 0);
}

TEST_F(Win32TcpLink, DisconnectStoresNoSocket) {
    connectAndAccept();
    EXPECT_NE(link::tcpSocket(), INVALID_SOCKET);
    link::tcpDisconnect();
    EXPECT_EQ(link::tcpSocket(), INVALID_SOCKET);
    EXPECT_EQ(link::linkKind(), LinkKind::Tcp) << "close functions keep LinkKind";
    link::tcpDisconnect();  // twice: harmless
}

TEST_F(Win32TcpLink, BadAddressTextTouchesNothing) {
    connectAndAccept();
    const SOCKET connected = link::tcpSocket();
    EXPECT_EQ(link::tcpConnect("127.0.0.010", port_), 1);
    EXPECT_EQ(link::tcpSocket(), connected);
}

}  // namespace
}  // namespace tavoro
