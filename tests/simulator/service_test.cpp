// The virtual reader as a service: its TCP, pty and control transports, the
// relay, and the tavoro-sim program started as a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "pty_io.h"
#include "sim_control.h"
#include "simulator/pty_link.h"
#include "simulator/relay.h"
#include "simulator/simulator.h"

namespace tavoro::sim::test {
namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::SimProcess;

// The reading is the two bytes before the checksum: 0A 28 is 2600, what a simulator reports when
// nothing sets its temperature. The checksum is the XOR of the bytes from the length up to it: 00
// ^ 0B ^ 35 ^ 01 ^ 0A ^ 28 = 1D. The length 00 0B counts the whole frame, 11 bytes.
const Bytes kTemperatureReply = hexBytes("A5 5A 00 0B 35 01 0A 28 1D 0D 0A");

// A scratch directory removed with everything in it.
struct TempDir {
    std::string path;
    // mkdtemp() writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    TempDir() {
        char pattern[] = "/tmp/tavoro-sim-test.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    // Locals go in reverse order, so a TempDir declared before the simulator or relay that uses it
    // outlives it: their links and traces are let go before the directory is deleted.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// Takes the port in host byte order and returns a blocking socket that the caller closes, or -1
// when the connection is refused.
int connectLocal(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the peer has closed the connection (within two seconds).
bool peerClosed(int fd) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
        // happens. A hang-up wakes poll() too, although only POLLIN is asked for.
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        uint8_t byte;
        // Bytes still on their way are read and thrown away one by one until the end shows: 0 from
        // a closed socket, an error from a pty whose other side is gone. What the peer sent before
        // closing is lost to the caller.
        if (::read(fd, &byte, 1) <= 0) return true;
    }
    return false;
}

// A file that cannot be opened reads as an empty text, so a missing trace shows up as a failed
// search in the caller.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SimService, ServesTcpAndTakesControlLinesOverItsSocket) {
    SimulatorOptions options;
    // Port 0 lets the system pick a free one, which tcpPort() then reports, so tests can run side
    // by side. It is not the same as leaving the port unset: the pty tests do that, and their
    // ready text has no tcp line.
    options.tcpPort = 0;
    options.controlPort = 0;
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(sim.readyText(), "tcp " + std::to_string(sim.tcpPort()) + "\ncontrol " +
                                   std::to_string(sim.controlPort()) + "\n");

    SimControl control;
    ASSERT_TRUE(control.connect(sim.controlPort()));
    EXPECT_EQ(control.command("ping"), "ok pong");
    // The number in the answer is the rule's own. It goes on counting after a rule is used up:
    // this one is spent on the first request, and the rule added further down is still number 2.
    EXPECT_EQ(control.command("fault next=1 silent"), "ok 1");

    const int client = connectLocal(sim.tcpPort());
    ASSERT_GE(client, 0);
    writeAll(client, kTemperatureRequest);  // silenced
    writeAll(client, kTemperatureRequest);
    // One reply for two requests. Having it in hand also means that both requests have been
    // handled before the counters are asked for.
    EXPECT_EQ(readUpTo(client, kTemperatureReply.size()), kTemperatureReply);
    // The silenced request counts as a frame in, with no frame out for it. The space at the end of
    // the pattern keeps frames-out=1 from matching 10 or more.
    EXPECT_EQ(control.command("stats").find("ok frames-in=2 frames-out=1 "), 0u);

    EXPECT_EQ(control.command("disconnect"), "ok");
    EXPECT_TRUE(peerClosed(client));
    ::close(client);
    // Only the client was dropped; the port goes on listening. The connection count below is a
    // total, so it says 2 although one of the two is closed.
    const int again = connectLocal(sim.tcpPort());
    ASSERT_GE(again, 0);
    writeAll(again, kTemperatureRequest);
    EXPECT_EQ(readUpTo(again, kTemperatureReply.size()), kTemperatureReply);
    EXPECT_NE(control.command("stats").find(" connections=2 "), std::string::npos);

    EXPECT_EQ(control.command("fault close"), "ok 2");
    writeAll(again, kTemperatureRequest);
    EXPECT_TRUE(peerClosed(again)) << "close drops the client instead of answering";
    ::close(again);
}

// A client that shuts down its sending side (as `printf ... | socat` does)
// still gets its answers, late ones included; then the reader hangs up.
TEST(SimService, AnswersAClientThatHasFinishedSending) {
    SimulatorOptions options;
    options.tcpPort = 0;
    // Control lines given in the options are in force from the start, so the very first request
    // already meets the rule. The cmd value is the frame's command byte in hex, 34 in
    // kTemperatureRequest.
    options.controlLines = {"fault cmd=34 late=100"};
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    const int client = connectLocal(sim.tcpPort());
    ASSERT_GE(client, 0);
    writeAll(client, kTemperatureRequest);
    // The simulator now sees the end of the client's input while the answer is still held back for
    // 100 ms. Taking that end for a disconnect would lose the answer.
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    EXPECT_EQ(readUpTo(client, kTemperatureReply.size()), kTemperatureReply);
    EXPECT_TRUE(peerClosed(client));
    ::close(client);
}

TEST(SimService, ServesAPtyUnderTheNameItWasGiven) {
    TempDir dir;
    const std::string link = dir.file("com5");
    SimulatorOptions options;
    options.pty = true;
    options.ptyLink = link;
    {
        // The inner scope ends the simulator's life before the link is looked for again.
        Simulator sim(options);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        // readlink() adds no terminating zero; the zeroed array, read into one byte short of its
        // size, supplies it.
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.ptyPath(), target);
        EXPECT_EQ(sim.readyText(), "pty " + sim.ptyPath() + "\npty-link " + link + "\n");

        const int port = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(port, 0);
        termios raw{};
        tcgetattr(port, &raw);
        // In a terminal's default mode the 0D that ends each frame would arrive as 0A, input would
        // wait for a line end, and bytes would be echoed. Raw mode passes frames as they are.
        cfmakeraw(&raw);
        tcsetattr(port, TCSANOW, &raw);
        writeAll(port, kTemperatureRequest);
        EXPECT_EQ(readUpTo(port, kTemperatureReply.size()), kTemperatureReply);
        ::close(port);
    }
    // lstat() looks at the link itself. stat() would follow it and fail for a dangling link as
    // well, and so could not tell a removed link from one left behind.
    struct stat gone {};
    EXPECT_NE(::lstat(link.c_str(), &gone), 0) << "the link goes with the simulator";

    // A stale link is replaced; anything else at that name is left alone.
    ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
    {
        // This simulator has to be gone before the next step: it takes its link with it, and the
        // name is free for a plain file. With the link still there, the stream below would open
        // what the link points to.
        Simulator sim(options);
        std::string error;
        EXPECT_TRUE(sim.start(&error)) << error;
    }
    std::ofstream(link) << "keep me";
    Simulator refused(options);
    std::string error;
    EXPECT_FALSE(refused.start(&error));
    EXPECT_NE(error.find("not a symlink"), std::string::npos) << error;
    EXPECT_EQ(readText(link), "keep me");
}

// Gives an empty string when the name is missing or is not a symlink, which equals no pty's path.
std::string linkTarget(const std::string& link) {
    char target[256] = {};
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// A pty a host of the library already holds (one that kept the name of an
// earlier pty with this number) is seen as held; one only opened, not
// locked, or closed again is not.
TEST(SimPty, APtyAnotherProgramHoldsIsSeenAsHeld) {
    PtyPair pty;
    std::string error;
    ASSERT_TRUE(openRawPty(pty, &error)) << error;
    EXPECT_FALSE(ptyHeldElsewhere(pty.path)) << "only the owner has it";
    // flock() locks belong to the open file, not to the process, so a second open() in this same
    // process can stand in for another program. Closing its only descriptor drops the lock, which
    // the last check relies on.
    const int host = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    EXPECT_FALSE(ptyHeldElsewhere(pty.path)) << "opened, not locked";
    ASSERT_EQ(::flock(host, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(ptyHeldElsewhere(pty.path));
    ::close(host);
    EXPECT_FALSE(ptyHeldElsewhere(pty.path)) << "let go";
    closePtyEnd(pty.master);
    closePtyEnd(pty.slave);
}

// `pty close` hangs up on the host mid-stream; `pty reopen` serves a new pty
// under the same link, so a port mapped to the link reaches it.
TEST(SimService, ClosesAndReopensItsPtyOnRequest) {
    TempDir dir;
    const std::string link = dir.file("com5");
    SimulatorOptions options;
    options.pty = true;
    options.ptyLink = link;
    {
        Simulator sim(options);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        // Kept now, because ptyPath() names the new pty after the reopening.
        const std::string first = sim.ptyPath();
        const int port = openRawPort(link);
        ASSERT_GE(port, 0);
        writeAll(port, hexBytes("A5 5A 00 08 82 8A 0D 0A"));  // continuous inventory
        // Reports must be flowing before the close; otherwise the check that the inventory has
        // stopped would prove nothing.
        EXPECT_EQ(readUpTo(port, 16).size(), 16u) << "no reports";

        EXPECT_EQ(sim.control("pty close"), "ok " + first);
        // Reports still waiting in the pty are drained here before the hang-up is seen.
        EXPECT_TRUE(peerClosed(port)) << "the host's side did not hang up";
        EXPECT_EQ(sim.control("get inventory"), "ok 0") << "the stream outlived its link";
        EXPECT_EQ(sim.control("pty close"), "err no pty open");
        struct stat closed {};
        EXPECT_NE(::lstat(link.c_str(), &closed), 0) << "the link outlived the pty it named";

        const std::string answer = sim.control("pty reopen");
        ASSERT_EQ(answer.compare(0, 3, "ok "), 0) << answer;
        const std::string second = answer.substr(3);
        // The host still holds the dead pty, so its number is not free again.
        EXPECT_NE(second, first);
        ::close(port);
        EXPECT_EQ(sim.ptyPath(), second);
        EXPECT_EQ(linkTarget(link), second);
        EXPECT_EQ(sim.control("pty reopen"), "err the pty is open");

        const int again = openRawPort(link);
        ASSERT_GE(again, 0);
        writeAll(again, kTemperatureRequest);
        // The reply has to be the first thing to arrive, so this also shows that no report of the
        // old stream spills over into the new pty.
        EXPECT_EQ(readUpTo(again, kTemperatureReply.size()), kTemperatureReply);
        ::close(again);
    }
    struct stat gone {};
    EXPECT_NE(::lstat(link.c_str(), &gone), 0) << "the reopened pty's link goes with the simulator";

    // Starts from fresh options, since the old ones would ask for the pty and its link again.
    options = SimulatorOptions{};
    options.tcpPort = 0;
    Simulator noPty(options);
    std::string error;
    ASSERT_TRUE(noPty.start(&error)) << error;
    EXPECT_EQ(noPty.control("pty reopen").compare(0, 4, "err "), 0) << "a TCP-only reader has no pty to reopen";
}

TEST(SimRelay, PassesBytesUnchangedAndTracesBothDirections) {
    SimulatorOptions readerOptions;
    readerOptions.tcpPort = 0;
    Simulator reader(readerOptions);
    std::string error;
    ASSERT_TRUE(reader.start(&error)) << error;

    TempDir dir;
    RelayOptions options;
    options.listenPort = 0;
    options.targetHost = "127.0.0.1";
    options.targetPort = reader.tcpPort();
    options.traceFile = dir.file("trace.log");
    Relay relay(options);
    ASSERT_TRUE(relay.start(&error)) << error;
    // The relay announces itself in the same ready lines as the simulator, so the same parser
    // finds its port.
    const std::optional<SimEndpoints> endpoints = SimEndpoints::parse(relay.readyText());
    ASSERT_TRUE(endpoints && endpoints->tcpPort);

    const int host = connectLocal(endpoints->tcpPort);
    ASSERT_GE(host, 0);
    // Two bytes that belong to no frame go ahead of the request. The relay must pass them on and
    // trace them apart as stray (2), and the reader must still find the frame behind them.
    Bytes request = hexBytes("00 11");
    request.insert(request.end(), kTemperatureRequest.begin(), kTemperatureRequest.end());
    writeAll(host, request);
    EXPECT_EQ(readUpTo(host, kTemperatureReply.size()), kTemperatureReply);
    ::close(host);
    relay.stop();

    const std::string trace = readText(options.traceFile);
    EXPECT_NE(trace.find("host>reader  stray (2)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("UHFGetTemperature (0x34)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("reader>host  UHFGetTemperature reply (0x35)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("A5 5A 00 0B 35 01 0A 28 1D 0D 0A"), std::string::npos) << trace;
}

// A pty pair stands in for the serial cable to the real reader.
TEST(SimRelay, RelaysAPtyToASerialDevice) {
    // This test plays the reader itself on the master side. The relay opens the slave by its name,
    // as it would a serial port, and gets the raw mode set here because that belongs to the
    // terminal and not to a descriptor.
    int readerSide = -1, deviceSide = -1;
    ASSERT_EQ(::openpty(&readerSide, &deviceSide, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(deviceSide, &raw);
    cfmakeraw(&raw);
    tcsetattr(deviceSide, TCSANOW, &raw);
    TempDir dir;
    RelayOptions options;
    options.serialDevice = ::ttyname(deviceSide);
    options.ptyLink = dir.file("com3");
    options.traceFile = dir.file("trace.log");
    Relay relay(options);
    std::string error;
    ASSERT_TRUE(relay.start(&error)) << error;

    const int host = ::open(options.ptyLink.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    tcgetattr(host, &raw);
    cfmakeraw(&raw);
    tcsetattr(host, TCSANOW, &raw);
    writeAll(host, kTemperatureRequest);
    // Each direction is checked at its far end: host, relay's pty, device, reader side, and then
    // the same way back.
    EXPECT_EQ(readUpTo(readerSide, kTemperatureRequest.size()), kTemperatureRequest);
    writeAll(readerSide, kTemperatureReply);
    EXPECT_EQ(readUpTo(host, kTemperatureReply.size()), kTemperatureReply);
    ::close(host);
    relay.stop();
    ::close(readerSide);
    ::close(deviceSide);
    EXPECT_NE(readText(options.traceFile).find("reader>host  UHFGetTemperature reply (0x35)"), std::string::npos);
}

// A trace file that takes nothing (here a pipe nobody reads, on a loaded
// machine a disk that stalls) holds back the trace, never the answers: a
// host over TCP gives up on a reply after about 120 ms.
TEST(SimService, AnswersWhileItsTraceFileTakesNothing) {
    TempDir dir;
    const std::string fifo = dir.file("trace");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open, so that opening the trace does not wait, and unread until
    // every answer is in: far more trace lines than the pipe holds.
    const int traceReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(traceReader, 0);
    SimulatorOptions options;
    options.tcpPort = 0;
    options.traceFile = fifo;
    // Held by pointer so that it can be destroyed, and its trace closed, at a chosen point while
    // the reading thread still runs.
    auto sim = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim->start(&error)) << error;

    const int client = connectLocal(sim->tcpPort());
    ASSERT_GE(client, 0);
    constexpr int kExchanges = 1000;  // about 190 trace bytes each, three pipes full
    int answered = 0;
    while (answered < kExchanges) {
        writeAll(client, kTemperatureRequest);
        // Stops at the first answer that is missing or wrong, so a stalled reader costs one wait
        // of 500 ms and not a thousand.
        if (readUpTo(client, kTemperatureReply.size(), std::chrono::milliseconds(500)) != kTemperatureReply) break;
        ++answered;
    }
    EXPECT_EQ(answered, kExchanges) << "the reader stopped answering once its trace stopped taking lines";
    ::close(client);

    // Read now, and every answer's line is there, the last one too.
    ::fcntl(traceReader, F_SETFL, 0);
    std::string trace;
    // Has to run before stop(): the trace left to write is larger than the pipe, and it can only
    // drain while somebody reads.
    std::thread reading([&] {
        char buffer[65536];
        // The descriptor is blocking by now, so an empty pipe makes read() wait, and 0 comes only
        // once the writer has closed. Non-blocking, the loop would end at the first gap.
        for (ssize_t n; (n = ::read(traceReader, buffer, sizeof buffer)) > 0;) trace.append(buffer, size_t(n));
    });
    sim->stop();
    sim.reset();  // closes the trace: the reading ends
    reading.join();
    ::close(traceReader);
    size_t replies = 0;
    for (size_t at = 0; (at = trace.find("sim>host     UHFGetTemperature reply (0x35)", at)) != std::string::npos; ++at)
        ++replies;
    // Compared with the answers that came, not with kExchanges, so an early stop above is not
    // reported twice. Equality rules out lost lines and doubled ones.
    EXPECT_EQ(replies, size_t(answered));
}

TEST(SimProgram, StartsReadyServesAndStopsOnRequest) {
    TempDir dir;
    const std::string scenario = dir.file("scenario");
    // The scenario mixes a remark, an empty line, a CRLF ending and an indented line, and all of
    // them must be accepted. The unnamed stream closes at the end of the statement, so the file is
    // complete before the program reads it.
    std::ofstream(scenario) << "# a scenario\n\nset temperature 1234\r\n  fault cmd=00 silent\n";
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"--pty", "--scenario", scenario, "--fault", "cmd=02", "next=1", "silent", "--set",
                           "device-id=7", "--tag", "E2000017220A0123456789A0", "-450", "2", "300",
                           "--trace", dir.file("trace")},
                          &error))
        << error;
    const SimEndpoints& at = sim.endpoints();
    EXPECT_NE(at.tcpPort, 0);
    EXPECT_NE(at.controlPort, 0);
    char pty[PATH_MAX];
    // The endpoint is the link where there is one, so it is resolved to the device before its
    // directory is compared.
    ASSERT_NE(::realpath(at.ptyPath.c_str(), pty), nullptr) << at.ptyPath;
    EXPECT_EQ(std::string(pty).compare(0, 9, "/dev/pts/"), 0) << at.ptyPath << " leads to " << pty;

    SimControl control;
    ASSERT_TRUE(control.connect(at.controlPort));
    EXPECT_EQ(control.command("get temperature"), "ok 1234");
    // Set as decimal 7, reported as eight hex digits.
    EXPECT_EQ(control.command("get device-id"), "ok 0x00000007");
    EXPECT_EQ(control.command("fault cmd=7E silent"), "ok 3") << "the scenario's rule and the command line's came first";
    const std::string tags = control.command("tags list");
    // Five tags with only one given here: --tag adds to those the simulator has and does not
    // replace them. Its -450 is taken as a value, not as an option.
    EXPECT_EQ(tags.compare(0, 5, "ok 5 "), 0) << tags;
    EXPECT_NE(tags.find(" E2000017220A0123456789A0/-450/2"), std::string::npos) << tags;

    const int client = connectLocal(at.tcpPort);
    ASSERT_GE(client, 0);
    writeAll(client, hexBytes("A5 5A 00 08 00 08 0D 0A"));  // silenced by the scenario
    writeAll(client, kTemperatureRequest);
    // 04 D2 is 1234, the scenario's temperature. As the first bytes to arrive, they also show that
    // the request before got no answer.
    EXPECT_EQ(readUpTo(client, kTemperatureReply.size()), encodeFrame(0x35, hexBytes("01 04 D2")));
    ::close(client);

    const std::string readyFile = sim.readyFile();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(::access(readyFile.c_str(), F_OK), 0) << "the ready file goes with it";
    EXPECT_NE(readText(dir.file("trace")).find("host>sim     UHFGetTemperature (0x34)"), std::string::npos);
}

// What the program prints on stderr and its exit status, run with `arguments`.
std::pair<std::string, int> runProgram(const std::vector<std::string>& arguments) {
    // The macro is a string literal, joined to the quotes around it. The quotes keep an empty
    // argument, as in the --tcp case below, from vanishing in the shell; an argument must not
    // contain a single quote itself.
    std::string command = "'" TAVORO_SIM_PATH "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    // The order of the redirections matters: stderr is sent to the pipe first, and only then
    // stdout to /dev/null. The other way round both would be discarded.
    FILE* out = ::popen((command + " 2>&1 >/dev/null").c_str(), "r");
    std::string text;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    const int status = ::pclose(out);
    // -1 stands for a command that did not exit normally and matches no expected status.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Status 2 is for a command line that cannot be understood, and comes with the usage text. Status
// 1 is for one that reads well but names something that cannot be used, such as a bad scenario,
// fault, tag or link.
TEST(SimProgram, RefusesBadStartsAtOnceAndSaysWhy) {
    TempDir dir;
    const std::string badScenario = dir.file("bad");
    std::ofstream(badScenario) << "set temperature hot\n";
    const std::string occupied = dir.file("occupied");
    std::ofstream(occupied) << "data";
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    } starts[] = {
        {{"--no-such-option"}, 2, "tavoro-sim: unknown option --no-such-option\n"},
        {{"--tcp", "70000"}, 2, "tavoro-sim: --tcp 70000: port out of range (0 to 65535)\n"},
        {{"--control", "-1"}, 2, "tavoro-sim: --control -1: port out of range (0 to 65535)\n"},
        {{"--tcp", "12ab"}, 2, "tavoro-sim: --tcp 12ab: not a number\n"},
        {{"--tcp", ""}, 2, "tavoro-sim: --tcp : not a number\n"},
        {{"--seed"}, 2, "tavoro-sim: --seed needs a value\n"},
        {{"--exit-after", "999999999"}, 2, "--exit-after 999999999: seconds out of range (0 to 604800)"},
        {{"--set", "temperature"}, 2, "tavoro-sim: --set temperature: expected KEY=VALUE\n"},
        {{"relay", "--listen", "0"}, 2, "relay needs either --listen PORT and --to HOST:PORT, or --pty-to DEVICE"},
        {{"relay", "--listen", "0", "--to", "127.0.0.1:65536"}, 2, "--to 127.0.0.1:65536: port out of range"},
        {{"--scenario", badScenario}, 1, "set temperature hot: err bad value for temperature"},
        {{"--scenario", dir.file("missing")}, 1, "cannot read"},
        {{"--fault", "cmd=34"}, 1, "fault without an action"},
        {{"--tag", "E200", "-500", "1", "x"}, 1, "err bad user words"},
        {{"--pty-link", occupied}, 1, "exists and is not a symlink; not replaced"},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.arguments[0] + " " + (start.arguments.size() > 1 ? start.arguments[1] : ""));
        // Reads until the program ends, so a bad start that was accepted and kept serving would
        // hang here instead of failing a check.
        const auto [says, status] = runProgram(start.arguments);
        EXPECT_EQ(status, start.status);
        EXPECT_NE(says.find(start.says), std::string::npos) << says;
        if (start.status == 2) {
            EXPECT_NE(says.find("usage: tavoro-sim"), std::string::npos) << says;
        }
    }
    EXPECT_EQ(readText(occupied), "data");
    // Started as the tests start it, it never gets as far as the ready file.
    SimProcess sim;
    std::string error;
    EXPECT_FALSE(sim.start({"--tcp", "70000"}, &error));
    EXPECT_NE(error.find("exited before it was ready (status 2)"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavoro::sim::test
