// Tavoro.dll over COM ports that the Wine prefix maps to pseudo-terminal
// pairs (tests/wine/com-ptys.sh): the library opens one end, the test plays
// the reader on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tavoro_host.h"

namespace tavoro::host {
namespace {

// The pairs the fixture makes: COM9 <-> COM19 and COM10 <-> COM20; COM11 is
// never mapped.
constexpr int32_t kShortNamePort = 9;
constexpr int32_t kShortNamePeer = 19;
constexpr int32_t kDevicePathPort = 10;
constexpr int32_t kDevicePathPeer = 20;
constexpr int32_t kMissingPort = 11;
// A named pipe (tests/wine/com-fifo.sh): it opens, then refuses GetCommTimeouts.
constexpr int32_t kRefusingPort = 12;

// Ends the process when a call hangs, so the case fails with a message of its
// own instead of waiting for the suite's time-out.
class HangWatch {
public:
    HangWatch(int limitMs, const char* what)
        : watcher_([this, limitMs, what] {
              std::unique_lock<std::mutex> lock(lock_);
              if (!changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return done_; })) {
                  std::fprintf(stderr, "hung for %d ms: %s\n", limitMs, what);
                  std::fflush(stderr);
                  TerminateProcess(GetCurrentProcess(), 3);
              }
          }) {}
    ~HangWatch() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watcher_;
};

TEST(ComLink, Com9CarriesAFullExchangeBothWays) {
    ASSERT_EQ(tavoro().comOpen(kShortNamePort), 0);
    ComPeer peer(kShortNamePeer);
    ASSERT_TRUE(peer.open());

    expectWholeTemperatureExchange(peer);

    tavoro().closePort();
    int32_t temperature = -99;
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    EXPECT_EQ(lastCallDetail().result, kWriteFailed);
    tavoro().closePort();  // twice: nothing left to close
}

TEST(ComLink, Com10OpensUnderTheDevicePathForm) {
    // Ports above 9 open only as \\.\COMn, so success shows the form used.
    const HANDLE shortForm = CreateFileW(L"COM10", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(shortForm, INVALID_HANDLE_VALUE);
    if (shortForm != INVALID_HANDLE_VALUE) CloseHandle(shortForm);

    ASSERT_EQ(tavoro().comOpen(kDevicePathPort), 0);
    ComPeer peer(kDevicePathPeer);
    ASSERT_TRUE(peer.open());
    expectWholeTemperatureExchange(peer);
    tavoro().closePort();
}

TEST(ComLink, MissingPortReturnsMinusOneAndTheOpenPortStaysInUse) {
    const HANDLE missing = CreateFileW(devicePathOfCom(kMissingPort).c_str(),
                                       GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                       nullptr);
    ASSERT_EQ(missing, INVALID_HANDLE_VALUE) << "COM" << kMissingPort << " must not be mapped";

    ASSERT_EQ(tavoro().comOpen(kShortNamePort), 0);
    EXPECT_EQ(tavoro().comOpen(kMissingPort), -1);
    EXPECT_EQ(tavoro().lastOsError(), ERROR_FILE_NOT_FOUND);

    ComPeer peer(kShortNamePeer);
    ASSERT_TRUE(peer.open());
    const Exchange exchange = exchangeTemperature(peer);
    EXPECT_EQ(exchange.requestSeen, kTemperatureRequest);
    EXPECT_EQ(exchange.result, 0);
    tavoro().closePort();
}

// The port stays the library's after a failed configuration, but a handle
// without read time-outs would block every read: nothing may reach it, and
// the link state says it is closed, with why, and that the receive thread
// started on it reads nothing.
TEST(ComLink, DeviceRefusingTimeOutsLeavesNoCallThatBlocks) {
    HangWatch watch(10000, "a call on a port without read time-outs");
    EXPECT_EQ(tavoro().comOpen(kRefusingPort), -1);
    const TavoroLinkState failed = linkState();
    EXPECT_EQ(failed.state, TAVORO_LINK_CLOSED);
    EXPECT_EQ(failed.kind, TAVORO_LINK_SERIAL);
    EXPECT_EQ(failed.cause, TAVORO_LOSS_SET_UP_FAILED);
    EXPECT_NE(failed.systemError, 0);
    EXPECT_EQ(failed.inventory, TAVORO_INVENTORY_IDLE);

    int32_t temperature = -99;
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    EXPECT_EQ(lastCallDetail().result, kWriteFailed);
    EXPECT_EQ(tavoro().inventory(), -1);  // the worker runs, polling the port
    EXPECT_EQ(linkState().state, TAVORO_LINK_CLOSED);
    EXPECT_EQ(linkState().inventory, TAVORO_INVENTORY_INTERRUPTED);
    EXPECT_EQ(tavoro().stopGet(), -1);
    tavoro().closePort();
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
}

// A failed TCPConnect leaves LinkKind alone: bytes still go to the serial port.
TEST(ComLink, FailedTcpConnectKeepsTheSerialLink) {
    ASSERT_EQ(tavoro().comOpen(kShortNamePort), 0);
    {
        WinsockSession winsock;
        uint16_t refusedPort;
        {
            TcpPeer closed;
            refusedPort = closed.port();
        }
        EXPECT_EQ(tavoro().tcpConnect("not.an.address", refusedPort), 1);
        EXPECT_EQ(tavoro().tcpConnect("127.0.0.1", refusedPort), 1);
    }

    ComPeer peer(kShortNamePeer);
    ASSERT_TRUE(peer.open());
    expectWholeTemperatureExchange(peer);
    tavoro().tcpDisconnect();
    tavoro().closePort();
}

// Serial reads return at once, so a silent reader costs the sleeps alone.
// Printed for the record, not asserted.
TEST(ComLink, SilentReaderCostsTheSleepsAlone) {
    ASSERT_EQ(tavoro().comOpen(kShortNamePort), 0);
    ComPeer peer(kShortNamePeer);
    ASSERT_TRUE(peer.open());

    int32_t temperature = -99;
    const double start = nowMs();
    EXPECT_EQ(tavoro().getTemperature(&temperature), -1);
    const double elapsedMs = nowMs() - start;
    const TavoroCallDetail detail = lastCallDetail();
    EXPECT_EQ(detail.result, kNoReply);
    EXPECT_EQ(detail.polls, 30u);
    EXPECT_EQ(peer.receive(kTemperatureRequest.size()), kTemperatureRequest);
    EXPECT_EQ(temperature, -99);
    std::printf("serial, silent peer: 30 polls in %.1f ms (%.2f ms each: idle read + 15 ms sleep)\n",
                elapsedMs, elapsedMs / 30);
    tavoro().closePort();
}

}  // namespace
}  // namespace tavoro::host
