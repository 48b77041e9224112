// The store-and-forward queue: every message for `P/G/R/reads` is written
// here first and leaves only when the broker has acknowledged it, so reads
// survive a broker that is away and a gateway that restarts.
//
// On disk, in its own directory (locked while a gateway uses it):
//   <offset>.seg  segments of records, named by the byte offset of their
//                 first record in the queue's whole history;
//   head.json     the offset up to which everything was delivered, and the
//                 highest seq per reader written so far (kept with the
//                 queue, so a restart never uses a seq twice).
// A record is [length][CRC-32][body]; a torn or damaged tail (a crash in
// the middle of a write) is cut off when the queue is opened.
//
// Bounded by max_bytes of undelivered records: when a new record does not
// fit, the oldest not yet handed to the broker are dropped and counted.
//
// Threads: append() from any thread; everything else from one thread (the
// MQTT forwarder), which also writes the appended records out with flush().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reader_link.h"

namespace tavoro::gateway {

struct QueueRecord {
    std::string reader;
    uint64_t lastSeq = 0;  // the highest seq among its reads
    uint32_t reads = 0;    // reads it carries (1, or a batch)
    std::string topic;
    std::string payload;
};

struct QueueEntry {
    QueueRecord record;
    uint64_t start = 0;  // queue offset of the record
    uint64_t end = 0;    // offset just after it
};

struct QueueCounts {
    uint64_t records = 0;  // written and not yet delivered
    uint64_t reads = 0;    // the reads in them
    uint64_t bytes = 0;
    uint64_t droppedFull = 0;      // reads dropped because the queue was full
    uint64_t droppedOversize = 0;  // reads in a record larger than the whole queue
    uint64_t droppedDamaged = 0;   // bytes found damaged when the queue was opened
    uint64_t droppedWriteError = 0;  // reads that could not be written
    uint64_t pendingAppends = 0;     // appended, not yet written
};

class DiskQueue {
public:
    // Opens (creating it when missing) and recovers the queue in `dir`.
    static Result<std::unique_ptr<DiskQueue>> open(const std::string& dir, uint64_t maxBytes);
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // The highest seq of each reader the queue has seen, from head.json and
    // every record on disk.
    uint64_t lastSeq(const std::string& reader) const;

    // Any thread: takes a record; it is on disk after the next flush().
    // While 8 MiB wait to be written, it waits (up to a second) for the
    // writer: memory stays bounded when reads come faster than they can be
    // stored, and the reader's own buffer takes up the difference.
    void append(QueueRecord record);
    bool hasPendingAppends() const;

    // Writes what was appended (dropping the oldest undelivered records
    // when the cap demands it). Returns false when nothing was pending.
    bool flush();
    // The next record after the read position, or false when none is written.
    bool next(QueueEntry& out);
    // The read position back to the delivered position (the broker went
    // away: what was handed to it is sent again).
    void rewind();
    // Everything before `offset` (an entry's end) is delivered: `records`
    // records holding `reads` reads in `bytes` bytes since the last commit.
    void commit(uint64_t offset, uint64_t records, uint64_t reads, uint64_t bytes);
    uint64_t readPosition() const { return m_cursor; }
    uint64_t deliveredPosition() const { return m_committed; }
    // Writes head.json when it changed (delivered position, seqs).
    void persist();

    QueueCounts counts() const;
    const std::string& directory() const { return m_dir; }

private:
    struct Segment {
        uint64_t start = 0;
        uint64_t end = 0;  // offset after its last record
        int fd = -1;
        std::string path;
    };
    struct Skip {
        uint64_t from, to;  // dropped while records before them were with the broker
    };

    DiskQueue(std::string dir, uint64_t maxBytes, int lockFd);
    Outcome recover();
    Outcome scanSegment(Segment& segment);
    Segment* segmentAt(uint64_t offset);
    // Moves the read position over dropped records and gaps between segments.
    void settleCursor();
    bool readRecordAt(uint64_t offset, QueueRecord* record, uint64_t& end);
    void dropOldestUnsent();
    void removeDeliveredSegments();
    bool openNewSegment();
    void noteSeq(const std::string& reader, uint64_t seq);

    const std::string m_dir;
    const uint64_t m_maxBytes;
    const uint64_t m_segmentBytes;
    int m_lockFd = -1;

    mutable std::mutex m_appendMutex;
    std::condition_variable m_appendRoom;
    std::vector<QueueRecord> m_appended;
    size_t m_appendedBytes = 0;

    std::map<uint64_t, Segment> m_segments;
    uint64_t m_tail = 0;       // offset after the last record written
    uint64_t m_cursor = 0;     // next record to hand out
    uint64_t m_committed = 0;  // everything before it delivered
    std::vector<Skip> m_skips;
    std::map<std::string, uint64_t> m_seqs;  // highest seq written per reader
    bool m_headDirty = false;

    mutable std::mutex m_countsMutex;  // counts are read by /metrics on other threads
    QueueCounts m_counts;

    // Read-ahead buffer of the segment being read.
    std::vector<uint8_t> m_readBuffer;
    uint64_t m_readBufferStart = 0;
};

}  // namespace tavoro::gateway
