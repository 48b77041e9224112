// Windows test programs do not exit while one of their threads is starting.
//
// GoogleTest on Windows gives every thread that touches its per-thread state
// a watcher thread, started as the first case begins. A case that takes a
// millisecond returns from main before that watcher is up, and Wine, tearing
// down a thread still in its start-up as the process exits, kills the whole
// process with SIGSEGV after every case has passed (about one run in two
// hundred on a loaded two-core machine). Exit therefore waits, up to a
// deadline, until every other thread of the process has reached its
// thread-attach notification, which comes after Wine has set the thread up.
// Compiled into every Windows program that links GoogleTest's main.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// Threads that have attached, by id. A program that starts more threads than
// this exits without waiting, as it would have without this file.
constexpr int kSlots = 4096;
std::atomic<DWORD> attachedIds[kSlots];
std::atomic<int> attachedCount{0};

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) return;
    const int slot = attachedCount.fetch_add(1);
    if (slot < kSlots) attachedIds[slot].store(GetCurrentThreadId());
}

bool hasAttached(DWORD id) {
    const int count = std::min(attachedCount.load(), kSlots);
    for (int i = 0; i < count; ++i)
        if (attachedIds[i].load() == id) return true;
    return false;
}

bool everyOtherThreadAttached() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool all = true;
    for (BOOL more = Thread32First(snapshot, &entry); more && all; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self)
            all = hasAttached(entry.th32ThreadID);
    CloseHandle(snapshot);
    return all;
}

void waitForStartingThreads() {
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (attachedCount.load() <= kSlots && !everyOtherThreadAttached() && GetTickCount64() < deadline)
        Sleep(1);
}

const int registered = std::atexit(waitForStartingThreads);

}  // namespace

// The loader calls the callbacks of the image's TLS directory for every
// thread; mingw-w64's start-up code collects them from the .CRT$XL* sections.
extern "C" __attribute__((section(".CRT$XLT"), used))
const PIMAGE_TLS_CALLBACK tavoroThreadAttachCallback = onThreadEvent;
