// The library's own cost, without the link and without sleeps: the scanners,
// frame building, the ring, the TagRecord rewrite, and whole command
// exchanges over an in-memory link whose sleeps take no time. Figures and how
// to read them: docs/performance.md.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "reader/access/tag_access.h"
#include "reader/inventory/inventory_scanner.h"
#include "reader/inventory/tag_record.h"
#include "reader/inventory/tag_report_ring.h"
#include "reader/frame/command_frame.h"
#include "reader/link/transaction.h"
#include "reader/settings/settings_table.h"
#include "reader/trace/library_trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t code, const Bytes& payload) {
    Bytes out(payload.size() + tavoro::kFrameOverhead);
    out.resize(tavoro::buildCommandFrame(code, payload.data(), payload.size(), out.data()));
    return out;
}

// A default tag's report as the reader streams it: PC, 12-byte EPC, RSSI,
// antenna; 25 bytes framed.
const Bytes kReport = {0x30, 0x00, 0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01,
                       0x23, 0x45, 0x67, 0x89, 0x01, 0xFE, 0x20, 0x01};

Bytes reportStream(size_t bytes) {
    const Bytes one = frame(tavoro::inventory::kTagReportCode, kReport);
    Bytes out;
    while (out.size() < bytes) out.insert(out.end(), one.begin(), one.end());
    out.resize(bytes);
    return out;
}

// A reader that answers every request at once with one prepared frame.
// Sleeps cost nothing, so a whole exchange measures only the library.
class ReplayLink final : public tavoro::LinkPort {
public:
    explicit ReplayLink(tavoro::LinkKind kind) : kind_(kind) {}
    void answer(Bytes reply) { reply_ = std::move(reply); }

    tavoro::LinkKind kind() const override { return kind_; }
    int32_t write(const uint8_t*, int32_t count) override {
        offset_ = 0;
        pending_ = true;
        return count;
    }
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        if (!pending_) return 0;
        const size_t n = std::min(reply_.size() - offset_, size_t(capacity));
        std::memcpy(buffer, reply_.data() + offset_, n);
        offset_ += n;
        if (offset_ == reply_.size()) pending_ = false;
        return int32_t(n);
    }
    void purge() override {}
    void sleepMs(uint32_t) override {}

private:
    tavoro::LinkKind kind_;
    Bytes reply_;
    size_t offset_ = 0;
    bool pending_ = false;
};

// --- scanners: time against input size -----------------------------------

void ReplyScanner(benchmark::State& state) {
    const Bytes input = reportStream(size_t(state.range(0)));
    tavoro::ReplyScanner scanner;
    for (auto _ : state) {
        size_t frames = 0;
        for (uint8_t byte : input) frames += scanner.feed(byte);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
}
BENCHMARK(ReplyScanner)->ArgName("bytes")->RangeMultiplier(4)->Range(64, 65536);

// One reply of the given payload length, as a transaction scans it.
void ReplyScannerOneFrame(benchmark::State& state) {
    const Bytes input = frame(0x85, Bytes(size_t(state.range(0)), 0x5A));
    tavoro::ReplyScanner scanner;
    for (auto _ : state) {
        scanner.reset();
        bool complete = false;
        for (uint8_t byte : input) complete = scanner.feed(byte);
        benchmark::DoNotOptimize(complete);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
}
BENCHMARK(ReplyScannerOneFrame)->ArgName("payload")->Arg(0)->Arg(3)->Arg(64)->Arg(512)->Arg(2040);

void WorkerScanner(benchmark::State& state) {
    const Bytes input = reportStream(size_t(state.range(0)));
    tavoro::inventory::InventoryScanner scanner;
    for (auto _ : state) {
        size_t reports = 0;
        for (uint8_t byte : input)
            reports += scanner.Feed(byte) == tavoro::inventory::InventoryScanner::Event::TagReport;
        benchmark::DoNotOptimize(reports);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
    state.counters["reports/s"] = benchmark::Counter(
        double(state.iterations()) * double(input.size()) / double(kReport.size() + 8),
        benchmark::Counter::kIsRate);
}
BENCHMARK(WorkerScanner)->ArgName("bytes")->RangeMultiplier(4)->Range(64, 65536);

// --- frames ----------------------------------------------------------------

void BuildCommandFrame(benchmark::State& state) {
    const Bytes payload(size_t(state.range(0)), 0x11);
    uint8_t out[tavoro::kMaxFrameLength];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavoro::buildCommandFrame(0x34, payload.data(), payload.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BuildCommandFrame)->ArgName("payload")->Arg(0)->Arg(2)->Arg(64)->Arg(512)->Arg(2040);

void BuildSendOnlyFrame(benchmark::State& state) {
    const uint8_t start[] = {0x00, 0x00};
    uint8_t out[tavoro::kSendOnlyBufferSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavoro::buildSendOnlyFrame(0x82, start, 2, out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BuildSendOnlyFrame);

// --- ring and records ----------------------------------------------------------

void RingPushPop(benchmark::State& state) {
    auto ring = std::make_unique<tavoro::inventory::TagReportRing>();
    uint8_t buffer[tavoro::inventory::kMaxReportLength];
    uint8_t length = 0;
    for (auto _ : state) {
        ring->Push(kReport.data(), uint8_t(kReport.size()));
        benchmark::DoNotOptimize(ring->PopTagReport(buffer, &length));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(RingPushPop);

// A full pass: 19999 pushes (the most the ring keeps), then every pop.
void RingFillDrain(benchmark::State& state) {
    auto ring = std::make_unique<tavoro::inventory::TagReportRing>();
    uint8_t buffer[tavoro::inventory::kMaxReportLength];
    uint8_t length = 0;
    constexpr uint32_t kReports = tavoro::inventory::kRingSlots - 1;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kReports; ++i) ring->Push(kReport.data(), uint8_t(kReport.size()));
        while (ring->PopTagReport(buffer, &length) == 0) benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kReports));
}
BENCHMARK(RingFillDrain)->Unit(benchmark::kMillisecond);

// UHF_GetReceived_EX's work: a pop and the rewrite into a TagRecord, for an
// EPC-only report and one carrying the 12-byte TID as extra data.
void TagRecordRewrite(benchmark::State& state) {
    Bytes report = kReport;
    if (state.range(0)) report.insert(report.begin() + 14, 12, 0xE2);
    auto ring = std::make_unique<tavoro::inventory::TagReportRing>();
    uint8_t record[256];
    int32_t length = 0;
    for (auto _ : state) {
        ring->Push(report.data(), uint8_t(report.size()));
        benchmark::DoNotOptimize(tavoro::inventory::TakeTagRecord(*ring, &length, record));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(TagRecordRewrite)->ArgName("extra")->Arg(0)->Arg(12);

// --- whole exchanges over the in-memory link ---------------------------------

void floorCounter(benchmark::State& state, double floorMs) {
    state.counters["floor_ms"] = floorMs;
    // Time per exchange over the floor: elapsed / (iterations * floor).
    state.counters["share_of_floor"] = benchmark::Counter(
        floorMs * 1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prompt-reply floor of the poll schedule: TCP one 3 ms sleep plus the empty
// poll's 1 ms receive wait; serial two 15 ms sleeps (the first poll comes
// before any reply can be there).
double promptFloorMs(tavoro::LinkKind kind) { return kind == tavoro::LinkKind::Tcp ? 4.0 : 30.0; }

// The link's reply schedule: paced (0) or responsive (1), which scans every
// poll as it comes and reads the clock around each.
void chooseSchedule(tavoro::LinkPort& link, int64_t responsive) {
    if (responsive) link.setScheduleChoice({tavoro::PollStyle::Responsive, 0});
}

void GetTemperature(benchmark::State& state) {
    const auto kind = tavoro::LinkKind(state.range(0));
    ReplayLink link(kind);
    chooseSchedule(link, state.range(1));
    link.answer(frame(0x35, {0x01, 0x0A, 0x28}));
    int32_t temperature = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tavoro::settings::getTemperature(link, &temperature));
    if (temperature != 26) state.SkipWithError("reply not accepted");
    floorCounter(state, promptFloorMs(kind));
}
BENCHMARK(GetTemperature)->ArgNames({"serial0_tcp1", "responsive"})->ArgsProduct({{0, 1}, {0, 1}});

// The same exchange with the library's frame trace off (its hooks each one
// relaxed load) and on, writing its lines to the null device.
void TracedGetTemperature(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    if (on && !tavoro::trace::startLibraryTrace("/dev/null", "core_benchmark")) {
        state.SkipWithError("cannot trace to /dev/null");
        return;
    }
    ReplayLink link(tavoro::LinkKind::Tcp);
    link.answer(frame(0x35, {0x01, 0x0A, 0x28}));
    int32_t temperature = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tavoro::settings::getTemperature(link, &temperature));
    if (on) tavoro::trace::stopLibraryTrace();
    if (temperature != 26) state.SkipWithError("reply not accepted");
}
BENCHMARK(TracedGetTemperature)->ArgName("trace")->Arg(0)->Arg(1);

const uint8_t kPassword[4] = {0, 0, 0, 0};
const tavoro::access::AccessSelector kNoFilter{kPassword, 0, 0, 0, nullptr};

// Read of N words; over TCP a reply above 64 bytes takes more polls of the
// paced schedule, and one above 30 polls x 64 bytes (955 words and more) is
// cut off by it. The responsive schedule reads 2048 bytes a poll.
void ReadData(benchmark::State& state) {
    const uint32_t words = uint32_t(state.range(0));
    ReplayLink link(tavoro::LinkKind::Tcp);
    chooseSchedule(link, state.range(1));
    Bytes reply = {0x01, 0x00, uint8_t(words >> 8), uint8_t(words)};
    reply.resize(reply.size() + 2 * words, 0x33);
    link.answer(frame(0x85, reply));
    std::vector<uint8_t> out(2048);
    uint32_t outLength = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(tavoro::access::readData(link, kNoFilter, 3, 0, words, out.data(), &outLength));
    if (outLength != 2 * words) state.SkipWithError("reply not accepted");
    floorCounter(state, promptFloorMs(tavoro::LinkKind::Tcp));
    state.SetBytesProcessed(int64_t(state.iterations() * 2 * words));
}
BENCHMARK(ReadData)
    ->ArgNames({"words", "responsive"})
    ->ArgsProduct({{1, 4, 16, 64, 256, 954}, {0}})
    ->ArgsProduct({{1, 256, 954, 1000}, {1}});

void BlockWrite(benchmark::State& state) {
    const uint32_t words = uint32_t(state.range(0));
    ReplayLink link(tavoro::LinkKind::Tcp);
    link.answer(frame(0x94, {0x01, 0x00}));
    const Bytes data(2 * words, 0x44);
    int32_t result = -1;
    for (auto _ : state) {
        result = tavoro::access::blockWriteData(link, kNoFilter, 3, 0, words, data.data());
        benchmark::DoNotOptimize(result);
    }
    if (result != 0) state.SkipWithError("reply not accepted");
    floorCounter(state, promptFloorMs(tavoro::LinkKind::Tcp));
    state.SetBytesProcessed(int64_t(state.iterations() * 2 * words));
}
BENCHMARK(BlockWrite)->ArgName("words")->RangeMultiplier(4)->Range(1, 1013);

}  // namespace

BENCHMARK_MAIN();
