// The reader engine without sockets: requests in, timed outbox items out.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine_helpers.h"

namespace tavoro::sim::test {
namespace {

// The header A5 5A, a two-byte length that counts the whole frame, the code, the payload, a
// checksum and the end bytes 0D 0A. The checksum is the XOR of length, code and payload: 00 ^ 08 ^
// 34 gives 3C. Typed out by hand, the bytes test the format without relying on encodeFrame.
const Bytes kTemperatureRequest = hexBytes("A5 5A 00 08 34 3C 0D 0A");
// The reply code is the request code plus one. The payload is status 01, then 0A 28, which is
// 2600, the temperature a fresh reader holds.
const Bytes kTemperatureReply = hexBytes("A5 5A 00 0B 35 01 0A 28 1D 0D 0A");

Bytes joined(const std::vector<OutItem>& items) {
    Bytes all;
    for (const OutItem& item : items) all.insert(all.end(), item.bytes.begin(), item.bytes.end());
    return all;
}

TEST(SimEngine, AnswersTheWorkedRequestsFromItsState) {
    EngineHarness h;
    h.send(kTemperatureRequest);
    EXPECT_EQ(h.takeBytes(), kTemperatureReply);
    h.send(hexBytes("A5 5A 00 08 00 08 0D 0A"));
    EXPECT_EQ(h.takeBytes(), hexBytes("A5 5A 00 0B 01 01 02 03 0A 0D 0A"));

    ASSERT_EQ(h.control("set temperature 65535"), "ok");
    ASSERT_EQ(h.control("set hardware-version 10.0.255"), "ok");
    ASSERT_EQ(h.control("set device-id 0xFFFFFFFF"), "ok");
    EXPECT_EQ(h.exchange(0x34), hexBytes("01 FF FF"));
    EXPECT_EQ(h.exchange(0x00), hexBytes("0A 00 FF"));
    EXPECT_EQ(h.exchange(0x04), hexBytes("FF FF FF FF"));
}

TEST(SimEngine, UnknownCommandsAndBrokenFramesGetNoAnswer) {
    EngineHarness h;
    h.request(0x7E);
    h.send(hexBytes("A5 5A 00 08 34 3D 0D 0A 00 11"));  // wrong checksum, then noise
    EXPECT_TRUE(h.take().empty());
    // The unknown command is the one frame in; the frame with the wrong checksum does not count as
    // one. Its 8 bytes and the 2 of noise make up the 10 skipped.
    EXPECT_EQ(h.control("stats").find("ok frames-in=1 frames-out=0"), 0u) << h.control("stats");
    EXPECT_NE(h.control("stats").find("skipped=10"), std::string::npos);
    h.send(kTemperatureRequest);
    EXPECT_EQ(h.takeBytes(), kTemperatureReply);
}

// Any bytes, and any well-formed frame with any code and payload, are taken
// without harm, and the reader still answers afterwards.
TEST(SimEngine, SurvivesArbitraryInput) {
    EngineHarness h;
    std::mt19937 random(12345);
    // The fixed seed makes a failing run repeatable. The distribution draws int and the result is
    // cast, because the standard does not allow uniform_int_distribution over an 8-bit type.
    std::uniform_int_distribution<int> byte(0, 255), length(0, 300);
    for (int i = 0; i < 20000; ++i) {
        Bytes payload(size_t(length(random)));
        for (uint8_t& b : payload) b = uint8_t(byte(random));
        h.request(uint8_t(byte(random)), payload);
        if (i % 50 == 0) h.send(payload);  // raw noise between frames
        // Both outboxes are emptied in each round, so output does not pile up over 20000 rounds. A
        // random frame may start an inventory, which then gives produceReports work to do.
        h.take();
        h.take(kPtyLink);
        h.engine.produceReports(h.now);
    }
    h.send(Bytes(2100, 0x00));  // ends whatever frame the noise began
    // Random frames may have changed settings or started an inventory, so the state is put back
    // before the reply is compared with its default value.
    h.control("reset");
    h.send(kTemperatureRequest);
    EXPECT_EQ(h.takeBytes(), kTemperatureReply);
}

// One fault and the check of what it makes of the temperature reply. `fault` is the tail of a
// rule, without its cmd= part. `check` receives the queued items and the time of the request, so
// it can compare due times exactly.
struct ShapeCase {
    // Becomes the end of the test name, where googletest accepts letters, digits and underscores
    // and wants no duplicates; hence stray_around for a rule spelled with hyphens.
    const char* name;
    const char* fault;
    std::function<void(const std::vector<OutItem>&, Clock::time_point)> check;
};

// googletest finds this by argument-dependent lookup, so it must stay in ShapeCase's namespace.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class SimFaultShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SimFaultShapes, BendTheTemperatureReply) {
    EngineHarness h;
    h.send(hexBytes("A5 5A 00 08 00 08 0D 0A"));  // a previous reply, for stale-*
    // Empties the queue but not the reader's memory of its last reply, so the check sees just what
    // the faulted exchange queued.
    h.take();
    ASSERT_EQ(h.control(std::string("fault cmd=34 ") + GetParam().fault).compare(0, 3, "ok "), 0);
    h.send(kTemperatureRequest);
    GetParam().check(h.take(), h.now);
}

using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Actions, SimFaultShapes,
    ::testing::Values(
        ShapeCase{"silent", "silent", [](const auto& items, auto) { EXPECT_TRUE(items.empty()); }},
        ShapeCase{"ignore", "ignore", [](const auto& items, auto) { EXPECT_TRUE(items.empty()); }},
        ShapeCase{"late", "late=250",
                  [](const auto& items, auto now) {
                      ASSERT_EQ(items.size(), 1u);
                      EXPECT_EQ(items[0].due, now + milliseconds(250));
                      EXPECT_EQ(items[0].bytes, kTemperatureReply);
                  }},
        ShapeCase{"checksum", "checksum",
                  [](const auto& items, auto) {
                      // The payload is untouched and the checksum is inverted: 1D becomes E2.
                      EXPECT_EQ(joined(items), hexBytes("A5 5A 00 0B 35 01 0A 28 E2 0D 0A"));
                      EXPECT_TRUE(framesIn(joined(items)).empty());
                  }},
        ShapeCase{"code", "code=37",
                  [](const auto& items, auto) {
                      // Expecting encodeFrame's bytes means that the checksum is computed anew for
                      // code 37: the frame stays valid and is wrong in its code alone.
                      EXPECT_EQ(joined(items), encodeFrame(0x37, hexBytes("01 0A 28")));
                  }},
        ShapeCase{"status", "status=00",
                  [](const auto& items, auto) { EXPECT_EQ(joined(items), encodeFrame(0x35, hexBytes("00 0A 28"))); }},
        ShapeCase{"short", "short=1",
                  [](const auto& items, auto) { EXPECT_EQ(joined(items), encodeFrame(0x35, hexBytes("01"))); }},
        ShapeCase{"stray_around", "stray-before stray-after=AA",
                  [](const auto& items, auto) {
                      Bytes expected = hexBytes("00 FF 11");
                      expected.insert(expected.end(), kTemperatureReply.begin(), kTemperatureReply.end());
                      expected.push_back(0xAA);
                      EXPECT_EQ(joined(items), expected);
                  }},
        ShapeCase{"split", "split=4/7 late=10",
                  [](const auto& items, auto now) {
                      ASSERT_EQ(items.size(), 3u);  // 11 bytes in 4 + 4 + 3
                      // The delay moves the first piece and the gap is added for each further one:
                      // due after 10, 17 and 24 ms.
                      for (size_t i = 0; i < items.size(); ++i)
                          EXPECT_EQ(items[i].due, now + milliseconds(10 + 7 * i));
                      EXPECT_EQ(items[2].bytes.size(), 3u);
                      EXPECT_EQ(items[0].frames + items[1].frames + items[2].frames, 1u);
                      EXPECT_EQ(joined(items), kTemperatureReply);
                  }},
        ShapeCase{"stale_before_code", "stale-before=11",
                  [](const auto& items, auto) {
                      const auto frames = framesIn(joined(items));
                      ASSERT_EQ(frames.size(), 2u);
                      EXPECT_EQ(frames[0], std::make_pair(uint8_t(0x11), hexBytes("01")));
                      EXPECT_EQ(frames[1].first, 0x35);
                  }},
        ShapeCase{"stale_after_previous", "stale-after",
                  [](const auto& items, auto) {
                      const auto frames = framesIn(joined(items));
                      ASSERT_EQ(frames.size(), 2u);
                      EXPECT_EQ(frames[0].first, 0x35);
                      // With no code given, the stale frame repeats the previous reply, here the
                      // version that was asked for before the fault was set.
                      EXPECT_EQ(frames[1], std::make_pair(uint8_t(0x01), hexBytes("01 02 03")));
                  }},
        ShapeCase{"close", "close",
                  [](const auto& items, auto) {
                      ASSERT_EQ(items.size(), 1u);
                      EXPECT_TRUE(items[0].close);
                      EXPECT_TRUE(items[0].bytes.empty());
                  }},
        ShapeCase{"noise", "noise=300",
                  [](const auto& items, auto) {
                      const Bytes noise = joined(items);
                      EXPECT_EQ(noise.size(), 300u);
                      // 0xA5 begins a frame header, so noise without it cannot be taken for the
                      // start of a frame.
                      EXPECT_EQ(std::count(noise.begin(), noise.end(), 0xA5), 0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimEngine, FaultsPickFramesByCountAndLeaveStateAsTheReaderWould) {
    EngineHarness h;
    // skip=1 lets the first matching request through, next=1 applies the rule to the one after it,
    // and then the rule is spent: answered, silent, answered.
    ASSERT_EQ(h.control("fault cmd=34 skip=1 next=1 silent"), "ok 1");
    for (bool answered : {true, false, true}) {
        h.send(kTemperatureRequest);
        EXPECT_EQ(!h.take().empty(), answered);
    }

    // 0x8C stops a running inventory: silent still carries it out, a refusing
    // status changes nothing, ignore never sees it.
    struct Case { const char* fault; bool stillRunning; bool answered; };
    // A refusing status answers and leaves the inventory running; silent stops it without an
    // answer. Checking both the state and the reply is what tells the three faults apart.
    for (const Case& c : {Case{"ignore", true, false}, Case{"status=00", true, true}, Case{"silent", false, false}}) {
        SCOPED_TRACE(c.fault);
        h.control("reset");
        h.request(0x82, hexBytes("00 00"));
        ASSERT_EQ(h.control("get inventory"), "ok 1");
        h.control(std::string("fault cmd=8C next=1 ") + c.fault);
        h.request(0x8C);
        EXPECT_EQ(h.control("get inventory"), c.stillRunning ? "ok 1" : "ok 0");
        const auto frames = framesIn(h.takeBytes());
        // Counts by code alone, so a reply whose status was bent to 00 still counts as an answer.
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.first == 0x8D; }),
                  c.answered ? 1 : 0);
    }
}

// A key, the text given to set, and the answer of get, which may take another form: device-id 258
// comes back as 0x00000102, cw 0x10 as 16, and region 010 as 10, since a leading zero does not
// mean octal.
struct KeyCase {
    const char* key;
    const char* value;
    const char* shown;  // what get answers after set
};

TEST(SimControlProtocol, SetThenGetReturnsWhatWasSet) {
    const KeyCase cases[] = {
        {"hardware-version", "1.10.255", "1.10.255"},
        {"software-version", "0.0.0", "0.0.0"},
        {"device-id", "258", "0x00000102"},
        {"temperature", "99", "99"},
        {"power", "27", "27"},
        {"hopping", "902750,927250", "902750,927250"},
        {"gen2", "01020304", "01 02 03 04"},
        {"ip", "0A 00 00 05 17 70", "0A 00 00 05 17 70"},
        {"filter", "", ""},
        {"stream-rate", "flood", "flood"},
        {"stream-rate", "12.5", "12.5"},
        {"stream-burst", "5", "5"},
        {"stream-antennas", "1,3", "1,3"},
        {"stream-antennas", "tag", "tag"},
        {"stream-extra", "tid", "tid"},
        {"stream-extra", "AB CD", "AB CD"},
        {"stream-malformed-every", "3", "3"},
        {"stream-extra", "none", "none"},
        {"device-id", "0x1A", "0x0000001A"},
        {"cw", "0x10", "16"},
        {"region", "010", "10"},
        {"dwell", "1,4294967295", "1,4294967295"},
        {"hopping", "", ""},
        {"protocol-type", "2", "2"},
        {"stream-rssi-spread", "600", "600"},
        {"antenna-work-time.0", "7", "7"},
        {"antenna-work-time.15", "65535", "65535"},
    };
    EngineHarness h;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(h.control(std::string("set ") + c.key + " " + c.value), "ok");
        // An empty value is answered with a bare "ok" and no trailing space, which the filter row
        // and the second hopping row rely on.
        EXPECT_EQ(h.control(std::string("get ") + c.key), std::string("ok") + (*c.shown ? " " : "") + c.shown);
    }
    EXPECT_EQ(h.control("get antenna-work-time.14"), "ok 200") << "one antenna's time changes only its own";
    EXPECT_EQ(h.control("set power 27"), "ok");
    // The control line takes 27 while the frame carries hundredths: 2700 is 0A 8C, sent once for
    // each power value.
    EXPECT_EQ(h.exchange(0x12), hexBytes("01 01 0A 8C 0A 8C")) << "both power values";
}

TEST(SimControlProtocol, RefusesWhatItCannotDo) {
    // Many lines lie one step past a limit: 65536 for two bytes, 16777216 for three, 0x100000000
    // for four, antenna 16 where 0 to 15 exist, tag 4 where the default four are numbered 0 to 3.
    // Others have the wrong shape, such as a missing or surplus field or a fault without an
    // action.
    const char* const refused[] = {
        "",  "bogus", "set nothing 1", "set temperature 65536", "set temperature -1",
        "set hardware-version 1.2", "set hardware-version 1.2.256", "set device-id 0x100000000",
        "set gen2 010203", "set inventory 1", "set stream-burst 0", "set antenna-work-time.16 5",
        "get nothing", "fault", "fault cmd=34", "tags kill 4", "tags add 123", "tags add E200 x",
        "tags add E200 -500 1 65536", "tags add E200 -500 1 x", "tags add E200 -500 1 40 9",
        "set temperature +5", "set temperature 5x", "set cw 0x100", "set dwell 1", "set dwell 1,2,3",
        "set hopping 1,,2", "set hopping 16777216", "set protocol-type 3", "set stream-rate -1",
        "set stream-rate fast", "set stream-antennas", "set stream-antennas 1,256", "set stream-rssi-spread -1",
        "set stream-extra 0", "get antenna-work-time.16", "get antenna-work-time.", "fault cmd=1G silent",
        "fault cmd=34/ silent", "fault next=0 silent", "fault late=-1", "fault split=0", "fault split=3/x",
        "tags kill -1",
    };
    EngineHarness h;
    for (const char* line : refused) EXPECT_EQ(h.control(line).compare(0, 4, "err "), 0) << '"' << line << '"';
    EXPECT_EQ(h.control("get temperature"), "ok 2600") << "a refused set changes nothing";
}

TEST(SimControlProtocol, TagsAndReset) {
    EngineHarness h;
    EXPECT_EQ(h.control("tags list").compare(0, 5, "ok 4 "), 0);
    EXPECT_EQ(h.control("tags clear"), "ok");
    EXPECT_EQ(h.control("tags add E2000001 -600 2"), "ok 0");
    EXPECT_EQ(h.control("tags kill 0"), "ok");
    // A killed tag stays in the list and keeps its number, so the next tag added becomes 1.
    EXPECT_EQ(h.control("tags list"), "ok 1 E2000001/-600/2/killed");
    EXPECT_EQ(h.control("tags add E2000002 -600 2 300"), "ok 1");
    // The size is given in 16-bit words: 300 words are 600 bytes. The tag added without a size
    // gets kUserWords.
    EXPECT_EQ(h.engine.state().population.tags[1].bank(Bank::User).size(), 600u);
    EXPECT_EQ(h.engine.state().population.tags[0].bank(Bank::User).size(), 2 * kUserWords);

    // Gives the reset something to undo: a setting, a fault rule and, through the silenced
    // request, the counters.
    h.control("set temperature 1");
    h.control("fault silent");
    h.send(kTemperatureRequest);
    EXPECT_EQ(h.control("reset"), "ok");
    EXPECT_EQ(h.control("fault cmd=7E silent"), "ok 1") << "rule numbers start again";
    EXPECT_EQ(h.control("clear"), "ok");
    EXPECT_EQ(h.control("tags list").compare(0, 5, "ok 4 "), 0);
    EXPECT_EQ(h.control("stats"),
              "ok frames-in=0 frames-out=0 reports=0 bytes-in=0 bytes-out=0 skipped=0 connections=0 inventory=0 queued=0");
    h.send(kTemperatureRequest);
    EXPECT_EQ(h.takeBytes(), kTemperatureReply) << "faults cleared, state restored";
}

// Continuous inventory: reports on the link that started it, paced by the
// stream settings, ended by 0x8C with the 0x8D reply.
struct StreamHarness : EngineHarness {
    // Moves the harness's own clock, lets the engine queue what has fallen due by then and takes
    // it from the TCP link. No real time passes, so a second of reports costs no waiting. Reports
    // with a bad checksum drop out in framesIn.
    std::vector<std::pair<uint8_t, Bytes>> reports(Clock::duration after) {
        now += after;
        engine.produceReports(now);
        return framesIn(takeBytes());
    }
};

TEST(SimStream, PacesReportsAndStopsWithTheStopReply) {
    StreamHarness h;
    h.control("set stream-rate 100");
    h.request(0x82, hexBytes("00 00"));
    EXPECT_TRUE(h.take().empty()) << "the start has no reply of its own";
    EXPECT_EQ(h.reports(Clock::duration::zero()).size(), 1u);
    // One call catches up on the whole second: at one report per 10 ms that makes 100, give or
    // take one at the edges.
    const auto second = h.reports(std::chrono::seconds(1));
    EXPECT_NEAR(double(second.size()), 100.0, 1.0);
    for (const auto& report : second) {
        EXPECT_EQ(report.first, 0x83);
        EXPECT_EQ(report.second.size(), 17u);  // PC, 12-byte EPC, RSSI, antenna
    }
    EXPECT_EQ(second[0].second[16], 2) << "tags in turn, each on its own antenna";

    h.request(0x8C);
    EXPECT_EQ(h.takeBytes(), hexBytes("A5 5A 00 09 8D 01 85 0D 0A"));
    EXPECT_TRUE(h.reports(std::chrono::seconds(1)).empty());
    h.request(0x8C);
    EXPECT_EQ(h.takeBytes(), hexBytes("A5 5A 00 09 8D 01 85 0D 0A")) << "also when no inventory runs";
}

TEST(SimStream, BurstsAntennasKilledTagsAndMalformedReports) {
    StreamHarness h;
    h.control("set stream-burst 4");
    h.control("set stream-antennas 7,8");
    // Tag numbers count from 0, so this kills the tag whose EPC ends in 02.
    h.control("tags kill 1");
    h.request(0x82, hexBytes("00 00"));
    const auto burst = h.reports(Clock::duration::zero());
    ASSERT_EQ(burst.size(), 4u);
    EXPECT_EQ(burst[0].second[13], 0x01);  // last EPC byte: tags 1, 3, 4, 1 (tag 2 killed)
    EXPECT_EQ(burst[1].second[13], 0x03);
    EXPECT_EQ(burst[2].second[13], 0x04);
    EXPECT_EQ(burst[3].second[13], 0x01);
    EXPECT_EQ(burst[0].second[16], 7);
    EXPECT_EQ(burst[1].second[16], 8);

    h.control("set stream-burst 1");
    h.control("set stream-malformed-every 1");
    h.request(0x82, hexBytes("00 00"));
    h.take();
    Bytes bytes;
    for (int i = 0; i < 4; ++i) {  // one report per 10 ms at the default rate
        h.engine.produceReports(h.now);
        const Bytes more = h.takeBytes();
        bytes.insert(bytes.end(), more.begin(), more.end());
        h.now += std::chrono::milliseconds(10);
    }
    const auto frames = framesIn(bytes);  // the bad checksum one is not a frame
    // Four malformed reports in a row differ in kind: one fails its checksum, and three are valid
    // frames with wrong contents.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].second.empty());       // LEN 8
    EXPECT_EQ(frames[1].second.size(), 4u);      // cut to 4 bytes
    // The top five bits of the PC give the EPC length in 16-bit words: F8 claims 31 words, or 62
    // bytes, against the 12 of a normal report.
    EXPECT_EQ(frames[2].second[0], 0xF8);        // PC announces more EPC than the report holds

    h.control("tags clear");
    EXPECT_TRUE(h.reports(std::chrono::seconds(1)).empty()) << "no tag, no report";
    EXPECT_FALSE(h.engine.nextReportTime());
}

TEST(SimStream, FloodFillsTheQueueThenWaitsForTheLink) {
    StreamHarness h;
    h.control("set stream-rate flood");
    h.request(0x82, hexBytes("00 00"));
    // A flood has no interval to wait for and the clock stands still here, so it is the amount
    // already queued that ends this call.
    h.engine.produceReports(h.now);
    size_t queued = 0;
    for (const OutItem& item : h.engine.outbox(kTcpLink)) queued += item.bytes.size();
    EXPECT_GE(queued, 8192u);
    EXPECT_FALSE(h.engine.nextReportTime()) << "a full queue must not keep the service loop busy";
    h.take();
    EXPECT_TRUE(h.engine.nextReportTime());

    h.engine.linkClosed(kTcpLink);
    EXPECT_EQ(h.control("get inventory"), "ok 0") << "nobody hears the reports any more";
}

// At line rate the reader cannot get far ahead of the line, so the stop
// reply is not queued behind seconds of reports.
TEST(SimStream, ALineRateLinkQueuesOnlyAFewReports) {
    StreamHarness h;
    h.engine.setLineRate(kPtyLink, true);
    h.control("set stream-rate flood");
    h.send(encodeFrame(0x82, hexBytes("00 00")), kPtyLink);
    h.engine.produceReports(h.now);
    size_t queued = 0;
    for (const OutItem& item : h.engine.outbox(kPtyLink)) queued += item.bytes.size();
    EXPECT_GT(queued, 0u);
    // The limit of 256 may be passed by one report at most: 17 payload bytes and 8 of framing make
    // 25. At 115200 baud and ten bits a byte, 281 bytes are gone in about 24 ms.
    EXPECT_LE(queued, 256u + 25u);
    h.send(encodeFrame(0x8C, {}), kPtyLink);
    // The stop reply joins the end of the queue, behind the reports, which is why their number has
    // to stay small.
    EXPECT_EQ(h.engine.outbox(kPtyLink).back().bytes, hexBytes("A5 5A 00 09 8D 01 85 0D 0A"));
}

TEST(SimStream, RunsOnTheLinkThatStartedIt) {
    StreamHarness h;
    h.send(encodeFrame(0x82, hexBytes("00 00")), kPtyLink);
    h.engine.produceReports(h.now);
    EXPECT_TRUE(h.take(kTcpLink).empty());
    EXPECT_EQ(framesIn(h.takeBytes(kPtyLink)).size(), 1u);
}

}  // namespace
}  // namespace tavoro::sim::test
