// What a read becomes on its way out: its JSON object, dedup windows,
// seq numbering and batches; the reconnect delays; /healthz and /metrics.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>

#include "backoff.h"
#include "dedup.h"
#include "process_metrics.h"
#include "prometheus_text.h"
#include "read_format.h"
#include "read_pipeline.h"
#include "snapshot.h"
#include "tagdata/tag_data.h"
#include "tavoro_version.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Milliseconds since the Unix epoch; a negative value is a moment before 1970, which the writer's
// test uses too.
system_clock::time_point utc(int64_t millis) { return system_clock::time_point(milliseconds(millis)); }

// A read that differs from the next only where a test wants it to: `last` is the final EPC byte
// and so tells tags apart, and `rssi` is in tenths of a dBm, -480 being -48.0.
TagReport report(uint8_t last, int rssi = -480, int antenna = 1, Bytes extra = {}) {
    TagReport r;
    r.time = utc(1735732800123);  // 2025-01-01T12:00:00.123Z
    r.pc = 0x3000;
    r.epc = {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89, last};
    r.rssiTenths = rssi;
    r.antenna = antenna;
    r.extra = std::move(extra);
    return r;
}

TEST(ReadObject, CarriesTheContractFieldsInOrder) {
    struct Case {
        TagReport report;
        std::optional<int> count;
        const char* json;
    };
    // The objects are compared as text, so the order of the fields counts as well. An empty
    // `extra` and an absent count leave their fields out, while antenna 0 is still written.
    const Case cases[] = {
        {report(0x01), std::nullopt,
         R"({"gateway":"dock","reader":"door-1","seq":7,"time":"2025-01-01T12:00:00.123Z","epc":"E2000017220A012345678901","pc":"3000","antenna":1,"rssi_dbm":-48.0})"},
        {report(0xAB, -535, 4, {0xe2, 0x80, 0x11, 0x05}), 3,
         R"({"gateway":"dock","reader":"door-1","seq":7,"time":"2025-01-01T12:00:00.123Z","epc":"E2000017220A0123456789AB","pc":"3000","antenna":4,"rssi_dbm":-53.5,"extra":"E2801105","count":3})"},
        {report(0x02, 5, 0), std::nullopt,
         R"({"gateway":"dock","reader":"door-1","seq":7,"time":"2025-01-01T12:00:00.123Z","epc":"E2000017220A012345678902","pc":"3000","antenna":0,"rssi_dbm":0.5})"},
    };
    for (const auto& c : cases) EXPECT_EQ(readObject("dock", "door-1", 7, c.report, c.count).dump(), c.json);
}

// The gateway writes its reads with a writer of its own; what it writes is
// what the JSON library wrote for the same read, to the byte, for EPCs and
// fields that put either to the test.
TEST(ReadObject, TheWriterWritesWhatTheLibraryWrote) {
    // Encodes an EPC URI into its bytes. A URI that does not encode is reported and gives an empty
    // EPC, so the comparison goes on with the others; an ASSERT could not stand here, as it
    // returns without a value.
    auto epcOf = [](const char* uri, int filter) {
        auto encoded = tagdata::encodeUri(uri, filter);
        EXPECT_TRUE(encoded.ok()) << uri;
        return encoded ? encoded->bytes : Bytes{};
    };
    const Bytes epcs[] = {
        {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01},
        {},
        {0x30},                                                        // an SGTIN header and nothing after it
        {0x30, 0x74, 0x25, 0x7B, 0xF7, 0x19, 0x4E, 0x40, 0x00, 0x00, 0x1A, 0x85},  // sgtin-96
        {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // a partition no scheme has
        epcOf("urn:epc:id:sgtin:0614141.812345.6789", 3),
        epcOf("urn:epc:id:sgtin:0614141.812345.32a%2Fb", 1),          // sgtin-198
        epcOf("urn:epc:id:sgtin:0614141.812345.%22%25%26%27%3C%3E", 0),  // quotes and the like in the serial
        epcOf("urn:epc:id:sgtin:061414100001.8.0", 7),
        epcOf("urn:epc:id:sscc:0614141.1234567890", 2),
        epcOf("urn:epc:id:sgln:0614141.12345.0", 0),
        epcOf("urn:epc:id:sgln:0614141.12345.32a%2Fb", 0),
        epcOf("urn:epc:id:grai:0614141.12345.5678", 0),
        epcOf("urn:epc:id:grai:0614141.12345.32a%2Fb", 0),
        epcOf("urn:epc:id:giai:0614141.5678", 0),
        epcOf("urn:epc:id:giai:0614141.12345ABc%25%2F", 0),
        epcOf("urn:epc:id:gid:31415.271828.1414", 0),
        Bytes(62, 0xFF),
    };
    struct Fields {
        int rssiTenths;
        int antenna;
        Bytes extra;
        std::optional<int> count;
        uint64_t seq;
        int64_t millis;
    };
    // Values at the edges of their types and around zero, where sign, decimal point and digits are
    // easiest to get wrong. A count of 0 or -3 is present and so must be written, unlike nullopt.
    // The two largest seqs lie beyond what a double holds exactly, and the smallest int is written
    // as a subtraction because its digits alone do not fit an int.
    const Fields fields[] = {
        {-480, 1, {}, std::nullopt, 7, 1735732800123},
        {0, 0, {0x00}, 0, 0, 0},
        {5, 255, {0xE2, 0x80, 0x11, 0x05}, 1, 1, 951782399999},
        {-5, -1, {}, -3, UINT64_MAX, 951868800005},
        {-32768, 4, Bytes(12, 0xAB), 2147483647, 18446744073709551000ULL, 4102444800000},
        {32767, 2147483647, {}, std::nullopt, 42, -1},
        {-1, 7, {}, std::nullopt, 42, 1735732800999},
        {2147483647, 1, {}, std::nullopt, 42, 1735732800000},
        {-2147483647 - 1, 1, {}, std::nullopt, 42, 1735732800000},
        {-999999, 1, {}, std::nullopt, 42, 1735732800000},
    };
    // Characters that JSON must escape (quote, backslash, control characters) beside ones that
    // only look as if they might, such as the slash and 0x7F.
    const std::pair<std::string, std::string> names[] = {
        {"dock", "door-1"},
        {"a\"b\\c", "tab\there\nnew\rline"},
        {std::string("\x01\x1f\x7f\b\f", 5), "/slash"},
        {"caf\xC3\xA9", "\xE2\x82\xAC"},  // UTF-8: through the library
    };
    // One cache serves all the combinations. The four names of a row share its millisecond, then
    // the next row brings another, so text kept too long would show up as a difference.
    ReadTimeText timeText;
    size_t compared = 0;
    for (const Bytes& epc : epcs) {
        for (const Fields& f : fields) {
            for (const auto& [gateway, reader] : names) {
                TagReport r;
                r.time = utc(f.millis);
                // Varies the PC with the row but stays within 0x3000 to 0x3FFF: seq 42 gives
                // 0x302A, and UINT64_MAX gives 0x3FFF.
                r.pc = static_cast<uint16_t>(0x3000 + f.seq % 0x1000);
                r.epc = epc;
                r.extra = f.extra;
                r.rssiTenths = f.rssiTenths;
                r.antenna = f.antenna;
                std::string written = "[";  // appended to what is there
                appendReadObject(written, gateway, reader, f.seq, r, f.count, timeText);
                EXPECT_EQ(written, "[" + readObject(gateway, reader, f.seq, r, f.count).dump())
                    << gateway << " " << reader << " " << upperHex(epc);
                ++compared;
            }
        }
    }
    // 18 EPCs by 10 rows by 4 names make 720 comparisons; a loop cut short would otherwise pass
    // unnoticed.
    EXPECT_EQ(compared, std::size(epcs) * std::size(fields) * std::size(names));
}

TEST(ReadObject, TheWriterRefusesWhatTheLibraryRefused) {
    TagReport r = report(0x01);
    // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
    const std::string invalidUtf8 = "door-\xC3";
    std::string written;
    ReadTimeText timeText;
    EXPECT_THROW(readObject("dock", invalidUtf8, 1, r, std::nullopt).dump(), nlohmann::json::exception);
    written = "[";
    EXPECT_THROW(appendReadObject(written, "dock", invalidUtf8, 1, r, std::nullopt, timeText),
                 nlohmann::json::exception);
    // The writer appends to a buffer that may already hold other text, so when it throws it has to
    // take back what it had begun and leave the earlier part as it was.
    EXPECT_EQ(written, "[") << "nothing of the refused object is left";
}

TEST(ReadObject, TimeTextIsKeptForTheSameMillisecondOnly) {
    ReadTimeText timeText;
    EXPECT_EQ(timeText.of(utc(1735732800123)), "2025-01-01T12:00:00.123Z");
    // 999 microseconds later is still the same millisecond, so the text must not change; one
    // millisecond on, it must. The last step goes back to the epoch, so an earlier time has to
    // replace the kept text just as a later one does.
    EXPECT_EQ(timeText.of(utc(1735732800123) + microseconds(999)), "2025-01-01T12:00:00.123Z");
    EXPECT_EQ(timeText.of(utc(1735732800124)), "2025-01-01T12:00:00.124Z");
    EXPECT_EQ(timeText.of(utc(0)), "1970-01-01T00:00:00.000Z");
}

TEST(ReadObject, TimeIsRfc3339UtcWithMilliseconds) {
    // The last two cases are one day and 6 ms apart, from the end of 28 February 2000 to the start
    // of 1 March. That works out only if 29 February is counted in between.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1735732800123, "2025-01-01T12:00:00.123Z"},
        {951782399999, "2000-02-28T23:59:59.999Z"},
        {951868800005, "2000-03-01T00:00:00.005Z"},
    };
    for (const auto& [millis, text] : cases) EXPECT_EQ(utcTime(utc(millis)), text);
}

TEST(Dedup, FoldsReportsOfOneTagWithinTheWindow) {
    // Offers at the given times (ms) of tags by last EPC byte; then what came
    // out by the end (flushing what is left), as "tag:count".
    struct Case {
        std::vector<std::pair<int, uint8_t>> offers;
        std::vector<std::string> out;
    };
    // In the third case tag 1 opens at 0 and tag 2 at 5, and the report at 6 makes tag 1 count 2.
    // By 120 both windows are over, so "1:2" and "2:1" come out; the report at 120 then opens a
    // new window, which the flush ends as the second "2:1". In the fourth, tag 2 opened at 50 and
    // is still open at 101, hence "2:2".
    const Case cases[] = {
        {{{0, 1}, {10, 1}, {99, 1}}, {"1:3"}},
        {{{0, 1}, {100, 1}}, {"1:1", "1:1"}},               // the window is [0, 100)
        {{{0, 1}, {5, 2}, {6, 1}, {120, 2}}, {"1:2", "2:1", "2:1"}},  // 120 closes both, oldest first
        {{{0, 1}, {50, 2}, {101, 2}}, {"1:1", "2:2"}},
    };
    for (const auto& c : cases) {
        Deduplicator dedup(milliseconds(100));
        std::vector<FoldedReport> out;
        // Any origin will do: the deduplicator is handed each time, so the test never has to wait
        // for a window to pass.
        const auto start = steady_clock::time_point();
        for (const auto& [at, tag] : c.offers) dedup.offer(report(tag), start + milliseconds(at), out);
        dedup.flush(out);
        std::vector<std::string> seen;
        for (const auto& folded : out)
            seen.push_back(std::to_string(folded.first.epc.back()) + ":" + std::to_string(folded.count));
        EXPECT_EQ(seen, c.out);
    }
}

// Stands in for the queue and keeps the records in memory, in the order the pipeline appends them.
class Collect : public RecordSink {
public:
    void append(QueueRecord record) override { records.push_back(std::move(record)); }
    std::vector<QueueRecord> records;
};

TEST(ReadPipeline, SeqContinuesFromTheQueueAndEveryReadIsOneMessage) {
    Collect sink;
    // 41 is the last seq already used, so the first read gets 42. The options left out keep their
    // defaults, which here means neither dedup nor batches: three reads, three records at once,
    // each payload a bare object without a count. The null pointer means no event hub.
    ReadPipeline pipeline({"dock", "door-1", "tavoro/dock/door-1/reads"}, 41, sink, nullptr);
    const auto now = steady_clock::now();
    for (uint8_t i = 0; i < 3; ++i) pipeline.take(report(i), now);
    ASSERT_EQ(sink.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        auto read = nlohmann::json::parse(sink.records[i].payload);
        EXPECT_EQ(read["seq"], 42 + i);
        EXPECT_FALSE(read.contains("count"));
        EXPECT_EQ(sink.records[i].lastSeq, 42 + i);
        EXPECT_EQ(sink.records[i].reads, 1u);
        EXPECT_EQ(sink.records[i].topic, "tavoro/dock/door-1/reads");
    }
    EXPECT_EQ(pipeline.lastSeq(), 44u);
    EXPECT_EQ(pipeline.reportsTaken(), 3u);
}

TEST(ReadPipeline, BatchesCloseWhenFullOrOld) {
    Collect sink;
    // The three numbers are the dedup window in ms (0: none), the reads that fill a batch and the
    // age in ms at which a batch closes unfilled.
    PipelineOptions options{"dock", "door-1", "t/reads", 0, 3, 50};
    ReadPipeline pipeline(options, 0, sink, nullptr);
    const auto start = steady_clock::now();
    for (uint8_t i = 0; i < 4; ++i) pipeline.take(report(i), start);
    ASSERT_EQ(sink.records.size(), 1u);  // three made a full batch; the fourth waits
    // tick() returns the moment at which it next has something to do, or nullopt when nothing
    // waits. The fourth read opened its batch at `start`, so at 49 ms it is still held, and at
    // exactly 50 it goes out.
    EXPECT_EQ(pipeline.tick(start + milliseconds(49)), start + milliseconds(50));
    EXPECT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(pipeline.tick(start + milliseconds(50)), std::nullopt);
    ASSERT_EQ(sink.records.size(), 2u);
    auto first = nlohmann::json::parse(sink.records[0].payload);
    auto second = nlohmann::json::parse(sink.records[1].payload);
    ASSERT_TRUE(first.is_array());
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2]["seq"], 3);
    EXPECT_EQ(sink.records[0].reads, 3u);
    EXPECT_EQ(sink.records[0].lastSeq, 3u);
    // A batch closed by age with a single read in it is still an array, so a consumer of batches
    // meets one shape only.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["seq"], 4);
}

TEST(ReadPipeline, DedupCountsAndFlushLeavesNothingHeld) {
    Collect sink;
    PipelineOptions options{"dock", "door-1", "t/reads", 200, 0, 100};
    ReadPipeline pipeline(options, 0, sink, nullptr);
    const auto start = steady_clock::now();
    // Five reports of tag 1 and one of tag 2 all fall within the 200 ms window, so nothing reaches
    // the sink until flush() ends both windows.
    for (int i = 0; i < 5; ++i) pipeline.take(report(1), start + milliseconds(i));
    pipeline.take(report(2), start + milliseconds(10));
    EXPECT_TRUE(sink.records.empty());
    pipeline.flush();
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sink.records[0].payload)["count"], 5);
    // With dedup on, the count is written even when it is 1.
    EXPECT_EQ(nlohmann::json::parse(sink.records[1].payload)["count"], 1);
    // Reports are counted before folding and seqs are given after it: six reports taken, but only
    // seqs 1 and 2 used.
    EXPECT_EQ(pipeline.reportsTaken(), 6u);
    EXPECT_EQ(pipeline.lastSeq(), 2u);
}

TEST(ReadPipeline, SubscribersSeeEachReadWithItsSeq) {
    Collect sink;
    EventHub hub;
    std::vector<uint64_t> seen;
    // The subscription lasts as long as the returned handle, so it has to be kept in a variable.
    // Events of other kinds pass by unrecorded.
    auto subscription = hub.subscribe([&](const GatewayEvent& event) {
        if (auto* read = std::get_if<ReadPublished>(&event)) seen.push_back(read->seq);
    });
    ReadPipeline pipeline({"dock", "door-1", "t/reads"}, 9, sink, &hub);
    pipeline.take(report(1), steady_clock::now());
    pipeline.take(report(2), steady_clock::now());
    // Giving up the handle ends the subscription: the third read is still taken by the pipeline,
    // but its seq 12 must not show up in `seen`.
    subscription.reset();
    pipeline.take(report(3), steady_clock::now());
    EXPECT_EQ(seen, (std::vector<uint64_t>{10, 11}));
}

TEST(Backoff, DoublesFromMinToMaxWithJitterNeverBelowMin) {
    const milliseconds min(500), max(30000);
    struct Case {
        int attempt;
        double unit;
        long long expected;
    };
    // The delay is min times 2 to the attempt, capped at max, then multiplied by 0.75 + 0.25 *
    // unit and raised to min if it fell below. Attempt 3 with unit 0 gives 4000 * 0.75 = 3000;
    // attempt 6 would be 32000, is capped at 30000 and gives 22500; attempt 0 would give 375 and
    // so stays at 500. Attempt 40 shows that a long outage stays at the cap.
    const Case cases[] = {
        {0, 0.0, 500}, {0, 0.999, 500}, {1, 0.0, 750}, {1, 1.0, 1000}, {3, 0.0, 3000},
        {6, 1.0, 30000}, {6, 0.0, 22500}, {40, 0.5, 26250},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backoffDelay(c.attempt, min, max, c.unit).count(), c.expected)
            << "attempt " << c.attempt;
}

GatewaySnapshot sampleSnapshot() {
    GatewaySnapshot s;
    s.gateway = "dock";
    s.brokerUrl = "mqtt://127.0.0.1:1883";
    s.mqtt.connected = true;
    s.mqtt.publishedMessages = 10;
    s.mqtt.publishedReads = 12;
    s.queue.records = 3;
    s.queue.reads = 5;
    s.queue.bytes = 900;
    s.queue.droppedFull = 4;
    ReaderSnapshot a;
    a.name = "door-1";
    a.status.state = ReaderState::Online;
    a.status.since = utc(0);
    a.reportsTaken = 15;
    a.lastSeq = 15;
    a.overruns = 3;
    // door-2 starts as a copy of door-1, so the counters not set again below are the same for
    // both.
    ReaderSnapshot b = a;
    b.name = "door-2";
    b.status.state = ReaderState::Offline;
    b.status.error = "the reader closed the connection";
    b.status.reconnects = 2;
    s.readers = {a, b};
    s.commands[{"read", true}] = 5;
    s.commands[{"?", false}] = 1;
    return s;
}

TEST(Health, HealthyOnlyWithTheBrokerAndEveryReaderOnline) {
    GatewaySnapshot s = sampleSnapshot();
    // The broker is connected here; door-2 being offline is enough to make the gateway unhealthy.
    EXPECT_FALSE(healthy(s));
    auto health = healthObject(s);
    EXPECT_EQ(health["readers"]["door-2"]["state"], "offline");
    EXPECT_EQ(health["readers"]["door-2"]["error"], "the reader closed the connection");
    // Without an error the field is still there, as null.
    EXPECT_EQ(health["readers"]["door-1"]["error"], nullptr);
    // Only the state is changed and door-2 keeps its error text, so it is the state that decides
    // health.
    s.readers[1].status.state = ReaderState::Online;
    EXPECT_TRUE(healthy(s));
    s.mqtt.connected = false;
    EXPECT_FALSE(healthy(s));
    EXPECT_EQ(statusObject(s.readers[0].status).dump(),
              R"({"state":"online","since":"1970-01-01T00:00:00.000Z","error":null})");
}

TEST(Metrics, PrometheusTextHasEveryFamily) {
    const std::string text = metricsText(sampleSnapshot());
    const char* lines[] = {
        "# TYPE tavoro_gateway_reads_total counter",
        "tavoro_gateway_reads_total{gateway=\"dock\",reader=\"door-1\"} 15",
        "tavoro_gateway_reader_up{gateway=\"dock\",reader=\"door-1\"} 1",
        "tavoro_gateway_reader_up{gateway=\"dock\",reader=\"door-2\"} 0",
        "tavoro_gateway_reader_reconnects_total{gateway=\"dock\",reader=\"door-2\"} 2",
        "tavoro_gateway_mqtt_connected{gateway=\"dock\"} 1",
        "tavoro_gateway_queue_records{gateway=\"dock\"} 3",
        "tavoro_gateway_queue_bytes{gateway=\"dock\"} 900",
        "tavoro_gateway_queue_reads{gateway=\"dock\"} 5",
        "tavoro_gateway_reader_overruns_total{gateway=\"dock\",reader=\"door-1\"} 3",
        "tavoro_gateway_published_reads_total{gateway=\"dock\"} 12",
        "tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"queue_full\"} 4",
        "tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"rejected\"} 0",
        "tavoro_gateway_commands_total{gateway=\"dock\",command=\"read\",result=\"ok\"} 5",
        "tavoro_gateway_commands_total{gateway=\"dock\",command=\"?\",result=\"error\"} 1",
    };
    // The newline ends the match right after the value, so that 15 cannot be satisfied by 150. The
    // zero for "rejected" shows that a counter nobody has raised is still exposed.
    for (const char* line : lines) EXPECT_THAT(text, HasSubstr(std::string(line) + "\n"));

    // The lines above are only samples; the parser goes over the whole text for mistakes of form.
    const auto parsed = test::parseExposition(text);
    EXPECT_THAT(parsed.problems, ::testing::IsEmpty()) << text;
    const auto build = parsed.named("tavoro_gateway_build_info");
    ASSERT_EQ(build.size(), 1u);
    EXPECT_EQ(build[0].value, 1);
    EXPECT_EQ(build[0].labels.at("gateway"), "dock");
    EXPECT_EQ(build[0].labels.at("version"), TAVORO_VERSION_TEXT);
    EXPECT_TRUE(std::regex_match(build[0].labels.at("commit"), std::regex("[0-9a-f]{7,40}|unknown")))
        << build[0].labels.at("commit");
}

// The process as /proc tells it, checked against what the test does to
// itself: descriptors opened, CPU burnt.
TEST(Metrics, ProcessStatsFollowTheProcess) {
    // Has to come before the descriptors are opened and the CPU time is spent, as the checks below
    // are on differences.
    const auto before = readProcessStats();
    ASSERT_TRUE(before);
    std::vector<int> opened;
    for (int i = 0; i < 10; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    timespec cpu{};
    auto cpuSeconds = [&] {
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    };
    const double burnFrom = cpuSeconds();
    // Measures CPU time, not time on the clock, so a loaded machine makes the loop longer but not
    // the 0.3 s smaller. The volatile counter keeps the compiler from dropping the work.
    for (volatile uint64_t spin = 0; cpuSeconds() - burnFrom < 0.3; spin = spin + 1) {
    }
    // Read while the ten descriptors are still open. They are closed before the ASSERT below,
    // which would otherwise return and leave them open for the tests that follow.
    const auto after = readProcessStats();
    for (int fd : opened) ::close(fd);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->openFds, before->openFds + 10);
    // 0.3 s were burnt; the 0.05 s of slack cover ticks lost to rounding in either reading.
    EXPECT_GE(after->cpuSeconds - before->cpuSeconds, 0.25);  // the clock's ticks are 10 ms
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit, the one the process actually runs into.
    EXPECT_EQ(after->maxFds, limit.rlim_cur);
    EXPECT_GT(after->residentBytes, 1u << 20);
    EXPECT_GE(after->virtualBytes, after->residentBytes);
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(after->startTimeSeconds, now + 1);
    EXPECT_GE(after->startTimeSeconds, now - 3600);  // this test program started within the hour

    const std::string text = processMetricsText(*after);
    const auto parsed = test::parseExposition(text);
    EXPECT_THAT(parsed.problems, ::testing::IsEmpty()) << text;
    const std::map<std::string, std::string> families = {
        {"process_cpu_seconds_total", "counter"},   {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"}, {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},              {"process_start_time_seconds", "gauge"}};
    // Compares the whole map, so a family too many fails just like a missing one or a wrong type.
    EXPECT_EQ(parsed.types, families);
    ASSERT_EQ(parsed.named("process_open_fds").size(), 1u);
    EXPECT_TRUE(parsed.named("process_open_fds")[0].labels.empty());
    EXPECT_EQ(parsed.named("process_open_fds")[0].value, static_cast<double>(after->openFds));
    // The tolerances here and below leave room for the decimals lost when a value is written as
    // text.
    EXPECT_NEAR(parsed.named("process_start_time_seconds")[0].value, after->startTimeSeconds, 0.01);
    EXPECT_NEAR(parsed.named("process_cpu_seconds_total")[0].value, after->cpuSeconds, 0.001);
}

}  // namespace
}  // namespace tavoro::gateway
