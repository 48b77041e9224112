// Continuous and single inventory through the real library (libtavoro.so, or
// Tavoro.dll under Wine) against the virtual reader, over 127.0.0.1 TCP and
// over its pseudo-terminal (a mapped COM port under Wine). A CTest fixture
// runs tavoro-sim and names its ready file in $TAVORO_SIM_READY; every test
// resets the reader, so each starts from the default four tags:
// PC 30 00, EPC E2 00 00 17 22 0A 01 23 45 67 89 0N, RSSI -480/-530/-575/-620,
// antenna N (N = 1..4).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_control.h"
#include "support/eventually.h"
#include "tavoro.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using tavoro::test::eventually;
using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::statValue;

// Bounds on waiting for the reader, never asserted as timings.
constexpr auto kCollectBound = std::chrono::seconds(5);

const Bytes kEpcStem = {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89};
const int16_t kTagRssi[] = {-480, -530, -575, -620};

struct Record {
    Bytes pcEpc;
    Bytes extra;
    int16_t rssi;
    uint8_t antenna;
};

// Decodes a TagRecord by its layout; failures name the offending bytes. (No
// stream here carries extra data that reads as EPC-only, so P + X + 5 is
// always the record's length.)
testing::AssertionResult decode(const uint8_t* bytes, int32_t length, Record& out) {
    if (length < 7 || length > 249) return testing::AssertionFailure() << "record length " << length;
    const uint32_t p = bytes[0];
    if (p != 2u + 2u * (bytes[1] >> 3)) return testing::AssertionFailure() << "P " << p << " against PC";
    const uint32_t x = bytes[1 + p];
    if (int32_t(p + x + 5) != length)
        return testing::AssertionFailure() << "P " << p << " X " << x << " in a record of " << length;
    out.pcEpc.assign(bytes + 1, bytes + 1 + p);
    out.extra.assign(bytes + 2 + p, bytes + 2 + p + x);
    out.rssi = int16_t((bytes[2 + p + x] << 8) | bytes[3 + p + x]);
    out.antenna = bytes[4 + p + x];
    return testing::AssertionSuccess();
}

// The default tag (1..4) whose PC and EPC the record carries, or 0.
int defaultTag(const Record& r) {
    if (r.pcEpc.size() != 14 || r.pcEpc[0] != 0x30 || r.pcEpc[1] != 0x00) return 0;
    const uint8_t n = r.pcEpc.back();
    if (Bytes(r.pcEpc.begin() + 2, r.pcEpc.end() - 1) != kEpcStem || n < 1 || n > 4) return 0;
    return n;
}

// One of the default tags, whole: PC, EPC, its RSSI and antenna.
testing::AssertionResult isDefaultTag(const Record& r) {
    const int n = defaultTag(r);
    if (n == 0) return testing::AssertionFailure() << "not a default tag's PC and EPC";
    if (r.rssi != kTagRssi[n - 1] || r.antenna != n)
        return testing::AssertionFailure() << "tag " << n << " with RSSI " << r.rssi << " antenna "
                                           << int(r.antenna);
    return testing::AssertionSuccess();
}

enum class Transport { Tcp, Serial };

class InventoryEndToEnd : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        endpoints = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
        ASSERT_TRUE(control.connect(endpoints->controlPort));
        ASSERT_EQ(control.command("reset"), "ok");
        ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
        connect();
    }
    void TearDown() override {
        UHFStopGet();
        disconnect();
        control.command("set baud 0");  // the line timing outlives reset
    }

    void connect() {
        if (GetParam() == Transport::Tcp) {
            ASSERT_EQ(TCPConnect("127.0.0.1", endpoints->tcpPort), 0);
            return;
        }
#if defined(_WIN32)
        // The fixture maps this COM port of the Wine prefix to the pty.
        ASSERT_EQ(ComOpen(TAVORO_SIM_COM), 0);
#else
        ASSERT_FALSE(endpoints->ptyPath.empty()) << "the simulator runs without --pty";
        ASSERT_EQ(ComOpenPath(endpoints->ptyPath.c_str()), 0);
#endif
    }
    void disconnect() {
        if (GetParam() == Transport::Tcp) TCPDisconnect();
        else ClosePort();
    }

    // One continuous inventory: start, pop until `wanted` records have come
    // (or the bound passes), stop, then pop what the worker stored before
    // the stop.
    std::vector<Record> inventoryRun(size_t wanted) {
        EXPECT_EQ(UHFInventory(), 0);
        std::vector<Record> records;
        const auto bound = Clock::now() + kCollectBound;
        while (records.size() < wanted && Clock::now() < bound) {
            if (!popOne(records)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(records.size(), wanted);
        EXPECT_EQ(UHFStopGet(), 0) << "the stop was not acknowledged";
        // Nothing arrives any more: the ring is empty once it answers -1
        // several times in a row (refused reports never come in runs).
        for (int misses = 0; misses < 4;) misses = popOne(records) ? 0 : misses + 1;
        return records;
    }
    // Refused reports (-1 with data still behind them) add nothing.
    bool popOne(std::vector<Record>& records) {
        uint8_t bytes[256];
        int32_t length = 0;
        if (UHF_GetReceived_EX(&length, bytes) != 0) return false;
        Record r;
        EXPECT_TRUE(decode(bytes, length, r));
        records.push_back(r);
        return true;
    }
    uint64_t stat(const std::string& key) { return statValue(control.command("stats"), key); }

    std::optional<SimEndpoints> endpoints;
    SimControl control;
};

TEST_P(InventoryEndToEnd, StreamIsCollectedAndStopIsAcknowledgedWithNothingLost) {
    const std::vector<Record> records = inventoryRun(200);
    EXPECT_EQ(records.size(), stat("reports")) << "every report the reader wrote reached the host";
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(isDefaultTag(records[i])) << "record " << i;
        EXPECT_TRUE(records[i].extra.empty());
        // The reader cycles through its tags; the ring keeps their order.
        if (i > 0) {
            EXPECT_EQ(records[i].pcEpc.back(), records[i - 1].pcEpc.back() % 4 + 1) << "record " << i;
        }
    }
    EXPECT_EQ(stat("inventory"), 0u);
}

// At what a 115200-baud line carries, reports come a few bytes at a time
// with pauses between: the worker, waiting for bytes between reads, takes in
// every one and still sees the stop's acknowledgement.
TEST_P(InventoryEndToEnd, StreamAtTheSerialLineRateLosesNothing) {
    ASSERT_EQ(control.command("set baud 115200"), "ok");  // the pty only; TCP is not paced
    ASSERT_EQ(control.command("set stream-rate 460"), "ok");
    const std::vector<Record> records = inventoryRun(460);
    EXPECT_EQ(records.size(), stat("reports")) << "every report the reader wrote reached the host";
    for (size_t i = 1; i < records.size(); ++i)
        ASSERT_EQ(records[i].pcEpc.back(), records[i - 1].pcEpc.back() % 4 + 1) << "record " << i;
}

TEST_P(InventoryEndToEnd, ReportsWithExtraDataAndMalformedReports) {
    // Extra data = the tag's TID (12 bytes); every third report malformed,
    // cycling wrong checksum, LEN 8, a 4-byte report and a PC announcing
    // more EPC than the report holds.
    ASSERT_EQ(control.command("set stream-extra tid"), "ok");
    ASSERT_EQ(control.command("set stream-malformed-every 3"), "ok");
    const std::vector<Record> records = inventoryRun(100);
    const uint64_t reports = stat("reports");
    EXPECT_EQ(records.size(), reports - reports / 3) << "only the well-formed reports became records";
    for (const Record& r : records) {
        ASSERT_TRUE(isDefaultTag(r));
        const Bytes tid = {0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, r.pcEpc.back()};
        EXPECT_EQ(r.extra, tid);
    }
}

TEST_P(InventoryEndToEnd, StreamSettingsShapeTheReports) {
    ASSERT_EQ(control.command("set stream-antennas 7,8"), "ok");
    ASSERT_EQ(control.command("set stream-rssi-spread 40"), "ok");
    ASSERT_EQ(control.command("set stream-burst 10"), "ok");
    const std::vector<Record> records = inventoryRun(100);
    EXPECT_EQ(records.size(), stat("reports"));
    bool spread = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        const int n = defaultTag(r);
        ASSERT_NE(n, 0) << "record " << i;
        EXPECT_EQ(r.antenna, i % 2 == 0 ? 7 : 8) << "record " << i;
        EXPECT_LE(std::abs(r.rssi - kTagRssi[n - 1]), 40) << "record " << i;
        spread |= r.rssi != kTagRssi[n - 1];
    }
    EXPECT_TRUE(spread) << "no RSSI moved off its tag's value";
}

TEST_P(InventoryEndToEnd, RestartEmptiesTheRing) {
    ASSERT_EQ(control.command("tags clear"), "ok");
    ASSERT_EQ(control.command("tags add E2000017220A012345678901 -480 1"), "ok 0");
    ASSERT_EQ(UHFInventory(), 0);
    ASSERT_TRUE(eventually([&] { return stat("reports") >= 20; }));
    // Pause the stream until the reader holds nothing back, then stop: the
    // acknowledgement follows the last of tag 1's reports on the link, so
    // once the stop is acknowledged every one of them sits unread in the
    // ring and none is still on its way. The restart must discard them all.
    ASSERT_EQ(control.command("set stream-rate 0"), "ok");
    ASSERT_TRUE(eventually([&] { return stat("queued") == 0; }));
    ASSERT_EQ(UHFStopGet(), 0) << "the stop was not acknowledged";
    ASSERT_EQ(control.command("tags clear"), "ok");
    ASSERT_EQ(control.command("tags add E2000017220A012345678902 -530 2"), "ok 0");
    ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
    const std::vector<Record> records = inventoryRun(20);
    ASSERT_FALSE(records.empty());
    for (const Record& r : records) EXPECT_EQ(r.pcEpc.back(), 2) << "a report of the first run survived";
}

// A reader that goes quiet (no tag in its field) is waited on, not woken
// every few milliseconds: when it speaks again its reports are taken at
// once, not when the wait's limit (250 ms) comes, and none is lost.
TEST_P(InventoryEndToEnd, AReaderHeardAgainAfterAQuietSpellIsTakenAtOnce) {
    ASSERT_EQ(control.command("set stream-rate 0"), "ok");
    ASSERT_EQ(UHFInventory(), 0);
    std::vector<Record> records;
    int prompt = 0;
    for (int spell = 0; spell < 5; ++spell) {
        // Quiet for well over the 25 ms after which the worker waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t before = records.size();
        ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
        const auto asked = Clock::now();
        while (records.size() == before && Clock::now() < asked + std::chrono::seconds(2)) {
            if (!popOne(records)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(records.size(), before) << "spell " << spell << ": nothing came after the quiet";
        if (Clock::now() - asked < std::chrono::milliseconds(100)) ++prompt;
        ASSERT_EQ(control.command("set stream-rate 0"), "ok");
        ASSERT_TRUE(eventually([&] { return stat("queued") == 0; }));
        // What the spell sent is taken before the next quiet begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int misses = 0; misses < 4;) misses = popOne(records) ? 0 : misses + 1;
    }
    // A worker woken only by its wait's limit would be late in most spells.
    EXPECT_GE(prompt, 4) << "reports after a quiet spell waited for the limit of the wait";
    EXPECT_EQ(UHFStopGet(), 0) << "the stop was not acknowledged";
    for (int misses = 0; misses < 4;) misses = popOne(records) ? 0 : misses + 1;
    EXPECT_EQ(records.size(), stat("reports")) << "every report the reader wrote reached the host";
}

TEST_P(InventoryEndToEnd, ManyStartStopCyclesEachCollect) {
    for (int cycle = 0; cycle < 15; ++cycle) {
        SCOPED_TRACE(cycle);
        inventoryRun(5);
        if (HasFailure()) return;
    }
    EXPECT_EQ(stat("inventory"), 0u);
}

TEST_P(InventoryEndToEnd, StopWithoutInventoryFails) {
    ASSERT_EQ(UHFInventory(), 0);
    ASSERT_EQ(UHFStopGet(), 0);
    // The reader still answers the stop, but no worker is there to see it.
    EXPECT_EQ(UHFStopGet(), -1);
}

TEST_P(InventoryEndToEnd, SingleInventoryCyclesThroughTheTags) {
    ASSERT_EQ(control.command("set stream-extra 0102"), "ok");
    for (uint8_t n = 1; n <= 4; ++n) {
        uint8_t data[100];
        uint8_t length = 0;
        ASSERT_EQ(UHFInventorySingle(&length, data), 0);
        Bytes expected = {0x30, 0x00};
        expected.insert(expected.end(), kEpcStem.begin(), kEpcStem.end());
        expected.insert(expected.end(), {n, 0x01, 0x02});
        EXPECT_EQ(Bytes(data, data + length), expected);
    }
    ASSERT_EQ(control.command("tags clear"), "ok");
    uint8_t data[100];
    uint8_t length = 0x55;
    EXPECT_EQ(UHFInventorySingle(&length, data), -1) << "no tag: the one-byte answer is refused";
    EXPECT_EQ(length, 0x55);
}

INSTANTIATE_TEST_SUITE_P(Link, InventoryEndToEnd, testing::Values(Transport::Tcp, Transport::Serial),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Serial";
                         });

}  // namespace
