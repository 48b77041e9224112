// The tavoro program end to end: the real binary over libtavoro against the
// virtual reader on 127.0.0.1 and on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "simulator/simulator.h"
#include "tavoro_version.h"
#include "tool_process.h"
#include "trace_checks.h"

namespace tavoro::test {
namespace {

using Args = std::vector<std::string>;

// Names the way a tool run reaches the reader. link() turns it into options, and it matters beyond
// that: the wait for a reply is 120 ms over TCP and 450 ms over serial.
enum class Link { Tcp, Serial };

// The tags the tests expect on a freshly started reader. Order counts: the single-inventory test
// expects the first one to answer first, and tests pick a tag to change by its index here.
const char* const kDefaultEpcs[] = {
    "E2000017220A012345678901", "E2000017220A012345678902",
    "E2000017220A012345678903", "E2000017220A012345678904"};

// Splits at newlines. A final newline adds no empty last element, so JSON output can be checked
// line by line without a special case for its end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Gives every test a reader of its own. Settings, faults and killed tags therefore do not leak
// into the next test, and a frames-in count of 0 really means that the test has sent nothing so
// far.
class ToolCli : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        // Port 0 asks for whichever port is free, so test runs side by side do not collide. The
        // number is known after start(), which is why link() reads it back from the reader.
        options.tcpPort = 0;
        options.pty = true;
        m_reader = std::make_unique<sim::Simulator>(options);
        std::string error;
        // A fatal failure here makes GoogleTest skip the test body, so no test runs the tool
        // against a reader that did not start.
        ASSERT_TRUE(m_reader->start(&error)) << error;
    }

    // Valid after SetUp() has started the reader, since both the pseudo-terminal's path and the
    // port are asked of it at the time of the call.
    Args link(Link kind) const {
        if (kind == Link::Serial) return {"--device", m_reader->ptyPath()};
        return {"--tcp", "127.0.0.1:" + std::to_string(m_reader->tcpPort())};
    }

    // Puts the connection options in front of args, so args may open with further options such as
    // --json or --filter before the command. Returns the finished run with its exit code and what
    // it wrote to out and err.
    ToolRun tool(const Args& args, Link kind = Link::Tcp, ToolOutput output = ToolOutput::Pipe) {
        Args all = link(kind);
        all.insert(all.end(), args.begin(), args.end());
        return runTool(TAVORO_TOOL_PATH, all, output);
    }

    // For control lines that must succeed. ASSERT leaves this function alone: a refused line marks
    // the test as failed, but the calling test goes on. Tests that need the reply's text, as with
    // "stats", call m_reader->control() directly.
    void control(const std::string& line) {
        ASSERT_EQ(m_reader->control(line).compare(0, 2, "ok"), 0) << line;
    }

    std::unique_ptr<sim::Simulator> m_reader;
};

// The values are picked for their edges. The device id has its top bit set, so a signed 32-bit
// reading would print it as negative. The temperature 3150 is in hundredths of a degree and prints
// as 31, so the fraction is dropped, not rounded up.
TEST_F(ToolCli, InfoShowsWhatTheReaderReportsOverEitherLink) {
    control("set hardware-version 4.5.6");
    control("set software-version 1.12.3");
    control("set device-id 0x80000001");
    control("set temperature 3150");
    for (Link kind : {Link::Tcp, Link::Serial}) {
        const ToolRun run = tool({"info"}, kind);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out,
                  "hardware version:  V4.5.6\n"
                  "software version:  V1.12.3\n"
                  "device id:         0x80000001 (2147483649)\n"
                  "temperature:       31 \u00B0C\n");
    }
    // In JSON the versions stay strings while the device id and temperature are bare numbers,
    // without the hex form or the unit of the text output.
    const ToolRun json = tool({"--json", "info"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out,
              "{\"hardware_version\":\"V4.5.6\",\"software_version\":\"V1.12.3\","
              "\"device_id\":2147483649,\"temperature\":31}\n");
}

// The faults pick a request by its command byte in hex: 34 is the temperature, 02 the software
// version, 10 the power setting. A reply carries the request's code plus one, which is why code
// 0x11 in answer to 0x02 is reported against an expected 0x03.
TEST_F(ToolCli, EachFailureNamesTheStepAndTheCause) {
    const struct {
        const char* readerControl;  // run on the reader first
        Link link;
        Args args;
        // 4 when no usable reply came, be it silence or a reply to another command; 5 when the
        // reader answered and refused.
        int exitCode;
        // The whole of the error output, compared for equality, so an extra line fails the case
        // too.
        const char* message;
    } cases[] = {
        {"fault cmd=34 silent", Link::Tcp, {"info"}, 4,
         "tavoro: UHFGetTemperature failed: no reply from the reader within 120 ms\n"},
        {"fault cmd=34 silent", Link::Serial, {"info"}, 4,
         "tavoro: UHFGetTemperature failed: no reply from the reader within 450 ms\n"},
        {"fault cmd=34 status=00", Link::Tcp, {"info"}, 5,
         "tavoro: UHFGetTemperature failed: reader refused the command (status 0x00)\n"},
        {"fault cmd=02 code=11", Link::Tcp, {"info"}, 4,
         "tavoro: UHFGetSoftwareVersion failed: the reader answered another command (reply code "
         "0x11, expected 0x03)\n"},
        {"fault cmd=10 status=00", Link::Serial, {"power", "30"}, 5,
         "tavoro: UHFSetPower failed: reader refused the command (status 0x00)\n"},
        // No fault: the tag refuses a password that is not its own.
        {"ping", Link::Tcp, {"--password", "01020304", "write", "user", "0", "0001"}, 5,
         "tavoro: UHFWriteData failed: reader refused the command (status 0x00, tag error code "
         "0x0A: wrong password, or an all-zero kill password)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readerControl);
        // The cases share one reader. Without this, the silence set by one case would still be in
        // force when the next one expects a refusal from the same command.
        control("clear");
        // A case without a fault still needs a line the reader answers with "ok"; "ping" serves
        // for that.
        control(c.readerControl);
        const ToolRun run = tool(c.args, c.link);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.message);
        // Holds even for the temperature faults, where `info` has already had good replies to its
        // earlier requests: a failed `info` prints no partial result.
        EXPECT_EQ(run.out, "");
    }
}

// A reader that goes away during a command is a lost link (7), not a silent
// reader (4), over TCP and over serial alike.
TEST_F(ToolCli, AReaderGoneDuringACommandIsALostLinkOverEitherLink) {
    control("fault cmd=34 close");
    const ToolRun tcp = tool({"info"});
    EXPECT_EQ(tcp.exitCode, 7);
    EXPECT_EQ(tcp.err, "tavoro: UHFGetTemperature failed: the link to the reader was lost: the reader "
                       "closed the connection\n");

    // The serial device goes while the reader holds back its answer.
    control("clear");
    // The reply has to be held back well past the 450 ms the tool waits on serial, so that the
    // device disappears while the request is still open. An answer in time would end the run
    // normally.
    control("fault cmd=34 late=2000");
    // Reads the reader's count of received frames out of its "stats" line. The 10 is the length of
    // "frames-in=", and stoul stops at the first character after the digits.
    const auto framesIn = [this] {
        const std::string stats = m_reader->control("stats");
        return std::stoul(stats.substr(stats.find("frames-in=") + 10));
    };
    // Taken before the thread starts and before the serial run, because the TCP run above has
    // already added to the count.
    const unsigned long before = framesIn();
    // A second thread is needed because tool() does not return until the program has ended. It
    // uses locals by reference, so it must be joined before they go out of scope.
    std::thread unplug([&] {
        // Once the temperature request, the fourth of `info`, is in.
        for (int i = 0; i < 400 && framesIn() < before + 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reached after at most 400 waits of 5 ms, about two seconds, even if the fourth frame
        // does not come, so join() below cannot hang on the loop.
        m_reader->control("pty close");
    });
    const ToolRun serial = tool({"info"}, Link::Serial);
    unplug.join();
    EXPECT_EQ(serial.exitCode, 7);
    // rfind with position 0 tests for a prefix. What follows the fixed wording is left open and
    // shown if the check fails.
    EXPECT_EQ(serial.err.rfind("tavoro: UHFGetTemperature failed: the link to the reader was lost: the "
                               "serial device hung up or went away", 0),
              0u)
        << serial.err;
}

// A program that knows nothing of the trace still gets one: the library
// reads TAVORO_TRACE as it loads.
TEST_F(ToolCli, TheEnvironmentTracesAProgramThatDoesNotAsk) {
    const std::string path = testing::TempDir() + "tool_environment_trace.log";
    // Removes what an earlier run may have left, so that the trace checked below was written by
    // this run.
    std::remove(path.c_str());
    ::setenv("TAVORO_TRACE", path.c_str(), 1);
    // The variable is set just around this run. Left set, it would make the tool runs of later
    // tests in the same process write traces too.
    const ToolRun run = tool({"info"});
    ::unsetenv("TAVORO_TRACE");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    trace_checks::expectEnvironmentTraceOfInfo(path);
    std::remove(path.c_str());
}

// The library opens a serial device exclusively: a second opener is told
// the port is in use, not just that it could not be opened.
TEST_F(ToolCli, ASerialPortAnotherProgramHoldsIsInUse) {
    const std::string path = m_reader->ptyPath();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int holder = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // The lock belongs to the open descriptor, so it lasts until holder is closed. LOCK_NB makes a
    // lock that cannot be had fail at once instead of blocking the test.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const ToolRun run = tool({"info"}, Link::Serial);
    ::close(holder);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "tavoro: could not open " + path + ": in use by another program (system error 16)\n");
    // With the lock gone the same command succeeds, which shows that the refusal came from the
    // lock and not from the device itself.
    EXPECT_EQ(tool({"info"}, Link::Serial).exitCode, 0) << "free again";
}

// With --json the error goes to standard output as an object, and its exit_code repeats the exit
// code of the process.
TEST_F(ToolCli, ChecksumFaultIsReportedAsNoValidFrameAndAsJson) {
    control("fault cmd=04 checksum");
    const ToolRun run = tool({"--json", "info"});
    EXPECT_EQ(run.exitCode, 4);
    // The byte count may vary and is matched as \d+. regex_match has to cover the whole output, so
    // a value printed before the error would fail the test.
    const std::regex expected(
        R"(\{"error":"command","step":"UHFGetDeviceID","message":"UHFGetDeviceID failed: )"
        R"(no valid reply frame in the \d+ bytes received","exit_code":4\}\n)");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

// A bound port that does not listen refuses connections.
uint16_t refusingPort(int& socketHeld) {
    // The caller gets the open socket and must keep it until its last run is done. Closing it
    // sooner would free the port for another program that might listen on it.
    socketHeld = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, so bind picks a free one; getsockname then tells
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socketHeld, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Passed in as the size of the buffer and overwritten with the size of the address returned.
    socklen_t length = sizeof address;
    ::getsockname(socketHeld, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Runs without the fixture, as no reader is needed. 3 means the link could not be opened, 2 that
// the command line was wrong. The unknown command gives 2 although its port refuses connections,
// so the command is checked before connecting. "localhost:6000" shows that host names are not
// taken, just numeric addresses.
TEST(ToolCliArguments, ConnectAndUsageFailuresHaveTheirExitCodes) {
    int held = -1;
    const std::string closed = "127.0.0.1:" + std::to_string(refusingPort(held));
    const struct {
        Args args;
        int exitCode;
        // Part of the error output. The refused port differs from run to run, so the first message
        // stops before it.
        const char* message;
    } cases[] = {
        {{"--tcp", closed, "info"}, 3, "could not connect to 127.0.0.1:"},
        {{"--device", "/nonexistent/tty", "info"}, 3,
         "could not open /nonexistent/tty: no such port (system error 2)"},
        {{"--device", "/dev/null", "info"}, 3,
         "could not open /dev/null: not a serial port (reading its settings failed)"},
        {{"info"}, 2, "no connection given"},
        {{"--tcp", closed, "frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"--tcp", "localhost", "info"}, 2, "--tcp: expected A.B.C.D:PORT"},
        {{"--tcp", "localhost:6000", "info"}, 2, "--tcp: expected A.B.C.D:PORT"},
        {{"--seconds", "x", "inventory"}, 2, "--seconds: not a number"},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(TAVORO_TOOL_PATH, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    ::close(held);
}

// No run here names a connection, so --version must be answered before one is asked for, even with
// a command after it. Tool and library are both held to the version this test was built with,
// which catches a tool that loads a different library.
TEST(ToolCliArguments, VersionNamesTheToolAndTheLibraryItRuns) {
    const std::string version = TAVORO_VERSION_TEXT;
    const ToolRun people = runTool(TAVORO_TOOL_PATH, {"--version"});
    EXPECT_EQ(people.exitCode, 0) << people.err;
    EXPECT_EQ(people.out, "tavoro " + version + " (library " + version + ")\n");
    const ToolRun json = runTool(TAVORO_TOOL_PATH, {"--json", "--version", "info"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, "{\"tavoro\":\"" + version + "\",\"library\":\"" + version + "\"}\n");
}

// --sim brings its own reader, so no connection option is given. The trace goes to standard error
// and leaves the normal output as it is.
TEST(ToolCliEmbeddedReader, SimTracesTheConversationAndTakesFaults) {
    const ToolRun traced = runTool(TAVORO_TOOL_PATH, {"--sim", "--trace", "info"});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
    EXPECT_NE(traced.out.find("temperature:       26 \u00B0C\n"), std::string::npos) << traced.out;
    // The bytes can be checked by hand. 00 08 is the length of the whole frame, and 3C is the XOR
    // of the bytes from the length up to it: 00 ^ 08 ^ 34 = 3C. The " +" parts allow for column
    // padding.
    const std::regex request(R"(host>sim +UHFGetTemperature \(0x34\) +A5 5A 00 08 34 3C 0D 0A)");
    // The reply is 0x0B = 11 bytes long. Its 0A 28 is 0x0A28 = 2600, the 26 degrees printed above,
    // and 00 ^ 0B ^ 35 ^ 01 ^ 0A ^ 28 gives the check byte 1D.
    const std::regex reply(R"(sim>host +UHFGetTemperature reply \(0x35\) +A5 5A 00 0B 35 01 0A 28 1D 0D 0A)");
    EXPECT_TRUE(std::regex_search(traced.err, request)) << traced.err;
    EXPECT_TRUE(std::regex_search(traced.err, reply)) << traced.err;

    const ToolRun faulted = runTool(TAVORO_TOOL_PATH, {"--sim", "--sim-control", "fault cmd=34 silent", "info"});
    EXPECT_EQ(faulted.exitCode, 4);
    EXPECT_EQ(faulted.err, "tavoro: UHFGetTemperature failed: no reply from the reader within 120 ms\n");
    // A control line the embedded reader does not accept ends the run with 3, the code for a link
    // that could not be opened, and not with the 2 of a usage error.
    const ToolRun badLine = runTool(TAVORO_TOOL_PATH, {"--sim", "--sim-control", "fault frobnicate", "info"});
    EXPECT_EQ(badLine.exitCode, 3) << badLine.err;
}

// Values just past a limit are refused rather than cut down: 256 would wrap to 0 in one byte, and
// 16777216 is 2^24, one more than three bytes can hold. Empty data is refused as well, so a write
// of nothing does not pass for a success.
TEST_F(ToolCli, ArgumentsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    const struct {
        Args args;
        const char* message;
    } refused[] = {
        {{"power", "256"}, "power: 256 is out of range (0 to 255)"},
        {{"power", "-5"}, "power: -5 is out of range (0 to 255)"},
        {{"power", "x"}, "power: not a number: \"x\""},
        {{"gen2", "field1=8"}, "field1"},
        {{"hopping", "16777216"}, "frequency"},
        {{"read", "flash", "0", "1"}, "bank: expected reserved, epc, tid, user or a number"},
        {{"write", "user", "0", "123"}, "odd number of hex digits"},
        {{"write", "user", "0", ""}, "data: nothing to write"},
        {{"qt", "write", "0", "user", "0", ""}, "data: nothing to write"},
    };
    for (const auto& c : refused) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args.front() << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The reply starts with "ok ", so the count stands at position 3. The reader is new in this
    // test, so a count of 0 covers every case of the loop at once.
    EXPECT_EQ(m_reader->control("stats").find("frames-in=0 "), 3u) << m_reader->control("stats");
}

// Without a filter the first tag that answers would be killed, locked or get
// a new EPC or password: such commands name their tag or say any will do.
TEST_F(ToolCli, CommandsThatChangeATagForGoodNeedAFilterOrAnyTag) {
    // The common end of the refusals. The beginning differs by command, and for writes and erases
    // by bank, since it is the epc and reserved banks that need the guard.
    const std::string anyTag = "would act on whichever tag answers first: choose the tag with "
                               "--filter BANK:STARTBIT:HEX, or give --any-tag";
    const struct {
        Args args;
        const char* what;
    } guarded[] = {
        {{"kill", "AABBCCDD"}, "kill"},
        {{"lock", "000802"}, "lock"},
        {{"permalock", "1", "user", "0", "1", "8000"}, "permalock"},
        {{"gblock", "1", "2", "3"}, "gblock"},
        {{"write", "epc", "2", "30001234"}, "write in the epc bank"},
        {{"--block", "write", "reserved", "0", "AABBCCDD"}, "write in the reserved bank"},
        {{"erase", "epc", "2", "1"}, "erase in the epc bank"},
        {{"qt", "write", "0", "reserved", "2", "11112222"}, "qt write in the reserved bank"},
        // A filter of no bits chooses no tag either.
        {{"--filter", "epc:32:", "kill", "AABBCCDD"}, "kill"},
    };
    for (const auto& c : guarded) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.what << ": " << run.err;
        EXPECT_EQ(run.err, "tavoro: " + std::string(c.what) + " " + anyTag + "\n");
    }
    // Has to come before the writes below, which do reach the reader and raise the count.
    EXPECT_EQ(m_reader->control("stats").find("frames-in=0 "), 3u) << m_reader->control("stats");

    // User memory is no one's identity: an unfiltered write goes to the first tag.
    EXPECT_EQ(tool({"write", "user", "0", "0001"}).exitCode, 0);
    // The EPC bank starts with a 16-bit CRC and the 16-bit PC, so the EPC itself begins at bit 32.
    // That is word 2, which is why the filter says 32 and the write says 2 for the same place.
    const ToolRun chosen = tool({"--filter", std::string("epc:32:") + kDefaultEpcs[1], "write",
                                 "epc", "2", "E2000017220A0123456789AA"});
    EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
    const ToolRun any = tool({"--any-tag", "write", "reserved", "2", "11112222"});
    EXPECT_EQ(any.exitCode, 0) << any.err;
    const ToolRun inventory = tool({"--json", "--seconds", "1", "inventory"});
    EXPECT_NE(inventory.out.find("E2000017220A0123456789AA"), std::string::npos) << inventory.out;
    // The old EPC must be gone as well: finding the new one alone would not show that the chosen
    // tag was the one rewritten.
    EXPECT_EQ(inventory.out.find(kDefaultEpcs[1]), std::string::npos) << inventory.out;
}

// A GTIN and a serial become the tag's EPC with the PC length that announces
// it, and the tag reads back as that GTIN and serial; a serial the 96-bit
// scheme cannot carry goes to a tag with room for sgtin-198 (13 words).
TEST_F(ToolCli, AnSgtinWrittenFromItsGtinAndSerialReadsBackDecoded) {
    const std::string bigTag(64, '0');  // 16 words of EPC bank beyond the PC
    // Replaces the first two digits, so the new tag's EPC is E2 followed by 62 zeros and keeps its
    // full 16 words.
    control("tags add E2" + bigTag.substr(2));
    // --filter has two meanings in this test. A bare number is the filter value stored inside the
    // SGTIN; BANK:STARTBIT:HEX chooses the tag. One command may carry both.
    const Args sgtin = {"--filter", "3", "--prefix-length", "7", "--gtin", "80614141123458"};
    // Takes head by value and returns the extended copy, so the shared sgtin options can follow a
    // different beginning each time.
    auto with = [&](Args head, const Args& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    // The "--filter 3" among the shared options does not count as choosing a tag, so the guard
    // still refuses.
    const ToolRun refused = tool(with({"epc", "write", "--serial", "6789"}, sgtin));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("epc write would act on whichever tag answers first"), std::string::npos)
        << refused.err;
    // The check digit comes from the first 13 digits weighted 3, 1, 3 and so on: for 8061414112345
    // the sum is 102, and 8 brings it to 110, the next multiple of ten.
    const ToolRun badCheck = tool({"--filter", std::string("epc:32:") + kDefaultEpcs[1], "epc", "write",
                                   "--gtin", "80614141123459", "--serial", "6789", "--prefix-length", "7"});
    EXPECT_EQ(badCheck.exitCode, 2);
    EXPECT_EQ(badCheck.err, "tavoro: GTIN \"80614141123459\": the check digit is 8, not 9\n");
    EXPECT_EQ(m_reader->control("stats").find("frames-in=0 "), 3u) << "nothing was sent";

    // The serial is visible in the result: 6789 is 0x1A85, the end of the EPC. The PC holds the
    // EPC's length in words in its top five bits, so 96 bits, 6 words, give 6 << 11 = 0x3000.
    const ToolRun written = tool(with({"--filter", std::string("epc:32:") + kDefaultEpcs[1], "--json", "epc",
                                       "write", "--serial", "6789"}, sgtin));
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.out.find("\"epc\":\"3074257BF7194E4000001A85\",\"pc\":\"3000\",\"write\":\"done\""),
              std::string::npos) << written.out;
    // No prefix length is given here, as the EPC carries it. In the decoded form the GTIN's
    // leading 8 stands before the item number, giving 812345, and the check digit is not stored
    // but worked out again.
    const ToolRun read = tool({"--filter", "epc:32:3074257BF7194E4000001A85", "--json", "epc", "read"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out,
              "{\"scheme\":\"sgtin-96\",\"filter\":3,\"company_prefix\":\"0614141\",\"gtin\":\"80614141123458\","
              "\"serial\":\"6789\",\"uri\":\"urn:epc:id:sgtin:0614141.812345.6789\","
              "\"tag_uri\":\"urn:epc:tag:sgtin-96:3.0614141.812345.6789\","
              "\"element_string\":\"(01)80614141123458(21)6789\","
              "\"digital_link\":\"https://id.gs1.org/01/80614141123458/21/6789\","
              "\"epc\":\"3074257BF7194E4000001A85\",\"pc\":\"3000\"}\n");

    // The filter is the big tag's first 24 digits. No scheme is named: the letters and the slash
    // in the serial are what rule out sgtin-96. 13 words make the PC 13 << 11 = 0x6800.
    const ToolRun longer = tool(with({"--filter", "epc:32:E2" + bigTag.substr(2, 22), "epc", "write",
                                      "--serial", "32a/b"}, sgtin));
    ASSERT_EQ(longer.exitCode, 0) << longer.err;
    // Header, filter value and GTIN take 58 bits, then the serial follows in 7-bit characters: "3"
    // is 0110011, "2" is 0110010, "a" is 1100001. Zeros fill the rest of the 13 words, 52 hex
    // digits.
    const std::string epc198 = "3674257BF7194E59B2C2BF100000000000000000000000000000";
    EXPECT_NE(longer.out.find("scheme:          sgtin-198\n"), std::string::npos) << longer.out;
    EXPECT_NE(longer.out.find("pc:              6800\n"), std::string::npos) << longer.out;
    // The reader now reports 13 words of EPC, not the bank's 16.
    const ToolRun inventory = tool({"--json", "--seconds", "1", "inventory"});
    // The quotes on both sides make this a match of the complete EPC. Three more words of zeros
    // from the old contents would fail it.
    EXPECT_NE(inventory.out.find("\"" + epc198 + "\""), std::string::npos) << inventory.out;
    // The first 96 bits are enough to choose the tag; a filter need not cover the whole EPC.
    const ToolRun read198 = tool({"--filter", "epc:32:" + epc198.substr(0, 24), "epc", "read"});
    ASSERT_EQ(read198.exitCode, 0) << read198.err;
    EXPECT_NE(read198.out.find("serial:          32a/b\n"), std::string::npos) << read198.out;

    // A tag whose EPC is no GS1 EPC reads as its hex and the reason.
    const ToolRun other = tool({"--filter", std::string("epc:32:") + kDefaultEpcs[2], "--json", "epc", "read"});
    EXPECT_EQ(other.out, std::string("{\"epc\":\"") + kDefaultEpcs[2] +
                             "\",\"pc\":\"3000\",\"gs1\":\"EPC " + kDefaultEpcs[2] +
                             ": not a GS1 EPC: header E2 is none of the GS1 schemes read here\"}\n");
}

// What the GS1 options cannot make an EPC of is refused before any link is
// opened (exit code 2), with the reason in words.
TEST_F(ToolCli, EpcArgumentsThatMakeNoEpcAreRefusedBeforeAnythingIsSent) {
    const struct {
        Args args;
        // Part of the error output. The serial "06789" is refused because sgtin-96 stores a number
        // and would lose the zero; its limit, 274877906943, is 2^38 - 1. The last two cases keep
        // the GS1 options from being silently ignored by commands that do not use them.
        const char* message;
    } cases[] = {
        {{"epc", "encode", "--gtin", "80614141123458", "--serial", "1"},
         "epc: --prefix-length N, the digits of the GS1 company prefix (6..12)"},
        {{"epc", "encode", "sgtin-96", "--sscc", "106141412345678908", "--prefix-length", "7"},
         "epc: sgtin-96 is encoded from --gtin"},
        {{"epc", "encode", "--gtin", "80614141123458", "--prefix-length", "7"}, "epc: --gtin needs --serial"},
        {{"epc", "encode", "--sscc", "106141412345678908", "--serial", "1", "--prefix-length", "7"},
         "epc: --sscc has no --serial"},
        {{"epc", "encode", "--gtin", "1", "--sscc", "2"}, "--sscc: the EPC already has --gtin"},
        {{"epc", "encode", "sgtin-97", "--gtin", "80614141123458"}, "epc: unknown scheme \"sgtin-97\""},
        {{"epc", "encode", "urn:epc:id:sgtin:0614141.812345.6789", "--prefix-length", "7"},
         "epc encode URI: the URI holds the whole EPC"},
        {{"epc", "encode", "urn:epc:tag:sgtin-96:3.0614141.812345.06789"},
         "serial \"06789\": sgtin-96 carries a serial of digits without leading zeros, at most 274877906943; "
         "sgtin-198 carries it"},
        {{"epc", "encode", "--giai", "0614141ABC", "--prefix-length", "13"},
         "company prefix length 13: a GS1 company prefix is 6 to 12 digits"},
        {{"epc", "decode", "E2801160600002054C0A7B3E"},
         "EPC E2801160600002054C0A7B3E: not a GS1 EPC: header E2 is none of the GS1 schemes read here"},
        {{"--filter", "3", "read", "epc", "2", "6"}, "are for epc encode and epc write"},
        {{"--gtin", "80614141123458", "info"}, "are for epc encode and epc write"},
    };
    for (const auto& c : cases) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(m_reader->control("stats").find("frames-in=0 "), 3u) << m_reader->control("stats");
}

// Setting and reading are separate runs of the program, so the value read must have come from the
// reader. What is read can be less than what was set: "region 1 3" reads back as 3. Hopping
// frequencies without a unit are kHz, and gen2 fields that are not named keep their values, such
// as field5 at 4, instead of dropping to 0.
TEST_F(ToolCli, SettingsRoundTripThroughTheReader) {
    const struct {
        Args set;
        Args get;
        const char* json;
    } cases[] = {
        {{"power", "25"}, {"power"}, "{\"power\":25}"},
        {{"region", "1", "3"}, {"region"}, "{\"region\":3}"},
        {{"beep", "0"}, {"beep"}, "{\"beep\":0}"},
        {{"worktime", "2", "1", "300"}, {"worktime", "2"}, "{\"antenna\":2,\"worktime\":300}"},
        {{"net", "own", "10.0.0.5:6001"}, {"net", "own"}, "{\"own\":\"10.0.0.5:6001\"}"},
        {{"hopping", "920.125MHz", "921500kHz", "902750"}, {"hopping"},
         "{\"count\":3,\"frequencies_khz\":[920125,921500,902750]}"},
        {{"gen2", "field1=3", "field14=5"}, {"gen2"},
         "{\"field1\":3,\"field2\":0,\"field3\":0,\"field4\":0,\"field5\":4,\"field6\":4,"
         "\"field7\":4,\"field8\":1,\"field9\":0,\"field10\":0,\"field11\":0,\"field12\":0,"
         "\"field13\":0,\"field14\":5}"},
        {{"io", "1", "2", "3"}, {"io"}, "{\"io\":[1,2]}"},
    };
    for (const auto& c : cases) {
        const ToolRun set = tool(c.set);
        EXPECT_EQ(set.exitCode, 0) << c.set.front() << ": " << set.err;
        Args get = {"--json"};
        get.insert(get.end(), c.get.begin(), c.get.end());
        const ToolRun read = tool(get);
        EXPECT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, std::string(c.json) + "\n");
    }
    // The frequencies set in the loop are still in the reader. The text form adds MHz with
    // trailing zeros dropped, so 921500 shows as 921.5.
    const ToolRun people = tool({"hopping"});
    EXPECT_NE(people.out.find("920125  920.125 MHz"), std::string::npos) << people.out;
    EXPECT_NE(people.out.find("921500  921.5 MHz"), std::string::npos) << people.out;
}

// Compares four tallies of the same reads: the read events, the sum of the per-tag counts, the
// summary, and the reader's own number of reports. A report lost or counted twice on the way makes
// them differ.
TEST_F(ToolCli, JsonInventoryCountsEveryReportTheReaderSent) {
    const ToolRun run = tool({"--json", "--seconds", "1", "inventory"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The raw strings use the delimiter "re" because the patterns contain a parenthesis followed
    // by a quote, which would end a plain raw string.
    const std::regex tagLine(R"re(\{"event":"tag","epc":"([0-9A-F]+)","count":(\d+),.*)re");
    const std::regex summaryLine(
        R"re(\{"event":"summary","tags":(\d+),"reads":(\d+),"seconds":[0-9.]+,"reads_per_s":[0-9.]+,"interrupted":false\})re");
    std::map<std::string, long> counts;
    // summaryReads starts at -1 so that output without a summary line fails the checks below
    // instead of agreeing with zero reads.
    long readLines = 0, countSum = 0, summaryReads = -1;
    for (const std::string& line : lines(run.out)) {
        std::smatch match;
        if (line.rfind("{\"event\":\"read\"", 0) == 0) {
            ++readLines;
        } else if (std::regex_match(line, match, tagLine)) {
            counts[match[1]] = std::stol(match[2]);
            countSum += std::stol(match[2]);
        } else if (std::regex_match(line, match, summaryLine)) {
            EXPECT_EQ(std::stol(match[1]), 4);
            summaryReads = std::stol(match[2]);
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    // Must come before the loop below, whose counts[epc] would add an entry for a missing tag and
    // so change the size.
    EXPECT_EQ(counts.size(), 4u);
    for (const char* epc : kDefaultEpcs) EXPECT_GT(counts[epc], 0) << epc;
    EXPECT_GT(summaryReads, 0);
    EXPECT_EQ(summaryReads, countSum);
    EXPECT_EQ(summaryReads, readLines);
    const std::string stats = m_reader->control("stats");
    // The blanks around the number keep reports=12 from matching reports=120.
    EXPECT_NE(stats.find(" reports=" + std::to_string(summaryReads) + " "), std::string::npos)
        << stats << " vs " << summaryReads;
    EXPECT_NE(stats.find("inventory=0"), std::string::npos) << stats;
}

TEST_F(ToolCli, InventoryTableIsRedrawnInPlaceOnATerminalAndPrintedOnceOtherwise) {
    // The end of the cursor-up sequence followed by the one that clears to the end of the screen.
    // The number of rows before the "A" depends on the table and is left out.
    const std::string moveUpAndClear = "A\x1b[J";
    const ToolRun terminal = tool({"--seconds", "1", "inventory"}, Link::Tcp, ToolOutput::Terminal);
    ASSERT_EQ(terminal.exitCode, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("\x1b["), std::string::npos);
    EXPECT_NE(terminal.out.find(moveUpAndClear), std::string::npos);

    const ToolRun piped = tool({"--seconds", "1", "inventory"}, Link::Serial);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    // On a pipe not a single escape character may appear, so saved output stays plain text.
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
    for (const ToolRun* run : {&terminal, &piped}) {
        EXPECT_NE(run->out.find("EPC"), std::string::npos);
        for (const char* epc : kDefaultEpcs) EXPECT_NE(run->out.find(epc), std::string::npos) << epc;
        EXPECT_NE(run->out.find("tags:         4"), std::string::npos) << run->out;
        EXPECT_NE(run->out.find("reads per s:"), std::string::npos);
    }
}

// With 60 seconds asked for, "interrupted":true can be there only if the signal ended the run. An
// interrupted inventory still counts as a success, exit code 0.
TEST_F(ToolCli, CtrlCEndsTheInventoryWithItsSummaryAndStopsTheReader) {
    Args args = link(Link::Tcp);
    for (const char* word : {"--json", "--seconds", "60", "inventory"}) args.push_back(word);
    // The text given is the start of a read event, so the run is interrupted with reading under
    // way; the summary below must count at least one read.
    const ToolRun run = runToolAndInterrupt(TAVORO_TOOL_PATH, args, "{\"event\":\"read\"");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The closing $ requires the summary to be the last thing written.
    const std::regex summary(R"re(\{"event":"summary","tags":\d+,"reads":[1-9]\d*,.*"interrupted":true\}\n$)re");
    EXPECT_TRUE(std::regex_search(run.out, summary)) << run.out.substr(run.out.size() > 300 ? run.out.size() - 300 : 0);
    // The tool must have told the reader to stop before it exited, not just have dropped the link.
    EXPECT_NE(m_reader->control("stats").find("inventory=0"), std::string::npos);
}

// On a fresh reader the first single inventory gives the first default tag.
TEST_F(ToolCli, SingleInventoryShowsTheNextTagAndAKilledTagIsGone) {
    const ToolRun first = tool({"--json", "single"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "{\"pc\":\"3000\",\"epc\":\"E2000017220A012345678901\",\"extra\":\"\"}\n");

    const Args tag4 = {"--filter", std::string("epc:32:") + kDefaultEpcs[3]};
    // Both commands start from the same filter, so the password goes to the very tag that is then
    // killed. The order matters: a tag refuses to be killed with an all-zero kill password, so one
    // has to be written first.
    Args setKillPassword = tag4, kill = tag4;
    for (const char* word : {"write", "reserved", "0", "AABBCCDD"}) setKillPassword.push_back(word);
    for (const char* word : {"kill", "AABBCCDD"}) kill.push_back(word);
    ASSERT_EQ(tool(setKillPassword).exitCode, 0);
    ASSERT_EQ(tool(kill).exitCode, 0);
    const ToolRun after = tool({"--json", "--seconds", "1", "inventory"});
    EXPECT_NE(after.out.find("\"tags\":3,"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find(kDefaultEpcs[3]), std::string::npos);
}

// Writes and reads change links between steps, which shows that both reach the same tag memory.
// The block write covers words 8 to 23 and stays clear of words 2 and 3 written before it.
TEST_F(ToolCli, TagMemoryWritesReadBackAndALockedBankRefusesWrites) {
    const std::string words16 = "0001000200030004000500060007000800090010001100120013001400150016";
    ASSERT_EQ(tool({"write", "user", "2", "1234ABCD"}, Link::Serial).exitCode, 0);
    ASSERT_EQ(tool({"--block", "write", "user", "8", words16}).exitCode, 0);
    const ToolRun read = tool({"--json", "read", "user", "2", "2"});
    EXPECT_EQ(read.out, "{\"bank\":\"user\",\"start\":2,\"words\":2,\"data\":\"1234ABCD\"}\n");
    const ToolRun block = tool({"--json", "read", "user", "8", "16"}, Link::Serial);
    EXPECT_EQ(block.out, "{\"bank\":\"user\",\"start\":8,\"words\":16,\"data\":\"" + words16 + "\"}\n");

    // An access password makes the tag securable; locked user memory then needs it.
    ASSERT_EQ(tool({"--any-tag", "write", "reserved", "2", "11112222"}).exitCode, 0);
    ASSERT_EQ(tool({"--any-tag", "--password", "11112222", "lock", "000802"}).exitCode, 0);
    const ToolRun open = tool({"write", "user", "0", "0001"});
    EXPECT_EQ(open.exitCode, 5);
    EXPECT_EQ(open.err,
              "tavoro: UHFWriteData failed: reader refused the command (status 0x00, tag error "
              "code 0x04: memory locked)\n");
    // The same write with the password succeeds, so the refusal above was due to the lock and not
    // to the address or the data.
    EXPECT_EQ(tool({"--password", "11112222", "write", "user", "0", "0001"}).exitCode, 0);
}

}  // namespace
}  // namespace tavoro::test
