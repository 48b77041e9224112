// The inventory exports over the process-default session.
#include "reader/inventory/tag_record.h"
#include "reader/link/call_detail.h"
#include "default_session_call.h"
#include "tavoro.h"

using tavoro::ReaderSession;
using tavoro::onDefaultSession;

extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventory(void) {
    return onDefaultSession(-1, [](ReaderSession& session) { return session.inventory().StartInventory(); });
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFStopGet(void) {
    return onDefaultSession(-1, [](ReaderSession& session) { return session.inventory().StopInventory(); });
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventorySingle(uint8_t* length, uint8_t* data) {
    return onDefaultSession(-1, [&](ReaderSession& session) {
        return tavoro::inventory::InventorySingle(session.link(), length, data);
    });
}

// Pops take no call lock: the ring has its own, and a host may pop on one
// thread while another starts or stops the inventory.
extern "C" TAVORO_API int32_t TAVORO_CALL UHF_GetReceived_EX(int32_t* length, uint8_t* record) {
    return tavoro::guardExport(-1, [&] {
        ReaderSession& session = tavoro::defaultSession();
        const int32_t result = tavoro::inventory::TakeTagRecord(session.ring(), length, record);
        tavoro::CallDetail& detail = tavoro::lastCallDetail();
        // An empty ring whose worker's link is gone will stay empty: say so.
        if (result != 0 && detail.refusal == tavoro::Refusal::None &&
            session.inventory().CurrentState() == tavoro::inventory::ContinuousInventory::State::Interrupted)
            detail.refusal = tavoro::Refusal::LinkLost;
        return result;
    });
}
