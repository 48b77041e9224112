/*
 * Builds a session that either owns its link and worker thread or borrows both along with the
 * ring's storage, and takes it down in order. Later calls go through link_ and thread_, which
 * point at whichever is in use; ownLink_ is set only in the owning form.
 */
#include "reader_session.h"

#include "reader/inventory/never_destroyed.h"

namespace tavoro {

// Members initialise in declaration order, so link, ring and thread exist before inventory_ takes
// references to them.
ReaderSession::ReaderSession(SessionOptions options)
    : ownLink_(std::make_unique<link::SystemLink>()),
      link_(ownLink_.get()),
      ring_(options.ringSlots),
      ownThread_(inventory::createPlatformWorkerThread()),
      thread_(ownThread_.get()),
      inventory_(*link_, ring_, *thread_) {}

ReaderSession::ReaderSession(link::SystemLink& sharedLink, inventory::WorkerThread& sharedThread,
                             uint8_t* ringStorage)
    : link_(&sharedLink),
      ring_(ringStorage, inventory::kRingSlots),
      thread_(&sharedThread),
      inventory_(*link_, ring_, *thread_) {}

ReaderSession::~ReaderSession() {
    std::lock_guard<std::mutex> call(callLock_);
    inventory_.StopInventoryWorker();
    // The worker is stopped first because it reads through this link. A borrowed link stays open.
    if (ownLink_) {
        ownLink_->closePort();
        ownLink_->tcpDisconnect();
    }
}

void ReaderSession::closePort() {
    inventory_.ReleaseWorkerHandle();
    link_->closePort();
}

ReaderSession& defaultSession() {
    // Present from load (its pages are committed as reports reach them).
    static uint8_t ringStorage[size_t{inventory::kRingSlots} * inventory::kSlotSize];
    static inventory::NeverDestroyed<ReaderSession> session(link::defaultLink(), inventory::systemWorkerThread(),
                                                            ringStorage);
    return session.get();
}

}  // namespace tavoro
