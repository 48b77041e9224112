// How every export runs: on the process-default session, under its call
// lock, with nothing escaping across the C boundary (an exception reads as
// the export's failure result).
#pragma once

#include <mutex>

#include "export_guard.h"
#include "reader/session/reader_session.h"

namespace tavoro {

// The session behind the exports, made on first use and never destroyed: a
// worker the host did not stop may still use it while the process exits.
ReaderSession& defaultSession();

template <typename Result, typename Work>
Result onDefaultSession(Result failure, Work&& work) noexcept {
    return guardExport(failure, [&] {
        ReaderSession& session = defaultSession();
        std::lock_guard<std::mutex> call(session.callLock());
        return work(session);
    });
}

template <typename Work>
void onDefaultSession(Work&& work) noexcept {
    guardExport([&] {
        ReaderSession& session = defaultSession();
        std::lock_guard<std::mutex> call(session.callLock());
        work(session);
    });
}

}  // namespace tavoro
