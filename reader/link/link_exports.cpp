// The exported link functions. Nothing may escape across the C ABI.
#include "reader/tavoro.h"
#include "call_detail.h"
#include "system_link_control.h"

extern "C" {

int32_t TAVORO_CALL ComOpen(int32_t port) {
    try {
        // Clears this thread's record first, so details of an earlier call are not taken for this
        // one's.
        tavoro::beginCall(0);
        return tavoro::link::comOpen(port);
    } catch (...) {
        return -1;
    }
}

int32_t TAVORO_CALL TCPConnect(const char* address, int32_t port) {
    try {
        tavoro::beginCall(0);
        return tavoro::link::tcpConnect(address, port);
    } catch (...) {
        // Failure is 1 here, not -1 as in the serial opens, matching what tcpConnect itself
        // returns.
        return 1;
    }
}

// Begins no new record, and with no result to return, an exception simply ends here.
void TAVORO_CALL ClosePort(void) {
    try {
        tavoro::link::closePort();
    } catch (...) {
    }
}

void TAVORO_CALL TCPDisconnect(void) {
    try {
        tavoro::link::tcpDisconnect();
    } catch (...) {
    }
}

#if !defined(_WIN32)
int32_t TAVORO_CALL ComOpenPath(const char* devicePath) {
    try {
        tavoro::beginCall(0);
        return tavoro::link::comOpenPath(devicePath);
    } catch (...) {
        return -1;
    }
}
#endif

}  // extern "C"
