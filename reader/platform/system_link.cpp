// What the system link does alike on both platforms: the handle guard, the
// health record, the connection number and the rest alarm of the platform's
// state, around the platform's own read and probe.
#include "system_link.h"

#include <cstring>

#include "reader/link/call_detail.h"
#include "reader/link/ipv4_text.h"
#include "system_link_state.h"

namespace tavoro::link {

int32_t failedOpen(SystemLink::State& s, int32_t error, int32_t result) {
    s.openError = error;
    lastCallDetail().osError = error;
    return result;
}

bool takeAddress(SystemLink::State& s, const char* address, uint8_t (&octets)[4]) {
    s.openError = 0;
    s.connectTimedOut = false;
    CallDetail& detail = lastCallDetail();
    if (parseDottedIPv4(address, octets, &detail.reason)) return true;
    detail.refusal = Refusal::ArgumentInvalid;
    return false;
}

sockaddr_in ipv4Address(const uint8_t (&octets)[4], int32_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    std::memcpy(&address.sin_addr, octets, sizeof octets);
    return address;
}

void useConnectedSocket(SystemLink::State& s, decltype(SystemLink::State::socket) fresh) {
    // Frames go out at once: with Nagle a retry sent after an unanswered
    // frame waits for the reader's delayed ACK, past the reply window.
    const int noDelay = 1;
    setsockopt(fresh, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    HandleGuard::HandleChange change(s.guard);
    s.socket = fresh;
    s.kind = LinkKind::Tcp;
    s.health.opened(LinkKind::Tcp, s.kind);
}

namespace {

// The guard's interrupt: whoever needs the link ends the worker's wait on it.
void interruptWorkerWait(void* state) { static_cast<SystemLink::State*>(state)->restAlarm.ring(); }

}  // namespace

SystemLink::SystemLink() : state_(std::make_unique<State>()) {
    state_->guard.setInterrupt(&interruptWorkerWait, state_.get());
}

SystemLink::~SystemLink() {
    closePort();
    tcpDisconnect();
}

int32_t SystemLink::tcpConnect(const char* address, int32_t port, std::chrono::milliseconds timeout) {
    uint8_t octets[4];
    if (!takeAddress(*state_, address, octets)) return 1;
    const sockaddr_in target = ipv4Address(octets, port);
    return connectTo(reinterpret_cast<const sockaddr*>(&target), sizeof target, timeout);
}

int32_t SystemLink::tcpConnectTo(const HostAddress& address, std::chrono::milliseconds timeout) {
    return connectTo(reinterpret_cast<const sockaddr*>(address.socketAddress.data()), address.length, timeout);
}

int32_t SystemLink::lastOpenError() const { return state_->openError; }
bool SystemLink::lastConnectTimedOut() const { return state_->connectTimedOut; }

LinkKind SystemLink::kind() const { return state_->kind; }

int32_t SystemLink::write(const uint8_t* bytes, int32_t count) {
    State& s = *state_;
    if (bytes == nullptr || count <= 0) return 0;
    if (s.kind != LinkKind::Tcp) return writeSerial(s, bytes, count);
    // send() may take part of the frame; a frame cut short is a failed write.
    int32_t sent = 0;
    while (sent < count) {
        const int32_t n = sendSome(s, bytes + sent, count - sent);
        if (n <= 0) return 0;
        sent += n;
    }
    return count;
}

int32_t SystemLink::read(uint8_t* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    return state_->guard.read([&]() -> int32_t { return readLocked(*state_, buffer, capacity); });
}

int32_t SystemLink::readFrom(uint64_t connection, uint8_t* buffer, int32_t capacity) {
    State& s = *state_;
    if (s.health.connection() != connection) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    return s.guard.read([&]() -> int32_t {
        if (s.health.connection() != connection) return -1;
        return readLocked(s, buffer, capacity);
    });
}

LinkHealth SystemLink::health() {
    State& s = *state_;
    s.guard.read([&]() -> int32_t {
        probeLocked(s);
        return 0;
    });
    return s.health.report(s.kind);
}

uint64_t SystemLink::connection() const { return state_->health.connection(); }

bool SystemLink::lost() const { return state_->health.lost(state_->kind); }

void SystemLink::restMs(uint32_t milliseconds) { state_->restAlarm.rest(milliseconds); }

void SystemLink::endRest() { state_->restAlarm.ring(); }

}  // namespace tavoro::link
