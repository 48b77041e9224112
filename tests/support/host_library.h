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
inline HostLibrary loadHostLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
inline bool unloadHostLibrary(HostLibrary library) { return dlclose(library) == 0; }
inline void* hostSymbol(HostLibrary library, const char* name) { return dlsym(library, name); }
#endif

// A function of the library by its exported name, null when it has none.
template <typename Function>
Function hostFunction(HostLibrary library, const char* name) {
    return reinterpret_cast<Function>(hostSymbol(library, name));
}

}  // namespace tavoro::test
