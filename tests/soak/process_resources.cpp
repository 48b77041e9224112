/*
 * Takes one reading of the calling process's open handles, threads, resident memory and heap bytes
 * in use, and renders it as text. Windows asks the system and walks the heaps; the other branch
 * reads /proc and glibc's allocator. The figures are gathered one after another, not atomically,
 * so other threads can change the process between them.
 */
#include "process_resources.h"

#include <sstream>

#if defined(_WIN32)
#    include <cstdint>

#    include <windows.h>
#    include <psapi.h>
#    include <tlhelp32.h>
#else
#    include <dirent.h>
#    include <malloc.h>

#    include <fstream>
#endif

namespace tavoro::soak {

#if defined(_WIN32)

namespace {

// Wine answers GetProcessHandleCount with 0. Handles are multiples of 4 and
// the lowest free one is handed out next, so the open ones sit together at
// the bottom: count them until a long run of unused values.
long probeHandles() {
    long count = 0;
    int unused = 0;
    // With 4, 8 and 16 open, the count is 3 and probing ends after 4112, 1024 misses past the last
    // hit.
    for (uintptr_t value = 4; unused < 1024; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            unused = 0;
        } else {
            ++unused;
        }
    }
    return count;
}

// Exact to the byte, unlike the working set: small leaks show after a few
// thousand cycles.
long long heapBytesInUse() {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    // A result above 256 is the number of heaps that exist, and the array is then not filled
    // usably; -1 marks the level as unknown.
    if (count == 0 || count > 256) return -1;
    long long total = 0;
    for (DWORD i = 0; i < count; ++i) {
        // The lock keeps other threads from changing the heap during the walk.
        if (!HeapLock(heaps[i])) continue;
        // A zeroed entry makes HeapWalk start at the first block.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

}  // namespace

ProcessResources ProcessResources::now() {
    ProcessResources r;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) r.handles = long(handles);
    else r.handles = probeHandles();

    // The snapshot holds every process's threads, hence the owner check below. It is a handle
    // itself, so it is taken after the handles are counted.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        long threads = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
        CloseHandle(snapshot);
        r.threads = threads;
    }

    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        r.memoryKb = static_cast<long long>(counters.WorkingSetSize / 1024);
    r.heapBytes = heapBytesInUse();
    return r;
}

#else

ProcessResources ProcessResources::now() {
    ProcessResources r;
    if (DIR* fds = opendir("/proc/self/fd")) {
        long count = 0;
        while (const dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++count;
        closedir(fds);
        r.handles = count - 1;  // the directory stream's own descriptor
    }
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> r.threads;
        else if (key == "VmRSS:") status >> r.memoryKb;
        // For "VmRSS: 5120 kB" the 5120 is already read, and this drops " kB" so the next word is
        // a key.
        status.ignore(1 << 20, '\n');
    }
    r.heapBytes = static_cast<long long>(mallinfo2().uordblks);
    return r;
}

#endif

std::string ProcessResources::describe() const {
    std::ostringstream out;
    out << "handles " << handles << ", threads " << threads << ", memory " << memoryKb << " kB, heap "
        << heapBytes << " bytes";
    return out.str();
}

}  // namespace tavoro::soak
