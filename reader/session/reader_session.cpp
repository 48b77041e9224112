#include "reader_session.h"

namespace tavoro {

ReaderSession::ReaderSession(SessionOptions options)
    : ownLink_(std::make_unique<link::SystemLink>()),
      link_(ownLink_.get()),
      ring_(options.ringSlots),
      thread_(inventory::createPlatformWorkerThread()),
      inventory_(*link_, ring_, *thread_) {}

ReaderSession::ReaderSession(link::SystemLink& sharedLink, SessionOptions options)
    : link_(&sharedLink),
      ring_(options.ringSlots),
      thread_(inventory::createPlatformWorkerThread()),
      inventory_(*link_, ring_, *thread_) {}

ReaderSession::~ReaderSession() {
    std::lock_guard<std::mutex> call(callLock_);
    inventory_.StopInventoryWorker();
    if (ownLink_) {
        ownLink_->closePort();
        ownLink_->tcpDisconnect();
    }
}

void ReaderSession::closePort() {
    inventory_.releaseWorkerHandle();
    link_->closePort();
}

ReaderSession& defaultSession() {
    static ReaderSession* const session = new ReaderSession(link::defaultLink(), SessionOptions{});
    return *session;
}

}  // namespace tavoro
