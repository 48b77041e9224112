// The store-and-forward queue on disk: order, delivery, restart, damage
// (a table of damaged directories, each reported as reads and seqs), the
// byte cap on disk with its drop counting, the seqs: reserved ahead,
// given back at a stop, never used twice; and the queue written on its own
// thread while another hands its records out.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "disk_queue.h"
#include "test_directory.h"

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DiskQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = test::emptyTestDirectory("queue");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A failed open is recorded as a test failure with the queue's own error text, and the caller
    // gets null.
    std::unique_ptr<DiskQueue> open(uint64_t maxBytes = 1 << 20) {
        auto queue = DiskQueue::open(m_dir, maxBytes);
        EXPECT_TRUE(queue) << (queue ? "" : queue.error());
        return queue ? std::move(queue.value()) : nullptr;
    }
    // One read per record, so lastSeq is simply its seq. The trailing spaces set the record's size
    // and leave the payload valid JSON.
    static QueueRecord record(const std::string& reader, uint64_t seq, size_t payloadBytes = 20) {
        return QueueRecord{reader, seq, 1, "tavoro/dock/" + reader + "/reads",
                           "{\"seq\":" + std::to_string(seq) + "}" + std::string(payloadBytes, ' ')};
    }
    // Takes every record the queue will hand out now: "reader:seq".
    static std::vector<std::string> drain(DiskQueue& queue, std::vector<QueueEntry>* entries = nullptr) {
        std::vector<std::string> seen;
        QueueEntry entry;
        while (queue.next(entry)) {
            seen.push_back(entry.record.reader + ":" + std::to_string(entry.record.lastSeq));
            if (entries) entries->push_back(entry);
        }
        return seen;
    }
    // Acknowledges a run of entries in one step: the position moves to the end of the last one,
    // while the records, reads and bytes to subtract are summed up here. The entries must be in
    // queue order and not empty, since back() is read.
    static void commitAll(DiskQueue& queue, const std::vector<QueueEntry>& entries) {
        uint64_t bytes = 0, reads = 0;
        for (const auto& e : entries) {
            bytes += e.end - e.start;
            reads += e.record.reads;
        }
        queue.commit(entries.back().end, entries.size(), reads, bytes);
    }
    std::vector<std::string> segments() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.path().extension() == ".seg") names.push_back(entry.path().filename());
        return names;
    }

    std::string segmentPath(size_t index) const {
        auto names = segments();
        std::sort(names.begin(), names.end());
        return m_dir + "/" + names.at(index);
    }
    // What the queue takes on disk: every file in its directory.
    uint64_t directoryBytes() const {
        uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.is_regular_file()) bytes += entry.file_size();
        return bytes;
    }

    std::string m_dir;
};

// Five records go in and two are acknowledged, so three are left for the next run. The inner block
// closes the first queue, because a directory admits one open queue at a time. A reader that was
// not seen before has lastSeq 0.
TEST_F(DiskQueueTest, DeliveredRecordsAreNotSentAgainAfterARestartAndTheRestAreInOrder) {
    {
        auto queue = open();
        for (uint64_t seq = 1; seq <= 3; ++seq) queue->append(record("a", seq));
        for (uint64_t seq = 1; seq <= 2; ++seq) queue->append(record("b", seq));
        EXPECT_TRUE(queue->flush());
        std::vector<QueueEntry> taken;
        QueueEntry entry;
        for (int i = 0; i < 2 && queue->next(entry); ++i) taken.push_back(entry);
        commitAll(*queue, taken);
        queue->persist();
        EXPECT_EQ(queue->counts().records, 3u);
    }
    auto queue = open();
    EXPECT_EQ(queue->lastSeq("a"), 3u);
    EXPECT_EQ(queue->lastSeq("b"), 2u);
    EXPECT_EQ(queue->lastSeq("c"), 0u);
    EXPECT_EQ(queue->counts().records, 3u);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:3", "b:1", "b:2"}));
}

TEST_F(DiskQueueTest, ARewindHandsOutAgainWhatWasNotAcknowledged) {
    auto queue = open();
    for (uint64_t seq = 1; seq <= 4; ++seq) queue->append(record("a", seq));
    queue->flush();
    std::vector<QueueEntry> entries;
    ASSERT_EQ(drain(*queue, &entries).size(), 4u);
    // Only a:1 is acknowledged although all four were handed out, so the rewind goes back to a:2
    // and not to the start.
    queue->commit(entries[0].end, 1, 1, entries[0].end - entries[0].start);
    queue->rewind();
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:2", "a:3", "a:4"}));
}

// Damages the one segment twice, each time with the queue closed: first by cutting its last record
// short, then by adding bytes that are no record.
TEST_F(DiskQueueTest, ATornTailIsCutOffAndCountedAndTheQueueGoesOn) {
    {
        auto queue = open();
        for (uint64_t seq = 1; seq <= 3; ++seq) queue->append(record("a", seq));
        queue->flush();
        queue->persist();
    }
    ASSERT_EQ(segments().size(), 1u);
    const std::string segment = m_dir + "/" + segments()[0];
    const auto size = fs::file_size(segment);
    fs::resize_file(segment, size - 5);  // the last record written only in part
    {
        auto queue = open();
        // The three records are equally long, so what is left of the third is the file less two
        // thirds. With 300 bytes in all, 295 remain after the cut, 200 of them whole records, and
        // 95 count as damaged.
        EXPECT_EQ(queue->counts().droppedDamaged, size - 5 - 2 * (size / 3));
        EXPECT_EQ(queue->lastSeq("a"), 3u);  // a seq once written is never used again, even when lost
        queue->append(record("a", 4));
        queue->flush();
        EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:1", "a:2", "a:4"}));
    }
    std::ofstream(segment, std::ios::app) << "garbage that is no record";
    auto queue = open();
    // Nothing was committed after the first drain, so the same three records are handed out again.
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:1", "a:2", "a:4"}));
}

TEST_F(DiskQueueTest, BeyondTheCapTheOldestAreDroppedAndCounted) {
    const uint64_t cap = 64 * 1024;
    auto queue = open(cap);
    const int written = 200;
    for (int seq = 1; seq <= written; ++seq) queue->append(record("a", seq, 1000));
    queue->flush();
    const QueueCounts counts = queue->counts();
    EXPECT_LE(directoryBytes(), cap);
    EXPECT_GT(counts.bytes, cap - 16 * 1024 - 2000);  // what is on disk less at most a segment
    EXPECT_EQ(counts.records + counts.droppedFull, static_cast<uint64_t>(written));
    const auto kept = drain(*queue);
    ASSERT_EQ(kept.size(), counts.records);
    EXPECT_EQ(kept.front(), "a:" + std::to_string(counts.droppedFull + 1));
    EXPECT_EQ(kept.back(), "a:" + std::to_string(written));
}

TEST_F(DiskQueueTest, RecordsWithTheBrokerAreNotDroppedAndDroppedOnesAreNotSentAfterARewind) {
    // After the rewind the five are sent again, and acknowledged before the
    // rest is taken or not: the dropped ones stay dropped either way.
    for (const bool acknowledgedFirst : {false, true}) {
        SCOPED_TRACE(acknowledgedFirst ? "the five acknowledged first" : "all taken at once");
        fs::remove_all(m_dir);
        const uint64_t cap = 64 * 1024;
        auto queue = open(cap);
        for (int seq = 1; seq <= 10; ++seq) queue->append(record("a", seq, 1000));
        queue->flush();
        std::vector<QueueEntry> inflight;
        QueueEntry entry;
        for (int i = 0; i < 5 && queue->next(entry); ++i) inflight.push_back(entry);  // handed to the broker
        for (int seq = 11; seq <= 100; ++seq) queue->append(record("a", seq, 1000));
        queue->flush();
        const uint64_t dropped = queue->counts().droppedFull;
        ASSERT_GT(dropped, 0u);
        queue->rewind();  // the connection went: the five are sent again
        std::vector<std::string> again;
        if (acknowledgedFirst) {
            std::vector<QueueEntry> five;
            for (int i = 0; i < 5 && queue->next(entry); ++i) {
                five.push_back(entry);
                again.push_back(entry.record.reader + ":" + std::to_string(entry.record.lastSeq));
            }
            ASSERT_EQ(five.size(), 5u);
            commitAll(*queue, five);
        }
        for (const std::string& taken : drain(*queue)) again.push_back(taken);
        ASSERT_GE(again.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 5),
                  (std::vector<std::string>{"a:1", "a:2", "a:3", "a:4", "a:5"}));
        EXPECT_EQ(again[5], "a:" + std::to_string(5 + dropped + 1));
        EXPECT_EQ(again.back(), "a:100");
        EXPECT_EQ(again.size() + dropped, 100u);
    }
}

TEST_F(DiskQueueTest, DeliveredSegmentsAreRemovedAndTheSeqOutlivesThem) {
    {
        auto queue = open(128 * 1024);  // 16 KiB segments
        for (int round = 0; round < 4; ++round) {
            for (int i = 1; i <= 50; ++i) queue->append(record("a", round * 50 + i, 500));
            queue->flush();
            std::vector<QueueEntry> entries;
            drain(*queue, &entries);
            commitAll(*queue, entries);
            queue->persist();  // as the forwarder does every 200 ms
        }
        EXPECT_EQ(queue->counts().records, 0u);
        EXPECT_EQ(queue->counts().reads, 0u);
        EXPECT_EQ(queue->counts().bytes, 0u);
        EXPECT_EQ(segments().size(), 1u);
        queue->persist();
    }
    auto queue = open(128 * 1024);
    EXPECT_EQ(queue->lastSeq("a"), 200u);
    EXPECT_TRUE(drain(*queue).empty());
}

TEST_F(DiskQueueTest, OneGatewayPerDirectoryAndADamagedHeadIsRefused) {
    auto first = open();
    auto second = DiskQueue::open(m_dir, 1 << 20);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), HasSubstr("in use by another gateway"));
    // Closed before the head is damaged, so that the next refusal comes from head.json and not
    // from the directory being in use.
    first.reset();

    std::ofstream(m_dir + "/head.json") << "{\"delivered\": ";
    auto damaged = DiskQueue::open(m_dir, 1 << 20);
    ASSERT_FALSE(damaged);
    EXPECT_THAT(damaged.error(), HasSubstr("head.json is damaged"));
}

// The payload alone exceeds the cap of 65536, so making room could not help. The record has a drop
// counter of its own, and the smaller one after it is still queued.
TEST_F(DiskQueueTest, ARecordLargerThanTheWholeQueueIsDroppedAndCounted) {
    auto queue = open(65536);
    queue->append(record("a", 1, 70000));
    queue->append(record("a", 2));
    queue->flush();
    EXPECT_EQ(queue->counts().droppedOversize, 1u);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:2"}));
}

TEST_F(DiskQueueTest, TheFilesNeverTakeMoreThanTheCapWhileDeliveryGoesOnAndTheBrokerIsAway) {
    const uint64_t cap = 64 * 1024;
    auto queue = open(cap);
    uint64_t seq = 0, largest = 0;
    auto write = [&](int records) {
        for (int i = 0; i < records; ++i) queue->append(record("a", ++seq, 300));
        queue->flush();
        largest = std::max(largest, directoryBytes());
    };
    for (int round = 0; round < 20; ++round) {
        write(150);
        // The broker takes half of what waits, then is away for a round.
        std::vector<QueueEntry> entries;
        QueueEntry entry;
        for (int i = 0; i < 75 && queue->next(entry); ++i) entries.push_back(entry);
        if (round % 2 == 0 && !entries.empty()) commitAll(*queue, entries);
        if (round % 2 == 1) queue->rewind();
        queue->persist();
        largest = std::max(largest, directoryBytes());
    }
    EXPECT_LE(largest, cap);
    EXPECT_GT(queue->counts().droppedFull, 0u);
}

TEST_F(DiskQueueTest, AfterTheNewestSegmentWasDroppedWholeARestartWritesPastIt) {
    {
        auto queue = open(65536);  // 16 KiB segments: one of these records each
        for (uint64_t seq = 1; seq <= 4; ++seq) queue->append(record("a", seq, 15000));
        queue->flush();
        QueueEntry entry;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->next(entry));  // at the broker
        // Too large to fit beside them: the unsent one is dropped (its
        // segment with it), and then this one too.
        queue->append(record("a", 5, 20000));
        queue->flush();
        EXPECT_EQ(queue->counts().droppedFull, 2u);
    }  // killed
    auto queue = open(65536);
    queue->append(record("a", 6));
    queue->flush();
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:1", "a:2", "a:3", "a:6"}));
}

TEST_F(DiskQueueTest, SeqsAreHandedOutOnlyUpToTheReservationAndAStopGivesTheRestBack) {
    {
        auto queue = open();
        ASSERT_TRUE(queue->beginSeqs({"a"}));
        EXPECT_EQ(queue->lastSeq("a"), 0u);
        uint64_t seq = 0;
        while (queue->reserveSeq("a", seq + 1)) ++seq;
        EXPECT_GE(seq, 1u);  // the first reservation
        queue->renewSeqs();
        EXPECT_TRUE(queue->reserveSeq("a", seq + 1));  // renewed when it ran out
        for (uint64_t s = 1; s <= seq + 1; ++s) queue->append(record("a", s));
        queue->flush();
        queue->persist();
    }  // killed: no finish()
    // After a reboot (a power cut may have lost the unsynced writes) the
    // start goes on after the synced reservation, further ahead.
    const std::string head = [&] {
        std::ifstream in(m_dir + "/head.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto written = nlohmann::json::parse(head);
    const uint64_t reserved = written["seq"]["a"], reservedForReboot = written["seq_after_reboot"]["a"];
    EXPECT_GT(reservedForReboot, reserved);
    {
        auto rebooted = written;
        rebooted["boot"] = "another boot";
        std::ofstream(m_dir + "/head.json") << rebooted.dump();
        EXPECT_EQ(open()->lastSeq("a"), reservedForReboot);
        std::ofstream(m_dir + "/head.json") << head;
    }
    uint64_t continued = 0;
    {
        ::testing::internal::CaptureStderr();
        auto queue = open();
        ASSERT_TRUE(queue->beginSeqs({"a"}));
        const std::string log = ::testing::internal::GetCapturedStderr();
        continued = queue->lastSeq("a");
        EXPECT_EQ(continued, reserved);  // the same boot: the written reservation holds
        // Whatever the killed run may have handed out is skipped and said.
        EXPECT_GT(queue->skippedSeqs("a"), 0u);
        EXPECT_THAT(log, HasSubstr("reader a continues from seq " + std::to_string(continued + 1)));
        EXPECT_THAT(log, HasSubstr("ended without a stop"));
        ASSERT_TRUE(queue->reserveSeq("a", continued + 1));
        queue->append(record("a", continued + 1));
        queue->flush();
        queue->finish();
    }
    ::testing::internal::CaptureStderr();
    auto queue = open();
    ASSERT_TRUE(queue->beginSeqs({"a"}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // After a stop: on from the last seq given, nothing skipped.
    EXPECT_EQ(queue->lastSeq("a"), continued + 1);
    EXPECT_EQ(queue->skippedSeqs("a"), 0u);
    EXPECT_THAT(log, Not(HasSubstr("in no record")));
}

// A reader added while the queue runs (a reload) gets its lease from the
// writer's thread; one removed and added again keeps its own; a stop gives
// both back, so the next start goes on from their last seqs.
TEST_F(DiskQueueTest, AReaderAddedWhileRunningHasSeqsReservedByTheWriterAndKeepsThemWhenAddedAgain) {
    {
        auto queue = open();
        ASSERT_TRUE(queue->beginSeqs({"a"}));
        ASSERT_TRUE(queue->reserveSeq("a", 1));
        queue->append(record("a", 1));
        queue->requestSeqs({"b"});
        EXPECT_FALSE(queue->awaitSeqs({"b"}, std::chrono::milliseconds(0)));  // the writer has not run yet
        ::testing::internal::CaptureStderr();
        std::thread writer([&] { queue->renewSeqs(); });
        EXPECT_TRUE(queue->awaitSeqs({"b"}, std::chrono::seconds(5)));
        writer.join();
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("reader b continues from seq 1"));
        EXPECT_EQ(queue->lastSeq("b"), 0u);
        for (uint64_t seq = 1; seq <= 3; ++seq) {
            ASSERT_TRUE(queue->reserveSeq("b", seq));
            queue->append(record("b", seq));
        }
        queue->flush();
        // Added again later: the same lease, the seqs go on.
        queue->requestSeqs({"b"});
        ::testing::internal::CaptureStderr();
        queue->renewSeqs();
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("reader b continues from seq 4"));
        EXPECT_TRUE(queue->awaitSeqs({"b"}, std::chrono::milliseconds(0)));
        EXPECT_EQ(queue->lastSeq("b"), 3u);
        EXPECT_FALSE(queue->reserveSeq("b", 100000));  // beyond what head.json holds
        queue->finish();
    }
    auto queue = open();
    EXPECT_EQ(queue->lastSeq("a"), 1u);
    EXPECT_EQ(queue->lastSeq("b"), 3u);
    EXPECT_EQ(queue->skippedSeqs("b"), 0u);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:1", "b:1", "b:2", "b:3"}));
}

// A damaged queue directory, opened: what is handed out, and what the log
// says was lost, in reads and seqs.
struct DamageCase {
    const char* name;
    // Damages the directory; `written` are the records as written, `segment(i)` the i-th segment's path.
    std::function<void(const std::vector<QueueEntry>& written, const std::function<std::string(size_t)>& segment,
                       const std::string& dir)>
        damage;
    std::pair<uint64_t, uint64_t> lostSeqs;  // {0, 0}: none, unless a segment is lost
    int lostSegment;                         // the segment whose reads are lost, or -1
    const char* log;
};

TEST_F(DiskQueueTest, DamageIsSkippedAndReportedAsTheReadsAndSeqsLost) {
    auto flip = [](const std::string& path, uint64_t at) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(at));
        const char byte = static_cast<char>(file.get() ^ 0x20);
        file.seekp(static_cast<std::streamoff>(at));
        file.put(byte);
    };
    const DamageCase cases[] = {
        {"a byte flipped in a payload",
         [&](const auto& written, const auto& segment, const auto&) { flip(segment(0), written[99].start + 40); },
         {100, 100}, -1, "damaged bytes at byte"},
        {"a byte flipped in a length",
         [&](const auto& written, const auto& segment, const auto&) { flip(segment(0), written[99].start + 1); },
         {100, 100}, -1, "damaged bytes at byte"},
        {"a segment emptied", [](const auto&, const auto& segment, const auto&) { fs::resize_file(segment(1), 0); },
         {0, 0}, 1, "is empty; removed"},
        {"a segment deleted", [](const auto&, const auto& segment, const auto&) { fs::remove(segment(1)); }, {0, 0},
         1, "are in no segment"},
        {"the last segment deleted", [](const auto&, const auto& segment, const auto&) { fs::remove(segment(2)); },
         {0, 0}, 2, "the end of the queue is missing"},
        {"the last segment emptied",
         [](const auto&, const auto& segment, const auto&) { fs::resize_file(segment(2), 0); }, {0, 0}, 2,
         "the end of the queue is missing"},
        {"stray files beside the segments",
         [](const auto&, const auto&, const auto& dir) {
             std::ofstream(dir + "/notes.txt") << "x";
             std::ofstream(dir + "/0000000000000000000x.seg") << "x";
             std::ofstream(dir + "/99999999999999999999.seg") << "x";  // beyond 64 bits
             fs::create_directory(dir + "/00000000000000000001.seg");
         },
         {0, 0}, -1, "0000000000000000000x.seg is no part of the queue"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        std::vector<QueueEntry> written;
        {
            auto queue = open(256 * 1024);  // 32 KiB segments
            for (uint64_t seq = 1; seq <= 600; ++seq) queue->append(record("a", seq, 100));
            queue->flush();
            drain(*queue, &written);
            queue->persist();
        }
        ASSERT_EQ(segments().size(), 3u);
        std::pair<uint64_t, uint64_t> lost = c.lostSeqs;
        if (c.lostSegment >= 0) {
            const uint64_t from = std::stoull(fs::path(segmentPath(c.lostSegment)).stem().string());
            const uint64_t to = from + fs::file_size(segmentPath(c.lostSegment));
            for (const auto& e : written)
                if (e.start >= from && e.start < to) {
                    if (lost.first == 0) lost.first = e.record.lastSeq;
                    lost.second = e.record.lastSeq;
                }
        }
        c.damage(written, [&](size_t i) { return segmentPath(i); }, m_dir);
        ::testing::internal::CaptureStderr();
        auto queue = open(256 * 1024);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(queue);
        EXPECT_THAT(log, HasSubstr(c.log));
        std::vector<std::string> expected;
        for (uint64_t seq = 1; seq <= 600; ++seq)
            if (seq < lost.first || seq > lost.second) expected.push_back("a:" + std::to_string(seq));
        EXPECT_EQ(drain(*queue), expected);
        const uint64_t lostReads = lost.first ? lost.second - lost.first + 1 : 0;
        EXPECT_EQ(queue->counts().damagedReads, lostReads);
        if (lostReads) {
            const std::string seqs = lostReads > 1 ? "seqs " + std::to_string(lost.first) + " to " + std::to_string(lost.second)
                                                   : "seq " + std::to_string(lost.first);
            EXPECT_THAT(log, HasSubstr("lost: a " + seqs + " (" + std::to_string(lostReads) + " reads)"));
        }
        EXPECT_EQ(queue->lastSeq("a"), 600u);
    }
}

TEST_F(DiskQueueTest, AHeadDeliveredBeyondTheSegmentsRefusesTheStartAndSaysWhatToDo) {
    {
        auto queue = open();
        for (uint64_t seq = 1; seq <= 5; ++seq) queue->append(record("a", seq));
        queue->flush();
        queue->persist();
    }
    std::ofstream(m_dir + "/head.json") << R"({"delivered": 1000000, "seq": {"a": 5}})";
    auto refused = DiskQueue::open(m_dir, 1 << 20);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("delivered up to byte 1000000, but its last segment ends at byte"));
    EXPECT_THAT(refused.error(), HasSubstr("set \"delivered\" in head.json to 0"));
    EXPECT_EQ(segments().size(), 1u);  // nothing touched
}

}  // namespace
}  // namespace tavoro::gateway

namespace tavoro::gateway {
namespace {

// With its writer thread the queue is written on one thread and read on
// another: readers append from theirs while the forwarder's thread takes
// records (from memory when they were just written, from the segments when
// it is behind or after a rewind), commits them, and now and then rewinds
// as a lost connection does. Every record comes out whole, in order per
// reader and, rewinds aside, once; under a small cap the reads missing are
// exactly those counted as dropped.
TEST_F(DiskQueueTest, WrittenOnItsOwnThreadItHandsEveryRecordInOrderToAnother) {
    using namespace std::chrono;
    struct Case {
        uint64_t maxBytes;
        bool drops;
    };
    for (const Case c : {Case{64 << 20, false}, Case{64 * 1024, true}}) {
        SCOPED_TRACE("max_bytes " + std::to_string(c.maxBytes));
        fs::remove_all(m_dir);
        auto queue = open(c.maxBytes);
        ASSERT_TRUE(queue);
        std::atomic<int> wakes{0};
        queue->startWriter([&] { ++wakes; });
        constexpr uint64_t kPerReader = 20000;
        std::atomic<int> appending{2};
        std::vector<std::thread> readers;
        for (const std::string name : {"a", "b"})
            readers.emplace_back([&, name] {
                for (uint64_t seq = 1; seq <= kPerReader; ++seq) queue->append(record(name, seq));
                --appending;
            });
        std::map<std::string, uint64_t> last;
        uint64_t delivered = 0, passes = 0;
        std::vector<QueueEntry> window;
        const auto deadline = steady_clock::now() + seconds(60);
        while (steady_clock::now() < deadline) {
            QueueEntry entry;
            while (window.size() < 50 && queue->next(entry)) {
                const std::string seq = std::to_string(entry.record.lastSeq);
                EXPECT_EQ(entry.record.payload.rfind("{\"seq\":" + seq + "}", 0), 0u) << entry.record.payload;
                EXPECT_EQ(entry.record.topic, "tavoro/dock/" + entry.record.reader + "/reads");
                window.push_back(std::move(entry));
            }
            if (window.empty()) {
                if (appending == 0 && !queue->hasPendingAppends() && queue->counts().records == 0) break;
                std::this_thread::sleep_for(milliseconds(1));
                continue;
            }
            if (++passes % 40 == 0) {
                queue->rewind();
                window.clear();
                continue;
            }
            for (const QueueEntry& e : window) {
                EXPECT_GT(e.record.lastSeq, last[e.record.reader]) << e.record.reader;
                last[e.record.reader] = e.record.lastSeq;
            }
            delivered += window.size();
            commitAll(*queue, window);
            window.clear();
        }
        for (auto& reader : readers) reader.join();
        const QueueCounts counts = queue->counts();
        EXPECT_EQ(counts.records, 0u);
        EXPECT_EQ(delivered + counts.droppedFull, 2 * kPerReader);
        EXPECT_EQ(counts.droppedFull > 0, c.drops) << counts.droppedFull << " dropped";
        if (!c.drops) {
            EXPECT_EQ(last, (std::map<std::string, uint64_t>{{"a", kPerReader}, {"b", kPerReader}}));
        }
        EXPECT_GT(wakes.load(), 0);
        queue->finish();
    }
}

}  // namespace
}  // namespace tavoro::gateway
