// What COM objects need of the module that serves them; each module (and a
// test program that plays one) defines these.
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
