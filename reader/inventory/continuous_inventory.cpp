#include "continuous_inventory.h"

#include <chrono>

#include "reader/link/call_detail.h"
#include "reader/link/transaction.h"
#include "reader/trace/library_trace.h"

namespace tavoro::inventory {

namespace {

void recordWriteFailure(CallDetail& detail) {
    detail.result = static_cast<int32_t>(TransactionResult::WriteFailed);
    detail.refusal = Refusal::Transaction;
}

}  // namespace

int32_t ContinuousInventory::StartInventory() {
    CallDetail& detail = beginCall(kStartInventoryCode);
    // Ends whatever inventory the reader may still be running; its reply, if
    // any, reaches the new worker, which skips it.
    SendCommandOnly(link, kStopInventoryCode, nullptr, 0);
    link.sleepMs(kReaderStopSettleMs);
    if (StartInventoryWorker() != 0) {
        detail.refusal = Refusal::WorkerFailed;
        return -1;
    }
    link.sleepMs(kWorkerStartSettleMs);
    if (SendCommandOnly(link, kStartInventoryCode, kStartInventoryPayload,
                        sizeof kStartInventoryPayload) != 0) {
        recordWriteFailure(detail);
        return -1;
    }
    return 0;
}

int32_t ContinuousInventory::StopInventory(uint32_t acknowledgePolls) {
    CallDetail& detail = beginCall(kStopInventoryCode);
    stopAcknowledged = 0;
    stopUnderWay = true;
    link.endRest();
    if (SendCommandOnly(link, kStopInventoryCode, nullptr, 0) != 0) {
        stopUnderWay = false;  // the worker is left running, as it was
        recordWriteFailure(detail);
        Drain();
        return -1;
    }
    const bool hostListens = LinkGone();
    auto acknowledge = [&] {
        return hostListens ? ListenForAcknowledge(acknowledgePolls) : AwaitAcknowledge(acknowledgePolls);
    };
    bool acknowledged = acknowledge();
    if (!acknowledged) {
        link.sleepMs(kAfterStopMs);
        stopAcknowledged = 0;
        SendCommandOnly(link, kStopInventoryCode, nullptr, 0);
        acknowledged = acknowledge();
    }
    StopInventoryWorker();
    link.sleepMs(kAfterStopMs);
    Drain();
    if (!acknowledged) {
        detail.refusal = Refusal::NotAcknowledged;
        return -1;
    }
    return 0;
}

int32_t ContinuousInventory::StartInventoryWorker() {
    if (stopRequested == 0) {
        // A worker may be running: give it time to see the flag.
        RaiseStopRequested();
        link.sleepMs(kOldWorkerNoticeMs);
    }
    if (workerStarted) StopInventoryWorker();
    // Two workers never run at once: a stuck one keeps the next from starting.
    if (!AwaitWorkerEnd()) return -1;
    // No worker runs now. The new worker empties the ring again when it
    // starts, but a thread may run long after its creation: emptied here,
    // the ring gives the host nothing of the earlier run once this returns.
    ring.Reset();
    // Cleared only now that no worker runs, and before the new one exists,
    // so the new worker cannot see a stale stop request and end at once.
    stopRequested = 0;
    stopUnderWay = false;
    {
        std::lock_guard<std::mutex> guard(lifeLock);
        workerLive = true;
    }
    workerConnection = link.connection();
    if (!thread.start(&ContinuousInventory::WorkerEntry, this)) {
        // No worker runs: the next start need not wait for one.
        stopRequested = 1;
        std::lock_guard<std::mutex> guard(lifeLock);
        workerLive = false;
        return -1;
    }
    workerStarted = true;
    started = true;
    threadHeld = true;
    return 0;
}

int32_t ContinuousInventory::StopInventoryWorker() {
    if (!workerStarted) return -1;
    RaiseStopRequested();
    link.sleepMs(kWorkerStopMs);
    // A worker that has not ended is let go; the next start waits for it.
    const bool ended = AwaitWorkerEnd();
    if (threadHeld) {
        if (ended) thread.join();
        else thread.release();
    }
    threadHeld = false;
    workerStarted = false;
    started = false;
    return 0;
}

void ContinuousInventory::RaiseStopRequested() {
    stopRequested = 1;
    link.endRest();
}

void ContinuousInventory::ReleaseWorkerHandle() {
    if (!threadHeld) return;
    thread.release();
    threadHeld = false;
}

// Scans one read to its end: the stop flag is looked at only between reads.
void ContinuousInventory::StoreReports(InventoryScanner& scanner, const uint8_t* received, int32_t got) {
    if (trace::libraryTraceOn()) trace::traceBytesIn(received, static_cast<size_t>(got));
    bool stored = false;
    for (int32_t i = 0; i < got; ++i) {
        switch (scanner.Feed(received[i])) {
        case InventoryScanner::Event::StopAcknowledged:
            stopAcknowledged = 1;
            break;
        case InventoryScanner::Event::TagReport:
            ring.Push(scanner.Report(), scanner.ReportLength());
            stored = true;
            break;
        case InventoryScanner::Event::None:
            break;
        }
    }
    if (stored && listener != nullptr) listener->ReportsStored();
}

void ContinuousInventory::InventoryWorker() {
    ring.Reset();
    InventoryScanner scanner;
    uint8_t received[kWorkerBufferSize];
    const uint64_t connection = workerConnection;
    bool linkWentAway = false;
    uint64_t bytesLastSeen = link.clockUs();
    uint32_t rest = kStreamRestMs;
    int64_t gathered = 0;  // bytes read since the last rest
    while (stopRequested != 1) {
        const uint64_t before = link.clockUs();
        int32_t got = link.readFrom(connection, received, kWorkerReadSize);
        if (got < 0) {
            linkWentAway = true;
            break;
        }
        if (got > kWorkerReadSize) got = kWorkerReadSize;
        if (got > 0) {
            StoreReports(scanner, received, got);
            bytesReceived.fetch_add(uint64_t(got));
            gathered += got;
        }
        // More may be waiting; or the read found the link lost: the next
        // one ends the worker.
        if (got == kWorkerReadSize || link.connection() != connection) continue;
        const uint64_t now = link.clockUs();
        if (stopUnderWay) {
            // A serial read that found nothing returns at once, and so does a
            // TCP read once the peer has gone: wait for bytes instead of
            // spinning on the port. Where the port can be waited on, a report
            // or the stop reply is seen as it arrives; elsewhere within 1 ms.
            if (got == 0 && now - before < uint64_t{kIdleWaitMs} * 1000) link.waitForBytes(kIdleWaitMs);
            continue;
        }
        if (got > 0) bytesLastSeen = now;
        if (now - bytesLastSeen < uint64_t{kQuietAfterMs} * 1000) {
            // What comes within a rest is taken in one read, stored in one
            // go and told to the host once, whatever the rate.
            rest = gathered >= kBusyBytesPerMs * rest ? kBusyRestMs : kStreamRestMs;
            gathered = 0;
            link.restMs(rest);
        } else if (!link.awaitBytes(kQuietWaitLimitMs)) {
            link.restMs(kQuietRestMs);
        }
    }
    if (trace::libraryTraceOn()) trace::traceReadsEnd();
    if (listener != nullptr) listener->WorkerEnded(linkWentAway);
    std::lock_guard<std::mutex> guard(lifeLock);
    workerLive = false;
    lifeChanged.notify_all();
}

void ContinuousInventory::WorkerEntry(void* self) {
    static_cast<ContinuousInventory*>(self)->InventoryWorker();
}

bool ContinuousInventory::AwaitAcknowledge(uint32_t quietPolls) {
    uint64_t seen = bytesReceived.load();
    uint32_t quiet = 0;
    for (uint32_t waited = 0;
         stopAcknowledged == 0 && quiet < quietPolls && waited * kAcknowledgePollMs < stopBacklogLimitMs;
         ++waited) {
        link.sleepMs(kAcknowledgePollMs);
        const uint64_t now = bytesReceived.load();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    return stopAcknowledged != 0;
}

// The worker's watch, kept by the host while no worker reads the link. A
// still-streaming reader's reports met meanwhile are not stored: they belong
// to no run the host started on this link.
bool ContinuousInventory::ListenForAcknowledge(uint32_t polls) {
    InventoryScanner scanner;
    uint8_t received[kWorkerReadSize];
    for (uint32_t i = 0; i <= polls; ++i) {
        int32_t got = link.read(received, kWorkerReadSize);
        if (got > kWorkerReadSize) got = kWorkerReadSize;
        if (got > 0 && trace::libraryTraceOn()) trace::traceBytesIn(received, static_cast<size_t>(got));
        for (int32_t b = 0; b < got; ++b)
            if (scanner.Feed(received[b]) == InventoryScanner::Event::StopAcknowledged) stopAcknowledged = 1;
        if (stopAcknowledged != 0 || i == polls) break;
        link.sleepMs(kAcknowledgePollMs);
    }
    if (trace::libraryTraceOn()) trace::traceReadsEnd();
    return stopAcknowledged != 0;
}

bool ContinuousInventory::LinkGone() const {
    return started.load() && link.connection() != workerConnection.load();
}

ContinuousInventory::State ContinuousInventory::CurrentState() const {
    if (!started.load()) return State::Idle;
    return LinkGone() ? State::Interrupted : State::Running;
}

void ContinuousInventory::Drain() {
    uint8_t scratch[kDrainSize];
    const int32_t got = link.read(scratch, kDrainSize);
    if (got > 0 && trace::libraryTraceOn()) {
        trace::traceBytesIn(scratch, static_cast<size_t>(got < kDrainSize ? got : kDrainSize));
        trace::traceReadsEnd();
    }
}

bool ContinuousInventory::AwaitWorkerEnd() {
    std::unique_lock<std::mutex> guard(lifeLock);
    return lifeChanged.wait_for(guard, std::chrono::milliseconds(workerEndLimitMs),
                                [this] { return !workerLive; });
}

}  // namespace tavoro::inventory
