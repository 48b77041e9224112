// Fault soak: continuous inventory through the real library (libtavoro.so,
// or Tavoro.dll under Wine) against the virtual reader, cycle after cycle,
// while the reader corrupts, splits, delays, loses or refuses what it sends
// and drops the connection. Each cycle resets the reader, adds one row's
// faults, streams with the host popping steadily, stops, and then checks:
//  - every report the reader wrote whole and well-formed came out of the
//    ring exactly once and in order (the reader numbers its reports through
//    the antenna byte, report k on antenna k mod 256, tag k mod 4); after a
//    stop the worker ended without acknowledgement, a prefix of them;
//  - the process's handles, threads, memory and heap are back at their
//    level after the first cycle;
//  - no library call outlived its bound (a watchdog ends the process).
// TAVORO_SOAK_SECONDS (default 20) and TAVORO_SOAK_CYCLES (default no limit)
// bound each transport's run, whichever ends first; TAVORO_SOAK_ROWS keeps
// only the fault rows whose name contains it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_resources.h"
#include "sim_control.h"
#include "support/eventually.h"
#include "tavoro.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavoro::soak::ProcessResources;
using tavoro::test::eventually;
using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::statValue;

// Bounds on waiting, never asserted as timings; generous for a loaded machine
// under Wine.
constexpr auto kCallBound = std::chrono::seconds(10);
constexpr auto kStreamTime = std::chrono::milliseconds(250);
constexpr auto kPauseTime = std::chrono::milliseconds(150);
// Allowed drift from the level after the first cycle.
constexpr long kHandleTolerance = 4;
constexpr long long kMemoryToleranceKb = 2048;
constexpr long long kHeapTolerance = 256 * 1024;

// A sanitizer's allocator holds freed memory back (quarantine, shadow):
// memory and heap then say nothing about leaks, which the sanitizer reports
// itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeaningful = false;
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kMemoryMeaningful = false;
#    else
constexpr bool kMemoryMeaningful = true;
#    endif
#else
constexpr bool kMemoryMeaningful = true;
#endif

const int16_t kTagRssi[] = {-480, -530, -575, -620};

long environmentNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtol(text, nullptr, 10);
}

// Ends the process when a library call does not return within its bound: a
// hang must fail the run, not stall CI.
class CallWatchdog {
public:
    CallWatchdog() : thread_([this] { watch(); }) {}
    ~CallWatchdog() {
        stop_ = true;
        thread_.join();
    }

    template <typename Call>
    auto operator()(const char* name, Call call) {
        arm(name);
        auto result = call();
        arm(nullptr);
        return result;
    }

private:
    void arm(const char* name) {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = name;
        deadline_ = Clock::now() + kCallBound;
    }
    void watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(mutex_);
            if (name_ && Clock::now() > deadline_) {
                std::fprintf(stderr, "soak: %s did not return within %lld s\n", name_,
                             static_cast<long long>(kCallBound.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    const char* name_ = nullptr;
    Clock::time_point deadline_{};
    std::thread thread_;  // last: starts once the rest exists
};

CallWatchdog& watchdog() {
    static CallWatchdog instance;
    return instance;
}

struct Record {
    int tag = 0;  // 1..4, 0 when not a default tag
    int16_t rssi = 0;
    uint8_t antenna = 0;
};

// A TagRecord by its layout: P, PC+EPC, X, extra, RSSI, antenna.
std::optional<Record> decode(const uint8_t* bytes, int32_t length) {
    if (length < 7 || length > 249) return std::nullopt;
    const uint32_t p = bytes[0];
    if (p != 14 || int32_t(p + bytes[1 + p] + 5) != length) return std::nullopt;
    static const uint8_t stem[] = {0x30, 0x00, 0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89};
    for (size_t i = 0; i < sizeof stem; ++i)
        if (bytes[1 + i] != stem[i]) return std::nullopt;
    Record r;
    r.tag = bytes[p] >= 1 && bytes[p] <= 4 ? bytes[p] : 0;
    const uint32_t x = bytes[1 + p];
    r.rssi = int16_t((bytes[2 + p + x] << 8) | bytes[3 + p + x]);
    r.antenna = bytes[4 + p + x];
    return r;
}

// One pop into `records`; false when the ring gave nothing. Refused records
// (-1 with more behind) count as misses.
bool popOne(std::vector<Record>& records) {
    uint8_t bytes[256];
    int32_t length = 0;
    if (watchdog()("UHF_GetReceived_EX", [&] { return UHF_GetReceived_EX(&length, bytes); }) != 0)
        return false;
    const std::optional<Record> record = decode(bytes, length);
    EXPECT_TRUE(record) << "a record that no report of the reader made, length " << length;
    if (record) records.push_back(*record);
    return true;
}

void popFor(std::vector<Record>& records, Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
        if (!popOne(records)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Pops the rest and checks the records against the reports the reader wrote
// since its reset: `sent` of them, every `malformedEvery`th malformed. With
// `everyReportHeard` all well-formed ones must have come, else a prefix of
// them. Returns how many were well-formed.
uint64_t collectAndCheck(std::vector<Record>& records, uint64_t sent, uint32_t malformedEvery,
                         bool everyReportHeard) {
    auto intactIndex = [&](uint64_t k) { return malformedEvery == 0 || (k + 1) % malformedEvery != 0; };
    uint64_t intact = 0;
    for (uint64_t k = 0; k < sent; ++k) intact += intactIndex(k);

    // The worker may still be storing what arrived last (it runs on when the
    // link dropped); then the ring answers nothing several times in a row.
    eventually([&] {
        popOne(records);
        return records.size() >= intact;
    });
    for (int misses = 0; misses < 8;) misses = popOne(records) ? 0 : misses + 1;

    if (everyReportHeard) {
        EXPECT_EQ(records.size(), intact) << "reports written " << sent << ", well-formed " << intact;
    } else {
        EXPECT_LE(records.size(), intact) << "reports written " << sent << ", well-formed " << intact;
    }
    uint64_t k = 0;
    for (size_t i = 0; i < records.size(); ++i, ++k) {
        while (k < sent && !intactIndex(k)) ++k;
        const Record& r = records[i];
        const int tag = int(k % 4) + 1;
        if (r.tag != tag || r.antenna != uint8_t(k % 256) || r.rssi != kTagRssi[tag - 1]) {
            ADD_FAILURE() << "record " << i << " is not report " << k << ": tag " << r.tag << " antenna "
                          << int(r.antenna) << " RSSI " << r.rssi << " (a report lost, repeated or mixed up)";
            break;
        }
    }
    return intact;
}

// Numbers the reports: report k goes out on antenna k mod 256.
std::string antennaSequenceLine() {
    std::string line = "set stream-antennas 0";
    for (int a = 1; a < 256; ++a) line += "," + std::to_string(a);
    return line;
}

// The process's level after the first cycle, and how far later cycles ended
// from it.
struct ResourceWatch {
    std::optional<ProcessResources> baseline;
    long maxHandleDrift = 0;
    long maxThreadDrift = 0;
    long long maxMemoryDriftKb = 0;
    long long maxHeapDrift = 0;

    void check() {
        if (!baseline) {
            baseline = ProcessResources::now();
            EXPECT_TRUE(baseline->handles > 0 && baseline->threads > 1 &&
                        (!kMemoryMeaningful || (baseline->memoryKb > 0 && baseline->heapBytes > 0)))
                << "the process's resources cannot be read: " << baseline->describe();
            return;
        }
        // The worker may end a little after UHFStopGet returned.
        ProcessResources now = ProcessResources::now();
        eventually([&] {
            now = ProcessResources::now();
            return now.threads <= baseline->threads && now.handles <= baseline->handles + kHandleTolerance;
        });
        maxHandleDrift = std::max(maxHandleDrift, now.handles - baseline->handles);
        maxThreadDrift = std::max(maxThreadDrift, now.threads - baseline->threads);
        maxMemoryDriftKb = std::max(maxMemoryDriftKb, now.memoryKb - baseline->memoryKb);
        maxHeapDrift = std::max(maxHeapDrift, now.heapBytes - baseline->heapBytes);
        const std::string levels = "after the first cycle: " + baseline->describe() + "; now: " + now.describe();
        EXPECT_LE(now.threads, baseline->threads) << levels;
        EXPECT_LE(now.handles, baseline->handles + kHandleTolerance) << levels;
        if (kMemoryMeaningful) {
            EXPECT_LE(now.memoryKb, baseline->memoryKb + kMemoryToleranceKb) << levels;
            EXPECT_LE(now.heapBytes, baseline->heapBytes + kHeapTolerance) << levels;
        }
    }
    std::string describe() const {
        return "after the first cycle " + (baseline ? baseline->describe() : std::string("-")) +
               "; drift from there at most: handles " + std::to_string(maxHandleDrift) + ", threads " +
               std::to_string(maxThreadDrift) + ", memory " + std::to_string(maxMemoryDriftKb) + " kB, heap " + std::to_string(maxHeapDrift) + " bytes";
    }
};

enum class Transport { Tcp, Serial };
void PrintTo(Transport transport, std::ostream* out) { *out << (transport == Transport::Tcp ? "Tcp" : "Serial"); }
enum class Link { Both, TcpOnly, SerialOnly };
enum class Ending {
    Stop,            // UHFStopGet while the reader streams
    PauseThenStop,   // the stream pauses midway, then resumes
    DropConnection,  // the reader drops the TCP client; the host reconnects
    StopRefused,     // the stop reply refuses: the library takes it as the
                     // acknowledgement, and the reader streams on until a
                     // second stop that no worker hears
};

struct FaultRow {
    const char* name;
    std::vector<const char*> lines;  // control lines after the reset
    Link link = Link::Both;
    Ending ending = Ending::Stop;
    bool reconnect = false;  // the row leaves the TCP link dead
    uint32_t malformedEvery = 0;
};

const std::vector<FaultRow>& faultRows() {
    static const std::vector<FaultRow> rows = {
        {"clean stream", {}},
        {"corrupt reports (checksum, LEN 8, 4-byte, oversized PC)", {"set stream-malformed-every 3"},
         Link::Both, Ending::Stop, false, 3},
        {"bursts with extra data", {"set stream-burst 16", "set stream-rate 4000", "set stream-extra tid"}},
        {"paced serial line", {"set pace 1"}, Link::SerialOnly},
        {"pause in the stream", {}, Link::Both, Ending::PauseThenStop},
        {"split stop replies", {"fault cmd=8C split=2/2"}},
        {"stray and stale frames around stop replies",
         {"fault cmd=8C stray-before stray-after stale-before=8D stale-after"}},
        {"noise instead of the first stop reply", {"fault cmd=8C skip=1 next=1 noise=64"}},
        {"wrong code on the first stop reply", {"fault cmd=8C skip=1 next=1 code=8F"}},
        {"empty first stop reply", {"fault cmd=8C skip=1 next=1 short=0"}},
        {"bad checksum on stop replies", {"fault cmd=8C checksum"}},
        {"first stop refused (status 0), streaming goes on", {"fault cmd=8C skip=1 next=1 status=00"},
         Link::Both, Ending::StopRefused},
        {"stray frame header before the first stop reply", {"fault cmd=8C skip=1 next=1 stray-before=A5"}},
        {"stop reply split slowly", {"fault cmd=8C skip=1 next=1 split=3/20"}},
        {"start unseen by the reader", {"fault cmd=82 next=1 ignore"}},
        {"first stop reply lost", {"fault cmd=8C skip=1 next=1 silent"}},
        {"first stop unseen by the reader", {"fault cmd=8C skip=1 next=1 ignore"}},
        {"late first stop reply", {"fault cmd=8C skip=1 next=1 late=40"}},
        {"corrupt reports and noisy stop", {"set stream-malformed-every 5", "fault cmd=8C noise=8 stray-after"},
         Link::Both, Ending::Stop, false, 5},
        {"connection dropped mid-stream, host reconnects", {}, Link::TcpOnly, Ending::DropConnection, true},
        {"connection closed instead of the stop reply", {"fault cmd=8C skip=1 next=1 close"}, Link::TcpOnly,
         Ending::Stop, true},
    };
    return rows;
}

struct Totals {
    long cycles = 0;
    uint64_t sent = 0;       // reports the reader wrote whole
    uint64_t intact = 0;     // of those, well-formed
    uint64_t received = 0;   // records popped
    long unacknowledged = 0;  // stops that saw no acknowledgement
    uint64_t late = 0;        // reports left in the link, collected after such a stop
    std::vector<long> perRow;
    std::vector<long> unacknowledgedPerRow;
};

class FaultSoak : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        watchdog();
        endpoints = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
        ASSERT_TRUE(control.connect(endpoints->controlPort));
        ASSERT_EQ(control.command("reset"), "ok");
        antennaLine = antennaSequenceLine();
        connect();
    }
    void TearDown() override {
        watchdog()("UHFStopGet", [] { return UHFStopGet(); });
        disconnect();
        control.command("set pace 0");
    }

    bool tcp() const { return GetParam() == Transport::Tcp; }

    void connect() {
        if (tcp()) {
            ASSERT_EQ(watchdog()("TCPConnect", [&] { return TCPConnect("127.0.0.1", endpoints->tcpPort); }), 0);
            return;
        }
#if defined(_WIN32)
        ASSERT_EQ(watchdog()("ComOpen", [] { return ComOpen(TAVORO_SIM_COM); }), 0);
#else
        ASSERT_FALSE(endpoints->ptyPath.empty()) << "the simulator runs without --pty";
        ASSERT_EQ(watchdog()("ComOpenPath", [&] { return ComOpenPath(endpoints->ptyPath.c_str()); }), 0);
#endif
    }
    void disconnect() {
        if (tcp()) watchdog()("TCPDisconnect", [] { TCPDisconnect(); return 0; });
        else watchdog()("ClosePort", [] { ClosePort(); return 0; });
    }

    uint64_t stat(const char* key) { return statValue(control.command("stats"), key); }

    void runCycle(const FaultRow& row);
    void flushLink();
    void checkRecords(const FaultRow& row, uint64_t sent, bool everyReportHeard);

    std::optional<SimEndpoints> endpoints;
    SimControl control;
    std::string antennaLine;
    std::vector<Record> records;
    ResourceWatch resources;
    Totals totals;
};

void FaultSoak::runCycle(const FaultRow& row) {
    records.clear();
    ASSERT_TRUE(eventually([&] { return stat("queued") == 0; })) << "the reader still has bytes in flight";
    ASSERT_EQ(control.command("reset"), "ok");
    ASSERT_EQ(control.command("set pace 0"), "ok");
    ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
    ASSERT_EQ(control.command(antennaLine), "ok");
    for (const char* line : row.lines) ASSERT_EQ(control.command(line).compare(0, 2, "ok"), 0) << line;

    ASSERT_EQ(watchdog()("UHFInventory", [] { return UHFInventory(); }), 0);
    popFor(records, kStreamTime);
    if (row.ending == Ending::PauseThenStop) {
        ASSERT_EQ(control.command("set stream-rate 0"), "ok");
        popFor(records, kPauseTime);
        ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
        popFor(records, kStreamTime);
    }
    // An acknowledged stop means the worker scanned everything the reader
    // wrote before its stop reply, which is all it wrote. Without one (the
    // library waits only briefly for it, and a loaded machine or a fault can
    // make it later) the worker may have ended before the last reports came:
    // those may be missing, but what did arrive must still be exact.
    bool everyReportHeard = true;
    if (row.ending == Ending::DropConnection) {
        ASSERT_EQ(control.command("disconnect"), "ok");
    } else {
        everyReportHeard = watchdog()("UHFStopGet", [] { return UHFStopGet(); }) == 0;
        totals.unacknowledged += !everyReportHeard;
    }
    if (row.ending == Ending::StopRefused) {
        EXPECT_EQ(watchdog()("UHFStopGet", [] { return UHFStopGet(); }), -1) << "no worker hears this stop";
        everyReportHeard = false;
    }
    // The reader is quiet once it has stopped and written all it queued.
    ASSERT_TRUE(eventually([&] {
        const std::string stats = control.command("stats");
        return statValue(stats, "inventory") == 0 && statValue(stats, "queued") == 0;
    })) << "the reader kept streaming: " << control.command("stats");
    const uint64_t sent = stat("reports");
    checkRecords(row, sent, everyReportHeard);

    if (row.reconnect && tcp()) {
        disconnect();
        connect();
        // A worker the broken link left running hears this stop on the new one.
        watchdog()("UHFStopGet", [] { return UHFStopGet(); });
    } else if (!everyReportHeard) {
        flushLink();
    }
}

// Reports the reader wrote after the worker had ended still wait in the link
// and would reach the next cycle's worker: an inventory the reader does not
// start collects them (they are real reports, just late).
void FaultSoak::flushLink() {
    ASSERT_TRUE(eventually([&] { return stat("queued") == 0; }));
    ASSERT_EQ(control.command("fault cmd=82 next=1 ignore").compare(0, 2, "ok"), 0);
    std::vector<Record> late;
    ASSERT_EQ(watchdog()("UHFInventory", [] { return UHFInventory(); }), 0);
    popFor(late, std::chrono::milliseconds(50));
    for (int misses = 0; misses < 8;) misses = popOne(late) ? 0 : misses + 1;
    watchdog()("UHFStopGet", [] { return UHFStopGet(); });
    for (int misses = 0; misses < 8;) misses = popOne(late) ? 0 : misses + 1;
    totals.late += late.size();
}

void FaultSoak::checkRecords(const FaultRow& row, uint64_t sent, bool everyReportHeard) {
    const uint64_t intact = collectAndCheck(records, sent, row.malformedEvery, everyReportHeard);
    totals.sent += sent;
    totals.intact += intact;
    totals.received += records.size();
}

TEST_P(FaultSoak, EveryIntactReportArrivesOnceAndResourcesReturn) {
    const auto budget = std::chrono::seconds(environmentNumber("TAVORO_SOAK_SECONDS", 20));
    const long cycleLimit = environmentNumber("TAVORO_SOAK_CYCLES", 0);
    std::vector<const FaultRow*> rows;
    const char* only = std::getenv("TAVORO_SOAK_ROWS");  // a part of the row names to keep
    for (const FaultRow& row : faultRows())
        if ((row.link == Link::Both || (row.link == Link::TcpOnly) == tcp()) &&
            (!only || std::string(row.name).find(only) != std::string::npos))
            rows.push_back(&row);
    ASSERT_FALSE(rows.empty()) << "no fault row matches $TAVORO_SOAK_ROWS";
    totals.perRow.assign(rows.size(), 0);
    totals.unacknowledgedPerRow.assign(rows.size(), 0);

    const auto start = Clock::now();
    // At least one pass over every row, whatever the budget.
    while (totals.cycles < long(rows.size()) ||
           (Clock::now() - start < budget && (cycleLimit <= 0 || totals.cycles < cycleLimit))) {
        const size_t index = size_t(totals.cycles) % rows.size();
        SCOPED_TRACE(std::string("cycle ") + std::to_string(totals.cycles) + ": " + rows[index]->name);
        const long unacknowledged = totals.unacknowledged;
        runCycle(*rows[index]);
        totals.unacknowledgedPerRow[index] += totals.unacknowledged - unacknowledged;
        if (HasFailure()) break;
        resources.check();
        if (HasFailure()) break;
        ++totals.perRow[index];
        ++totals.cycles;
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("soak %s: %.1f s, %ld cycles over %zu fault rows, reports written %llu, well-formed %llu, "
                "received %llu, %ld stops unacknowledged, %llu reports collected late after those; %s\n",
                tcp() ? "tcp" : "serial", seconds, totals.cycles, rows.size(),
                static_cast<unsigned long long>(totals.sent), static_cast<unsigned long long>(totals.intact),
                static_cast<unsigned long long>(totals.received), totals.unacknowledged,
                static_cast<unsigned long long>(totals.late), resources.describe().c_str());
    for (size_t i = 0; i < rows.size(); ++i)
        std::printf("  %5ld x %s (stop unacknowledged %ld)\n", totals.perRow[i], rows[i]->name,
                    totals.unacknowledgedPerRow[i]);
    std::fflush(stdout);
}

#if !defined(_WIN32)
// The reader's end of the pseudo-terminal goes away mid-inventory (the
// virtual reader exits); the host notices, closes the port, opens the next
// reader's and stops the worker the dead link left running there.
TEST(ClosedPseudoTerminalSoak, ReportsBeforeTheCloseArriveAndResourcesReturn) {
    watchdog();
    const auto budget = std::chrono::seconds(environmentNumber("TAVORO_SOAK_SECONDS", 20) / 4);
    const long cycleLimit = environmentNumber("TAVORO_SOAK_CYCLES", 0);
    const std::string antennas = antennaSequenceLine();
    ResourceWatch resources;
    uint64_t sentTotal = 0, receivedTotal = 0;
    long cycles = 0, stopsFailed = 0;

    auto startReader = [&](tavoro::test::SimProcess& sim, SimControl& control) {
        std::string error;
        ASSERT_TRUE(sim.start({"--pty", "--set", "stream-rate=2000"}, &error)) << error;
        ASSERT_TRUE(control.connect(sim.endpoints().controlPort));
        ASSERT_EQ(control.command(antennas), "ok");
        ASSERT_EQ(watchdog()("ComOpenPath", [&] { return ComOpenPath(sim.endpoints().ptyPath.c_str()); }), 0);
    };
    auto sim = std::make_unique<tavoro::test::SimProcess>();
    auto control = std::make_unique<SimControl>();
    startReader(*sim, *control);
    if (HasFatalFailure()) return;

    const auto start = Clock::now();
    while (cycles < 3 || (Clock::now() - start < budget && (cycleLimit <= 0 || cycles < cycleLimit))) {
        SCOPED_TRACE("cycle " + std::to_string(cycles));
        std::vector<Record> records;
        ASSERT_EQ(watchdog()("UHFInventory", [] { return UHFInventory(); }), 0);
        popFor(records, kStreamTime);
        // Hold the stream: everything the reader wrote so far must arrive.
        ASSERT_EQ(control->command("set stream-rate 0"), "ok");
        ASSERT_TRUE(eventually([&] { return statValue(control->command("stats"), "queued") == 0; }));
        const uint64_t sent = statValue(control->command("stats"), "reports");
        collectAndCheck(records, sent, 0, true);
        // Then the pty hangs up mid-stream. The hang-up discards what the pty
        // still buffers, so only the order of what came is known.
        ASSERT_EQ(control->command("set stream-rate 2000"), "ok");
        popFor(records, std::chrono::milliseconds(30));
        control->close();
        sim->stop();
        for (int misses = 0; misses < 8;) misses = popOne(records) ? 0 : misses + 1;
        collectAndCheck(records, records.size(), 0, false);
        sentTotal += sent;
        receivedTotal += records.size();
        // The stop frame cannot be written any more: the worker is left running.
        stopsFailed += watchdog()("UHFStopGet", [] { return UHFStopGet(); }) != 0;
        watchdog()("ClosePort", [] { ClosePort(); return 0; });

        sim = std::make_unique<tavoro::test::SimProcess>();
        control = std::make_unique<SimControl>();
        startReader(*sim, *control);
        if (HasFatalFailure()) return;
        // The stop reaches the next reader, whose reply the old worker hears.
        watchdog()("UHFStopGet", [] { return UHFStopGet(); });
        resources.check();
        if (HasFailure()) break;
        ++cycles;
    }
    watchdog()("ClosePort", [] { ClosePort(); return 0; });
    std::printf("soak closed pty: %ld cycles, reports written before the pauses %llu (all received), "
                "received with those in flight at the hang-ups %llu, %ld stops on a closed pty failed; %s\n",
                cycles, static_cast<unsigned long long>(sentTotal), static_cast<unsigned long long>(receivedTotal),
                stopsFailed, resources.describe().c_str());
    std::fflush(stdout);
}
#else
// Under Wine the fixture's reader closes its pseudo-terminal on request while
// it streams over COMn (a USB reader pulled out) and reopens it (plugged back
// in; the COM link now names the new pty); the host closes its port, opens
// it again, stops the worker the dead port left running and streams again.
TEST(ClosedPseudoTerminalSoak, ReportsBeforeTheCloseArriveAndInventoryResumesAfterAReopen) {
    watchdog();
    const auto budget = std::chrono::seconds(environmentNumber("TAVORO_SOAK_SECONDS", 20) / 4);
    const long cycleLimit = environmentNumber("TAVORO_SOAK_CYCLES", 0);
    const std::string antennas = antennaSequenceLine();
    const std::optional<SimEndpoints> endpoints = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(endpoints) << "no simulator: $TAVORO_SIM_READY names no ready file";
    SimControl control;
    ASSERT_TRUE(control.connect(endpoints->controlPort));
    // Whatever fails, the next case finds the reader's pty open.
    struct Reopen {
        SimControl& control;
        ~Reopen() { control.command("pty reopen"); }
    } reopenAtEnd{control};
    ResourceWatch resources;
    uint64_t sentTotal = 0, receivedTotal = 0, resumedTotal = 0;
    long cycles = 0, stopsFailed = 0;

    auto stats = [&](const char* key) { return statValue(control.command("stats"), key); };
    // From a reset reader: streams, then holds the stream until everything
    // written so far has arrived, exactly. Returns the reports written.
    auto streamAndHold = [&](std::vector<Record>& records) -> uint64_t {
        EXPECT_TRUE(eventually([&] { return stats("queued") == 0; })) << "the reader still has bytes in flight";
        EXPECT_EQ(control.command("reset"), "ok");
        EXPECT_EQ(control.command("set stream-rate 2000"), "ok");
        EXPECT_EQ(control.command(antennas), "ok");
        EXPECT_EQ(watchdog()("UHFInventory", [] { return UHFInventory(); }), 0);
        popFor(records, kStreamTime);
        EXPECT_EQ(control.command("set stream-rate 0"), "ok");
        EXPECT_TRUE(eventually([&] { return stats("queued") == 0; }));
        const uint64_t sent = stats("reports");
        EXPECT_GT(sent, 0u) << "no reports over the port";
        collectAndCheck(records, sent, 0, true);
        return sent;
    };

    ASSERT_EQ(control.command("reset"), "ok");
    ASSERT_EQ(watchdog()("ComOpen", [] { return ComOpen(TAVORO_SIM_COM); }), 0);
    const auto start = Clock::now();
    while (cycles < 3 || (Clock::now() - start < budget && (cycleLimit <= 0 || cycles < cycleLimit))) {
        SCOPED_TRACE("cycle " + std::to_string(cycles));
        std::vector<Record> records;
        sentTotal += streamAndHold(records);
        if (HasFailure()) break;
        // Then the pty goes mid-stream, taking what it still buffers: only
        // the order of what came is known.
        ASSERT_EQ(control.command("set stream-rate 2000"), "ok");
        popFor(records, std::chrono::milliseconds(30));
        const std::string closed = control.command("pty close");
        ASSERT_EQ(closed.compare(0, 3, "ok "), 0) << closed;
        for (int misses = 0; misses < 8;) misses = popOne(records) ? 0 : misses + 1;
        collectAndCheck(records, records.size(), 0, false);
        receivedTotal += records.size();
        // The stop frame cannot be written any more: the worker is left running.
        stopsFailed += watchdog()("UHFStopGet", [] { return UHFStopGet(); }) != 0;

        // The reader is back before the host closes its port: the dead pty's
        // number is still taken, so COMn reaches the new one only by the link.
        const std::string reopened = control.command("pty reopen");
        ASSERT_EQ(reopened.compare(0, 3, "ok "), 0) << reopened;
        EXPECT_NE(reopened.substr(3), closed.substr(3)) << "the reopened pty has the dead one's name";
        watchdog()("ClosePort", [] { ClosePort(); return 0; });
        ASSERT_EQ(watchdog()("ComOpen", [] { return ComOpen(TAVORO_SIM_COM); }), 0)
            << "COM" << TAVORO_SIM_COM << " does not reach the reopened pty " << reopened.substr(3);
        // The stop reaches the reopened pty, whose reply the old worker hears.
        watchdog()("UHFStopGet", [] { return UHFStopGet(); });
        resources.check();
        if (HasFailure()) break;
        ++cycles;
    }
    if (!HasFailure()) {
        SCOPED_TRACE("after the last reopen");
        std::vector<Record> records;
        resumedTotal = streamAndHold(records);
        watchdog()("UHFStopGet", [] { return UHFStopGet(); });
        resources.check();
    }
    watchdog()("ClosePort", [] { ClosePort(); return 0; });
    std::printf("soak closed pty: %ld cycles, reports written before the holds %llu (all received), "
                "received with those in flight at the closes %llu, %ld stops on a closed pty failed, "
                "%llu reports after the last reopen (all received); %s\n",
                cycles, static_cast<unsigned long long>(sentTotal), static_cast<unsigned long long>(receivedTotal),
                stopsFailed, static_cast<unsigned long long>(resumedTotal), resources.describe().c_str());
    std::fflush(stdout);
}
#endif

INSTANTIATE_TEST_SUITE_P(Link, FaultSoak, testing::Values(Transport::Tcp, Transport::Serial),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Serial";
                         });

}  // namespace
