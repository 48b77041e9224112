// Sleeps that last what the poll schedule says on Windows.
//
// Sleep() rounds up to the system timer tick, 15.6 ms unless some process
// raised the resolution, which would stretch every 3 ms TCP poll fivefold.
// Preference order, decided once per process:
//  0. plain Sleep under Wine, where Sleep is the host system's own sleep and
//     rounds to no tick, while a timer wait costs wineserver round trips;
//  1. a high-resolution waitable timer (Windows 10 1803 and later);
//  2. timeBeginPeriod(1) around Sleep, with winmm loaded at run time so the
//     library imports no DLL beyond the system set;
//  3. plain Sleep.
#pragma once

#include <cstdint>

namespace tavoro::link {

enum class PreciseSleepMethod : uint8_t { HighResolutionTimer, TimerPeriod, PlainSleep, UntickedSleep };

void preciseSleepMs(uint32_t milliseconds);

// The same wait, ended early once `alarm` (an event) is set. The Wine and
// plain-Sleep methods wait on the event with a time-out, which the system
// may round up to its tick.
void preciseWaitMs(uint32_t milliseconds, void* alarm);

// The method preciseSleepMs uses in this process (probes on first use).
PreciseSleepMethod preciseSleepMethod();

}  // namespace tavoro::link
