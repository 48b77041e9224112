// The GS1 tag data decoder beside what the gateway spends on each read (not a
// test: figures only, in docs/tag-data.md).
//
//   Decode/<scheme>         tagdata::decode of one EPC bank
//   DecodeNotGs1            the same for an EPC with a foreign header (most tags today)
//   Gs1Object/<kind>        the gateway's "gs1" object: decode and the JSON fields
//   ReadFormat/<kind>       the whole per-read formatting the gateway does before
//                           queueing: readObject(...).dump(), gs1 included
//   EncodeSgtin96           tagdata::encode from GTIN, serial, filter, prefix length
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "read_format.h"
#include "tagdata/tag_data.h"

namespace {

using tavoro::gateway::Bytes;
namespace td = tavoro::tagdata;

Bytes bytesOf(const std::string& hex) { return *tavoro::gateway::parseHex(hex); }

const char* const kForeign = "E2000017220A012345678901";
const char* const kSgtin96 = "3074257BF7194E4000001A85";

void Decode(benchmark::State& state, const char* hex) {
    const Bytes epc = bytesOf(hex);
    for (auto _ : state) {
        auto decoded = td::decode(epc);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK_CAPTURE(Decode, sgtin-96, kSgtin96);
BENCHMARK_CAPTURE(Decode, sgtin-198, "3674257BF7194E59B2C2BF100000000000000000000000000000");
BENCHMARK_CAPTURE(Decode, sscc-96, "3174257BF4499602D2000000");
BENCHMARK_CAPTURE(Decode, giai-202, "3874257BF58B266D1AC1858D2AF0000000000000000000000000");
BENCHMARK_CAPTURE(Decode, gid-96, "350007AB70425D4000000586");

void DecodeNotGs1(benchmark::State& state) {
    const Bytes epc = bytesOf(kForeign);
    for (auto _ : state) {
        auto decoded = td::decode(epc);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(DecodeNotGs1);

void Gs1Object(benchmark::State& state, const char* hex) {
    const Bytes epc = bytesOf(hex);
    for (auto _ : state) {
        auto object = tavoro::gateway::gs1Object(epc);
        benchmark::DoNotOptimize(object);
    }
}
BENCHMARK_CAPTURE(Gs1Object, sgtin-96, kSgtin96);
BENCHMARK_CAPTURE(Gs1Object, not-gs1, kForeign);

void ReadFormat(benchmark::State& state, const char* hex) {
    tavoro::gateway::TagReport report;
    report.epc = bytesOf(hex);
    report.pc = 0x3000;
    report.antenna = 1;
    report.rssiTenths = -485;
    report.time = std::chrono::system_clock::now();
    uint64_t seq = 0;
    for (auto _ : state) {
        std::string object = tavoro::gateway::readObject("dock", "door-1", ++seq, report, std::nullopt).dump();
        benchmark::DoNotOptimize(object);
    }
}
BENCHMARK_CAPTURE(ReadFormat, sgtin-96, kSgtin96);
BENCHMARK_CAPTURE(ReadFormat, not-gs1, kForeign);

void EncodeSgtin96(benchmark::State& state) {
    td::Gs1Parts parts;
    parts.filter = 3;
    parts.prefixLength = 7;
    parts.key = "80614141123458";
    parts.serial = "6789";
    for (auto _ : state) {
        auto encoded = td::encode(td::Scheme::Sgtin96, parts);
        benchmark::DoNotOptimize(encoded);
    }
}
BENCHMARK(EncodeSgtin96);

}  // namespace

BENCHMARK_MAIN();
