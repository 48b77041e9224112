// One reader's whole state: its link, the report ring, the inventory worker
// and the lock that serialises calls on it. A process may hold many: one
// for each tavoro::Reader, and the C API's process-default one
// (reader/capi/default_session_call.h).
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
#include "reader/platform/system_link.h"

namespace tavoro {

struct SessionOptions {
    // Reports the ring holds (256 bytes each); it keeps slots - 1 unread.
    uint32_t ringSlots = inventory::kRingSlots;
    // Where the ring's reports live: ringSlots * 256 bytes that outlive the
    // session, or null for a block the session allocates itself.
    uint8_t* ringStorage = nullptr;
};

class ReaderSession {
public:
    explicit ReaderSession(SessionOptions options = {});
    // Ends the worker (it is stopped, not just told), then closes the link.
    ~ReaderSession();
    ReaderSession(const ReaderSession&) = delete;
    ReaderSession& operator=(const ReaderSession&) = delete;

    std::mutex& callLock() { return callLock_; }
    link::SystemLink& link() { return link_; }
    inventory::TagReportRing& ring() { return ring_; }
    inventory::ContinuousInventory& inventory() { return inventory_; }

    // ClosePort's work: the worker's thread is released (not stopped), then
    // the serial port closed. TCPDisconnect is link().tcpDisconnect().
    void closePort();

private:
    link::SystemLink link_;
    inventory::TagReportRing ring_;
    std::unique_ptr<inventory::WorkerThread> thread_;
    inventory::ContinuousInventory inventory_;
    std::mutex callLock_;
};

}  // namespace tavoro
