// Tag passwords never reach the trace: the simulator's and the relay's trace
// lines show them masked, while the frames themselves go through unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_helpers.h"
#include "simulator/trace.h"

namespace tavoro::sim::test {
namespace {

// The password C0 FF EE 01, filter bank 1, start 0x0020, then 0 or 12 filter bits.
#define SEL "C0 FF EE 01 01 00 20 00 00"
// The same bytes as SEL with only the four password bytes starred. Adjacent string literals join,
// so a row can append its fields directly after either macro.
#define SEL_SHOWN "** ** ** ** 01 00 20 00 00"
// 0C is 12 filter bits, which take two whole bytes (E2 8F). Every field behind them therefore sits
// two bytes later than after SEL, and masking of written data has to follow that shift.
#define SEL12 "C0 FF EE 01 01 00 20 00 0C E2 8F"
#define SEL12_SHOWN "** ** ** ** 01 00 20 00 0C E2 8F"

// Each payload is wrapped in a valid frame, traced, and compared with the full expected line, so
// both a missed password byte and a byte starred by mistake fail.
TEST(SimTrace, MasksTagPasswordsInRequests) {
    struct Case {
        const char* what;
        uint8_t code;
        const char* payload;
        const char* shown;
    };
    // Written data is starred only when the bank is 00: "write reserved" hides its last four
    // bytes, "write user" keeps AB CD. Code 06 depends on its first payload byte: 02 carries a
    // password at offset 1, 00 carries none.
    const Case cases[] = {
        {"read", 0x84, SEL12 " 02 00 00 00 06", SEL12_SHOWN " 02 00 00 00 06"},
        {"write user", 0x86, SEL " 03 00 04 00 01 AB CD", SEL_SHOWN " 03 00 04 00 01 AB CD"},
        {"write reserved", 0x86, SEL12 " 00 00 02 00 02 C0 FF EE 01", SEL12_SHOWN " 00 00 02 00 02 ** ** ** **"},
        {"lock", 0x88, SEL " 00 08 02", SEL_SHOWN " 00 08 02"},
        {"kill", 0x8A, "0B AD F0 0D 00 00 00 00 00", "** ** ** ** 00 00 00 00 00"},
        {"block write reserved", 0x93, SEL " 00 00 00 00 02 0B AD F0 0D", SEL_SHOWN " 00 00 00 00 02 ** ** ** **"},
        {"block write user", 0x93, SEL12 " 03 00 00 00 01 12 34", SEL12_SHOWN " 03 00 00 00 01 12 34"},
        {"block erase", 0x95, SEL " 03 00 01 00 02", SEL_SHOWN " 03 00 01 00 02"},
        {"set QT", 0x97, SEL " 5A", SEL_SHOWN " 5A"},
        {"get QT", 0x99, SEL, SEL_SHOWN},
        {"read QT", 0x9B, SEL " 01 00 00 00 00 02", SEL_SHOWN " 01 00 00 00 00 02"},
        {"write QT reserved", 0x9D, SEL " 01 00 00 02 00 01 12 34", SEL_SHOWN " 01 00 00 02 00 01 ** **"},
        // qtMode 00 stands where a plain write has its bank: this one writes user memory.
        {"write QT user", 0x9D, SEL " 00 03 00 00 00 01 12 34", SEL_SHOWN " 00 03 00 00 00 01 12 34"},
        {"block permalock", 0x9F, SEL " 01 03 00 00 00 01 40 00", SEL_SHOWN " 01 03 00 00 00 01 40 00"},
        {"deactivate", 0xB0, "01 02 " SEL, "01 02 " SEL_SHOWN},
        {"GB lock", 0x06, "02 " SEL12 " 01 02 03", "02 " SEL12_SHOWN " 01 02 03"},
        {"cut-short read", 0x84, "C0 FF", "** **"},
        {"set protocol type", 0x06, "00 01", "00 01"},
        {"not tag access", 0x10, "C0 FF EE 01", "C0 FF EE 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = encodeFrame(c.code, hexBytes(c.payload));
        // Where anything is masked, the XOR byte is too.
        const std::string checksum = std::string(c.shown) == c.payload ? toHex(&frame[frame.size() - 3], 1) : "**";
        // The first five bytes (A5 5A, two length bytes, code) and the closing 0D 0A stay
        // readable. A visible XOR byte would give away the XOR of the hidden bytes, since the rest
        // of its input is shown.
        const std::string expected = toHex(frame.data(), 5) + " " + c.shown + " " + checksum + " 0D 0A";
        EXPECT_EQ(traceHex(frame), expected);
    }
}

// A request the reader skips (broken checksum, cut off, noise before it)
// still hides its password.
TEST(SimTrace, MasksRequestsInStrayBytes) {
    struct Case {
        const char* stray;
        const char* shown;
    };
    // The first row's XOR should be C0, not 3F, yet the code and offsets still locate the
    // password. In the second, noise shifts the header and only three password bytes arrived, so
    // three are starred. Code 34 carries no password and stays readable.
    const Case cases[] = {
        {"A5 5A 00 11 8A 0B AD F0 0D 00 00 00 00 00 3F 0D 0A", "A5 5A 00 11 8A ** ** ** ** 00 00 00 00 00 ** 0D 0A"},
        {"00 11 A5 5A 00 11 8A 0B AD F0", "00 11 A5 5A 00 11 8A ** ** **"},
        {"A5 5A 00 0E B0 01 02 C0 FF EE", "A5 5A 00 0E B0 01 02 ** ** **"},
        {"A5 5A 00 0E 34 C0 FF EE 01 00", "A5 5A 00 0E 34 C0 FF EE 01 00"},
        {"00 11 22", "00 11 22"},
    };
    for (const Case& c : cases) EXPECT_EQ(traceStrayHex(hexBytes(c.stray)), c.shown) << c.stray;
}

TEST(SimTrace, SimulatorAndRelayTracesCarryNoPassword) {
    const std::string path = testing::TempDir() + "sim_trace_passwords.log";
    const Bytes kill = encodeFrame(0x8A, hexBytes("0B AD F0 0D 00 00 00 00 00"));
    {
        Tracer tracer;
        // Stops here if the file can't be opened: an empty trace would satisfy the "password not
        // found" check below.
        ASSERT_TRUE(tracer.toFile(path));
        ReaderEngine engine(7, &tracer);
        Tag& first = engine.state().population.tags[0];
        first.bank(Bank::Reserved) = hexBytes("0B AD F0 0D 00 00 00 00");
        engine.receive(kTcpLink, kill.data(), kill.size(), Clock::now());
        EXPECT_TRUE(first.killed) << "the reader acts on the real password";
        StreamTracer relayed(tracer, "host>reader", true);
        relayed.feed(kill.data(), kill.size());
        Bytes broken = kill;
        // The third byte from the end is the XOR byte. Flipping its lowest bit turns C0 into C1
        // and leaves the password intact in a frame that is now invalid.
        broken[broken.size() - 3] ^= 1;
        relayed.feed(broken.data(), broken.size());
        engine.receive(kTcpLink, broken.data(), broken.size(), Clock::now());
    }
    // The block above has ended, so the tracer and its users are destroyed before the file is
    // read.
    std::ifstream in(path);
    const std::string trace{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    EXPECT_EQ(trace.find("0B AD F0 0D"), std::string::npos) << trace;
    // The broken kill frame is 9 payload bytes plus 8 of framing, 17 in all. Finding it proves the
    // stray path was really traced.
    EXPECT_NE(trace.find("stray (17)"), std::string::npos) << trace;
    for (const char* direction : {"host>sim ", "host>reader "}) {
        const size_t line = trace.find(direction);
        ASSERT_NE(line, std::string::npos) << direction << '\n' << trace;
        EXPECT_NE(trace.find("UHFKillTag (0x8A)", line), std::string::npos) << trace;
        EXPECT_NE(trace.find("** ** ** ** 00 00 00 00 00 ** 0D 0A", line), std::string::npos) << trace;
    }
}

}  // namespace
}  // namespace tavoro::sim::test
