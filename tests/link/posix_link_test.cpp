// The POSIX link against real peers: a TCP listener on 127.0.0.1 and a
// pseudo-terminal standing in for the serial cable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "reader/link/call_detail.h"
#include "reader/platform/system_link.h"
#include "reader/link/transaction.h"
#include "support/scripted_link.h"

namespace tavoro::test {
namespace {

using Clock = std::chrono::steady_clock;

// The length field counts the whole frame: 00 08 is the eight bytes of a request without payload.
// The byte before 0D 0A is the XOR of everything from the length on, here 00 ^ 08 ^ 34 = 3C.
const Bytes kTemperatureRequest = hex("A5 5A 00 08 34 3C 0D 0A");
// The reply code 35 is the command plus one. 00 0B counts eleven bytes, three of them the payload
// 01 0A 28, and 0B ^ 35 ^ 01 ^ 0A ^ 28 gives the checksum 1D.
const Bytes kTemperatureReply = hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0A");

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads exactly `count` bytes from `fd` within two seconds.
Bytes readExactly(int fd, size_t count) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // A time-out or a closed peer ends the loop with fewer bytes than asked for. The result is
    // then short, and the caller's comparison with the expected frame is what fails.
    while (out.size() < count && Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline check; a poll error is
        // retried the same way as a slice without data.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        uint8_t buf[256];
        // Capping the read at what is still missing leaves later bytes in the descriptor for the
        // next call.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// A failed ASSERT returns from this helper alone, so the calling test or reader thread runs on
// after the failure is recorded.
void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Sends command 34 without payload. The caller's payload is assigned on Ok alone, so after any
// other result it still holds what it held before.
TransactionResult temperatureExchange(LinkPort& link, Bytes& payload) {
    uint8_t reply[100];
    uint32_t length = 0;
    const TransactionResult r = TransactCommand(link, 0x34, nullptr, 0, reply, sizeof reply, &length);
    if (r == TransactionResult::Ok) payload.assign(reply, reply + length);
    return r;
}

// The descriptors this process holds: what a link keeps open shows here.
size_t openDescriptors() {
    // The count includes the entries "." and ".." and the descriptor that opendir itself uses.
    // That surplus is the same in each call, so compare two counts and never read one as an
    // absolute number.
    size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr) ++count;
        ::closedir(folder);
    }
    return count;
}

TEST(PosixLinkFresh, BeforeAnyOpenSerialAndWritesFail) {
    link::SystemLink link;
    EXPECT_EQ(link.kind(), LinkKind::Serial);
    Bytes payload;
    EXPECT_EQ(temperatureExchange(link, payload), TransactionResult::WriteFailed);
    const size_t held = openDescriptors();
    link.closePort();  // nothing open: returns normally
    EXPECT_EQ(openDescriptors(), held);
    EXPECT_EQ(link.health().condition, link::LinkCondition::Closed);
}

// ---- TCP ------------------------------------------------------------------

class TcpPeer : public ::testing::Test {
protected:
    // The port in the zeroed address is 0, which makes the kernel pick a free one at bind.
    // getsockname then reads back which one it was, so parallel runs do not fight over a fixed
    // number.
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // gtest runs this after a failed assertion too, so peer_ may still be -1, either because
    // nothing was accepted or because the test closed the peer itself.
    void TearDown() override {
        link_.tcpDisconnect();
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }
    // One thread is enough here: the kernel completes the handshake through the listen backlog, so
    // connect returns before accept is called. A second call overwrites peer_, and a test that
    // needs the earlier descriptor must save it first.
    void connectAndAccept() {
        ASSERT_EQ(link_.tcpConnect("127.0.0.1", port_), 0);
        ASSERT_EQ(link_.kind(), LinkKind::Tcp);
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }
    // A port on which nothing listens.
    static int refusingPort() {
        // The socket is bound to get a free port number but never listens, and it is closed before
        // returning. A connect to that port is therefore refused at once instead of timing out.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(s);
        return ntohs(addr.sin_port);
    }

    link::SystemLink link_;
    int listener_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

TEST_F(TcpPeer, ExchangeCarriesTheExactBytes) {
    connectAndAccept();
    // The peer needs its own thread because the exchange blocks this one until the reply is in. It
    // answers after it has seen the full request, so the reply cannot arrive ahead of the write.
    std::thread reader([&] {
        EXPECT_EQ(readExactly(peer_, kTemperatureRequest.size()), kTemperatureRequest);
        writeAll(peer_, kTemperatureReply);
    });
    Bytes payload;
    const TransactionResult result = temperatureExchange(link_, payload);
    // Joined before the checks, since the thread uses peer_, which TearDown closes.
    reader.join();
    EXPECT_EQ(result, TransactionResult::Ok);
    EXPECT_EQ(payload, hex("01 0A 28"));
}

TEST_F(TcpPeer, IdleReadWaitsAboutOneMillisecond) {
    connectAndAccept();
    uint8_t buf[64];
    const auto start = Clock::now();
    EXPECT_EQ(link_.read(buf, sizeof buf), 0);
    const double ms = millisecondsSince(start);
    // The lower bound fails a read that returns without waiting, which would turn a poll loop into
    // a busy loop. The upper bound is wide, so that a loaded machine does not fail the test.
    EXPECT_GE(ms, 0.5);
    EXPECT_LT(ms, 100.0);
}

TEST_F(TcpPeer, PeerThatClosesReadsAsZero) {
    connectAndAccept();
    writeAll(peer_, hex("01 02"));
    ::close(peer_);
    // Without this, TearDown would close the same number a second time, and by then it could
    // belong to another open file.
    peer_ = -1;
    uint8_t buf[64];
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // The two bytes may come in one read or in two, and a read before they arrive adds 0, so the
    // count is summed until the deadline.
    int32_t got = 0;
    while (got < 2 && Clock::now() < deadline) got += link_.read(buf, sizeof buf);
    EXPECT_EQ(got, 2);
    // End of stream gives the same 0 as an idle link, and it goes on doing so on repeated reads;
    // it is not reported as a negative count.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link_.read(buf, sizeof buf), 0);
}

TEST_F(TcpPeer, BadAddressOrRefusalReturnsOneAndKeepsLinkKind) {
    int master, slave;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Starting from an open serial port makes a wrong switch of the kind visible: each failed
    // connect below must leave it at Serial.
    ASSERT_EQ(link_.comOpenPath(name), 0);  // LinkKind Serial, whatever ran before
    // Host names, shortened or dotted-too-far forms and a part above 255 are all refused, although
    // port_ has a listener that would accept a connection to the right address.
    for (const char* text : {"localhost", "127.0.0", "127.0.0.1.", "", "300.0.0.1"})
        EXPECT_EQ(link_.tcpConnect(text, port_), 1) << text;
    EXPECT_EQ(link_.tcpConnect(nullptr, port_), 1);
    EXPECT_EQ(link_.kind(), LinkKind::Serial);
    beginCall(0);
    // The count is taken with the pseudo-terminal and the link's port open. refusingPort closes
    // its own socket again, so a difference afterwards can come from the failed connect alone.
    const size_t held = openDescriptors();
    EXPECT_EQ(link_.tcpConnect("127.0.0.1", refusingPort()), 1);
    EXPECT_EQ(lastCallDetail().osError, ECONNREFUSED);
    EXPECT_EQ(openDescriptors(), held) << "the failed connect's socket is closed at once";
    EXPECT_EQ(link_.kind(), LinkKind::Serial);
    link_.closePort();
    ::close(slave);
    ::close(master);

    connectAndAccept();
    beginCall(0);
    // A part with a leading zero is ambiguous: 010 is ten in decimal and eight in octal. It is
    // refused as an argument, so no system error is recorded and the connection made just before
    // still carries a whole frame.
    EXPECT_EQ(link_.tcpConnect("127.0.0.010", port_), 1);
    ASSERT_EQ(link_.write(kTemperatureRequest.data(), int32_t(kTemperatureRequest.size())),
              int32_t(kTemperatureRequest.size()))
        << "refused before anything was touched";
    EXPECT_EQ(readExactly(peer_, kTemperatureRequest.size()), kTemperatureRequest);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::ArgumentInvalid);
    EXPECT_NE(std::string(lastCallDetail().reason).find("octal"), std::string::npos);
    EXPECT_EQ(lastCallDetail().osError, 0);
    EXPECT_EQ(link_.tcpConnect("127.0.0.1", refusingPort()), 1);
    EXPECT_EQ(link_.kind(), LinkKind::Tcp);
}

// tcpConnectTo, the C++ API's connect: an IPv4 and an IPv6 address as
// lookUpAddresses gives them, each connected with its bytes carried, and a
// refusal told as tcpConnect tells it.
class ConnectTo : public ::testing::TestWithParam<int> {};

TEST_P(ConnectTo, AnAddressOfEitherFamilyAsTcpConnectDoes) {
    const int family = GetParam();
    const int listener = ::socket(family, SOCK_STREAM, 0);
    // sockaddr_storage is large and aligned enough for both families. Its zeroed port again asks
    // the kernel for a free one.
    sockaddr_storage address{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        reinterpret_cast<sockaddr_in6&>(address).sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
    }
    // A socket() call that failed ends here as well, because bind on -1 fails too.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(listener);
        // GTEST_SKIP returns from the test, so the FAIL after it is reached for IPv4 alone, where
        // a missing loopback is a real error.
        if (family == AF_INET6) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
        FAIL() << "no listener on 127.0.0.1";
    }
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    const std::string text = family == AF_INET ? "127.0.0.1" : "::1";
    const link::HostAddresses found = link::lookUpAddresses(text, port);
    ASSERT_EQ(found.addresses.size(), 1u) << found.error;
    EXPECT_EQ(found.addresses[0].text, text);

    link::SystemLink own;
    ASSERT_EQ(own.tcpConnectTo(found.addresses[0], std::chrono::milliseconds(2000)), 0);
    EXPECT_EQ(own.kind(), LinkKind::Tcp);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const auto size = int32_t(kTemperatureRequest.size());
    EXPECT_EQ(own.write(kTemperatureRequest.data(), size), size);
    EXPECT_EQ(readExactly(peer, kTemperatureRequest.size()), kTemperatureRequest);
    ::close(peer);
    ::close(listener);
    // With the listener closed, the address that worked a moment ago now refuses. The refusal has
    // to show as ECONNREFUSED and not as a time-out, although the call was given a time limit.
    EXPECT_EQ(own.tcpConnectTo(found.addresses[0], std::chrono::milliseconds(2000)), 1);
    EXPECT_EQ(own.lastOpenError(), ECONNREFUSED);
    EXPECT_FALSE(own.lastConnectTimedOut());
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectTo, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return std::string(info.param == AF_INET ? "IPv4" : "IPv6"); });

TEST_F(TcpPeer, ReconnectClosesTheReplacedSocket) {
    connectAndAccept();
    // The second connectAndAccept overwrites peer_, so the first descriptor is kept here and
    // closed by the test itself; TearDown closes just the second.
    const int firstPeer = peer_;
    connectAndAccept();
    uint8_t byte;
    pollfd pfd{firstPeer, POLLIN, 0};
    // The close may take a moment to arrive, so poll waits up to two seconds for it. A read of 0
    // bytes then means end of stream, where a connection left open would have made poll time out.
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(::read(firstPeer, &byte, 1), 0) << "the first connection was closed";
    ::close(firstPeer);
}

TEST_F(TcpPeer, DisconnectForgetsTheSocket) {
    connectAndAccept();
    link_.tcpDisconnect();
    uint8_t byte;
    pollfd pfd{peer_, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    EXPECT_EQ(::read(peer_, &byte, 1), 0) << "the connection was closed";
    EXPECT_EQ(link_.health().condition, link::LinkCondition::Closed);
    EXPECT_EQ(link_.kind(), LinkKind::Tcp) << "close functions keep LinkKind";
    // With no socket the write reports 0 bytes, the same value as a write that failed.
    EXPECT_EQ(link_.write(kTemperatureRequest.data(), int32_t(kTemperatureRequest.size())), 0);
    link_.tcpDisconnect();  // twice: harmless
}

TEST_F(TcpPeer, WriteThatCannotGoWholeIsAFailure) {
    connectAndAccept();
    // The peer reads nothing: the socket buffers fill and the 1 ms send time-out ends the write.
    const Bytes huge(16 << 20, 0x00);
    // 16 << 20 is 16777216 bytes, more than the socket takes while nobody reads. Part of it does
    // go out, yet the result is 0 and not that part, so a caller never takes a cut frame for a
    // sent one.
    EXPECT_EQ(link_.write(huge.data(), int32_t(huge.size())), 0);
}

// ---- Serial over a pseudo-terminal ----------------------------------------------

class PtyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The test keeps the master and plays the device on it. The open master also keeps the
        // slave's name valid while the link closes and reopens it.
        ASSERT_EQ(::openpty(&master_, &slave_, slaveName_, nullptr, nullptr), 0);
        ::close(slave_);  // the link opens it by name
    }
    void TearDown() override {
        link_.closePort();
        ::close(master_);
    }
    link::SystemLink link_;
    int master_ = -1;
    int slave_ = -1;
    char slaveName_[128] = {};
};

TEST_F(PtyPeer, OpensRaw115200AndExchangesBothWays) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    EXPECT_EQ(link_.kind(), LinkKind::Serial);
    termios tio;  // a pty's master reads its slave's settings
    ASSERT_EQ(tcgetattr(master_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B115200));
    // The mask picks character size, parity, stop bits and hardware flow control. That CS8 alone
    // remains means eight data bits, no parity, one stop bit and no RTS/CTS.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // ICRNL would turn the 0D that ends a frame into 0A, and IXON would swallow payload bytes 11
    // and 13 as flow control. Either would damage binary frames.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    // Output processing could expand the 0A at the end of a frame to 0D 0A.
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // A stale frame waiting before the request is purged by the transaction.
    writeAll(master_, hex("A5 5A 00 08 3B 33 0D 0A"));
    // The stale frame must have reached the slave's input queue before the transaction purges it.
    // If it came later, its valid checksum and code 3B would decide the exchange as a wrong reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread reader([&] {
        EXPECT_EQ(readExactly(master_, kTemperatureRequest.size()), kTemperatureRequest);
        writeAll(master_, kTemperatureReply);
    });
    Bytes payload;
    const TransactionResult result = temperatureExchange(link_, payload);
    reader.join();
    EXPECT_EQ(result, TransactionResult::Ok);
    EXPECT_EQ(payload, hex("01 0A 28"));
}

TEST_F(PtyPeer, IdleReadReturnsAtOnce) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    uint8_t buf[2048];
    const auto start = Clock::now();
    // Unlike a TCP read, which waits about 1 ms, a serial read has no wait of its own; ten of them
    // must fit in 50 ms together.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(link_.read(buf, sizeof buf), 0);
    EXPECT_LT(millisecondsSince(start), 50.0);
}

TEST_F(PtyPeer, MissingDeviceKeepsTheOpenPort) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    const size_t held = openDescriptors();
    struct Case {
        // A callable lets one loop cover both openers, the one that takes a path and the one that
        // takes a port number.
        std::function<int32_t()> open;
        const char* what;
    };
    // COM0 and below name no device; INT32_MIN - 1 must not be computed.
    for (const Case& c : {Case{[this] { return link_.comOpenPath("/dev/tavoro-no-such-port"); }, "no such path"},
                          Case{[this] { return link_.comOpen(1000); }, "/dev/ttyS999"},
                          Case{[this] { return link_.comOpen(0); }, "COM0"},
                          Case{[this] { return link_.comOpen(-1); }, "COM-1"},
                          Case{[this] { return link_.comOpen(INT32_MIN); }, "INT32_MIN"},
                          Case{[this] { return link_.comOpen(INT32_MAX); }, "INT32_MAX"}}) {
        SCOPED_TRACE(c.what);
        beginCall(0);
        EXPECT_EQ(c.open(), -1);
        // Numbers that name no device report the same error as a path that does not exist, so a
        // caller handles both in one way.
        EXPECT_EQ(lastCallDetail().osError, ENOENT);
        EXPECT_EQ(openDescriptors(), held);
        EXPECT_EQ(link_.health().condition, link::LinkCondition::Open);
    }
    EXPECT_EQ(link_.comOpenPath(nullptr), -1);
    EXPECT_EQ(openDescriptors(), held);
    // The health alone would not prove that the old port still works, so a whole frame is sent
    // through it to the master.
    ASSERT_EQ(link_.write(kTemperatureRequest.data(), int32_t(kTemperatureRequest.size())),
              int32_t(kTemperatureRequest.size()));
    EXPECT_EQ(readExactly(master_, kTemperatureRequest.size()), kTemperatureRequest);
}

// As on Windows, a port is one opener's: a second one, in this process or
// another, is told the device is in use until the port is closed.
TEST_F(PtyPeer, OpenPortIsRefusedToEveryOtherOpener) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    const size_t held = openDescriptors();

    beginCall(0);
    // The link's own second open is refused as well. It neither replaces the port nor reopens it,
    // so closePort has to come first.
    EXPECT_EQ(link_.comOpenPath(slaveName_), -1);
    EXPECT_EQ(lastCallDetail().osError, EBUSY);
    EXPECT_EQ(openDescriptors(), held);
    EXPECT_EQ(link_.health().condition, link::LinkCondition::Open);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        beginCall(0);
        // The child checks its own copy of the call detail and passes the verdict on as its exit
        // code, because a gtest failure recorded there would not reach the parent. _exit skips the
        // destructors and the buffered output it inherited.
        const bool refused = link_.comOpenPath(slaveName_) == -1 && lastCallDetail().osError == EBUSY;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first: a child killed by a signal has no valid exit code and must count as a
    // failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened the port";

    link_.closePort();
    EXPECT_EQ(link_.comOpenPath(slaveName_), 0) << "free again once closed";
}

// Kept, but not a link: its health says closed, with why, also where a
// working port was open before (the kept handle replaces it).
TEST_F(PtyPeer, NotATerminalIsKeptUntilClosePortAndReadsAsClosed) {
    for (const bool openBefore : {false, true}) {
        SCOPED_TRACE(openBefore ? "after a working port" : "first open");
        if (openBefore) {
            ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
        }
        const uint64_t connection = link_.connection();
        const size_t held = openDescriptors();
        beginCall(0);
        // The result -4 sets this case apart from the -1 of a device that could not be opened:
        // /dev/null opens, but it takes no terminal settings.
        EXPECT_EQ(link_.comOpenPath("/dev/null"), -4);
        EXPECT_EQ(lastCallDetail().osError, ENOTTY);
        EXPECT_EQ(openDescriptors(), held + 1) << "kept until ClosePort";
        const link::LinkHealth health = link_.health();
        EXPECT_EQ(health.condition, link::LinkCondition::Closed);
        EXPECT_EQ(health.cause, link::LossCause::SetUpFailed);
        EXPECT_EQ(health.systemError, ENOTTY);
        // The connection number changes even though the open failed, so code that remembers the
        // number can tell that its port is gone.
        EXPECT_NE(link_.connection(), connection) << "a reader of the old port sees it go";
        link_.closePort();
        EXPECT_EQ(openDescriptors(), held);
        // closePort also clears the cause, and the second round therefore does not start with the
        // failure of the first.
        EXPECT_EQ(link_.health().cause, link::LossCause::None);
    }
}

TEST_F(PtyPeer, PurgeDiscardsWaitingInput) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    writeAll(master_, hex("01 02 03"));
    // Gives the three bytes time to reach the slave's queue; a purge that ran before them would
    // leave them for the read below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    link_.purge();
    uint8_t buf[16];
    EXPECT_EQ(link_.read(buf, sizeof buf), 0);
}

TEST_F(PtyPeer, ClosedPortFailsWritesAndReads) {
    ASSERT_EQ(link_.comOpenPath(slaveName_), 0);
    link_.closePort();
    uint8_t buf[16] = {};
    // Both calls report 0 on a closed port, and for the read that is the same value as an idle one
    // gives.
    EXPECT_EQ(link_.write(buf, sizeof buf), 0);
    EXPECT_EQ(link_.read(buf, sizeof buf), 0);
}

}  // namespace
}  // namespace tavoro::test
