// Stands in for continuous inventory where the link is tested on its own:
// counts how often ClosePort released the worker's handle.
#pragma once

namespace tavoro::inventory {

extern int releasedWorkerHandles;

}  // namespace tavoro::inventory
