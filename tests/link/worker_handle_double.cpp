/*
 * Releases nothing: a call adds one to a global starting at zero.
 */
#include "worker_handle_double.h"

#include "reader/inventory/inventory_worker_handle.h"

namespace tavoro::inventory {

int releasedWorkerHandles = 0;

void releaseWorkerHandle() { ++releasedWorkerHandles; }

}  // namespace tavoro::inventory
