// The gateway's writer of a read's JSON object on any report a reader can
// send (PC, EPC, extra bytes, RSSI, antenna) and any names and numbers.
//
// Input: from the back, the seq, the milliseconds of its time, the RSSI in
// tenths, the antenna, whether a count is given and the count, the PC and
// the EPC's length; from the front the gateway's and the reader's names,
// then the EPC, the rest the extra bytes.
//
// Invariants asserted:
//  1. appendReadObject appends exactly what the JSON library's object wrote
//     (readObject(...).dump()), to the byte, after what the text held.
//  2. Where the library refuses (a name that is not UTF-8), the writer
//     refuses too, and neither writes half an object into the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "read_format.h"

using namespace tavoro::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    TagReport report;
    const uint64_t seq = input.ConsumeIntegral<uint64_t>();
    // 1811 to 2255: what the system clock's nanoseconds hold.
    const int64_t millis = input.ConsumeIntegralInRange<int64_t>(-5000000000000LL, 9000000000000LL);
    report.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    report.rssiTenths = input.ConsumeIntegral<int>();
    report.antenna = input.ConsumeIntegral<int>();
    std::optional<int> count;
    if (input.ConsumeBool()) count = input.ConsumeIntegral<int>();
    report.pc = input.ConsumeIntegral<uint16_t>();
    const size_t epcLength = input.ConsumeIntegralInRange<size_t>(0, 64);
    const std::string gateway = input.ConsumeRandomLengthString(80);
    const std::string reader = input.ConsumeRandomLengthString(80);
    report.epc = input.ConsumeBytes<uint8_t>(epcLength);
    report.extra = input.ConsumeRemainingBytes<uint8_t>();

    std::optional<std::string> expected;
    try {
        expected = readObject(gateway, reader, seq, report, count).dump();
    } catch (const nlohmann::json::exception&) {
    }
    const std::string before = "[{\"seq\":1},";
    std::string written = before;
    ReadTimeText timeText;
    bool refused = false;
    try {
        appendReadObject(written, gateway, reader, seq, report, count, timeText);
    } catch (const nlohmann::json::exception&) {
        refused = true;
    }
    FUZZ_CHECK(refused == !expected.has_value());
    FUZZ_CHECK(written == (expected ? before + *expected : before));
    return 0;
}
