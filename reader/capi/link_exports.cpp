// The exported link functions, on the process-default session.
#include "default_session_call.h"
#include "tavoro.h"
#include "reader/link/call_detail.h"

using tavoro::LinkKind;
using tavoro::LinkPort;
using tavoro::ReaderSession;
using tavoro::onDefaultSession;

namespace {

// A command on another thread waiting for its reply on the link being
// closed ends its wait at once instead of holding the close up to its
// deadline.
template <typename Close>
void closeWithoutWaitingOutReplies(LinkKind closing, Close&& close) noexcept {
    tavoro::guardExport([&] {
        LinkPort& link = tavoro::defaultSession().link();
        if (link.kind() != closing) return onDefaultSession(close);
        LinkPort::ClosePending pending(link);
        onDefaultSession(close);
    });
}

}  // namespace

extern "C" {

int32_t TAVORO_CALL ComOpen(int32_t port) {
    return onDefaultSession(-1, [&](ReaderSession& session) {
        tavoro::beginCall(0);
        return session.link().comOpen(port);
    });
}

int32_t TAVORO_CALL TCPConnect(const char* address, int32_t port) {
    return onDefaultSession(1, [&](ReaderSession& session) {
        tavoro::beginCall(0);
        return session.link().tcpConnect(address, port);
    });
}

// The worker's thread handle goes with the port; the worker itself runs on.
void TAVORO_CALL ClosePort(void) {
    closeWithoutWaitingOutReplies(LinkKind::Serial, [](ReaderSession& session) { session.closePort(); });
}

void TAVORO_CALL TCPDisconnect(void) {
    closeWithoutWaitingOutReplies(LinkKind::Tcp, [](ReaderSession& session) { session.link().tcpDisconnect(); });
}

#if !defined(_WIN32)
int32_t TAVORO_CALL ComOpenPath(const char* devicePath) {
    return onDefaultSession(-1, [&](ReaderSession& session) {
        tavoro::beginCall(0);
        return session.link().comOpenPath(devicePath);
    });
}
#endif

}  // extern "C"
