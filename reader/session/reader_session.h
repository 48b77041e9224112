// One reader's whole state: its link, the report ring, the inventory worker
// and the lock that serialises calls on it. A process may hold many; the
// exports of tavoro.h work on the process-default one.
//
// Thread-safety: callers take callLock() around every call that writes to
// the link or starts or stops the worker, so calls from several threads are
// serialised, never raced. Pops of the ring (it has its own lock) and the
// link's health and inventory state need no call lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "reader/inventory/continuous_inventory.h"
#include "reader/inventory/tag_report_ring.h"
#include "reader/inventory/worker_thread.h"
#include "reader/link/system_link.h"

namespace tavoro {

struct SessionOptions {
    // Reports the ring holds (256 bytes each); it keeps slots - 1 unread.
    uint32_t ringSlots = inventory::kRingSlots;
};

class ReaderSession {
public:
    explicit ReaderSession(SessionOptions options = {});
    // Ends the worker (it is stopped, not just told), then closes the link.
    ~ReaderSession();
    ReaderSession(const ReaderSession&) = delete;
    ReaderSession& operator=(const ReaderSession&) = delete;

    std::mutex& callLock() { return callLock_; }
    link::SystemLink& link() { return *link_; }
    inventory::TagReportRing& ring() { return ring_; }
    inventory::ContinuousInventory& inventory() { return inventory_; }

    // ClosePort's work: the worker's thread is released (not stopped), then
    // the serial port closed. TCPDisconnect is link().tcpDisconnect().
    void closePort();

    // The default session's making: link, worker thread and ring storage
    // (kRingSlots) all kept elsewhere, in static storage, so that unloading
    // the library leaves no allocation.
    ReaderSession(link::SystemLink& sharedLink, inventory::WorkerThread& sharedThread, uint8_t* ringStorage);

private:

    std::unique_ptr<link::SystemLink> ownLink_;
    link::SystemLink* link_;
    inventory::TagReportRing ring_;
    std::unique_ptr<inventory::WorkerThread> ownThread_;
    inventory::WorkerThread* thread_;
    inventory::ContinuousInventory inventory_;
    std::mutex callLock_;
};

// The session behind the exports, made on first use and never destroyed: a
// worker the host did not stop may still use it while the process exits.
ReaderSession& defaultSession();

}  // namespace tavoro
