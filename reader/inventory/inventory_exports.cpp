// The inventory exports over the process-default session.
#include "reader/inventory/inventory_worker_handle.h"
#include "reader/inventory/tag_record.h"
#include "reader/link/call_detail.h"
#include "reader/session/default_session_call.h"
#include "tavoro.h"

namespace tavoro::inventory {

// ClosePort's part (the call lock is already held by the export).
void releaseWorkerHandle() {
    try {
        defaultSession().inventory().releaseWorkerHandle();
    } catch (...) {
    }
}

}  // namespace tavoro::inventory

using tavoro::ReaderSession;
using tavoro::onDefaultSession;

extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventory(void) {
    return onDefaultSession(-1, [](ReaderSession& session) { return session.inventory().startInventory(); });
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFStopGet(void) {
    return onDefaultSession(-1, [](ReaderSession& session) { return session.inventory().stopInventory(); });
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventorySingle(uint8_t* length, uint8_t* data) {
    return onDefaultSession(-1, [&](ReaderSession& session) {
        return tavoro::inventory::inventorySingle(session.link(), length, data);
    });
}

// Pops take no call lock: the ring has its own, and a host may pop on one
// thread while another starts or stops the inventory.
extern "C" TAVORO_API int32_t TAVORO_CALL UHF_GetReceived_EX(int32_t* length, uint8_t* record) {
    try {
        ReaderSession& session = tavoro::defaultSession();
        const int32_t result = tavoro::inventory::takeTagRecord(session.ring(), length, record);
        tavoro::CallDetail& detail = tavoro::lastCallDetail();
        // An empty ring whose worker's link is gone will stay empty: say so.
        if (result != 0 && detail.refusal == tavoro::Refusal::None &&
            session.inventory().state() == tavoro::inventory::ContinuousInventory::State::Interrupted)
            detail.refusal = tavoro::Refusal::LinkLost;
        return result;
    } catch (...) {
        return -1;
    }
}
