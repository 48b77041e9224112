// The items without behaviour and the diagnostics export.
#include "tavoro.h"

#include <new>

#include "reader/link/call_detail.h"

#if defined(_WIN32)
#include <windows.h>

// Nothing is set up or torn down here. TRUE matters on process attach, where FALSE would make the
// load of the DLL fail.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

CTavoro::CTavoro() {}
// Copies nothing and returns the target, so chained assignments still work.
CTavoro& CTavoro::operator=(const CTavoro&) { return *this; }

#if defined(_WIN32) && defined(__i386__)
// The constructor under its MSVC name: MSVC-built callers take the object from
// the constructor's result (EAX), which the GCC constructor leaves undefined.
extern "C" CTavoro* __attribute__((thiscall)) TavoroConstructForMsvcHosts(CTavoro* self) {
    // Placement new builds the object in the caller's own storage, so nothing is allocated, and
    // the expression yields the pointer that the caller expects back. self must point to room for
    // a CTavoro.
    return new (self) CTavoro;
}
#endif

int fnTavoro(void) { return 42; }
int nTavoro = 0;

extern "C" void TAVORO_CALL TavoroGetLastCallDetail(TavoroCallDetail* out) {
    // A null out is ignored, and the caller gets no sign of it.
    if (out == nullptr) return;
    // Bound by reference and only read: fetching the detail does not clear it.
    const tavoro::CallDetail& detail = tavoro::lastCallDetail();
    out->command = detail.command;
    out->result = detail.result;
    // The plain cast is right only because the assertions above tie each Refusal listed there to
    // its published number.
    out->refusal = static_cast<int32_t>(detail.refusal);
    out->replyCode = detail.replyCode;
    out->replyLength = detail.replyLength;
    out->status = detail.status;
    out->accessError = detail.accessError;
    out->bytesReceived = detail.bytesReceived;
    out->polls = detail.polls;
}
