// The continuous-inventory engine with the platform's real worker thread over
// a scripted link: the worker's storing, the start and stop sequences and
// their sleeps, restarts, and the thread's lifetime.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "reader/inventory/continuous_inventory.h"
#include "reader/link/call_detail.h"
#include "support/eventually.h"
#include "support/scripted_link.h"

namespace tavoro::inventory {
namespace {

using test::Bytes;
using test::eventually;
using test::hex;
using test::replyFrame;
using Sleeps = std::vector<uint32_t>;

const Bytes kStopFrame = hex("A5 5A 00 08 8C 84 0D 0A");
const Bytes kStartFrame = hex("A5 5A 00 0A 82 00 00 88 0D 0A");
const Bytes kStopReply = hex("A5 5A 00 09 8D 01 85 0D 0A");

// A short report (PC 08 00, a 2-byte EPC ending in n, RSSI FE 0C, antenna 1).
Bytes report(uint8_t n) { return Bytes{0x08, 0x00, 0xE1, n, 0xFE, 0x0C, 0x01}; }

// A scripted reader whose idle reads wait briefly, as a TCP read does, so the
// worker does not flood the script's records; sleeps can trigger an answer.
class ReaderLink : public test::ScriptedLink {
public:
    ReaderLink() : ScriptedLink(LinkKind::Tcp) {}

    int32_t read(uint8_t* buffer, int32_t capacity) override {
        lastCapacity = capacity;
        if (stuck.load() && capacity == kWorkerReadSize) {
            stuckReads.fetch_add(1);
            while (stuck.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (pendingReads() == 0) {
            idleReads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return 0;
        }
        return ScriptedLink::read(buffer, capacity);
    }
    void sleepMs(uint32_t ms) override {
        ScriptedLink::sleepMs(ms);
        if (onSleep) onSleep(ms);
    }

    std::function<void(uint32_t)> onSleep;  // set before the worker runs
    std::atomic<bool> stuck{false};  // the worker's reads wait while set, as reads without time-outs do
    std::atomic<int> stuckReads{0};
    std::atomic<int32_t> lastCapacity{0};
    std::atomic<uint64_t> idleReads{0};
};

// The platform thread, with its joins and releases counted. While held, a
// started thread waits before it runs the routine, as a thread the system
// is slow to schedule does.
class CountingThread : public WorkerThread {
public:
    bool start(Routine routine, void* context) override {
        if (failStart) return false;
        ++starts;
        routine_ = routine;
        context_ = context;
        return real->start(&CountingThread::gated, this);
    }
    void join() override { ++joins; real->join(); }
    void release() override { ++releases; real->release(); }

    std::unique_ptr<WorkerThread> real = createPlatformWorkerThread();
    bool failStart = false;
    std::atomic<bool> held{false};
    int starts = 0, joins = 0, releases = 0;

private:
    static void gated(void* self) {
        auto* thread = static_cast<CountingThread*>(self);
        // Copied before anything waits: the next start may overwrite them.
        const Routine routine = thread->routine_;
        void* const context = thread->context_;
        while (thread->held.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        routine(context);
    }

    Routine routine_ = nullptr;
    void* context_ = nullptr;
};

class InventoryTest : public ::testing::Test {
protected:
    void TearDown() override {
        thread.held = false;
        link.stuck = false;
        inventory.StopInventoryWorker();
    }

    // Started, with the worker past its ring reset and reading.
    void start() {
        ASSERT_EQ(inventory.StartInventory(), 0);
        const uint64_t seen = link.idleReads.load();
        ASSERT_TRUE(eventually([&] { return link.idleReads.load() > seen; }));
    }
    bool storedCount(uint32_t n) {
        return eventually([&] { return ring->CurrentPositions().writePosition == n; });
    }
    std::vector<Bytes> popAll() {
        std::vector<Bytes> out;
        uint8_t buffer[kMaxReportLength];
        uint8_t length = 0;
        while (ring->PopTagReport(buffer, &length) == 0) out.emplace_back(buffer, buffer + length);
        return out;
    }
    // Answers the stop the way the reader does, and waits until the worker has seen it.
    void acknowledge() {
        link.queueRead(kStopReply);
        ASSERT_TRUE(eventually([&] { return inventory.StopAcknowledgedSeen(); }));
    }
    Sleeps sleepsSince(size_t first) const {
        const Sleeps all = link.sleeps();
        return Sleeps(all.begin() + long(first), all.end());
    }

    ReaderLink link;
    std::unique_ptr<TagReportRing> ring = std::make_unique<TagReportRing>();
    CountingThread thread;
    static constexpr uint32_t kEndLimitMs = 100;
    static constexpr uint32_t kBacklogLimitMs = 60;
    ContinuousInventory inventory{link, *ring, thread, kEndLimitMs, kBacklogLimitMs};
};

TEST_F(InventoryTest, FirstStartStopsReaderSleepsAndStartsIt) {
    start();
    EXPECT_EQ(link.writes(), (std::vector<Bytes>{kStopFrame, kStartFrame}));
    EXPECT_EQ(link.sleeps(), (Sleeps{50, 100, 1}));
    EXPECT_EQ(thread.starts, 1);
}

TEST_F(InventoryTest, WorkerStoresReportsFromOneReadAndAcrossReads) {
    start();
    const Bytes first = replyFrame(0x83, report(1));
    const Bytes second = replyFrame(0x83, report(2));
    const Bytes third = replyFrame(0x83, report(3));
    Bytes three = first;
    three.insert(three.end(), second.begin(), second.end());
    three.insert(three.end(), third.begin(), third.end());
    link.queueRead(three);
    ASSERT_TRUE(storedCount(3)) << "three in one read land in three consecutive slots";

    const Bytes split = replyFrame(0x83, report(4));
    link.queueRead(Bytes(split.begin(), split.begin() + 6));
    link.queueRead(Bytes(split.begin() + 6, split.end()));
    ASSERT_TRUE(storedCount(4));
    EXPECT_EQ(popAll(), (std::vector<Bytes>{report(1), report(2), report(3), report(4)}));
    for (int32_t capacity : link.readCapacities()) EXPECT_EQ(capacity, 4000);
}

TEST_F(InventoryTest, InvalidReportsAreSkippedAndStopReplyIsNotStored) {
    start();
    Bytes badChecksum = replyFrame(0x83, report(1));
    badChecksum[badChecksum.size() - 3] ^= 0xFF;
    link.queueRead(hex("A5 5A 00 08 83 8B 0D 0A"));  // LEN 8
    link.queueRead(badChecksum);
    link.queueRead(hex("A5 5A 00 0A 8D 01 02 86 0D 0A"));  // two-byte 0x8D
    link.queueRead(replyFrame(0x83, report(2)));
    ASSERT_TRUE(storedCount(1));
    EXPECT_FALSE(inventory.StopAcknowledgedSeen());
    link.queueRead(kStopReply);
    link.queueRead(replyFrame(0x83, report(3)));
    ASSERT_TRUE(storedCount(2));
    EXPECT_TRUE(inventory.StopAcknowledgedSeen());
    EXPECT_EQ(popAll(), (std::vector<Bytes>{report(2), report(3)}));
}

TEST_F(InventoryTest, StopReplyRaisesFlagBeforeItsChecksumArrives) {
    start();
    link.queueRead(hex("A5 5A 00 09 8D 07"));
    EXPECT_TRUE(eventually([&] { return inventory.StopAcknowledgedSeen(); }));
}

// At any rate the worker rests after every read that did not fill its
// buffer and after no other, so one wake-up takes what a rest's time brought;
// shorter after a rest that brought a busy stream's bytes.
// Once the link has brought nothing for kQuietAfterMs it waits for the next
// bytes instead (awaitBytes), or, on a link that cannot be waited on, rests
// longer. The first stop frame ends rests and waits: then over serial it
// waits for bytes (at most 1 ms) after each empty read, a TCP read waits by
// itself. Every report is stored all the same.
TEST(IdleWorker, RestsBetweenReadsWaitsWhenQuietAndReadsOnThroughAStop) {
    // What the worker did, in order: 'D' a read with bytes, 'E' an empty
    // read, 'R' a rest, 'B' a busy stream's short rest, 'Q' a quiet rest, 'A' a wait on a quiet link, 'W' a
    // wait for bytes, 'S' the first stop frame sent. The worker's clock
    // moves only with its own reads, rests and waits.
    class Reader : public test::ScriptedLink {
    public:
        Reader(LinkKind kind, bool awaits) : ScriptedLink(kind), awaits(awaits) {}
        int32_t read(uint8_t* buffer, int32_t capacity) override {
            const int32_t got = ScriptedLink::read(buffer, capacity);
            note(got > 0 ? 'D' : 'E');
            if (got == 0 && kind() == LinkKind::Tcp) workerClockUs += 1000;
            // Keeps a worker that never waits from flooding the records.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return got;
        }
        int32_t write(const uint8_t* bytes, int32_t count) override {
            if (armed && Bytes(bytes, bytes + count) == kStopFrame && !stopSent.exchange(true)) {
                note('S');
                queueReads({{}, {}, kStopReply});
            }
            return ScriptedLink::write(bytes, count);
        }
        void restMs(uint32_t ms) override {
            ScriptedLink::restMs(ms);
            note(ms == kQuietRestMs ? 'Q' : ms == kBusyRestMs ? 'B' : 'R');
            workerClockUs += uint64_t(ms) * 1000;
        }
        bool awaitBytes(uint32_t ms) override {
            if (!awaits) return false;
            {
                std::lock_guard<std::mutex> g(m);
                awaited.push_back(ms);
            }
            note('A');
            // A wait that nothing ended lasts its limit; the test's pauses
            // stand for the time until bytes come.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            workerClockUs += uint64_t(ms) * 1000;
            return true;
        }
        void waitForBytes(uint32_t ms) override {
            ScriptedLink::waitForBytes(ms);
            note('W');
            workerClockUs += uint64_t(ms) * 1000;
        }
        // The host's 1 ms looks for the acknowledgement last as long as the
        // worker takes to see it.
        void sleepMs(uint32_t ms) override {
            ScriptedLink::sleepMs(ms);
            if (ms == kAcknowledgePollMs && stopSent) eventually(acknowledged, std::chrono::seconds(2));
        }
        uint64_t clockUs() override { return workerClockUs; }
        std::string events() const { std::lock_guard<std::mutex> g(m); return log; }
        std::vector<uint32_t> awaitLimits() const { std::lock_guard<std::mutex> g(m); return awaited; }

        const bool awaits;
        std::function<bool()> acknowledged;
        std::atomic<uint64_t> workerClockUs{0};
        std::atomic<bool> armed{false};  // the stop frames from here on are UHFStopGet's
        std::atomic<bool> stopSent{false};

    private:
        void note(char event) { std::lock_guard<std::mutex> g(m); log += event; }
        mutable std::mutex m;
        std::string log;
        std::vector<uint32_t> awaited;
    };
    // A read's worth of reports: fills the worker's buffer to the byte.
    const size_t frameSize = replyFrame(0x83, report(0)).size();
    const int fullReports = kWorkerReadSize / int(frameSize) - 1;
    Bytes fullRead;
    for (int n = 1; n <= fullReports; ++n) {
        const Bytes frame = replyFrame(0x83, report(uint8_t(n)));
        fullRead.insert(fullRead.end(), frame.begin(), frame.end());
    }
    fullRead.resize(size_t(kWorkerReadSize), 0x00);  // line noise the scanner skips

    for (LinkKind kind : {LinkKind::Serial, LinkKind::Tcp}) {
        for (bool awaits : {true, false}) {
            SCOPED_TRACE(std::string(kind == LinkKind::Serial ? "serial" : "tcp") +
                         (awaits ? ", a port that can be waited on" : ", a port that cannot"));
            Reader link(kind, awaits);
            const auto ringBlock = std::make_unique<TagReportRing>();  // 5 MB: not on the stack
            TagReportRing& ring = *ringBlock;
            std::unique_ptr<WorkerThread> thread = createPlatformWorkerThread();
            ContinuousInventory inventory{link, ring, *thread, 1000};
            struct StopsTheWorker {
                ContinuousInventory& inventory;
                ~StopsTheWorker() { inventory.StopInventoryWorker(); }
            } stopsTheWorker{inventory};  // before the ring goes, whatever fails
            link.acknowledged = [&] { return inventory.StopAcknowledgedSeen(); };
            const std::string quiet = awaits ? "A" : "Q";
            ASSERT_EQ(inventory.StartInventory(), 0);
            // Rests from the start until kQuietAfterMs without bytes (25 ms:
            // five rests over serial, four rests and the empty reads' 1 ms
            // waits over TCP), then quiet.
            ASSERT_TRUE(eventually([&] { return link.events().find(quiet + "E" + quiet) != std::string::npos; }));
            EXPECT_EQ(link.events().find((kind == LinkKind::Serial ? "ERERERERERE" : "ERERERERE") + quiet), 0u)
                << link.events();
            // In one piece, as the sequence below depends on its order only: the
            // worker keeps reading meanwhile, and a pause of this thread between
            // two chunks would give it empty reads the script does not have.
            const size_t queuedAt = link.events().size();
            link.queueReads({replyFrame(0x83, report(0xF0)), {}, {}, replyFrame(0x83, report(0xF1)), fullRead,
                             replyFrame(0x83, report(0xF2))});
            ASSERT_TRUE(eventually([&] { return ring.CurrentPositions().writePosition == fullReports + 3u; }));
            // Quiet again once kQuietAfterMs pass without bytes.
            ASSERT_TRUE(eventually([&] {
                const std::string e = link.events();
                const size_t last = e.find("DD");
                return last != std::string::npos && e.find(quiet, last) != std::string::npos;
            }));
            link.armed = true;
            const int endsBefore = link.restsEnded();
            EXPECT_EQ(inventory.StopInventory(), 0);
            EXPECT_GE(link.restsEnded() - endsBefore, 2) << "the stop and the stop request each end a rest";

            const std::string events = link.events();
            const size_t firstData = events.find('D', queuedAt);
            ASSERT_NE(firstData, std::string::npos);
            // A rest after each read with bytes and each empty one, none after
            // the full read; the full read's rest brought more than a busy
            // stream's bytes, so the next rest is short.
            EXPECT_EQ(events.substr(firstData, 11), "DRERERDRDDB") << events;
            const size_t restAfterData = firstData + 10;
            const size_t quietAgain = events.find(quiet, restAfterData);
            ASSERT_NE(quietAgain, std::string::npos) << events;
            // Empty reads and rests in turn until 25 ms have passed since the
            // last bytes, then the wait (an empty TCP read waits 1 ms itself).
            EXPECT_EQ(events.substr(restAfterData + 1, quietAgain - restAfterData - 1),
                      kind == LinkKind::Serial ? "ERERERERERE" : "ERERERERE")
                << events;
            const size_t stop = events.find('S');
            ASSERT_NE(stop, std::string::npos);
            // A rest or wait begun as the stop came may be noted after it.
            std::string stopping = events.substr(stop + 1);
            if (!stopping.empty() && std::string("RBAQ").find(stopping[0]) != std::string::npos)
                stopping.erase(0, 1);
            EXPECT_EQ(stopping.find_first_of("RBAQ"), std::string::npos) << events;
            const std::string emptyRead = kind == LinkKind::Serial ? "EW" : "E";
            EXPECT_NE(stopping.find(emptyRead + emptyRead + "D"), std::string::npos) << events;
            for (uint32_t ms : link.rests())
                EXPECT_TRUE(ms == kStreamRestMs || ms == kBusyRestMs || ms == kQuietRestMs) << ms;
            for (uint32_t ms : link.waits()) EXPECT_EQ(ms, kIdleWaitMs);
            for (uint32_t ms : link.awaitLimits()) EXPECT_EQ(ms, kQuietWaitLimitMs);

            uint8_t buffer[kMaxReportLength];
            uint8_t length = 0;
            std::vector<Bytes> expected{report(0xF0), report(0xF1)};
            for (int n = 1; n <= fullReports; ++n) expected.push_back(report(uint8_t(n)));
            expected.push_back(report(0xF2));
            for (const Bytes& want : expected) {
                ASSERT_EQ(ring.PopTagReport(buffer, &length), 0);
                EXPECT_EQ(Bytes(buffer, buffer + length), want);
            }
        }
    }
}

// When the reader acknowledges the stop, and what the host then waits.
enum class AckAt { FirstStopWrite, ThirdWaitSleep, SecondStopWrite, Never };

struct StopCase {
    const char* name;
    AckAt ackAt;
    int32_t result;
    size_t stopFrames;
    Sleeps sleeps;
};

class StopSequenceTest : public InventoryTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSequenceTest, WaitsSendsAgainAndEndsTheWorker) {
    const StopCase& c = GetParam();
    start();
    const size_t writesBefore = link.writes().size();
    const size_t sleepsBefore = link.sleeps().size();
    int stopWrites = 0;
    int waitSleeps = 0;
    link.onWrite([&](const Bytes& frame) {
        if (frame != kStopFrame) return;
        ++stopWrites;
        if ((c.ackAt == AckAt::FirstStopWrite && stopWrites == 1) ||
            (c.ackAt == AckAt::SecondStopWrite && stopWrites == 2))
            acknowledge();
    });
    link.onSleep = [&](uint32_t ms) {
        if (ms == 1 && ++waitSleeps == 3 && c.ackAt == AckAt::ThirdWaitSleep) acknowledge();
    };

    EXPECT_EQ(inventory.StopInventory(), c.result);
    const std::vector<Bytes> writes = link.writes();
    EXPECT_EQ(writes.size() - writesBefore, c.stopFrames);
    for (size_t i = writesBefore; i < writes.size(); ++i) EXPECT_EQ(writes[i], kStopFrame);
    EXPECT_EQ(sleepsSince(sleepsBefore), c.sleeps);
    EXPECT_EQ(lastCallDetail().refusal, c.result == 0 ? Refusal::None : Refusal::NotAcknowledged);

    // The worker has ended and was joined; the drain read came after it.
    EXPECT_EQ(thread.joins, 1);
    EXPECT_EQ(link.lastCapacity.load(), 256);
    EXPECT_EQ(inventory.StopInventoryWorker(), -1);
}

const Sleeps kWait(10, 1);
Sleeps seq(std::initializer_list<Sleeps> parts) {
    Sleeps out;
    for (const Sleeps& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopSequenceTest,
    ::testing::Values(
        StopCase{"AckAtOnce", AckAt::FirstStopWrite, 0, 1, {10, 5}},
        StopCase{"AckDuringFirstWait", AckAt::ThirdWaitSleep, 0, 1, {1, 1, 1, 10, 5}},
        StopCase{"AckAfterSecondStop", AckAt::SecondStopWrite, 0, 2, seq({kWait, {5}, {10, 5}})},
        StopCase{"NoAck", AckAt::Never, -1, 2, seq({kWait, {5}, kWait, {10, 5}})}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A busy reader acknowledges the stop behind the reports it still has
// queued, here thirty milliseconds' worth, one report per look: the wait goes
// on while they come, the acknowledgement is seen after the first frame,
// and every report sent before it is stored. (The wait used to end after ten
// looks whatever came, send a second frame, give up and lose the rest.) A
// reader that keeps streaming and never acknowledges is waited for up to the
// limit per frame.
TEST_F(InventoryTest, AStopAcknowledgedBehindQueuedReportsIsAwaitedAndKeepsThemAll) {
    struct Case {
        const char* name;
        int reportsBeforeAck;  // -1: it never acknowledges
        int32_t result;
        size_t stopFrames;
        size_t looks;
    };
    const Case cases[] = {
        {"acknowledged after 30 reports", 30, 0, 1, 31},
        {"never acknowledged", -1, -1, 2, 2 * kBacklogLimitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const size_t writesBefore = link.writes().size();
        const size_t sleepsBefore = link.sleeps().size();
        int sent = 0;
        link.onSleep = [&](uint32_t ms) {
            if (ms != kAcknowledgePollMs) return;
            if (sent == c.reportsBeforeAck) {
                acknowledge();
                return;
            }
            link.queueRead(replyFrame(0x83, report(uint8_t(sent++))));
            ASSERT_TRUE(storedCount(uint32_t(sent)));
        };
        EXPECT_EQ(inventory.StopInventory(), c.result);
        link.onSleep = nullptr;
        EXPECT_EQ(link.writes().size() - writesBefore, c.stopFrames);
        const Sleeps sleeps = sleepsSince(sleepsBefore);
        EXPECT_EQ(size_t(std::count(sleeps.begin(), sleeps.end(), kAcknowledgePollMs)), c.looks);
        EXPECT_EQ(popAll().size(), size_t(sent)) << "every report before the acknowledgement is kept";
    }
}

TEST_F(InventoryTest, FailedFirstStopFrameLeavesWorkerRunning) {
    start();
    link.failWritesAfter(0);
    const size_t sleepsBefore = link.sleeps().size();
    EXPECT_EQ(inventory.StopInventory(), -1);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::Transaction);
    EXPECT_EQ(sleepsSince(sleepsBefore), Sleeps{});
    EXPECT_EQ(thread.joins, 0);
    link.queueRead(replyFrame(0x83, report(9)));
    EXPECT_TRUE(storedCount(1)) << "the worker still stores reports";
}

TEST_F(InventoryTest, StopWithoutInventoryRunsBothWaitsAndFails) {
    EXPECT_EQ(inventory.StopInventory(), -1);
    EXPECT_EQ(link.writes(), (std::vector<Bytes>{kStopFrame, kStopFrame}));
    EXPECT_EQ(link.sleeps(), seq({kWait, {5}, kWait, {5}}));
    EXPECT_EQ(link.lastCapacity.load(), 256);
    EXPECT_EQ(thread.starts, 0);
}

TEST_F(InventoryTest, RestartStopsOldWorkerAndEmptiesRing) {
    start();
    link.queueRead(replyFrame(0x83, report(1)));
    link.queueRead(replyFrame(0x83, report(2)));
    ASSERT_TRUE(storedCount(2));

    const size_t sleepsBefore = link.sleeps().size();
    start();
    EXPECT_EQ(sleepsSince(sleepsBefore), (Sleeps{50, 100, 10, 1}));
    EXPECT_EQ(thread.joins, 1);
    EXPECT_EQ(thread.starts, 2);
    EXPECT_EQ(link.writes(), (std::vector<Bytes>{kStopFrame, kStartFrame, kStopFrame, kStartFrame}));
    EXPECT_EQ(popAll(), std::vector<Bytes>{}) << "the new worker reset the ring";

    // The new worker is not ended by the old stop request: it collects.
    link.queueRead(replyFrame(0x83, report(3)));
    ASSERT_TRUE(storedCount(1));
    EXPECT_EQ(popAll(), std::vector<Bytes>{report(3)});
}

// The host pops as soon as UHFInventory returns, whether or not the new
// worker has run yet: the earlier run's reports must already be gone.
TEST_F(InventoryTest, RestartEmptiesRingBeforeTheNewWorkerRuns) {
    start();
    link.queueRead(replyFrame(0x83, report(1)));
    link.queueRead(replyFrame(0x83, report(2)));
    ASSERT_TRUE(storedCount(2));

    thread.held = true;
    ASSERT_EQ(inventory.StartInventory(), 0);
    EXPECT_EQ(popAll(), std::vector<Bytes>{}) << "reports of the run before the restart";
    thread.held = false;
    link.queueRead(replyFrame(0x83, report(3)));
    ASSERT_TRUE(storedCount(1));
    EXPECT_EQ(popAll(), std::vector<Bytes>{report(3)});
}

TEST_F(InventoryTest, ManyStartStopCyclesEachCollect) {
    bool stopping = false;
    link.onWrite([&](const Bytes& frame) {
        if (frame == kStartFrame) link.queueRead(replyFrame(0x83, report(0x42)));
        if (frame == kStopFrame && stopping) acknowledge();
    });
    for (int cycle = 0; cycle < 25; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t sleepsBefore = link.sleeps().size();
        ASSERT_EQ(inventory.StartInventory(), 0);
        if (cycle > 0) {
            EXPECT_EQ(sleepsSince(sleepsBefore), (Sleeps{50, 1}));
        }
        ASSERT_TRUE(storedCount(1));
        stopping = true;
        EXPECT_EQ(inventory.StopInventory(), 0);
        stopping = false;
        EXPECT_EQ(popAll(), std::vector<Bytes>{report(0x42)}) << "reports stay after the stop";
    }
    EXPECT_EQ(thread.starts, 25);
    EXPECT_EQ(thread.joins, 25);
}

TEST_F(InventoryTest, ThreadFailureSendsNoStartFrame) {
    thread.failStart = true;
    EXPECT_EQ(inventory.StartInventory(), -1);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::WorkerFailed);
    EXPECT_EQ(link.writes(), std::vector<Bytes>{kStopFrame});
    EXPECT_EQ(inventory.StopInventoryWorker(), -1);

    thread.failStart = false;
    const size_t sleepsBefore = link.sleeps().size();
    start();
    EXPECT_EQ(sleepsSince(sleepsBefore), (Sleeps{50, 1})) << "no worker was left to wait for";
    link.queueRead(replyFrame(0x83, report(5)));
    EXPECT_TRUE(storedCount(1));
}

TEST_F(InventoryTest, StartFrameWriteFailureLeavesWorkerRunning) {
    link.failWritesAfter(1);
    EXPECT_EQ(inventory.StartInventory(), -1);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::Transaction);
    link.queueRead(replyFrame(0x83, report(6)));
    EXPECT_TRUE(storedCount(1));
}

TEST_F(InventoryTest, ReleasedHandleIsNotReleasedAgainAndStopStillWaits) {
    start();
    inventory.ReleaseWorkerHandle();
    inventory.ReleaseWorkerHandle();
    EXPECT_EQ(thread.releases, 1);
    link.queueRead(replyFrame(0x83, report(7)));
    ASSERT_TRUE(storedCount(1)) << "the worker runs on after its handle is released";

    link.onWrite([&](const Bytes& frame) { if (frame == kStopFrame) acknowledge(); });
    EXPECT_EQ(inventory.StopInventory(), 0);
    EXPECT_EQ(thread.joins, 0);
    EXPECT_EQ(thread.releases, 1);
    // Ended before the stop returned: it reads no more.
    const uint64_t idle = link.idleReads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link.idleReads.load(), idle);
    EXPECT_EQ(inventory.StopInventoryWorker(), -1);
}

// ---- A worker whose link went away (closed, replaced or lost) -----------

class EndingListener : public InventoryListener {
public:
    void ReportsStored() override {}
    void WorkerEnded(bool linkGone) override {
        endedWithLinkGone = linkGone;
        ended = true;
    }
    std::atomic<bool> ended{false};
    std::atomic<bool> endedWithLinkGone{false};
};

TEST_F(InventoryTest, WorkerWhoseLinkWentEndsAndKeepsItsReports) {
    EndingListener listener;
    inventory.SetListener(&listener);
    start();
    EXPECT_EQ(inventory.CurrentState(), ContinuousInventory::State::Running);
    link.queueRead(replyFrame(0x83, report(1)));
    ASSERT_TRUE(storedCount(1));

    link.changeConnection();
    ASSERT_TRUE(eventually([&] { return listener.ended.load(); }));
    EXPECT_TRUE(listener.endedWithLinkGone.load());
    EXPECT_EQ(inventory.CurrentState(), ContinuousInventory::State::Interrupted);
    link.queueRead(replyFrame(0x83, report(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link.pendingReads(), 1u) << "the ended worker read the new link";
    EXPECT_EQ(popAll(), std::vector<Bytes>{report(1)});
    inventory.SetListener(nullptr);
}

struct InterruptedStopCase {
    const char* name;
    int acknowledgeAtStopFrame;  // 1 or 2; 0 never
    int32_t result;
    size_t stopFrames;
};

class InterruptedStopTest : public InventoryTest,
                            public ::testing::WithParamInterface<InterruptedStopCase> {};

// Reconnected, the host stops: no worker reads the new link, so the stop
// reads it for the acknowledgement, and a report met meanwhile (a reader
// still streaming) is not stored.
TEST_P(InterruptedStopTest, StopListensForTheAcknowledgementItself) {
    const InterruptedStopCase& c = GetParam();
    start();
    link.changeConnection();
    ASSERT_TRUE(eventually([&] { return thread.starts == 1 && inventory.CurrentState() ==
                                                               ContinuousInventory::State::Interrupted; }));
    const size_t writesBefore = link.writes().size();
    int stopFrames = 0;
    link.onWrite([&](const Bytes& frame) {
        if (frame == kStopFrame && ++stopFrames == c.acknowledgeAtStopFrame) {
            link.queueRead(replyFrame(0x83, report(5)));
            link.queueRead(kStopReply);
        }
    });
    EXPECT_EQ(inventory.StopInventory(), c.result);
    EXPECT_EQ(link.writes().size() - writesBefore, c.stopFrames);
    EXPECT_EQ(inventory.CurrentState(), ContinuousInventory::State::Idle);
    EXPECT_EQ(popAll(), std::vector<Bytes>{});
    EXPECT_EQ(thread.joins, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, InterruptedStopTest,
    ::testing::Values(InterruptedStopCase{"AckToTheFirstStop", 1, 0, 1},
                      InterruptedStopCase{"AckToTheSecondStop", 2, 0, 2},
                      InterruptedStopCase{"NoAck", 0, -1, 2}),
    [](const ::testing::TestParamInfo<InterruptedStopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavoro::inventory

namespace tavoro::inventory {
namespace {

TEST_F(InventoryTest, WorkerStuckInAReadHoldsNeitherStopNorAStartOfASecondWorker) {
    link.stuck = true;
    ASSERT_EQ(inventory.StartInventory(), 0);
    ASSERT_TRUE(eventually([&] { return link.stuckReads.load() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(inventory.StopInventory(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(thread.releases, 1) << "let go, not joined";
    EXPECT_EQ(thread.joins, 0);

    EXPECT_EQ(inventory.StartInventory(), -1);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::WorkerFailed);
    EXPECT_EQ(thread.starts, 1) << "no second worker beside the stuck one";

    link.stuck = false;  // the read returns: the old worker sees its flag and ends
    start();
    EXPECT_EQ(thread.starts, 2);
}

}  // namespace
}  // namespace tavoro::inventory
