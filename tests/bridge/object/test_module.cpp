// The module around the object, as far as the object needs it: the test
// program carries the module's resources itself.
#include "com/module_lock.h"

namespace {
volatile LONG lockCount = 0;
}

namespace orvalis {

void lockModule() { InterlockedIncrement(&lockCount); }
void unlockModule() { InterlockedDecrement(&lockCount); }
long moduleLockCount() { return lockCount; }
HINSTANCE moduleInstance() { return GetModuleHandleW(nullptr); }

}  // namespace orvalis
