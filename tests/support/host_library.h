// The library of this build loaded at run time, as a host that is not
// linked against it loads it: LoadLibrary under Windows (the build tree's
// Unix path through Wine's drive Z:), dlopen on Linux.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TAVORO_TEST_LEAK_CHECKED 1
#endif
#endif

namespace tavoro::test {

#if defined(_WIN32)
using HostLibrary = HMODULE;
inline HostLibrary loadHostLibrary(const std::string& unixPath) {
    return LoadLibraryA(("Z:" + unixPath).c_str());
}
inline bool unloadHostLibrary(HostLibrary library) { return FreeLibrary(library) != 0; }
inline void* hostSymbol(HostLibrary library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
#else
using HostLibrary = void*;
// The library builds its default session as it loads and keeps it for good:
// a worker may still run when a host unloads it. The few hundred bytes of it
// on the heap (the link's state, the worker's object) are left behind by each
// unload, as docs/robustness.md says, and leak checking would report exactly
// those; what the library allocates after its load is still checked.
inline HostLibrary loadHostLibrary(const std::string& path) {
#if defined(TAVORO_TEST_LEAK_CHECKED)
    __lsan::ScopedDisabler sessionKeptForGood;
#endif
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
inline bool unloadHostLibrary(HostLibrary library) { return dlclose(library) == 0; }
inline void* hostSymbol(HostLibrary library, const char* name) { return dlsym(library, name); }
#endif

// A function of the library by its exported name, null when it has none.
template <typename Function>
Function hostFunction(HostLibrary library, const char* name) {
    return reinterpret_cast<Function>(hostSymbol(library, name));
}

}  // namespace tavoro::test
