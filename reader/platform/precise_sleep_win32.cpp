#include "precise_sleep_win32.h"

#include <windows.h>

#include <atomic>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tavoro::link {

namespace {

using TimerPeriodFunction = UINT(WINAPI*)(UINT);

struct TimerPeriod {
    TimerPeriodFunction begin = nullptr;
    TimerPeriodFunction end = nullptr;
};

// winmm stays loaded for the life of the process once found: the pointers
// are used from any thread at any time.
TimerPeriod loadTimerPeriod() {
    TimerPeriod period;
    HMODULE winmm = LoadLibraryW(L"winmm.dll");
    if (winmm == nullptr) return period;
    period.begin = reinterpret_cast<TimerPeriodFunction>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
    period.end = reinterpret_cast<TimerPeriodFunction>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
    if (period.begin == nullptr || period.end == nullptr) period = TimerPeriod{};
    return period;
}

const TimerPeriod& timerPeriod() {
    static const TimerPeriod period = loadTimerPeriod();
    return period;
}

HANDLE createHighResolutionTimer() {
    return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                  TIMER_MODIFY_STATE | SYNCHRONIZE);
}

// Wine's Sleep waits in the host system (nanosleep), precise to about 0.1 ms.
// Its waitable timers live in the wineserver: creating and closing one costs
// about 0.15 ms and the wait ends 0.2 to 0.3 ms late, which put 0.4 ms on
// every sleep of the schedule and nothing in its favour.
bool sleepRoundsToNoTick() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Older systems refuse the flag with ERROR_INVALID_PARAMETER; probing once
// keeps that failure off every later sleep.
PreciseSleepMethod probe() {
    if (sleepRoundsToNoTick()) return PreciseSleepMethod::UntickedSleep;
    if (HANDLE timer = createHighResolutionTimer()) {
        CloseHandle(timer);
        return PreciseSleepMethod::HighResolutionTimer;
    }
    return timerPeriod().begin != nullptr ? PreciseSleepMethod::TimerPeriod
                                          : PreciseSleepMethod::PlainSleep;
}

std::atomic<int> probedMethod{-1};

// Waits for the timer or, when given, the alarm, whichever comes first.
bool waitOnTimer(uint32_t milliseconds, HANDLE alarm) {
    // One timer per sleep: the worker and the host thread both sleep, and a
    // handle kept per thread would outlive threads the host ends.
    HANDLE timer = createHighResolutionTimer();
    if (timer == nullptr) return false;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, 100 ns units
    const HANDLE handles[2] = {timer, alarm};
    const DWORD count = alarm != nullptr ? 2 : 1;
    const DWORD woken = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)
                            ? WaitForMultipleObjects(count, handles, FALSE, INFINITE)
                            : WAIT_FAILED;
    CloseHandle(timer);
    return woken == WAIT_OBJECT_0 || (alarm != nullptr && woken == WAIT_OBJECT_0 + 1);
}

// Sleep, or a wait on the alarm that the time-out ends.
void plainWait(uint32_t milliseconds, HANDLE alarm) {
    if (alarm == nullptr || WaitForSingleObject(alarm, milliseconds) == WAIT_FAILED) Sleep(milliseconds);
}

}  // namespace

PreciseSleepMethod preciseSleepMethod() {
    int method = probedMethod.load(std::memory_order_acquire);
    if (method < 0) {
        method = static_cast<int>(probe());
        probedMethod.store(method, std::memory_order_release);
    }
    return static_cast<PreciseSleepMethod>(method);
}

void preciseWaitMs(uint32_t milliseconds, void* alarmEvent) {
    const HANDLE alarm = static_cast<HANDLE>(alarmEvent);
    if (milliseconds == 0) {
        Sleep(0);
        return;
    }
    switch (preciseSleepMethod()) {
    case PreciseSleepMethod::HighResolutionTimer:
        if (waitOnTimer(milliseconds, alarm)) return;
        break;
    case PreciseSleepMethod::TimerPeriod: {
        // Raised only for the sleep: a raised period costs the whole system
        // power, and the library must not leave it raised when the host idles.
        const TimerPeriod& period = timerPeriod();
        period.begin(1);
        plainWait(milliseconds, alarm);
        period.end(1);
        return;
    }
    case PreciseSleepMethod::PlainSleep:
    case PreciseSleepMethod::UntickedSleep:
        break;
    }
    plainWait(milliseconds, alarm);
}

void preciseSleepMs(uint32_t milliseconds) { preciseWaitMs(milliseconds, nullptr); }

}  // namespace tavoro::link
