#include "reader_session.h"

namespace tavoro {

ReaderSession::ReaderSession(SessionOptions options)
    : ring_(options.ringSlots, options.ringStorage), thread_(inventory::createPlatformWorkerThread()), inventory_(link_, ring_, *thread_) {}

// The link closes itself after the worker has ended.
ReaderSession::~ReaderSession() {
    std::lock_guard<std::mutex> call(callLock_);
    inventory_.StopInventoryWorker();
}

void ReaderSession::closePort() {
    inventory_.ReleaseWorkerHandle();
    link_.closePort();
}

}  // namespace tavoro
