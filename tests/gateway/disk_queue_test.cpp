// The store-and-forward queue on disk: order, delivery, restart, damage,
// the byte cap with its drop counting, and the seq kept with it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "disk_queue.h"

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DiskQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "/queue-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::unique_ptr<DiskQueue> open(uint64_t maxBytes = 1 << 20) {
        auto queue = DiskQueue::open(m_dir, maxBytes);
        EXPECT_TRUE(queue) << (queue ? "" : queue.error());
        return queue ? std::move(queue.value()) : nullptr;
    }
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

    // What the queue takes on disk: every file in its directory.
    uint64_t directoryBytes() const {
        uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.is_regular_file()) bytes += entry.file_size();
        return bytes;
    }

    std::string m_dir;
};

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
    queue->commit(entries[0].end, 1, 1, entries[0].end - entries[0].start);
    queue->rewind();
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:2", "a:3", "a:4"}));
}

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
        EXPECT_EQ(queue->counts().droppedDamaged, size - 5 - 2 * (size / 3));
        EXPECT_EQ(queue->lastSeq("a"), 3u);  // a seq once written is never used again, even when lost
        queue->append(record("a", 4));
        queue->flush();
        EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:1", "a:2", "a:4"}));
    }
    std::ofstream(segment, std::ios::app) << "garbage that is no record";
    auto queue = open();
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
    const auto again = drain(*queue);
    ASSERT_GE(again.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 5),
              (std::vector<std::string>{"a:1", "a:2", "a:3", "a:4", "a:5"}));
    EXPECT_EQ(again[5], "a:" + std::to_string(5 + dropped + 1));
    EXPECT_EQ(again.back(), "a:100");
    EXPECT_EQ(again.size() + dropped, 100u);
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
    first.reset();

    std::ofstream(m_dir + "/head.json") << "{\"delivered\": ";
    auto damaged = DiskQueue::open(m_dir, 1 << 20);
    ASSERT_FALSE(damaged);
    EXPECT_THAT(damaged.error(), HasSubstr("head.json is damaged"));
}

TEST_F(DiskQueueTest, ARecordLargerThanTheWholeQueueIsDroppedAndCounted) {
    auto queue = open(65536);
    queue->append(record("a", 1, 70000));
    queue->append(record("a", 2));
    queue->flush();
    EXPECT_EQ(queue->counts().droppedOversize, 1u);
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a:2"}));
}

}  // namespace
}  // namespace tavoro::gateway
