// A host as an MSVC toolchain builds it: compiled in MSVC mode, linked by an
// MSVC-compatible linker against Tavoro.lib only, no C runtime. Its exit
// status names the first check that failed.
#include "tavoro.h"

extern "C" int hostEntry() {
    if (fnTavoro() != 42) return 10;                 // ?fnTavoro@@YAHXZ
    if (nTavoro != 0) return 11;                     // ?nTavoro@@3HA (data)
    CTavoro first;                                   // ??0CTavoro@@QAE@XZ
    CTavoro second;
    if (&(first = second) != &first) return 12;      // ??4CTavoro@@QAEAAV0@ABV0@@Z
    if (ComOpen(250) == 0) return 13;                // _ComOpen: no such port
    int32_t temperature = 12345;
    if (UHFGetTemperature(&temperature) != -1 || temperature != 12345) return 14;  // no link
    TavoroCallDetail detail;
    TavoroGetLastCallDetail(&detail);
    if (detail.result != -1) return 15;              // the write failed
    return 0;
}
