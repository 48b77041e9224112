// TavoroSetTrace, and the trace the environment asks for as the library loads.
#include <string>

#include "export_guard.h"
#include "reader/trace/frame_trace.h"
#include "reader/trace/library_trace.h"
#include "tavoro.h"
#include "tavoro_version.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

bool startTrace(const char* path) {
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    return tavoro::trace::startLibraryTrace(
        path, "Tavoro " TAVORO_VERSION_TEXT ", process " + tavoro::trace::decimal(static_cast<long long>(process)));
}

// A host that cannot be changed still gets its trace: the environment names
// the file as the library loads. On Windows from the process's environment
// itself, which a host may have set after the C runtime took its copy.
bool startTraceFromEnvironment() {
#if defined(_WIN32)
    char path[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableA("TAVORO_TRACE", path, sizeof path);
    if (length == 0 || length >= sizeof path) return false;
#else
    const char* path = std::getenv("TAVORO_TRACE");
    if (path == nullptr) return false;
#endif
    return startTrace(path);
}

const bool tracedFromEnvironment = startTraceFromEnvironment();

}  // namespace

extern "C" int32_t TAVORO_CALL TavoroSetTrace(const char* path) {
    return tavoro::guardExport(-1, [&] {
        if (path == nullptr || *path == '\0') {
            tavoro::trace::stopLibraryTrace();
            return 0;
        }
        return startTrace(path) ? 0 : -1;
    });
}
