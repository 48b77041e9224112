// Continuous inventory: the reader streams tag reports while the
// InventoryWorker thread stores them in the TagReportRing; the host starts
// and stops it and pops the reports.
//
// The host thread calls every public function except InventoryWorker, one
// call at a time. Every wait goes through LinkPort::sleepMs, except the
// worker's: at any rate it rests (restMs) after each read that did not fill
// its buffer, so that one wake-up takes what a rest's time brought; once
// the link has been quiet for a while it waits for the next bytes
// (awaitBytes) instead, waking for nothing else; once a stop is under way it
// reads without rest, waiting for bytes (waitForBytes) after each empty
// read, so the stop reply is seen as it arrives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "reader/inventory/inventory_scanner.h"
#include "reader/inventory/tag_report_ring.h"
#include "reader/inventory/worker_thread.h"
#include "reader/link/link_port.h"

namespace tavoro::inventory {

constexpr uint8_t kStopInventoryCode = 0x8C;
constexpr uint8_t kStartInventoryCode = 0x82;
constexpr uint8_t kStartInventoryPayload[] = {0x00, 0x00};

constexpr uint32_t kReaderStopSettleMs = 50;    // after the stop frame, before the worker starts
constexpr uint32_t kWorkerStartSettleMs = 1;    // after the worker starts, before the start frame
constexpr uint32_t kOldWorkerNoticeMs = 100;    // for a worker that may be running to see its flag
constexpr uint32_t kWorkerStopMs = 10;          // after raising stopRequested
constexpr uint32_t kAcknowledgePollMs = 1;
constexpr uint32_t kAcknowledgePolls = 10;
// A reader acknowledges a stop behind the reports it has queued: while they
// keep arriving the wait for the acknowledgement goes on, up to this long
// per stop frame, so that every report sent before it is stored.
constexpr uint32_t kStopBacklogLimitMs = 1000;
constexpr uint32_t kAfterStopMs = 5;
constexpr uint32_t kIdleWaitMs = 1;             // the worker's wait after an empty read during a stop
// The worker's rest after a read that did not fill its buffer: the reports
// wait in the system's buffers meanwhile, and a stop ends the rest. At the
// serial line rate a rest gathers 58 bytes; what a rest brought beyond a
// read's 4000 bytes is read without rest until a read no longer fills the
// buffer.
constexpr uint32_t kStreamRestMs = 5;
// A stream that brings this much per millisecond of rest (16,000 reports/s)
// would fill a small buffer within a rest (a pty holds about 12 KB): the
// worker then rests kBusyRestMs instead, until a rest brings less again.
constexpr int64_t kBusyBytesPerMs = 400;
constexpr uint32_t kBusyRestMs = 1;
// A link that brought nothing for this long is quiet: the worker then waits
// for its next bytes, up to kQuietWaitLimitMs at a time, instead of waking
// at the rests' pace. Where the port cannot be waited on (a Windows COM
// port) it rests kQuietRestMs instead: 230 bytes at the serial line rate,
// under half the 512-byte queue the library asks of that port.
constexpr uint32_t kQuietAfterMs = 25;
constexpr uint32_t kQuietWaitLimitMs = 250;
constexpr uint32_t kQuietRestMs = 20;
// How long a stop waits for the worker to end. It ends within one read, and
// reads never block; a worker still running past this is stuck, and the host
// is not held with it.
constexpr uint32_t kWorkerEndLimitMs = 2000;

constexpr int32_t kWorkerReadSize = 4000;
constexpr int32_t kWorkerBufferSize = 20000;
constexpr int32_t kDrainSize = 256;

// Told of the worker's progress, on the worker's thread. Must be quick and
// must not call back into the inventory.
class InventoryListener {
public:
    virtual ~InventoryListener() = default;
    virtual void ReportsStored() = 0;    // after a read that stored at least one report
    virtual void WorkerEnded(bool linkGone) = 0;  // the worker's last act
};

class ContinuousInventory {
public:
    ContinuousInventory(LinkPort& link, TagReportRing& ring, WorkerThread& thread,
                        uint32_t workerEndLimitMs = kWorkerEndLimitMs,
                        uint32_t stopBacklogLimitMs = kStopBacklogLimitMs)
        : link(link),
          ring(ring),
          thread(thread),
          workerEndLimitMs(workerEndLimitMs),
          stopBacklogLimitMs(stopBacklogLimitMs) {}
    ContinuousInventory(const ContinuousInventory&) = delete;
    ContinuousInventory& operator=(const ContinuousInventory&) = delete;

    // UHFInventory: stop the reader, (re)start the worker, start the reader.
    // -1 when the start frame could not be written, or no thread could be
    // created or an earlier worker has not ended (then no start frame is sent).
    int32_t StartInventory();
    // UHFStopGet: stop the reader and the worker; 0 when the reader
    // acknowledged the stop. When the worker's link has gone meanwhile (the
    // host closed or reopened it, or it was found lost), no worker reads the
    // new link: this thread watches for the acknowledgement itself.
    // acknowledgePolls: the 1 ms looks after each stop frame (UHFStopGet's
    // 10; callers of their own may wait longer for a busy reader). They
    // count the looks that found no byte come in since the one before: while
    // the worker still receives (the reader's queued reports ahead of its
    // acknowledgement), the wait goes on, up to stopBacklogLimitMs.
    int32_t StopInventory(uint32_t acknowledgePolls = kAcknowledgePolls);

    int32_t StartInventoryWorker();
    int32_t StopInventoryWorker();
    // ClosePort's part: the thread is released, the worker still counts as
    // started and runs on until a stop raises its flag.
    void ReleaseWorkerHandle();

    // The thread routine: resets the ring, then reads and scans the link
    // until stopRequested is exactly 1 or the link it started on is gone
    // (closed, replaced or lost: LinkPort::connection() changed). Reports
    // it stored stay in the ring.
    void InventoryWorker();

    bool StopAcknowledgedSeen() const { return stopAcknowledged.load() != 0; }

    enum class State : int32_t {
        Idle = 0,         // no worker started, or stopped
        Running = 1,      // started and its link is the one in use
        Interrupted = 2,  // started, but its link has gone: it reads no more
    };
    // Safe from any thread.
    State CurrentState() const;

    // Set before the first start; null for none.
    void SetListener(InventoryListener* listener) { this->listener = listener; }

private:
    static void WorkerEntry(void* self);
    bool AwaitAcknowledge(uint32_t polls);
    bool ListenForAcknowledge(uint32_t polls);
    bool LinkGone() const;
    void RaiseStopRequested();
    void StoreReports(InventoryScanner& scanner, const uint8_t* received, int32_t got);
    void Drain();
    bool AwaitWorkerEnd();

    LinkPort& link;
    TagReportRing& ring;
    WorkerThread& thread;
    const uint32_t workerEndLimitMs;
    const uint32_t stopBacklogLimitMs;

    std::atomic<uint8_t> stopRequested{0};
    std::atomic<uint8_t> stopAcknowledged{0};
    // Bytes the worker has read, for the stop's wait (worker writes).
    std::atomic<uint64_t> bytesReceived{0};
    // Raised by the host from the first stop frame on: the worker then reads
    // without resting or waiting for a quiet link. Cleared for each new worker.
    std::atomic<bool> stopUnderWay{false};
    InventoryListener* listener = nullptr;

    // The link's connection the worker started on, and whether a worker
    // counts as started (workerStarted, for threads other than the host's).
    std::atomic<uint64_t> workerConnection{0};
    std::atomic<bool> started{false};

    // Host-side bookkeeping of the worker.
    bool workerStarted = false;
    bool threadHeld = false;

    // Set by the host before the thread is created, cleared by the worker as
    // its last act: lets a stop wait even when ClosePort released the thread.
    std::mutex lifeLock;
    std::condition_variable lifeChanged;
    bool workerLive = false;
};

}  // namespace tavoro::inventory
