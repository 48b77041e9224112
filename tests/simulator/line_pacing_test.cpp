// The virtual reader's line timing over its pty. The host's side measures
// wall time only where the promise is a minimum (nothing arrives before the
// line could have carried it); what the line adds on top is read from the
// simulator's own timetable, which a late wake-up on a busy machine does not
// move. It runs alone all the same: the flooding stream is timed by the host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "pty_io.h"
#include "simulator/simulator.h"

namespace tavoro::sim::test {
namespace {

// Line timing as a function, not a benchmark. No byte may reach the far end
// before the line could have carried it, at any pattern of traffic: every
// exchange takes at least its wire time, also right after another one. And
// the line adds nothing of its own: in its timetable each request crosses in
// its wire time, its answer starts the moment the request is in (plus the
// reply delay) and crosses in its wire time. A flooding stream runs within
// 3 % of the line rate.
TEST(SimService, PacesItsPtyAtTheBaudRateBothWaysAndDelaysEachReply) {
    const Bytes blockWrite = encodeFrame(0x93, Bytes(300, 0x00));  // 308 bytes in, a short refusal out
    const auto none = std::chrono::milliseconds(0);
    const struct {
        const char* name;
        uint32_t baud, replyDelayMs;
        Bytes request;
        size_t replyBytes;
        int exchanges;
        std::chrono::milliseconds restBefore;  // between two exchanges
    } cases[] = {
        {"short exchange", 2400, 0, kTemperatureRequest, 11, 3, none},
        {"reply delay", 2400, 150, kTemperatureRequest, 11, 3, none},
        {"long request", 9600, 0, blockWrite, 10, 3, none},
        {"after a rest", 115200, 0, kTemperatureRequest, 11, 10, std::chrono::milliseconds(10)},
        {"back to back", 115200, 0, kTemperatureRequest, 11, 20, none},
        {"2 ms after the one before", 115200, 0, kTemperatureRequest, 11, 20, std::chrono::milliseconds(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatorOptions options;
        options.pty = true;
        options.baud = c.baud;
        options.replyDelayMs = c.replyDelayMs;
        Simulator sim(options);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        EXPECT_EQ(sim.control("get baud"), "ok " + std::to_string(c.baud));
        const int port = openRawPort(sim.ptyPath());
        ASSERT_GE(port, 0);
        const double expected = double(c.request.size() + c.replyBytes) * 10 / c.baud + c.replyDelayMs / 1000.0;
        // The line's byte time, rounded up to the clock's tick as the simulator does.
        const auto byteTime = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(10.0 / c.baud));
        std::vector<double> seconds;
        for (int i = 0; i < c.exchanges; ++i) {
            std::this_thread::sleep_for(c.restBefore);
            const auto start = Clock::now();
            writeAll(port, c.request);
            ASSERT_EQ(readUpTo(port, c.replyBytes).size(), c.replyBytes);
            seconds.push_back(secondsSince(start));
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        EXPECT_GE(seconds.front(), expected) << "the quickest exchange beat the wire";
        std::printf("%s at %u baud: %.2f / %.2f / %.2f ms (least / median / most), wire time %.2f ms\n", c.name,
                    c.baud, seconds.front() * 1e3, median * 1e3, seconds.back() * 1e3, expected * 1e3);
        ::close(port);
        const LineTimetable timetable = sim.ptyTimetable();
        ASSERT_EQ(timetable.toHost.size(), size_t(c.exchanges)) << "each answer crosses without a pause";
        auto request = timetable.fromHost.begin();
        for (const LineSpan& answer : timetable.toHost) {
            // The request's bytes: the spans before the answer (one, or
            // more where the simulator took them from the pty in pieces).
            Clock::duration requestTime{};
            Clock::time_point requestIn{};
            for (; request != timetable.fromHost.end() && request->end <= answer.start; ++request) {
                requestTime += request->end - request->start;
                requestIn = request->end;
            }
            const auto ns = [](Clock::duration d) { return std::chrono::nanoseconds(d).count(); };
            EXPECT_EQ(ns(requestTime), ns(byteTime * Clock::rep(c.request.size())));
            EXPECT_EQ(ns(answer.start - requestIn), ns(std::chrono::milliseconds(c.replyDelayMs)));
            EXPECT_EQ(ns(answer.end - answer.start), ns(byteTime * Clock::rep(c.replyBytes)));
        }
    }

    // A flooding stream fills the line and no more, however late single
    // wake-ups are: over three seconds, bytes per second within 3 % of
    // baud / 10.
    SimulatorOptions options;
    options.pty = true;
    options.baud = 115200;
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    ASSERT_EQ(sim.control("set stream-rate flood"), "ok");
    const int port = openRawPort(sim.ptyPath());
    ASSERT_GE(port, 0);
    writeAll(port, hexBytes("A5 5A 00 0A 82 00 00 88 0D 0A"));
    readUpTo(port, 600);  // the line is full from here on
    const auto start = Clock::now();
    const size_t received = readUpTo(port, 3 * 11520, std::chrono::seconds(5)).size();
    const double rate = received / secondsSince(start);
    std::printf("flooding stream at 115200 baud: %.0f bytes/s, line rate 11520\n", rate);
    EXPECT_GT(rate, 11520 * 0.97);
    EXPECT_LT(rate, 11520 * 1.03);
    ::close(port);

    // `pace` is 115200 baud; 0 turns pacing off.
    EXPECT_EQ(sim.control("set pace 1"), "ok");
    EXPECT_EQ(sim.control("get baud"), "ok 115200");
    EXPECT_EQ(sim.control("set baud 0"), "ok");
    EXPECT_EQ(sim.control("get pace"), "ok 0");
    EXPECT_EQ(sim.control("set reply-delay 20"), "ok");
    EXPECT_EQ(sim.control("reset"), "ok");
    EXPECT_EQ(sim.control("get reply-delay"), "ok 20") << "line timing outlives a reset";
    for (const char* refused : {"set baud 299", "set baud 4000001", "set baud x", "set reply-delay 60001", "set pace 2"})
        EXPECT_EQ(sim.control(refused).compare(0, 4, "err "), 0) << refused;
}

}  // namespace
}  // namespace tavoro::sim::test
