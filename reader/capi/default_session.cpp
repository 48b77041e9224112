#include "default_session_call.h"

#include <cstddef>
#include <cstdint>

#include "reader/support/never_destroyed.h"

namespace tavoro {

namespace {

// The default session's reports live in the library's own image (its
// zero-filled data, whose pages the system commits as pushes first reach
// them), not on the heap: the session is never destroyed, since a worker the
// host did not stop may still use it, so a heap block would outlive each
// unload of the library, about 5 MB a time, until a 32-bit host that loads
// and unloads it often runs out of address space.
alignas(std::max_align_t) uint8_t defaultRingStorage[size_t{inventory::kRingSlots} * inventory::kSlotSize];

}  // namespace

// The session object sits in static storage too; what it still takes from
// the heap is small (its worker thread's handle and the link's state, a few
// hundred bytes) and is what an unload leaves behind.
ReaderSession& defaultSession() {
    static NeverDestroyed<ReaderSession> session(SessionOptions{inventory::kRingSlots, defaultRingStorage});
    return session.get();
}

}  // namespace tavoro
