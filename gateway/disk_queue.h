// The store-and-forward queue: every message for `P/G/R/reads` is written
// here first and leaves only when the broker has acknowledged it, so reads
// survive a broker that is away and a gateway that restarts.
//
// On disk, in its own directory (locked while a gateway uses it):
//   <offset>.seg  segments of records (queue_records.h), named by the byte
//                 offset of their first record in the queue's whole history;
//   head.json     the offset up to which everything was delivered, and per
//                 reader: `seq`, the highest seq that may have been handed
//                 out (no seq at or below it is ever given again), with
//                 `seq_after_reboot` for a start after a reboot (`boot`
//                 names the boot it was written in), `written`, the highest
//                 seq written to a record, and `passed`, the highest seq
//                 delivered or dropped; the parts dropped (`skipped`).
//
// The order that keeps a seq from being used twice, whatever ends the
// process: a reader's seqs are handed out only up to a reservation that
// head.json already holds (written; a second one further ahead, synced,
// counts after a reboot, which may lose unsynced writes); the reservations
// are renewed ahead of use and given back at a clean stop, so a restart
// after a stop goes on gap-free and one after SIGKILL skips what the
// previous run may have handed out and not queued (it says which seqs,
// and counts them). head.json is written (and synced) before any segment
// is deleted.
//
// Damage found at the start is skipped record by record (each record
// carries a CRC-32) and reported as reads and seq ranges; a missing or
// emptied segment too. An impossible head.json refuses the start.
//
// Bounded by max_bytes on disk (segments and head.json): when a new record
// does not fit, the oldest records not yet handed to the broker are
// dropped and counted (a segment goes once all in it is delivered or
// dropped; head.json lists the dropped parts); when all that is left is at
// the broker, the new record is dropped instead.
//
// A write that fails (a full or read-only disk) drops the reads that could
// not be written, keeps their seqs, and is reported once (and every 10 s
// while it lasts) in the log and through the fault listener.
//
// Threads: append(), reserveSeq() and waitForSeq() from any thread; the
// cursor (next(), rewind(), commit()) from one thread, the MQTT
// forwarder's; the writing (flush(), renewSeqs(), persist()) on the
// queue's own writer thread once startWriter() ran (before that, on the
// caller's). So publishing never waits for the disk: the forwarder hands
// out the records just written from memory, and reads older ones back
// from their segment only when it is behind (a backlog, a reconnect).
//
// Its parts: disk_queue.cpp writes (appended records into segments under
// the cap, head.json, write faults); disk_queue_recovery.cpp opens and
// checks a directory; disk_queue_seqs.cpp reserves seqs; and
// disk_queue_cursor.cpp reads records out and takes acknowledgements. The
// record format is queue_records.h's, the files' system calls queue_files.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue_records.h"
#include "reader_link.h"

namespace tavoro::gateway {

struct QueueEntry {
    QueueRecord record;
    uint64_t start = 0;  // queue offset of the record
    uint64_t end = 0;    // offset just after it
};

struct QueueCounts {
    uint64_t records = 0;  // written and not yet delivered
    uint64_t reads = 0;    // the reads in them
    uint64_t bytes = 0;
    uint64_t diskBytes = 0;        // the segments' size on disk (delivered records not yet removed included)
    uint64_t droppedFull = 0;      // reads dropped because the queue was full
    uint64_t droppedOversize = 0;  // reads in a record larger than the whole queue
    uint64_t droppedDamaged = 0;   // bytes found damaged when the queue was opened
    uint64_t damagedReads = 0;     // reads lost in damaged or missing parts found when it was opened
    uint64_t droppedWriteError = 0;  // reads that could not be written (or their seq could not be recorded)
    uint64_t pendingAppends = 0;     // appended, not yet written
};

class DiskQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Opens (creating it when missing) and recovers the queue in `dir`.
    static Result<std::unique_ptr<DiskQueue>> open(const std::string& dir, uint64_t maxBytes);
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // The highest seq of a reader that may have been handed out before:
    // its next read gets the one after it. Any thread once the reader has
    // its lease (beginSeqs(), awaitSeqs()); before the writer runs otherwise.
    uint64_t lastSeq(const std::string& reader) const;
    // Seqs the opening skipped for a reader: handed out (or reserved) by the
    // previous run and found in no record.
    uint64_t skippedSeqs(const std::string& reader) const;

    // Before the readers start: reserves the first seqs of every reader
    // (durably), and logs per reader the seq it continues from and what the
    // previous run may have lost. Fails when head.json cannot be written.
    Outcome beginSeqs(const std::vector<std::string>& readers);
    // A reader added while the queue runs (a reload): requestSeqs() from any
    // thread asks the writer's thread to do at its next renewSeqs() what
    // beginSeqs() does; awaitSeqs() waits up to `timeout` for that and says
    // whether it happened. A reader that had seqs before in this run keeps
    // its lease and goes on from its last seq.
    void requestSeqs(const std::vector<std::string>& readers);
    bool awaitSeqs(const std::vector<std::string>& readers, std::chrono::milliseconds timeout);
    // Any thread: whether `seq` (the reader's next) may be given now; it
    // then counts as handed out. False when it is beyond the reservation.
    bool reserveSeq(const std::string& reader, uint64_t seq);
    // Any thread: waits (up to a second, not at all while the queue cannot
    // be written) for the reservation to reach `seq`; false when it did not:
    // the read is dropped and counted as a write error.
    bool waitForSeq(const std::string& reader, uint64_t seq);
    // Renews the reservations that run low (head.json written first, and
    // synced when the reservation for a reboot moves). The forwarder's
    // thread, often.
    void renewSeqs();

    // Any thread: takes a record; it is on disk after the next flush().
    // While 8 MiB wait to be written, it waits (up to a second) for the
    // writer: memory stays bounded when reads come faster than they can be
    // stored, and the reader's own buffer takes up the difference.
    void append(QueueRecord record);
    // Appended and not yet written (or being written).
    bool hasPendingAppends() const;

    // Writes what was appended, at most about `maxBytes` of it (making room
    // under the cap first). Returns false when nothing was pending.
    bool flush(size_t maxBytes = SIZE_MAX);
    // A thread of the queue's own from now on writes what is appended (in
    // pieces, each then published at once), renews the seq reservations and
    // persists; `written` is called on it after each piece. Ended by finish().
    void startWriter(std::function<void()> written);
    // The next record after the read position, or false when none is written.
    bool next(QueueEntry& out);
    // The read position back to the delivered position (the broker went
    // away: what was handed to it is sent again).
    void rewind();
    // Everything before `offset` (an entry's end) is delivered: `records`
    // records holding `reads` reads in `bytes` bytes since the last commit.
    void commit(uint64_t offset, uint64_t records, uint64_t reads, uint64_t bytes);
    uint64_t readPosition() const;
    uint64_t deliveredPosition() const;
    // Writes head.json when it changed, then removes the segments wholly
    // delivered.
    void persist();
    // The last write of a stop (the writer thread ended, everything
    // appended written): the reservations are given back to the seqs handed
    // out, so the next start goes on without a gap.
    void finish();

    QueueCounts counts() const;
    // Why the queue cannot be written (as told: see tellFault()), or empty.
    std::string writeFault() const;
    // Called (on the forwarder's thread, from persist()) when the queue
    // stops or starts being writable: the reason, or empty once writable.
    void setFaultListener(std::function<void(const std::string&)> listener);
    const std::string& directory() const { return m_dir; }

private:
    struct Segment {
        uint64_t start = 0;
        uint64_t end = 0;  // offset after its last record
        int fd = -1;
        std::string path;
    };
    struct Skip {
        uint64_t from, to;  // not to be handed out: dropped while records before them were with the broker, or damaged
    };
    struct SeqLease {
        std::atomic<uint64_t> issued{0};    // the highest seq handed out
        std::atomic<uint64_t> reserved{0};  // the highest seq head.json holds
        uint64_t block = 0;                 // seqs reserved at a time
        Clock::time_point renewedAt;
        uint64_t issuedAtRenewal = 0;
    };
    struct HandedOut {
        uint64_t end;
        std::string reader;
        uint64_t lastSeq;
    };
    enum class FaultKind { Segment, Head };

    using StateLock = std::unique_lock<std::mutex>;

    DiskQueue(std::string dir, uint64_t maxBytes, int lockFd);
    void runWriter();
    void stopWriter();
    // flush()'s part under the lock (released while a segment is written).
    void writeRecords(std::vector<QueueRecord> records, std::vector<std::string> encoded, StateLock& lock);
    // Keeps a record just written for next(), within kFreshBytes.
    void keepFresh(QueueRecord record, uint64_t start, uint64_t end);
    Outcome recover();
    // What the opening found of a reader's seqs in no record, for the line
    // that tells where it continues ("; seqs A to B are in no record: ..."), or empty.
    std::string unqueuedNote(const std::string& reader) const;
    Segment* segmentAt(uint64_t offset);
    // Whether every byte from `from` to `to` is delivered or skipped.
    bool passed(uint64_t from, uint64_t to) const;
    // Moves the read position over skipped records and gaps between segments.
    void settleCursor();
    bool readRecordAt(uint64_t offset, QueueRecord* record, uint64_t& end);
    void dropOldestUnsent();
    // Removes the wholly delivered segments, the active one too when asked
    // (its successor is opened by the next write); head.json first.
    // `lock`, when given, is let go while head.json is written.
    bool removeDeliveredSegments(bool activeToo, StateLock* lock = nullptr);
    bool openNewSegment();
    uint64_t diskBudget() const;
    Outcome leaseSeqs(const std::vector<std::string>& readers);
    SeqLease* leaseOf(const std::string& reader) const;
    void noteSeq(const std::string& reader, uint64_t seq);
    void noteWritten(const std::string& reader, uint64_t seq);
    void notePassed(const std::string& reader, uint64_t seq);
    bool writeHead(bool durable, StateLock* lock = nullptr);
    void noteFault(FaultKind kind, const std::string& what);
    void clearFault(FaultKind kind);
    // Tells the listener (and the log) when the queue became writable or
    // stopped being so: at persist()'s pace, so a fault that comes and goes
    // many times a second is told a few times a second at most.
    void tellFault();

    const std::string m_dir;
    const uint64_t m_maxBytes;
    const uint64_t m_segmentBytes;
    int m_lockFd = -1;

    mutable std::mutex m_appendMutex;
    std::condition_variable m_appendRoom;
    std::condition_variable m_appendedSome;  // wakes the writer
    std::deque<QueueRecord> m_appended;
    size_t m_appendedBytes = 0;
    size_t m_beingWritten = 0;  // taken from m_appended by flush(), not yet counted as written or dropped
    bool m_writerWanted = false;  // a renewal or the stop waits for the writer

    std::thread m_writer;
    bool m_writerStop = false;  // under m_appendMutex
    std::function<void()> m_onWritten;

    // Everything below (but the leases' atomics and the counts) is under
    // m_stateMutex: the writer and the forwarder's thread share it, each
    // holding it only for bookkeeping, never across a write to a segment.
    mutable std::mutex m_stateMutex;
    // Records written and not yet handed out, newest last, in queue order
    // and gap-free up to m_tail: next() takes them from here.
    std::deque<QueueEntry> m_fresh;
    uint64_t m_freshBytes = 0;

    std::map<uint64_t, Segment> m_segments;
    uint64_t m_tail = 0;       // offset after the last record written
    uint64_t m_cursor = 0;     // next record to hand out
    uint64_t m_committed = 0;  // everything before it delivered
    std::vector<Skip> m_skips;
    std::deque<HandedOut> m_handedOut;  // handed to the broker, not yet committed
    std::map<std::string, uint64_t> m_seqs;     // high-water mark per reader (head.json `seq`)
    std::map<std::string, uint64_t> m_seqsAfterReboot;  // the same, synced, for a start after a reboot
    std::string m_bootId;
    std::map<std::string, uint64_t> m_written;  // highest seq written per reader
    std::map<std::string, uint64_t> m_passed;   // highest seq delivered or dropped per reader
    std::map<std::string, uint64_t> m_skipped;  // seqs skipped at the opening per reader
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_unqueued;  // per reader: seqs in no record (from, to)
    bool m_previousStopClean = false;
    bool m_stoppedCleanly = false;
    bool m_headDirty = false;
    uint64_t m_headBytes = 0;

    // Leases are added (beginSeqs(), then a reload's readers on the writer's
    // thread) and never removed, so a lease found stays valid.
    std::map<std::string, std::unique_ptr<SeqLease>> m_leases;
    mutable std::shared_mutex m_leasesMutex;  // the map itself: readers' threads find, the writer adds
    std::mutex m_leaseMutex;
    std::vector<std::string> m_seqsRequested;  // under m_leaseMutex
    std::condition_variable m_leaseGrown;
    Clock::time_point m_renewTried;

    mutable std::mutex m_countsMutex;  // counts and faults are read by /metrics and /healthz on other threads
    QueueCounts m_counts;
    std::string m_segmentFault, m_headFault;
    std::atomic<bool> m_faulted{false};
    Clock::time_point m_faultLogged;
    Clock::time_point m_lastFaultAt;
    uint64_t m_dropsAtFaultLog = 0;
    std::string m_faultTold;  // the fault as told, empty when none
    std::function<void(const std::string&)> m_faultListener;

    // Read-ahead buffer of the segment being read.
    std::vector<uint8_t> m_readBuffer;
    uint64_t m_readBufferStart = 0;
};

}  // namespace tavoro::gateway
