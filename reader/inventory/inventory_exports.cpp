// The inventory exports over the process-global link, ring and worker.
#include "reader/inventory/continuous_inventory.h"
#include "reader/inventory/inventory_worker_handle.h"
#include "reader/inventory/never_destroyed.h"
#include "reader/inventory/tag_record.h"
#include "reader/link/system_link.h"
#include "tavoro.h"

namespace tavoro::inventory {

namespace {

// Present from load, never allocated per start.
TagReportRing systemRing;

// The static is built on the first call, and the language makes that safe when several threads
// arrive at once. Later calls share the one instance, and with it the worker's state.
ContinuousInventory& systemInventory() {
    static NeverDestroyed<ContinuousInventory> inventory(systemLink(), systemRing, systemWorkerThread());
    return inventory.get();
}

}  // namespace

// There is no result to carry a failure, so an exception ends here and the caller goes on.
void releaseWorkerHandle() {
    try {
        systemInventory().releaseWorkerHandle();
    } catch (...) {
    }
}

}  // namespace tavoro::inventory

using tavoro::inventory::systemInventory;

// No exception may cross the C boundary, so one becomes -1, the same value an ordinary failure
// gives.
extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventory(void) {
    try {
        return systemInventory().startInventory();
    } catch (...) {
        return -1;
    }
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFStopGet(void) {
    try {
        return systemInventory().stopInventory();
    } catch (...) {
        return -1;
    }
}

extern "C" TAVORO_API int32_t TAVORO_CALL UHFInventorySingle(uint8_t* length, uint8_t* data) {
    try {
        return tavoro::inventory::inventorySingle(tavoro::systemLink(), length, data);
    } catch (...) {
        return -1;
    }
}

// Reads the ring directly, without asking whether a worker runs, so reports left after a stop can
// still be taken.
extern "C" TAVORO_API int32_t TAVORO_CALL UHF_GetReceived_EX(int32_t* length, uint8_t* record) {
    try {
        return tavoro::inventory::takeTagRecord(tavoro::inventory::systemRing, length, record);
    } catch (...) {
        return -1;
    }
}
