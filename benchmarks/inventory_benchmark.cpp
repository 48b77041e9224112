// Continuous inventory throughput. Figures and how to read them: README.md.
//
//  - Flood/tcp, Flood/pty: the real library (libtavoro.so) against tavoro-sim
//    flooding tag reports as fast as the link takes, the host popping with
//    UHF_GetReceived_EX; reports/s taken in, reports lost (written by the
//    reader but never popped), CPU time per report of the worker thread and
//    of the host thread (popping, and sleeping 1 ms whenever the ring is
//    empty), and the ratio to what a 115200-baud serial link can carry.
//  - WorkerScanner, RingPushPop: the two inner loops on their own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reader/inventory/inventory_scanner.h"
#include "reader/inventory/tag_report_ring.h"
#include "sim_control.h"
#include "tavoro.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

// A default tag's report: PC 30 00, 12-byte EPC, RSSI, antenna (17 bytes),
// framed: 25 bytes on the wire.
const std::vector<uint8_t> kReport = {0x30, 0x00, 0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01,
                                      0x23, 0x45, 0x67, 0x89, 0x01, 0xFE, 0x20, 0x01};
constexpr double kFrameBytes = 8 + 17;
// 115200 baud, 8N1: 10 bits per byte.
constexpr double kSerialReportsPerSecond = 115200.0 / 10.0 / kFrameBytes;
constexpr auto kFloodWindow = std::chrono::seconds(1);

std::vector<uint8_t> reportFrame() {
    std::vector<uint8_t> frame = {0xA5, 0x5A, 0x00, uint8_t(kReport.size() + 8), 0x83};
    frame.insert(frame.end(), kReport.begin(), kReport.end());
    uint8_t x = 0;
    for (size_t i = 2; i < frame.size(); ++i) x ^= frame[i];
    frame.insert(frame.end(), {x, 0x0D, 0x0A});
    return frame;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

uint64_t reportsWritten(SimControl& control) {
    std::istringstream words(control.command("stats"));
    std::string word;
    while (words >> word)
        if (word.compare(0, 8, "reports=") == 0) return std::stoull(word.substr(8));
    return 0;
}

// One simulator for the whole run, with TCP and a pty.
struct Reader {
    SimProcess process;
    SimControl control;
    bool ready = false;
    std::string error;

    Reader() {
        ready = process.start({"--pty"}, &error) && control.connect(process.endpoints().controlPort);
    }
};

Reader& reader() {
    static Reader instance;
    return instance;
}

bool popOne() {
    uint8_t record[256];
    int32_t length = 0;
    return UHF_GetReceived_EX(&length, record) == 0;
}

enum Transport : int64_t { kTcp, kPty };

void Flood(benchmark::State& state) {
    Reader& r = reader();
    if (!r.ready) {
        state.SkipWithError(("no simulator: " + r.error).c_str());
        return;
    }
    const bool tcp = state.range(0) == kTcp;
    const bool linked = tcp ? TCPConnect("127.0.0.1", r.process.endpoints().tcpPort) == 0
                            : ComOpenPath(r.process.endpoints().ptyPath.c_str()) == 0;
    if (!linked || r.control.command("reset") != "ok" ||
        r.control.command("set stream-rate flood") != "ok") {
        state.SkipWithError("cannot open the link or set up the reader");
        return;
    }
    double seconds = 0, workerCpu = 0, hostCpu = 0;
    uint64_t popped = 0, written = 0, stopsUnacknowledged = 0;
    for (auto _ : state) {
        const uint64_t writtenBefore = reportsWritten(r.control);
        const double processBefore = cpuSeconds(RUSAGE_SELF);
        const double hostBefore = cpuSeconds(RUSAGE_THREAD);
        const Clock::time_point start = Clock::now();
        UHFInventory();
        while (Clock::now() - start < kFloodWindow) {
            // A host that finds the ring empty waits a little, as hosts do.
            if (popOne()) ++popped;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (UHFStopGet() != 0) ++stopsUnacknowledged;
        const double window = std::chrono::duration<double>(Clock::now() - start).count();
        // What the worker stored before the stop can still be popped.
        for (int misses = 0; misses < 4;) misses = popOne() ? (++popped, 0) : misses + 1;
        const double host = cpuSeconds(RUSAGE_THREAD) - hostBefore;
        workerCpu += cpuSeconds(RUSAGE_SELF) - processBefore - host;
        hostCpu += host;
        seconds += window;
        written += reportsWritten(r.control) - writtenBefore;
    }
    if (tcp) TCPDisconnect();
    else ClosePort();

    const double rate = double(popped) / seconds;
    state.counters["reports/s"] = rate;
    state.counters["lost"] = double(written - popped);
    state.counters["stop_unacked"] = double(stopsUnacknowledged);
    state.counters["worker_us/report"] = workerCpu * 1e6 / double(popped);
    state.counters["host_us/report"] = hostCpu * 1e6 / double(popped);
    state.counters["x_115200"] = rate / kSerialReportsPerSecond;
}
BENCHMARK(Flood)
    ->ArgName("link")
    ->Arg(kTcp)
    ->Arg(kPty)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The worker's scanner over a read's worth of back-to-back reports.
void WorkerScanner(benchmark::State& state) {
    const std::vector<uint8_t> frame = reportFrame();
    std::vector<uint8_t> read;
    while (read.size() + frame.size() <= 4000) read.insert(read.end(), frame.begin(), frame.end());
    const size_t reports = read.size() / frame.size();
    tavoro::inventory::InventoryScanner scanner;
    for (auto _ : state) {
        size_t seen = 0;
        for (uint8_t byte : read)
            seen += scanner.Feed(byte) == tavoro::inventory::InventoryScanner::Event::TagReport;
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * reports));
    state.SetBytesProcessed(int64_t(state.iterations() * read.size()));
}
BENCHMARK(WorkerScanner)->Repetitions(5)->ReportAggregatesOnly(true);

// One push and one pop under the ring's lock, as the worker and host do.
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
BENCHMARK(RingPushPop)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
