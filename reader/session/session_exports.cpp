// The link-state export of the process-default session.
#include "reader/session/reader_session.h"
#include "reader/tavoro.h"

// Hands the C caller the default session's link health, read once into a local copy, and its
// inventory state as plain integers; a null pointer does nothing, and no C++ exception crosses the
// C boundary.
extern "C" void TAVORO_CALL TavoroGetLinkState(TavoroLinkState* out) {
    if (out == nullptr) return;
    try {
        tavoro::ReaderSession& session = tavoro::defaultSession();
        const tavoro::link::LinkHealth health = session.link().health();
        out->state = static_cast<int32_t>(health.condition);
        out->kind = static_cast<int32_t>(health.kind);
        out->cause = static_cast<int32_t>(health.cause);
        out->systemError = health.systemError;
        out->inventory = static_cast<int32_t>(session.inventory().state());
        out->losses = health.losses;
    } catch (...) {
    }
}
