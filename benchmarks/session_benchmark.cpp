// What one reader session costs in memory, at the default ring and at small
// ones: 16 sessions are made and each ring is filled once (so its pages are
// really in use), and the resident and heap growth per session is reported.
// Figures, not tests: docs/cpp-api.md.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "reader/session/reader_session.h"

namespace {

constexpr int kSessions = 16;

long long residentKb() {
    long long size = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%lld %lld", &size, &resident) != 2) resident = -1;
    std::fclose(statm);
    return resident * 4;
}

void SessionMemory(benchmark::State& state) {
    const uint32_t slots = static_cast<uint32_t>(state.range(0));
    const uint8_t report[20] = {0x30, 0x00};
    double residentPerSession = 0, heapPerSession = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const long long residentBefore = residentKb();
        const size_t heapBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
        std::vector<std::unique_ptr<tavoro::ReaderSession>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(std::make_unique<tavoro::ReaderSession>(tavoro::SessionOptions{slots}));
            for (uint32_t r = 0; r + 1 < slots; ++r) sessions.back()->ring().Push(report, sizeof report);
        }
        residentPerSession = double(residentKb() - residentBefore) / kSessions;
        heapPerSession = double(mallinfo2().uordblks + mallinfo2().hblkhd - heapBefore) / 1024.0 / kSessions;
        benchmark::DoNotOptimize(sessions.data());
    }
    state.counters["resident_kB_per_session"] = residentPerSession;
    state.counters["heap_kB_per_session"] = heapPerSession;
}
BENCHMARK(SessionMemory)->Arg(20000)->Arg(4096)->Arg(1024)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
