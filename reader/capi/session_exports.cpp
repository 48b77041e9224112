// The link-state export of the process-default session.
#include "default_session_call.h"
#include "tavoro.h"

// Takes no call lock, unlike the exports that go through onDefaultSession, so a host can ask while
// a command on another thread still waits for its reply. A null out returns before the session is
// touched.
extern "C" void TAVORO_CALL TavoroGetLinkState(TavoroLinkState* out) {
    if (out == nullptr) return;
    tavoro::guardExport([&] {
        tavoro::ReaderSession& session = tavoro::defaultSession();
        // Fetched once for all the link fields: a separate health() call per field could pair the
        // cause of one loss with the systemError of another.
        const tavoro::link::LinkHealth health = session.link().health();
        out->state = static_cast<int32_t>(health.condition);
        out->kind = static_cast<int32_t>(health.kind);
        out->cause = static_cast<int32_t>(health.cause);
        out->systemError = health.systemError;
        // A receive thread started on a port that is not open (a ComOpen
        // that failed halfway keeps its port) reads nothing.
        const auto inventory = session.inventory().CurrentState();
        // Changes only the published value: Running on a Closed or Lost link goes out as 2
        // (interrupted), while the inventory object keeps its own state.
        const bool readsNothing = inventory == tavoro::inventory::ContinuousInventory::State::Running &&
                                  health.condition != tavoro::link::LinkCondition::Open;
        out->inventory = static_cast<int32_t>(
            readsNothing ? tavoro::inventory::ContinuousInventory::State::Interrupted : inventory);
        out->losses = health.losses;
    });
}

// Hosts read the link state as the header's numbers: the internal names must
// stay those numbers.
namespace {
using tavoro::inventory::ContinuousInventory;
using tavoro::link::LinkCondition;
using tavoro::LinkKind;
using tavoro::link::LossCause;
// Compares as int so that one helper serves all four internal enum types.
template <typename Inside>
constexpr bool same(Inside inside, int published) {
    return static_cast<int>(inside) == published;
}
// These checks run at compile time and cover only the values listed, so an enumerator added later
// needs its own line here and its own constant in tavoro.h.
static_assert(same(LinkCondition::Closed, TAVORO_LINK_CLOSED));
static_assert(same(LinkCondition::Open, TAVORO_LINK_OPEN));
static_assert(same(LinkCondition::Lost, TAVORO_LINK_LOST));
static_assert(same(LinkKind::Serial, TAVORO_LINK_SERIAL));
static_assert(same(LinkKind::Tcp, TAVORO_LINK_TCP));
static_assert(same(LossCause::None, TAVORO_LOSS_NONE));
static_assert(same(LossCause::PeerClosed, TAVORO_LOSS_PEER_CLOSED));
static_assert(same(LossCause::PeerReset, TAVORO_LOSS_PEER_RESET));
static_assert(same(LossCause::DeviceGone, TAVORO_LOSS_DEVICE_GONE));
static_assert(same(LossCause::ReadFailed, TAVORO_LOSS_READ_FAILED));
static_assert(same(LossCause::WriteFailed, TAVORO_LOSS_WRITE_FAILED));
static_assert(same(LossCause::SetUpFailed, TAVORO_LOSS_SET_UP_FAILED));
static_assert(same(ContinuousInventory::State::Idle, TAVORO_INVENTORY_IDLE));
static_assert(same(ContinuousInventory::State::Running, TAVORO_INVENTORY_RUNNING));
static_assert(same(ContinuousInventory::State::Interrupted, TAVORO_INVENTORY_INTERRUPTED));
}  // namespace
