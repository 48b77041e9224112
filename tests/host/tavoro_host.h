// A host program's view of the built Tavoro.dll: loaded with LoadLibrary and
// resolved with GetProcAddress, as a reader application does, plus the far
// ends a reader would sit at (a Winsock listener on 127.0.0.1, the other end
// of a COM port's pseudo-terminal).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "reader/capi/tavoro.h"

namespace tavoro::host {

using Bytes = std::vector<uint8_t>;

// The temperature exchange: request 0x34 without payload, reply 0x35 with
// status 1 and 0x0A28 = 2600 hundredths.
extern const Bytes kTemperatureRequest;
extern const Bytes kTemperatureReply;
constexpr int32_t kTemperatureValue = 26;

// Result of the last exchange as the library recorded it (TransactionResult).
constexpr int32_t kWriteFailed = -1;
constexpr int32_t kNoReply = -2;

struct TavoroApi {
    decltype(&ComOpen) comOpen;
    decltype(&TCPConnect) tcpConnect;
    decltype(&ClosePort) closePort;
    decltype(&TCPDisconnect) tcpDisconnect;
    decltype(&UHFGetTemperature) getTemperature;
    decltype(&UHFInventory) inventory;
    decltype(&UHFStopGet) stopGet;
    decltype(&TavoroGetLastCallDetail) lastCallDetail;
    decltype(&TavoroGetLastOsError) lastOsError;
    decltype(&TavoroGetLastCallReason) lastCallReason;
    decltype(&TavoroGetLinkState) linkState;
};

// Loads the DLL once per process (path from the build, Unix paths through
// Wine's Z: drive) and resolves the functions; aborts the program when the
// library or a function is missing.
HMODULE tavoroModule();
const TavoroApi& tavoro();
TavoroCallDetail lastCallDetail();
TavoroLinkState linkState();

// Milliseconds from a steady high-resolution clock.
double nowMs();

// One Windows Sockets start-up, ended when the object goes.
class WinsockSession {
public:
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

// A TCP reader stand-in on 127.0.0.1 (a free port). Every wait is bounded
// (kPeerWaitMs), so a library that misbehaves fails the test instead of
// hanging it.
class TcpPeer {
public:
    static constexpr int kPeerWaitMs = 5000;

    TcpPeer();
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    uint16_t port() const { return port_; }
    bool listening() const { return listener_ != INVALID_SOCKET; }
    void stopListening();

    // Takes the next pending connection; false when none came in time.
    bool accept();
    // Reads exactly count bytes of the accepted connection; fewer when the
    // connection ended or the wait ran out.
    Bytes receive(size_t count, int waitMs = kPeerWaitMs);
    bool send(const Bytes& bytes);
    // True when the library closed the accepted connection in time.
    bool seesClose();
    void closeConnection();

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET connection_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// The far end of a COM port whose pseudo-terminal pair the test fixture made
// (the library opens one end, this the other). Reads never block.
class ComPeer {
public:
    explicit ComPeer(int32_t port);
    ~ComPeer();
    ComPeer(const ComPeer&) = delete;
    ComPeer& operator=(const ComPeer&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Collects exactly count bytes, or what arrived within the wait.
    Bytes receive(size_t count, int waitMs = 5000);
    bool send(const Bytes& bytes);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// "\\.\COMn", the form that opens every port number.
std::wstring devicePathOfCom(int32_t port);

struct Exchange {
    int32_t result;       // UHFGetTemperature's
    int32_t temperature;  // -99 unless the call wrote it
    Bytes requestSeen;    // what reached the peer
};

// One UHFGetTemperature while the peer answers the exact request bytes with
// the reply (and anything else with silence).
template <typename Peer>
Exchange exchangeTemperature(Peer& peer) {
    Exchange exchange{0, -99, {}};
    std::thread responder([&] {
        exchange.requestSeen = peer.receive(kTemperatureRequest.size());
        if (exchange.requestSeen == kTemperatureRequest) peer.send(kTemperatureReply);
    });
    exchange.result = tavoro().getTemperature(&exchange.temperature);
    responder.join();
    return exchange;
}

// The exchange went whole both ways: the exact request out, the reply decoded.
template <typename Peer>
void expectWholeTemperatureExchange(Peer& peer) {
    const Exchange exchange = exchangeTemperature(peer);
    EXPECT_EQ(exchange.requestSeen, kTemperatureRequest);
    EXPECT_EQ(exchange.result, 0);
    EXPECT_EQ(exchange.temperature, kTemperatureValue);
}

}  // namespace tavoro::host
