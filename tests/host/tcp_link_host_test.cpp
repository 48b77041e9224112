// Tavoro.dll as a host loads it, over TCP to a peer on 127.0.0.1. Every case
// runs in a process of its own, so each starts with a freshly loaded library.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>

#include "tavoro_host.h"

namespace tavoro::host {
namespace {

constexpr uint32_t kCommandPolls = 30;

TEST(LoadedLibrary, BeforeAnyOpenCommandsFailAtTheWrite) {
    tavoro().closePort();  // nothing open: returns normally
    int32_t temperature = -99;
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    EXPECT_EQ(lastCallDetail().result, kWriteFailed);
    EXPECT_EQ(temperature, -99);
}

// The compiler's own names and the MSVC-style ones reach the same items, so
// hosts built with either toolchain find them.
using Constructor = void(__attribute__((thiscall)) *)(void* self);
using MsvcConstructor = void*(__attribute__((thiscall)) *)(void* self);
using Assignment = void*(__attribute__((thiscall)) *)(void* self, const void* other);
using Function = int (*)();

template <typename T>
T symbol(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(tavoroModule(), name)));
}

TEST(DecoratedExports, ResolveUnderBothToolchainsNames) {
    for (const char* name : {"_Z8fnTavorov", "?fnTavoro@@YAHXZ"}) {
        SCOPED_TRACE(name);
        const auto fn = symbol<Function>(name);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(fn(), 42);
    }

    const auto n = symbol<int*>("nTavoro");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(symbol<int*>("?nTavoro@@3HA"), n);
    EXPECT_EQ(*n, 0);

    alignas(8) unsigned char object[8] = {};
    alignas(8) unsigned char other[8] = {};
    for (const char* name : {"_ZN7CTavoroC1Ev", "_ZN7CTavoroC2Ev"}) {
        SCOPED_TRACE(name);
        const auto construct = symbol<Constructor>(name);
        ASSERT_NE(construct, nullptr);
        construct(object);
    }
    const auto msvcConstruct = symbol<MsvcConstructor>("??0CTavoro@@QAE@XZ");
    ASSERT_NE(msvcConstruct, nullptr);
    EXPECT_EQ(msvcConstruct(object), object);  // MSVC callers use the returned object
    for (const char* name : {"_ZN7CTavoroaSERKS_", "??4CTavoro@@QAEAAV0@ABV0@@Z"}) {
        SCOPED_TRACE(name);
        const auto assign = symbol<Assignment>(name);
        ASSERT_NE(assign, nullptr);
        EXPECT_EQ(assign(object, other), object);
    }
}

TEST(TcpLink, ExactRequestArrivesAndReplyIsRecognised) {
    WinsockSession winsock;
    TcpPeer peer;
    ASSERT_EQ(tavoro().tcpConnect("127.0.0.1", peer.port()), 0);
    ASSERT_TRUE(peer.accept());

    expectWholeTemperatureExchange(peer);
    tavoro().tcpDisconnect();
}

// Idle receives cost about 1 ms each; once the peer has closed they return 0
// at once. Printed for the record, not asserted: Wine's timing is not Windows'.
TEST(TcpLink, IdleReadsWaitAboutOneMillisecondAndAClosedPeerReadsZero) {
    WinsockSession winsock;
    TcpPeer peer;
    ASSERT_EQ(tavoro().tcpConnect("127.0.0.1", peer.port()), 0);
    ASSERT_TRUE(peer.accept());
    int32_t temperature = -99;

    double start = nowMs();
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    const double silentMs = nowMs() - start;
    TavoroCallDetail detail = lastCallDetail();
    EXPECT_EQ(detail.result, kNoReply);
    EXPECT_EQ(detail.polls, kCommandPolls);
    EXPECT_EQ(peer.receive(kTemperatureRequest.size()), kTemperatureRequest);

    peer.closeConnection();
    Sleep(20);  // let the close reach the library's socket
    start = nowMs();
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    const double closedMs = nowMs() - start;
    detail = lastCallDetail();
    EXPECT_EQ(detail.result, kNoReply);  // the request still went out; nothing came back
    EXPECT_EQ(detail.polls, kCommandPolls);
    EXPECT_EQ(detail.bytesReceived, 0u);

    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
        EXPECT_EQ(lastCallDetail().bytesReceived, 0u);
    }
    EXPECT_EQ(temperature, -99);

    std::printf("TCP, silent peer: %u polls in %.1f ms (%.2f ms each: idle receive + 3 ms sleep)\n",
                kCommandPolls, silentMs, silentMs / kCommandPolls);
    std::printf("TCP, closed peer: %u polls in %.1f ms (%.2f ms each)\n", kCommandPolls, closedMs,
                closedMs / kCommandPolls);
    std::printf("TCP idle receive: about %.2f ms\n", (silentMs - closedMs) / kCommandPolls);
    tavoro().tcpDisconnect();
}

TEST(TcpLink, BadAddressTextReturnsOneAndLeavesTheConnection) {
    WinsockSession winsock;
    TcpPeer peer;
    ASSERT_EQ(tavoro().tcpConnect("127.0.0.1", peer.port()), 0);
    ASSERT_TRUE(peer.accept());

    // Parts that inet_addr would read as another octal number or hex, or
    // shorten, included.
    for (const char* text : {"", "localhost", "127.0.0", "127.0.0.1.", "127.0.0.256",
                             "127.0.0.010", "127.0.0.08", "0x7f.0.0.1", "127.1",
                             "127.0.0.1:4001", "127..0.1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tavoro().tcpConnect(text, peer.port()), 1);
        EXPECT_STRNE(tavoro().lastCallReason(), "");
    }
    EXPECT_EQ(tavoro().tcpConnect("127.0.0.010", peer.port()), 1);
    EXPECT_NE(std::string(tavoro().lastCallReason()).find("octal"), std::string::npos);
    EXPECT_EQ(tavoro().tcpConnect(nullptr, peer.port()), 1);

    const Exchange exchange = exchangeTemperature(peer);  // still over the same connection
    EXPECT_EQ(exchange.result, 0);
    EXPECT_EQ(exchange.temperature, kTemperatureValue);
    tavoro().tcpDisconnect();
}

// What the system's own address parser reads as 127.0.0.1, whichever way it
// reads a leading zero.
TEST(TcpLink, ZeroPaddedAndSpacedAddressTextConnects) {
    WinsockSession winsock;
    for (const char* text : {"127.000.000.001", "127.0.0.01", " 127.0.0.1", "127.0.0.1 "}) {
        SCOPED_TRACE(text);
        TcpPeer peer;
        ASSERT_EQ(tavoro().tcpConnect(text, peer.port()), 0);
        EXPECT_STREQ(tavoro().lastCallReason(), "");
        ASSERT_TRUE(peer.accept());
        expectWholeTemperatureExchange(peer);
        tavoro().tcpDisconnect();
    }
}

TEST(TcpLink, RefusedConnectionReturnsOne) {
    WinsockSession winsock;
    uint16_t refusedPort;
    {
        TcpPeer closed;
        refusedPort = closed.port();
    }
    EXPECT_EQ(tavoro().tcpConnect("127.0.0.1", refusedPort), 1);
    EXPECT_EQ(tavoro().lastOsError(), WSAECONNREFUSED);
    int32_t temperature = -99;
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    EXPECT_EQ(lastCallDetail().result, kWriteFailed);
    tavoro().tcpDisconnect();
}

// A reconnect loop: each connect closes the connection it replaces, and the
// library's Windows Sockets start-ups end with the last disconnect.
TEST(TcpLink, ReconnectsCloseTheReplacedConnectionAndKeepStartUpsBalanced) {
    {
        WinsockSession winsock;
        TcpPeer peer;
        for (int attempt = 0; attempt < 20; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_EQ(tavoro().tcpConnect("127.0.0.1", peer.port()), 0);
            if (attempt > 0) {
                EXPECT_TRUE(peer.seesClose());
            }
            ASSERT_TRUE(peer.accept());
        }
        const Exchange exchange = exchangeTemperature(peer);
        EXPECT_EQ(exchange.result, 0);
        tavoro().tcpDisconnect();
        EXPECT_TRUE(peer.seesClose());
    }
    // The host's own start-up has ended too: a start-up the library kept
    // would still let this socket be made.
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(probe, INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    if (probe != INVALID_SOCKET) closesocket(probe);
}

// After TCPDisconnect the library must not reach whatever socket the system
// hands out next under the old number.
TEST(TcpLink, DisconnectedLibraryReachesNoLaterSocket) {
    WinsockSession winsock;
    TcpPeer first;
    ASSERT_EQ(tavoro().tcpConnect("127.0.0.1", first.port()), 0);
    ASSERT_TRUE(first.accept());
    tavoro().tcpDisconnect();
    EXPECT_TRUE(first.seesClose());

    // The host's next socket, likely to get the number the library had.
    const SOCKET hostClient = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(hostClient, INVALID_SOCKET);
    TcpPeer second;
    const DWORD receiveWaitMs = 100;  // a library that reads this socket must not hang the test
    setsockopt(hostClient, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveWaitMs),
               sizeof receiveWaitMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(second.port());
    ASSERT_EQ(connect(hostClient, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(second.accept());

    int32_t temperature = -99;
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    EXPECT_EQ(lastCallDetail().result, kWriteFailed);
    EXPECT_TRUE(second.receive(1, 200).empty());
    closesocket(hostClient);
}

}  // namespace
}  // namespace tavoro::host
