// What objects of the bridge need of the module around them.
#pragma once

#include <windows.h>

namespace orvalis {

// The module's lock count: one per live object, per outside class-object
// reference and per unmatched LockServer(TRUE). Interlocked.
void lockModule();
void unlockModule();
long moduleLockCount();

// The module's own instance handle (resources, its file path).
HINSTANCE moduleInstance();

}  // namespace orvalis
