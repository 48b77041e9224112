// What the link's ClosePort needs of continuous inventory.
#pragma once

namespace tavoro::inventory {

// Releases the worker thread's handle without stopping the worker; the worker
// still counts as started, so a later stop raises its flag once more.
void releaseWorkerHandle();

}  // namespace tavoro::inventory
