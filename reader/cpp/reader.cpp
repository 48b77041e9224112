// tavoro::Reader over one ReaderSession: typed commands, continuous
// inventory as an object, link supervision and the reconnect policy.
//
// Locks, always taken in this order: the session's call lock (one exchange
// on the wire at a time), then an inventory's own lock, then statusLock /
// wakeLock. The worker thread takes none of them; it only signals.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "reader/access/tag_access.h"
#include "reader/cpp/tavoro_reader.h"
#include "reader/inventory/inventory_scanner.h"
#include "reader/inventory/tag_record.h"
#include "reader/link/call_detail.h"
#include "reader/platform/host_name.h"
#include "reader/link/reply_schedule.h"
#include "reader/session/reader_session.h"
#include "reader/settings/settings_table.h"

namespace tavoro {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often an idle, online reader looks at its link for a peer that left.
constexpr milliseconds kIdleProbeInterval{100};
// The supervisor's wait between passes while no worker watches the link. A reconnect attempt is
// only looked for on a pass, so it can start up to about this long after nextAttempt has come.
constexpr milliseconds kSupervisorTick{50};
// While an inventory's worker reads the link, the worker sees a loss as it
// happens and wakes the supervisor, and so do the reports for onTag and
// every change of state: the supervisor then looks on its own only this often.
constexpr milliseconds kWatchedTick{1000};
// A stop waits up to this many 1 ms looks per stop frame for the reader's
// acknowledgement, which a busy reader sends behind its queued reports.
constexpr uint32_t kStopAcknowledgePolls = 250;

Error makeError(Errc code, std::string context) {
    Error error;
    error.code = code;
    error.context = std::move(context);
    return error;
}

// The cause the core recorded for the calling thread's last exchange.
Error errorFromDetail(const CallDetail& detail, const char* context, bool tagAccess) {
    Error error;
    error.context = context;
    error.command = detail.command;
    error.transactionResult = detail.result;
    error.status = detail.status;
    // The tag's own error is copied only for tag memory commands; for the others the detail's
    // field says nothing about the command and tagError keeps its default.
    if (tagAccess) error.tagError = detail.accessError;
    // The core's refusals are folded into fewer public codes. Refusal::None shares the Transaction
    // code because this function is called only after a failure: no recorded refusal then means
    // that the exchange itself failed. There is no default branch, so a new Refusal value needs
    // its own case here.
    switch (detail.refusal) {
        case Refusal::None:
        case Refusal::Transaction: error.code = Errc::Transaction; break;
        case Refusal::ReplyTest: error.code = Errc::ReplyRefused; break;
        case Refusal::ReplyTooShort:
        case Refusal::ReplyInconsistent: error.code = Errc::ReplyUnusable; break;
        case Refusal::RequestTooLong:
        case Refusal::ArgumentInvalid: error.code = Errc::InvalidArgument; break;
        case Refusal::WorkerFailed: error.code = Errc::WorkerFailed; break;
        case Refusal::NotAcknowledged: error.code = Errc::NotAcknowledged; break;
        case Refusal::LinkLost: error.code = Errc::LinkLost; break;
    }
    return error;
}

// A TagReport (PC, EPC, extra, RSSI, antenna) as a TagRead; false when the
// PC announces more EPC than the report holds.
bool decodeReport(const uint8_t* report, uint32_t length, TagRead& read) {
    // Both length checks come before the first write, so a false return leaves `read` as it was.
    // takeSome relies on this when it offers the same slot to the next report.
    if (length < inventory::kMinRecordReportLength) return false;
    const uint32_t pcEpc = inventory::PcEpcLength(report[0]);
    if (pcEpc + inventory::kRssiAndAntennaLength > length) return false;
    read.pc = static_cast<uint16_t>(report[0] << 8 | report[1]);
    // Example with 19 bytes, a PC and EPC part of 14 and a tail of 3: the EPC is bytes 2 to 13,
    // the extra data bytes 14 and 15, the RSSI bytes 16 and 17, the antenna byte 18. With nothing
    // between EPC and tail, extra becomes empty. Assigning rather than constructing lets a reused
    // TagRead keep its storage.
    read.epc.assign(report + 2, report + pcEpc);
    read.extra.assign(report + pcEpc, report + length - inventory::kRssiAndAntennaLength);
    // The RSSI is signed and sent high byte first. The cast to int16_t brings the sign back: 0xFD
    // 0x5A is 64858 as a plain number and -678 here.
    read.rssi = static_cast<int16_t>(report[length - 3] << 8 | report[length - 2]);
    read.antenna = report[length - 1];
    return true;
}

// The length is given, not searched for, so a zero byte inside the text stays part of the string.
std::string versionText(const uint8_t* text, size_t length) {
    return std::string(reinterpret_cast<const char*>(text), length);
}

}  // namespace

// ---- Inventory state -------------------------------------------------------

struct Inventory::State {
    // While the inventory runs, this pointer and Session::active hold each other alive.
    // detachLocked breaks the circle by clearing `active`. Afterwards this pointer alone still
    // keeps the session in memory, so an Inventory can hand out its leftovers after the Reader is
    // gone.
    std::shared_ptr<Reader::Session> session;
    InventoryOptions options;

    std::mutex lock;  // what follows
    std::deque<TagRead> leftovers;  // taken from the ring at a stop, a loss or a resume
    bool ended = false;
    Error endError;                 // Stopped, LinkLost or Closed, once ended
    // Set by the first stop, under the call lock. Later stops return stopError and send nothing to
    // the reader.
    bool stopCalled = false;
    Error stopError;                // Ok when the stop succeeded
    InventoryStats stats;
    // The ring's overrun counter runs on across inventories. The share of this one is the counter
    // now less this value: 5 at the start and 12 now make 7.
    uint64_t overrunsAtStart = 0;

    // Held while onTag runs, so that it runs on one thread at a time.
    std::mutex deliveryLock;
};

// ---- The reader's session ----------------------------------------------------

namespace {

// The deadline is clamped before it is narrowed to 32 bits without a sign. A deadline of -5 ms
// becomes 0; the cast alone would have made it 4294967295 less 4, a wait of weeks.
ScheduleChoice scheduleChoice(const ReaderOptions& options) {
    const auto deadline = std::clamp<std::chrono::milliseconds::rep>(options.replyDeadline.count(), 0,
                                                                     kMaxReplyDeadlineMs);
    return ScheduleChoice{options.replySchedule == ReplySchedule::Responsive ? PollStyle::Responsive
                                                                             : PollStyle::Paced,
                          static_cast<uint32_t>(deadline)};
}

}  // namespace

struct Reader::Session : inventory::InventoryListener {
    // `chosen` is moved into `options` first, and the core then reads ringCapacity from the
    // member. This works because members are initialised in the order of their declaration, so
    // `options` must stay declared before `core`.
    Session(const Endpoint& where, ReaderOptions chosen)
        : endpoint(where), options(std::move(chosen)), core(SessionOptions{options.ringCapacity}) {
        core.inventory().SetListener(this);
        core.link().setScheduleChoice(scheduleChoice(options));
        status.since = Clock::now();
    }
    // The order matters: shutDown ends the worker and the supervisor while the members they use
    // still exist, and only then is the listener taken away. shutDown may have run before through
    // Reader::close; a second run finds no supervisor to join and no active inventory.
    ~Session() override {
        shutDown();
        core.inventory().SetListener(nullptr);
    }

    const Endpoint endpoint;
    const ReaderOptions options;
    ReaderSession core;

    // Link status, and the changes not yet told to onLinkChange.
    mutable std::mutex statusLock;
    std::condition_variable statusChanged;
    LinkStatus status;
    std::deque<LinkStatus> untold;
    Error lastConnectError;
    // Reset at each loss and not on success, so it counts the attempts of one outage. Like
    // lastConnectError and nextAttempt it is used under the call lock; Reader::open sets
    // nextAttempt before the supervisor exists.
    uint32_t attempts = 0;  // reconnect attempts since the loss
    Clock::time_point nextAttempt{};

    // The inventory this session runs (call lock).
    std::shared_ptr<Inventory::State> active;

    // Reports arrived, the worker ended or an inventory ended: wakes pops
    // (a leaf lock: taken last, alone or under any other). The worker tells
    // the condition only when a pop waits on it: most of its reads find the
    // host busy with the reports before, and a notify nobody waits for
    // still costs a system call.
    std::mutex reportLock;
    std::condition_variable reportsArrived;
    std::atomic<uint64_t> reportSequence{0};
    std::atomic<int> popsWaiting{0};

    std::mutex wakeLock;
    std::condition_variable wake;
    bool woken = false;
    std::atomic<bool> closing{false};  // set under wakeLock, read anywhere
    std::thread supervisor;
    // Set by the worker, which must not wait for the call lock, and turned into a real loss later
    // by the supervisor or by a failed command in checkLossLocked. A new link or a new inventory
    // clears it, since it speaks only of the link before.
    std::atomic<bool> workerLostLink{false};
    Clock::time_point nextProbe{};

    // ---- Worker signals (worker thread) ----
    void ReportsStored() override {
        wakePops();
        // Without onTag the reports are fetched by pop, and waking the supervisor for each of them
        // would be work for nothing.
        if (deliversTags.load()) wakeSupervisor();
    }
    void WorkerEnded(bool linkGone) override {
        // The flag is set before either wake, so that whoever wakes up finds it.
        if (linkGone) workerLostLink = true;
        wakePops();
        wakeSupervisor();
    }
    // Pops wait for the sequence to move: a notify alone would not end their
    // wait. A pop counts itself waiting before it looks at the sequence, and
    // the sequence moves before the count is looked at here: either the pop
    // sees the move, or this sees the pop and notifies under the lock, which
    // the pop holds until it sleeps.
    void wakePops() {
        // The order of this step and the next look is what the protocol rests on, and both use the
        // default sequentially consistent atomics. With weaker ones a pop and the worker could
        // each miss the other's step, and the pop would sleep on although a report is there.
        reportSequence.fetch_add(1);
        if (popsWaiting.load() == 0) return;
        { std::lock_guard<std::mutex> guard(reportLock); }
        reportsArrived.notify_all();
    }
    // Whether the active inventory has an onTag. The worker reads this copy because `active`
    // itself belongs to the call lock.
    std::atomic<bool> deliversTags{false};

    void wakeSupervisor() {
        {
            std::lock_guard<std::mutex> guard(wakeLock);
            // The flag remembers a wake that comes while the supervisor is busy: its next wait
            // then returns at once. A notify alone would be lost.
            woken = true;
        }
        wake.notify_all();
    }

    // ---- Status ----
    LinkState state() const {
        std::lock_guard<std::mutex> guard(statusLock);
        return status.state;
    }
    // Callers hold the call lock, so changes of state come one after another. statusLock must not
    // be held by the caller, because it is taken here and is not recursive.
    void setState(LinkState state, std::string cause, int32_t systemError) {
        {
            std::lock_guard<std::mutex> guard(statusLock);
            // The same state with the same cause is no change: nobody is told and `since` keeps
            // its time. The same state with another cause does pass and is told.
            if (status.state == state && status.cause == cause) return;
            // Only a return to Online after a loss counts as a reconnect. A reader made with
            // Reader::open that comes online for the first time has losses 0 and stays at 0
            // reconnects; after one loss and one recovery both counters are 1.
            if (state == LinkState::Online && status.losses > 0 &&
                (status.state == LinkState::Connecting || status.state == LinkState::Lost))
                ++status.reconnects;
            status.state = state;
            status.cause = std::move(cause);
            status.systemError = systemError;
            status.since = Clock::now();
            // The whole status is copied once every field is up to date, so each callback gets the
            // status as it was at that change, even if newer changes have followed. Without a
            // callback nothing is queued, as nobody would empty the queue.
            if (options.onLinkChange) untold.push_back(status);
        }
        statusChanged.notify_all();
        wakeSupervisor();
    }
    Error linkDown(const char* context) const {
        Error error = makeError(Errc::LinkDown, context);
        std::lock_guard<std::mutex> guard(statusLock);
        if (status.state == LinkState::Closed) error.code = Errc::Closed;
        error.cause = status.cause;
        error.systemError = status.systemError;
        return error;
    }

    // ---- Connecting (call lock held) ----
    bool attemptConnect() {
        // Leaves its outcome in lastConnectError, an empty Error on success, and never touches the
        // state itself. Its callers decide: Reader::connect gives up on the first failure,
        // tryReconnect follows the policy.
        link::SystemLink& link = core.link();
        int32_t result;
        std::string tried;  // the addresses of a host name that failed before the last
        if (endpoint.kind == Endpoint::Kind::Tcp) {
            if (link::isHostName(endpoint.host) || link::isIPv6Address(endpoint.host)) {
                // A host name is looked up at every attempt: a reader that
                // comes back under a new address is found there.
                const link::HostAddresses found = link::lookUpAddresses(endpoint.host, endpoint.port);
                // A failed lookup ends the attempt before any connection is tried, so the error
                // comes from the lookup and not from the link's last open.
                if (found.addresses.empty()) {
                    Error error = makeError(Errc::ConnectFailed, "connect to " + endpoint.text());
                    error.cause = found.error;
                    error.systemError = found.systemError;
                    lastConnectError = error;
                    return false;
                }
                result = connectToEach(found.addresses, tried);
            } else {
                result = link.tcpConnect(endpoint.host.c_str(), endpoint.port, options.connectTimeout);
            }
        } else {
            result = openSerial();
        }
        Error error = makeError(Errc::ConnectFailed, "connect to " + endpoint.text());
        if (result == 0) {
            lastConnectError = Error{};
            noteDevice();
            return true;
        }
        // The port has to be closed first because the next attempt opens it again.
        if (endpoint.kind == Endpoint::Kind::Serial) link.closePort();  // a port kept half set up
        error.systemError = link.lastOpenError();
        if (link.lastConnectTimedOut()) error.code = Errc::ConnectTimedOut;
        // A timeout gets its own code and text because an address that does not answer calls for
        // another remedy than one that refuses.
        error.cause = error.code == Errc::ConnectTimedOut ? "connect timed out" : "could not connect";
        if (!tried.empty()) error.cause += " (nor to " + tried + " before)";
        lastConnectError = error;
        return false;
    }
    // Each address in turn until one takes the connection, the attempt's
    // time shared out among those left; 0 or the last one's result, its
    // error in the link. `tried` gets those that failed before the last.
    int32_t connectToEach(const std::vector<link::HostAddress>& addresses, std::string& tried) {
        // One deadline covers the whole list, so a name with many addresses takes no longer than a
        // single address would.
        const auto deadline = Clock::now() + options.connectTimeout;
        int32_t result = 1;
        for (size_t i = 0; i < addresses.size(); ++i) {
            // Records the address that just failed, which is why it starts with the second round.
            // After failures at a, b and c the text is "a, b"; c is the one that the link's own
            // error describes.
            if (i > 0) tried += (i > 1 ? ", " : "") + addresses[i - 1].text;
            std::chrono::milliseconds share = options.connectTimeout;
            if (share.count() >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // What is left is divided by the addresses still to try, and time that one does
                // not use passes to the rest. With 3000 ms and three addresses the first gets 1000
                // ms; if it refuses at once, the second gets about 1500 ms. The floor of 0 matters
                // because a negative share would mean the caller's special negative timeout, which
                // is passed on unchanged.
                share = std::max(std::chrono::milliseconds(0), left / int64_t(addresses.size() - i));
            }
            result = core.link().tcpConnectTo(addresses[i], share);
            if (result == 0) break;
        }
        return result;
    }
    // Which device a serial path led to, and whether it is another than the
    // one opened before (the status goes out with the Online that follows).
    void noteDevice() {
#if !defined(_WIN32)
        if (endpoint.kind != Endpoint::Kind::Serial) return;
        const link::SystemLink::SerialDevice device = core.link().openedSerialDevice();
        std::lock_guard<std::mutex> guard(statusLock);
        // The first open has nothing to compare with and is not a change. The comparison takes the
        // whole device description, so another device found under the same path can still be told
        // apart.
        status.deviceChanged = openedDevice.has_value() && *openedDevice != device;
        status.device = device.path;
        openedDevice = device;
#endif
    }
#if !defined(_WIN32)
    std::optional<link::SystemLink::SerialDevice> openedDevice;  // call lock
#endif

    int32_t openSerial() {
#if defined(_WIN32)
        std::string name = endpoint.device;
        // Accepts "COM12" and "com12" as well as a plain "12"; all three give port 12. The bare
        // word "COM" is not longer than the prefix, stays whole and fails as a number below.
        if (name.size() > 3 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "com") == 0))
            name = name.substr(3);
        char* end = nullptr;
        const long port = std::strtol(name.c_str(), &end, 10);
        // The end pointer must have reached the end of the text, which turns down names such as
        // "COM7x" instead of opening port 7. Ports outside 1 to 255 are refused too.
        if (name.empty() || *end != '\0' || port < 1 || port > 255) return -1;
        return core.link().comOpen(static_cast<int32_t>(port));
#else
        return core.link().comOpenPath(endpoint.device.c_str());
#endif
    }

    // ---- Loss (call lock held) ----
    void handleLossLocked(const link::LinkHealth& health) {
        // Closes both kinds of link, whichever the endpoint uses, before the state changes, so the
        // next attempt starts from a closed link.
        core.link().tcpDisconnect();
        core.link().closePort();
        const std::string cause = link::lossCauseText(health.cause);
        {
            // Counted before setState copies the status for onLinkChange, so the callback for this
            // loss already includes it. The block ends the lock before setState takes it again.
            std::lock_guard<std::mutex> guard(statusLock);
            ++status.losses;
        }
        const bool reconnect = options.reconnect.has_value();
        // Must come before the detach below, which clears `active`.
        if (active) {
            std::lock_guard<std::mutex> guard(active->lock);
            ++active->stats.interruptions;
        }
        // The inventory outlives the loss only if the policy exists and asks for resuming.
        // Otherwise it ends here with LinkLost, and its remaining reports can still be read. A
        // kept inventory is not marked as ended, so its pops simply go on waiting.
        if (active && !(reconnect && options.reconnect->resumeInventory))
            detachLocked(makeError(Errc::LinkLost, "inventory"), cause, health.systemError);
        attempts = 0;
        // With a policy the first attempt waits for firstDelay. Without one the state is Lost for
        // good: the supervisor does nothing in that state.
        if (reconnect) {
            nextAttempt = Clock::now() + options.reconnect->firstDelay;
            setState(LinkState::Connecting, cause, health.systemError);
        } else {
            setState(LinkState::Lost, cause, health.systemError);
        }
    }

    // After a failed command or a worker that lost its link: is the link gone?
    bool checkLossLocked() {
        // Only an online link can be lost. This also keeps one outage from being counted twice,
        // when a command and the supervisor both notice it: the second finds the state already
        // changed.
        if (state() != LinkState::Online) return false;
        const link::LinkHealth health = core.link().health();
        // The exchange clears the flag whether or not it counts. It counts only with an active
        // inventory, because a worker's report left over from an ended one says nothing about the
        // link now.
        const bool workerLost = workerLostLink.exchange(false) && active;
        if (health.condition == link::LinkCondition::Open && !workerLost) return false;
        handleLossLocked(health);
        return true;
    }

    // Ends `active`: what the ring still holds goes to its leftovers.
    void detachLocked(Error endError, const std::string& cause = {}, int32_t systemError = 0) {
        if (!active) return;
        // The local pointer keeps the state alive while `active` is cleared, also when the session
        // held the last reference to it.
        std::shared_ptr<Inventory::State> inventory = std::move(active);
        active.reset();
        deliversTags = false;
        std::lock_guard<std::mutex> guard(inventory->lock);
        // Moving the ring and setting `ended` happen under one hold of the inventory's lock. A pop
        // therefore sees either a running inventory with its ring or an ended one with its
        // leftovers, and loses no report in between.
        moveRingLocked(*inventory);
        inventory->ended = true;
        endError.cause = cause;
        endError.systemError = systemError;
        inventory->endError = std::move(endError);
        // Frozen now, because the ring's counter goes on with the next inventory. Once `ended` is
        // set, stats() returns this value and no longer looks at the ring.
        inventory->stats.overruns = core.ring().Overruns() - inventory->overrunsAtStart;
        wakePops();
    }

    // Ring to leftovers (inventory lock held).
    void moveRingLocked(Inventory::State& inventory) {
        uint8_t report[inventory::kMaxReportLength];
        uint8_t length = 0;
        // One time stands for the whole batch: it is when the reports left the ring, not when the
        // tag was seen on air.
        const Clock::time_point now = Clock::now();
        while (core.ring().PopTagReport(report, &length) == 0) {
            TagRead read;
            read.seen = now;
            if (decodeReport(report, length, read)) inventory.leftovers.push_back(std::move(read));
            else ++inventory.stats.undecodable;
        }
    }

    // ---- Reconnecting (supervisor thread) ----
    void tryReconnect() {
        std::lock_guard<std::mutex> call(core.callLock());
        // Everything is looked at again under the call lock, since a close may have begun while
        // this thread waited for it.
        if (closing || state() != LinkState::Connecting || Clock::now() < nextAttempt) return;
        ++attempts;
        if (!attemptConnect()) {
            const bool policy = options.reconnect.has_value();
            const uint32_t limit = policy ? options.reconnect->maxAttempts : 1;
            // A limit of 0 means no limit. With maxAttempts 3 the failures of attempts 1 and 2
            // lead to another try and the third gives up. Without a policy, as after Reader::open
            // with no reconnect option, the first failure is final.
            if (!policy || (limit != 0 && attempts >= limit)) {
                // An inventory that was kept for resuming must be ended here. Its pops would
                // otherwise wait for a link that nobody tries to restore any more.
                detachLocked(makeError(Errc::LinkLost, "inventory"), lastConnectError.cause,
                             lastConnectError.systemError);
                setState(LinkState::Lost, lastConnectError.cause, lastConnectError.systemError);
                return;
            }
            retryLater(lastConnectError.cause, lastConnectError.systemError);
            return;
        }
        workerLostLink = false;
        // The inventory restarts before the state becomes Online, so no command can slip in
        // between the new link and the inventory. On failure resumeLocked has already set the next
        // attempt or the Lost state.
        if (active && !resumeLocked()) return;
        setState(LinkState::Online, "", 0);
    }

    // The next attempt after `attempts` failed ones, with why they failed.
    void retryLater(const std::string& cause, int32_t systemError) {
        // Needs a policy: the option is read without a check, so callers must have made sure of
        // it.
        const ReconnectPolicy& p = *options.reconnect;
        // With firstDelay 100 ms, factor 2 and maxDelay 1000 ms the waits after failures 1, 2, 3
        // and 4 are 200, 400, 800 and 1000 ms; the 100 ms itself was spent before the first
        // attempt. The cap is applied while the value is still a double, so a huge power never
        // reaches the integer cast.
        const double grown = double(p.firstDelay.count()) * std::pow(p.factor, double(attempts));
        const double capped = std::min(grown, double(p.maxDelay.count()));
        nextAttempt = Clock::now() + milliseconds(static_cast<int64_t>(capped));
        std::lock_guard<std::mutex> guard(statusLock);
        // Written directly and not through setState: the reader is still Connecting, so linkStatus
        // and waitOnline learn the latest cause, but onLinkChange is not called for every failed
        // attempt.
        status.cause = cause;
        status.systemError = systemError;
    }

    // Restarts the interrupted inventory on the new link. When that fails
    // (the new link went too), the attempt counts as a failed one: the link
    // is dropped and the policy tries again, the inventory kept for the
    // next link, until the policy gives up.
    bool resumeLocked() {
        {
            std::lock_guard<std::mutex> guard(active->lock);
            // Reports from before the loss go to the leftovers, which takeSome hands out before
            // the ring. They keep their place ahead of the reports of the new link.
            moveRingLocked(*active);
        }
        if (core.inventory().StartInventory() == 0) {
            std::lock_guard<std::mutex> guard(active->lock);
            ++active->stats.resumes;
            return true;
        }
        // The health must be read before the link is closed below, or the cause of the failure
        // would be gone.
        const link::LinkHealth health = core.link().health();
        core.inventory().StopInventoryWorker();
        core.link().tcpDisconnect();
        core.link().closePort();
        const bool lost = health.condition == link::LinkCondition::Lost;
        const std::string cause =
            lost ? link::lossCauseText(health.cause) : std::string("the inventory could not be restarted");
        const int32_t systemError = lost ? health.systemError : 0;
        // Here too the policy is known to exist: an inventory is still active after a loss only
        // when handleLossLocked found a policy with resumeInventory. tryReconnect has already
        // counted the present attempt.
        const uint32_t limit = options.reconnect->maxAttempts;
        if (limit != 0 && attempts >= limit) {
            detachLocked(makeError(Errc::LinkLost, "inventory"), cause, systemError);
            setState(LinkState::Lost, cause, systemError);
            return false;
        }
        retryLater(cause, systemError);
        return false;
    }

    // ---- The supervisor ----
    void start() { supervisor = std::thread([this] { supervise(); }); }

    void supervise() {
        for (;;) {
            {
                // Worked out before wakeLock is taken, because workerWatches looks at the state
                // and takes statusLock for it.
                const milliseconds tick = workerWatches() ? kWatchedTick : kSupervisorTick;
                std::unique_lock<std::mutex> guard(wakeLock);
                wake.wait_for(guard, tick, [this] { return woken || closing; });
                if (closing) return;
                // Cleared before the work and not after it, so a wake that arrives during this
                // pass brings on another one.
                woken = false;
            }
            deliverTags();
            // Changes are told both before and after the link work. A connection attempt can last
            // as long as its timeout, and the loss that led to it should reach the callback first;
            // the second call tells what the attempt brought.
            tellLinkChanges();
            const LinkState now = state();
            if (now == LinkState::Connecting) {
                tryReconnect();
            } else if (now == LinkState::Online) {
                watchLink();
            }
            tellLinkChanges();
        }
    }

    // Whether an inventory's worker reads the link in use: it then sees a
    // loss itself, and a look at the link would only wake it.
    bool workerWatches() {
        return !workerLostLink.load() && state() == LinkState::Online &&
               core.inventory().CurrentState() == inventory::ContinuousInventory::State::Running;
    }

    // A worker that lost its link, or an idle link whose peer left.
    void watchLink() {
        const bool workerLost = workerLostLink.load();
        if (!workerLost && (Clock::now() < nextProbe || workerWatches())) return;
        std::unique_lock<std::mutex> call(core.callLock(), std::defer_lock);
        // A loss the worker reported must be dealt with, so this waits for the running exchange.
        // An ordinary look at an idle link is not worth waiting for.
        if (workerLost) call.lock();
        else if (!call.try_lock()) return;  // a command is running; it will tell
        nextProbe = Clock::now() + kIdleProbeInterval;
        // A close is under way and will take the link down itself; a loss noted now would only
        // start the reconnect policy for nothing.
        if (closing) return;
        checkLossLocked();
    }

    void tellLinkChanges() {
        for (;;) {
            LinkStatus change;
            {
                std::lock_guard<std::mutex> guard(statusLock);
                if (untold.empty()) return;
                // The change is taken out first and the callback runs with no lock held, so it may
                // ask for linkStatus() itself. Changes are told in the order in which they
                // happened.
                change = untold.front();
                untold.pop_front();
            }
            options.onLinkChange(change);
        }
    }

    void deliverTags() {
        std::shared_ptr<Inventory::State> inventory;
        {
            std::lock_guard<std::mutex> call(core.callLock());
            // The copy keeps the inventory alive after the call lock is released, even if it is
            // stopped meanwhile. onTag must not run under that lock, or a slow callback would
            // block every command, stop and close.
            inventory = active;
        }
        if (inventory && inventory->options.onTag) deliverAll(*inventory);
    }

    void deliverAll(Inventory::State& inventory) {
        std::lock_guard<std::mutex> delivering(inventory.deliveryLock);
        TagRead reads[kDeliveryBatch];
        // Goes on until nothing is left: 130 reports come as batches of 64, 64 and 2, and the next
        // take returns 0. The inventory's own lock is held only inside takeSome, so stats() and
        // running() answer while onTag runs.
        for (size_t taken; (taken = takeSome(inventory, reads, kDeliveryBatch)) > 0;)
            for (size_t i = 0; i < taken; ++i) inventory.options.onTag(reads[i]);
    }
    static constexpr size_t kDeliveryBatch = 64;

    // The next reports for `inventory`, up to `most` into `into` (their
    // storage reused): its leftovers, then the ring while it is the active
    // one. Those from the ring are stamped with one look at the clock. 0
    // when there is none now.
    size_t takeSome(Inventory::State& inventory, TagRead* into, size_t most) {
        std::lock_guard<std::mutex> guard(inventory.lock);
        size_t taken = 0;
        for (; taken < most && !inventory.leftovers.empty(); ++taken) {
            into[taken] = std::move(inventory.leftovers.front());
            inventory.leftovers.pop_front();
        }
        // Once ended, an inventory must not touch the ring, which may by then hold the reports of
        // the next one.
        if (!inventory.ended) {
            uint8_t report[inventory::kMaxReportLength];
            uint8_t length = 0;
            const size_t fromRing = taken;
            while (taken < most && core.ring().PopTagReport(report, &length) == 0) {
                // An undecodable report does not advance `taken`, so the next one is written into
                // the same slot and the caller gets no gaps.
                if (decodeReport(report, length, into[taken])) ++taken;
                else ++inventory.stats.undecodable;
            }
            if (taken > fromRing) {
                const Clock::time_point now = Clock::now();
                // Leftovers are not stamped here; they carry the time given when they left the
                // ring.
                for (size_t i = fromRing; i < taken; ++i) into[i].seen = now;
            }
        }
        // Reads are counted when they are handed out, not when they arrive. What waits in the ring
        // or in the leftovers is not included yet.
        inventory.stats.reads += taken;
        return taken;
    }

    // ---- Closing ----
    void shutDown() {
        // A command waiting for its reply ends its wait now: the close would
        // otherwise wait it out, up to the reply deadline.
        LinkPort::ClosePending pending(core.link());
        {
            std::lock_guard<std::mutex> guard(wakeLock);
            // Set under wakeLock so that it cannot fall between the supervisor's look at the flag
            // and its going to sleep, where the notify would be missed.
            closing = true;
        }
        wake.notify_all();
        if (supervisor.joinable()) {
            // A callback may close the reader, and callbacks can run on the supervisor's thread. A
            // thread that joins itself gets an exception, so it is let go instead and leaves its
            // loop when it next looks at `closing`.
            if (supervisor.get_id() == std::this_thread::get_id()) supervisor.detach();
            else supervisor.join();
        }
        // Taken only after the join, because the supervisor may need this lock to finish its pass.
        std::lock_guard<std::mutex> call(core.callLock());
        if (active) {
            // A stop command and the wait for its answer make sense only on a working link;
            // otherwise just the worker is ended.
            if (state() == LinkState::Online) core.inventory().StopInventory(kStopAcknowledgePolls);
            else core.inventory().StopInventoryWorker();
            detachLocked(makeError(Errc::Closed, "inventory"));
        }
        core.inventory().StopInventoryWorker();
        core.link().tcpDisconnect();
        core.link().closePort();
        setState(LinkState::Closed, "closed", 0);
    }

    // ---- Commands ----
    // Runs one exchange: `exchange(link)` returns whether the core call
    // succeeded. The failure carries the call detail, or LinkLost when the
    // link turned out to be gone.
    template <typename Exchange>
    Result<void> command(const char* context, bool tagAccess, Exchange&& exchange) {
        // The first look is without the call lock, so a command on a lost link fails at once and
        // does not wait for a connection attempt, which holds that lock throughout. The second
        // look is needed because the state may have changed while waiting.
        if (state() != LinkState::Online) return linkDown(context);
        std::lock_guard<std::mutex> call(core.callLock());
        if (state() != LinkState::Online) return linkDown(context);
        // While an inventory is active its worker reads the link, and a command's reply would be
        // mixed up with the reports.
        if (active) return makeError(Errc::InventoryRunning, context);
        if (closing) return makeError(Errc::Closed, context);
        if (exchange(core.link())) return {};
        // Read before anything else uses the link, because the detail describes only this thread's
        // last exchange.
        Error error = errorFromDetail(lastCallDetail(), context, tagAccess);
        if (closing) {
            error.code = Errc::Closed;  // the close ended the reply wait
        } else if (checkLossLocked()) {
            error.code = Errc::LinkLost;
            std::lock_guard<std::mutex> guard(statusLock);
            // handleLossLocked has just written the cause of the loss there, and it says more than
            // the failed exchange does.
            error.cause = status.cause;
            error.systemError = status.systemError;
        }
        return error;
    }
};

// ---- Inventory -----------------------------------------------------------------

Inventory::Inventory() = default;
Inventory::Inventory(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Inventory::~Inventory() {
    // A destructor cannot return the stop's error, so it is dropped; call stop() first to see it.
    // A moved-from Inventory has no state and does nothing.
    if (m_state) (void)stop();
}
Inventory::Inventory(Inventory&&) noexcept = default;
Inventory& Inventory::operator=(Inventory&& other) noexcept {
    if (this != &other) {
        // The inventory held so far is stopped before its handle is overwritten. It would
        // otherwise run on with nobody able to stop it but the reader's close.
        if (m_state) (void)stop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Result<TagRead> Inventory::pop(std::chrono::milliseconds timeout) {
    TagRead read;
    Result<size_t> taken = popInto(&read, 1, timeout);
    if (!taken) return taken.error();
    return read;
}

Result<size_t> Inventory::pop(std::vector<TagRead>& reads, std::chrono::milliseconds timeout) {
    // An empty vector is refused because there would be no place for a report, and the call could
    // only wait until its timeout.
    if (reads.empty()) return makeError(Errc::InvalidArgument, "inventory");
    // The size of the vector is the limit and is not changed. The result says how many entries at
    // the front are new; those behind them keep their old content.
    return popInto(reads.data(), reads.size(), timeout);
}

Result<size_t> Inventory::popInto(TagRead* into, size_t most, std::chrono::milliseconds timeout) {
    if (!m_state) return makeError(Errc::Closed, "inventory");
    Reader::Session& session = *m_state->session;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Read before the look for reports, and the order is essential. If the number is 41 and a
        // report arrives just after the ring was found empty, the number becomes 42 and the wait
        // below returns at once instead of sleeping past the report.
        const uint64_t sequence = session.reportSequence.load();
        // With onTag set the reports belong to the callback. A pop then takes none and only waits
        // for the end of the inventory or the timeout.
        if (!m_state->options.onTag) {
            if (const size_t taken = session.takeSome(*m_state, into, most)) return taken;
        }
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            // If the inventory ended just after the take above, its leftovers still come first:
            // the end error is returned only when they are used up.
            if (m_state->ended && (m_state->leftovers.empty() || m_state->options.onTag))
                return m_state->endError;
        }
        std::unique_lock<std::mutex> guard(session.reportLock);
        session.popsWaiting.fetch_add(1);
        const bool moved = session.reportsArrived.wait_until(
            guard, deadline, [&] { return session.reportSequence.load() != sequence; });
        session.popsWaiting.fetch_sub(1);
        // A moved sequence is only a hint, as another pop may have taken the report, so the loop
        // looks again. With a timeout of 0 the reports are looked at once and TimedOut follows.
        if (!moved && Clock::now() >= deadline) return makeError(Errc::TimedOut, "inventory");
    }
}

Result<void> Inventory::stop() {
    if (!m_state) return makeError(Errc::Closed, "stop inventory");
    Reader::Session& session = *m_state->session;
    // The call lock is released when this returns, so the onTag calls below run without it.
    Error error = stopLocked();
    // What arrived before the stop still reaches onTag, before stop returns.
    if (m_state->options.onTag) session.deliverAll(*m_state);
    if (error.code == Errc::Ok) return {};
    return error;
}

Error Inventory::stopLocked() {
    Reader::Session& session = *m_state->session;
    std::lock_guard<std::mutex> call(session.core.callLock());
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // A second stop from another thread waits at the call lock until the first is done, and
        // then gets the same result.
        if (m_state->stopCalled) return m_state->stopError;
        m_state->stopCalled = true;
    }
    Error error;
    // If the session no longer runs this inventory, a loss or a close has already ended it. There
    // is nothing to send and the stop succeeds.
    if (session.active == m_state) {
        if (session.state() == LinkState::Online) {
            // The detail is read right here, before the detach and the loss check below.
            if (session.core.inventory().StopInventory(kStopAcknowledgePolls) != 0)
                error = errorFromDetail(lastCallDetail(), "stop inventory", false);
        } else {
            session.core.inventory().StopInventoryWorker();
        }
        // The inventory ends even if the reader did not acknowledge the stop. Detaching before the
        // loss check also makes it end as Stopped: a loss found afterwards sees no active
        // inventory and neither ends it with LinkLost nor keeps it for resuming.
        session.detachLocked(makeError(Errc::Stopped, "inventory"));
        if (error.code != Errc::Ok && session.checkLossLocked()) error.code = Errc::LinkLost;
    }
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopError = error;
    return error;
}

bool Inventory::running() const {
    if (!m_state) return false;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Stays true while a lost link is being restored and the inventory waits to be resumed.
    return !m_state->ended;
}

InventoryStats Inventory::stats() const {
    if (!m_state) return {};
    std::lock_guard<std::mutex> guard(m_state->lock);
    InventoryStats stats = m_state->stats;
    // The stored value is filled in only when the inventory ends, so a running one has its
    // overruns worked out from the ring's counter.
    if (!m_state->ended) stats.overruns = m_state->session->core.ring().Overruns() - m_state->overrunsAtStart;
    return stats;
}

// ---- Reader ----------------------------------------------------------------------

Reader::Reader(std::shared_ptr<Session> session) : m_session(std::move(session)) {}
Reader::~Reader() { close(); }
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        close();
        m_session = std::move(other.m_session);
    }
    return *this;
}

Result<Reader> Reader::connect(const Endpoint& endpoint, ReaderOptions options) {
    auto session = std::make_shared<Session>(endpoint, std::move(options));
    {
        std::lock_guard<std::mutex> call(session->core.callLock());
        // The supervisor does not exist yet, so a failure here is told through the returned error
        // alone, and no further attempt follows even if a reconnect policy was given.
        if (!session->attemptConnect()) {
            Error error = session->lastConnectError;
            session->setState(LinkState::Closed, error.cause, error.systemError);
            return error;
        }
        session->setState(LinkState::Online, "", 0);
    }
    session->start();
    return Reader(std::move(session));
}

Reader Reader::open(const Endpoint& endpoint, ReaderOptions options) {
    auto session = std::make_shared<Session>(endpoint, std::move(options));
    // Makes the first attempt due at once. It is the supervisor that connects, so this returns
    // without waiting and a failure shows up in linkStatus() or waitOnline().
    session->nextAttempt = Clock::now();
    session->start();
    return Reader(std::move(session));
}

void Reader::close() {
    if (m_session) m_session->shutDown();
}

const Endpoint& Reader::endpoint() const { return m_session->endpoint; }

LinkStatus Reader::linkStatus() const {
    std::lock_guard<std::mutex> guard(m_session->statusLock);
    return m_session->status;
}

Result<void> Reader::waitOnline(std::chrono::milliseconds timeout) {
    Session& s = *m_session;
    std::unique_lock<std::mutex> guard(s.statusLock);
    s.statusChanged.wait_for(guard, timeout, [&] {
        // Lost and Closed end the wait early because the reader makes no further attempts in
        // either state. If the time runs out while it is still Connecting, the error is LinkDown
        // with the cause of the latest failed attempt.
        return s.status.state == LinkState::Online || s.status.state == LinkState::Lost ||
               s.status.state == LinkState::Closed;
    });
    if (s.status.state == LinkState::Online) return {};
    Error error = makeError(s.status.state == LinkState::Closed ? Errc::Closed : Errc::LinkDown,
                            "wait for " + s.endpoint.text());
    error.cause = s.status.cause;
    error.systemError = s.status.systemError;
    return error;
}

// ---- Identity and status ---------------------------------------------------------

Result<std::string> Reader::hardwareVersion() {
    uint8_t text[7] = {};
    Result<void> r = m_session->command("hardware version", false, [&](LinkPort& link) {
        return settings::getHardwareVersion(link, text) == 0;
    });
    if (!r) return r.error();
    // The first byte is not part of the text, so the six characters after it are returned.
    return versionText(text + 1, 6);
}

Result<std::string> Reader::softwareVersion() {
    uint8_t text[10] = {};
    Result<void> r = m_session->command("software version", false, [&](LinkPort& link) {
        return settings::getSoftwareVersion(link, text) == 0;
    });
    if (!r) return r.error();
    // The first byte counts itself along with the text: 7 means the six characters in bytes 1 to
    // 6. The test avoids 0 - 1u, which would wrap to a huge length; 0 and 1 give an empty string.
    return versionText(text + 1, text[0] > 1 ? text[0] - 1u : 0u);
}

Result<uint32_t> Reader::deviceId() {
    uint32_t id = 0;
    Result<void> r = m_session->command("device id", false, [&](LinkPort& link) {
        return settings::getDeviceID(link, &id) == 0;
    });
    if (!r) return r.error();
    return id;
}

Result<int32_t> Reader::temperature() {
    int32_t degrees = 0;
    Result<void> r = m_session->command("temperature", false, [&](LinkPort& link) {
        return settings::getTemperature(link, &degrees) == 0;
    });
    if (!r) return r.error();
    return degrees;
}

Result<ReaderInfo> Reader::info() {
    ReaderInfo info;
    // Four separate exchanges, each taking the call lock for itself, so another thread's command
    // can run in between. The first failure ends the call and no partial info is returned.
    Result<std::string> hardware = hardwareVersion();
    if (!hardware) return hardware.error();
    Result<std::string> software = softwareVersion();
    if (!software) return software.error();
    Result<uint32_t> id = deviceId();
    if (!id) return id.error();
    Result<int32_t> degrees = temperature();
    if (!degrees) return degrees.error();
    info.hardwareVersion = *hardware;
    info.softwareVersion = *software;
    info.deviceId = *id;
    info.temperatureC = *degrees;
    return info;
}

// ---- RF settings -------------------------------------------------------------------

Result<int32_t> Reader::power() {
    uint8_t dBm = 0;
    Result<void> r = m_session->command("get power", false, [&](LinkPort& link) {
        return settings::getPower(link, &dBm) == 0;
    });
    if (!r) return r.error();
    return int32_t{dBm};
}

Result<void> Reader::setPower(int32_t dBm, uint8_t flag) {
    // The range is that of one byte, the same in which power() gets its value back.
    if (dBm < 0 || dBm > 255) return makeError(Errc::InvalidArgument, "set power");
    return m_session->command("set power", false,
                             [&](LinkPort& link) { return settings::setPower(link, flag, dBm) == 0; });
}

Result<uint8_t> Reader::region() {
    uint8_t value = 0;
    Result<void> r = m_session->command("get region", false, [&](LinkPort& link) {
        return settings::getRegion(link, &value) == 0;
    });
    if (!r) return r.error();
    return value;
}

Result<void> Reader::setRegion(uint8_t region, uint8_t flag) {
    return m_session->command("set region", false,
                             [&](LinkPort& link) { return settings::setRegion(link, flag, region) == 0; });
}

Result<uint16_t> Reader::antennaWorkTime(uint8_t antenna) {
    int32_t time = 0;
    Result<void> r = m_session->command("get antenna work time", false, [&](LinkPort& link) {
        return settings::getANTWorkTime(link, antenna, &time) == 0;
    });
    if (!r) return r.error();
    return static_cast<uint16_t>(time);
}

Result<void> Reader::setAntennaWorkTime(uint8_t antenna, uint16_t workTime, uint8_t highNibble) {
    // Both values must fit into four bits. A larger one is refused here, before anything is sent.
    if (antenna > 15 || highNibble > 15) return makeError(Errc::InvalidArgument, "set antenna work time");
    return m_session->command("set antenna work time", false, [&](LinkPort& link) {
        return settings::setANTWorkTime(link, antenna, highNibble, workTime) == 0;
    });
}

Result<std::vector<uint32_t>> Reader::hoppingTable() {
    int32_t table[1 + settings::kMaxHoppingFrequenciesReturned] = {};
    Result<void> r = m_session->command("get hopping table", false, [&](LinkPort& link) {
        return settings::getJumpFrequency(link, table) == 0;
    });
    if (!r) return r.error();
    std::vector<uint32_t> frequencies;
    // Element 0 is the number of entries and the frequencies follow: a count of 3 means elements 1
    // to 3. A count of 0 gives an empty list.
    for (int32_t i = 0; i < table[0]; ++i) frequencies.push_back(static_cast<uint32_t>(table[1 + i]));
    return frequencies;
}

Result<void> Reader::setHoppingTable(const std::vector<uint32_t>& frequencies) {
    if (frequencies.size() > settings::kMaxHoppingFrequenciesSent)
        return makeError(Errc::InvalidArgument, "set hopping table");
    // The settings call takes signed values, so the list is copied into a vector that lives until
    // the exchange is over.
    std::vector<int32_t> values(frequencies.begin(), frequencies.end());
    return m_session->command("set hopping table", false, [&](LinkPort& link) {
        return settings::setJumpFrequency(link, static_cast<int32_t>(values.size()), values.data()) == 0;
    });
}

Result<uint8_t> Reader::inventoryMode(InventoryMode mode) {
    uint8_t value = 0;
    Result<void> r = m_session->command("get inventory mode", false, [&](LinkPort& link) {
        switch (mode) {
            case InventoryMode::FastId: return settings::getFastID(link, &value) == 0;
            case InventoryMode::TagFocus: return settings::getTagfocus(link, &value) == 0;
            case InventoryMode::DualSingle: return settings::getDualSingelMode(link, &value) == 0;
            case InventoryMode::EpcTid: return settings::getEPCTIDMode(link, &value) == 0;
        }
        return false;
    });
    if (!r) return r.error();
    return value;
}

Result<void> Reader::setInventoryMode(InventoryMode mode, uint8_t value, uint8_t flag) {
    return m_session->command("set inventory mode", false, [&](LinkPort& link) {
        // `flag` is used only for DualSingle and EpcTid; for FastId and TagFocus it has no effect.
        switch (mode) {
            case InventoryMode::FastId: return settings::setFastID(link, value) == 0;
            case InventoryMode::TagFocus: return settings::setTagfocus(link, value) == 0;
            case InventoryMode::DualSingle: return settings::setDualSingelMode(link, flag, value) == 0;
            case InventoryMode::EpcTid: return settings::setEPCTIDMode(link, flag, value) == 0;
        }
        return false;
    });
}

// ---- The other settings -------------------------------------------------------------

namespace {

// A getter's exchange: `call(link, value)` fills the value and says whether
// the library's command succeeded.
template <typename T, typename Call>
Result<T> query(Reader::Session& session, const char* context, Call&& call) {
    // The value starts zeroed and is handed out only after success, so a half-filled value never
    // reaches the caller.
    T value{};
    Result<void> r = session.command(context, false, [&](LinkPort& link) { return call(link, value); });
    if (!r) return r.error();
    return value;
}

NetworkAddress addressOf(const uint8_t (&ipv4)[4], const uint8_t (&port)[2]) {
    NetworkAddress address;
    std::copy(ipv4, ipv4 + 4, address.ipv4.begin());
    // The port comes high byte first: 0x1F 0x90 is 8080. AddressBytes does the reverse.
    address.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    return address;
}

struct AddressBytes {
    uint8_t port[2];
    explicit AddressBytes(const NetworkAddress& address)
        : port{static_cast<uint8_t>(address.port >> 8), static_cast<uint8_t>(address.port)} {}
};

}  // namespace

Result<Gen2Fields> Reader::gen2() {
    return query<Gen2Fields>(*m_session, "get gen2", [](LinkPort& link, Gen2Fields& fields) {
        // The settings call wants one pointer per field, so the array lists them in order, and
        // each result lands directly in its field.
        uint8_t* const outputs[14] = {&fields[0], &fields[1], &fields[2],  &fields[3],  &fields[4],
                                      &fields[5], &fields[6], &fields[7],  &fields[8],  &fields[9],
                                      &fields[10], &fields[11], &fields[12], &fields[13]};
        return settings::getGen2(link, outputs) == 0;
    });
}

Result<void> Reader::setGen2(const Gen2Fields& fields) {
    int32_t values[14];
    // Each field is widened from its byte to the 32-bit integer the settings call expects.
    // Gen2Fields and this array must keep the same length of 14.
    std::copy(fields.begin(), fields.end(), values);
    return m_session->command("set gen2", false, [&](LinkPort& link) { return settings::setGen2(link, values) == 0; });
}

Result<uint8_t> Reader::cw() {
    return query<uint8_t>(*m_session, "get cw", [](LinkPort& link, uint8_t& value) {
        return settings::getCW(link, &value) == 0;
    });
}

Result<void> Reader::setCw(uint8_t cw) {
    return m_session->command("set cw", false, [&](LinkPort& link) { return settings::setCW(link, cw) == 0; });
}

Result<std::array<uint8_t, 2>> Reader::antennas() {
    return query<std::array<uint8_t, 2>>(*m_session, "get antennas", [](LinkPort& link, std::array<uint8_t, 2>& bytes) {
        return settings::getANT(link, bytes.data()) == 0;
    });
}

Result<void> Reader::setAntennas(const std::array<uint8_t, 2>& selection, uint8_t option) {
    return m_session->command("set antennas", false, [&](LinkPort& link) {
        return settings::setANT(link, option, selection.data()) == 0;
    });
}

Result<uint8_t> Reader::rfLink() {
    return query<uint8_t>(*m_session, "get rf link", [](LinkPort& link, uint8_t& value) {
        return settings::getRFLink(link, &value) == 0;
    });
}

Result<void> Reader::setRfLink(uint8_t rfLink, uint8_t option) {
    return m_session->command("set rf link", false, [&](LinkPort& link) {
        return settings::setRFLink(link, option, rfLink) == 0;
    });
}

Result<void> Reader::setDwell(uint32_t first, uint32_t second) {
    return m_session->command("set dwell", false, [&](LinkPort& link) {
        return settings::dwell(link, static_cast<int32_t>(first), static_cast<int32_t>(second)) == 0;
    });
}

Result<void> Reader::setInventoryFilter(const TagFilter& filter, uint8_t leading) {
    // The data must have exactly the bytes its bits need, rounded up: 12 bits need (12 + 7) / 8 =
    // 2 bytes. The filters for tag memory are less strict and accept spare bytes.
    if (filter.data.size() != (filter.bitCount + 7u) / 8u) return makeError(Errc::InvalidArgument, "set inventory filter");
    return m_session->command("set inventory filter", false, [&](LinkPort& link) {
        return settings::setFilter(link, leading, static_cast<uint8_t>(filter.bank), filter.startBit, filter.bitCount,
                                   filter.data.data()) == 0;
    });
}

Result<void> Reader::softReset() {
    return m_session->command("soft reset", false, [](LinkPort& link) { return settings::setSoftReset(link) == 0; });
}

Result<void> Reader::setDefaultMode() {
    return m_session->command("set default mode", false,
                             [](LinkPort& link) { return settings::setDefaultMode(link) == 0; });
}

Result<uint8_t> Reader::temperatureProtection() {
    return query<uint8_t>(*m_session, "get temperature protection", [](LinkPort& link, uint8_t& value) {
        return settings::getTemperatureProtect(link, &value) == 0;
    });
}

Result<void> Reader::setTemperatureProtection(uint8_t value) {
    return m_session->command("set temperature protection", false, [&](LinkPort& link) {
        return settings::setTemperatureProtect(link, value) == 0;
    });
}

Result<uint8_t> Reader::protocolType() {
    return query<uint8_t>(*m_session, "get protocol type", [](LinkPort& link, uint8_t& value) {
        return settings::getProtocolType(link, &value) == 0;
    });
}

Result<void> Reader::setProtocolType(uint8_t type) {
    return m_session->command("set protocol type", false, [&](LinkPort& link) {
        return settings::setProtocolType(link, type) == 0;
    });
}

Result<NetworkAddress> Reader::ownAddress() {
    return query<NetworkAddress>(*m_session, "get own address", [](LinkPort& link, NetworkAddress& address) {
        uint8_t ipv4[4];
        uint8_t port[2];
        if (settings::getIp(link, ipv4, port) != 0) return false;
        address = addressOf(ipv4, port);
        return true;
    });
}

Result<void> Reader::setOwnAddress(const NetworkAddress& address) {
    const AddressBytes bytes(address);
    return m_session->command("set own address", false, [&](LinkPort& link) {
        return settings::setIp(link, address.ipv4.data(), bytes.port) == 0;
    });
}

Result<NetworkAddress> Reader::destinationAddress() {
    return query<NetworkAddress>(*m_session, "get destination address", [](LinkPort& link, NetworkAddress& address) {
        uint8_t ipv4[4];
        uint8_t port[2];
        if (settings::getDestIp(link, ipv4, port) != 0) return false;
        address = addressOf(ipv4, port);
        return true;
    });
}

Result<void> Reader::setDestinationAddress(const NetworkAddress& address) {
    const AddressBytes bytes(address);
    return m_session->command("set destination address", false, [&](LinkPort& link) {
        return settings::setDestIp(link, address.ipv4.data(), bytes.port) == 0;
    });
}

Result<uint8_t> Reader::workMode() {
    return query<uint8_t>(*m_session, "get work mode", [](LinkPort& link, uint8_t& value) {
        return settings::getWorkMode(link, &value) == 0;
    });
}

Result<void> Reader::setWorkMode(uint8_t mode) {
    return m_session->command("set work mode", false, [&](LinkPort& link) { return settings::setWorkMode(link, mode) == 0; });
}

Result<uint8_t> Reader::beep() {
    return query<uint8_t>(*m_session, "get beep", [](LinkPort& link, uint8_t& value) {
        return settings::getBeep(link, &value) == 0;
    });
}

Result<void> Reader::setBeep(uint8_t beep) {
    return m_session->command("set beep", false, [&](LinkPort& link) { return settings::setBeep(link, beep) == 0; });
}

// UHFGetIOControl's success is 2, not 0.
Result<std::array<uint8_t, 2>> Reader::ioControl() {
    return query<std::array<uint8_t, 2>>(*m_session, "get io control", [](LinkPort& link, std::array<uint8_t, 2>& io) {
        // Unlike in the other settings, comparing with 0 here would turn each good reply into an
        // error.
        return settings::getIOControl(link, io.data()) == 2;
    });
}

Result<void> Reader::setIoControl(const std::array<uint8_t, 3>& control) {
    return m_session->command("set io control", false, [&](LinkPort& link) {
        return settings::setIOControl(link, control[0], control[1], control[2]) == 0;
    });
}

Result<TagRead> Reader::inventoryOnce() {
    uint8_t length = 0;
    // Zeroed so that data[0] has a defined value below even if the reply was empty; the length
    // check then refuses it.
    uint8_t data[inventory::kSingleReplyBufferSize] = {};
    Result<void> r = m_session->command("single inventory", false, [&](LinkPort& link) {
        return inventory::InventorySingle(link, &length, data) == 0;
    });
    if (!r) return r.error();
    const uint32_t pcEpc = inventory::PcEpcLength(data[0]);
    if (length < 2 || pcEpc > length) {
        // The exchange itself succeeded, so the call detail holds no reason. The error is built by
        // hand, with the command code filled in.
        Error error = makeError(Errc::ReplyUnusable, "single inventory");
        error.command = inventory::kSingleInventoryCode;
        return error;
    }
    TagRead read;
    read.pc = static_cast<uint16_t>(data[0] << 8 | data[1]);
    read.epc.assign(data + 2, data + pcEpc);
    // A single reply has no RSSI and antenna at its end, so everything after the EPC is extra data
    // and those two fields keep their defaults. With a length of 16 and a PC and EPC part of 14,
    // bytes 14 and 15 are extra.
    read.extra.assign(data + pcEpc, data + length);
    read.seen = Clock::now();
    return read;
}

// ---- Tag memory -------------------------------------------------------------------

using access::AccessSelector;
using access::killTag;
using access::lockTag;
using access::readData;
using access::writeData;

namespace {

// Keeps its own copies of the password and the filter. The view holds bare pointers into them, so
// a Selector must outlive the exchange that uses its view.
struct Selector {
    explicit Selector(const TagAccess& access) : password(access.password) {
        if (access.filter) filter = *access.filter;
    }
    AccessSelector view() const {
        if (!filter) return AccessSelector{password.data(), 0, 0, 0, nullptr};
        return AccessSelector{password.data(), static_cast<uint8_t>(filter->bank), filter->startBit,
                              filter->bitCount, filter->data.data()};
    }
    // 12 bits need at least 2 bytes, because the core reads as many bytes as the bit count asks
    // for. No filter at all is valid and selects without a mask.
    bool valid() const { return !filter || filter->data.size() >= (filter->bitCount + 7u) / 8u; }

    Password password;
    std::optional<TagFilter> filter;
};

}  // namespace

Result<std::vector<uint8_t>> Reader::readMemory(MemoryBank bank, uint16_t startWord, uint16_t wordCount,
                                                const TagAccess& access) {
    const Selector selector(access);
    if (!selector.valid()) return makeError(Errc::InvalidArgument, "read tag memory");
    std::vector<uint8_t> data(size_t{wordCount} * 2 + 2);
    uint32_t length = 0;
    Result<void> r = m_session->command("read tag memory", true, [&](LinkPort& link) {
        return readData(link, selector.view(), static_cast<uint8_t>(bank), startWord, wordCount, data.data(),
                        &length) == 0;
    });
    if (!r) return r.error();
    // The buffer is cut to the length that was read: 4 words give a buffer of 10 bytes, and a
    // length of 8 leaves 8. The minimum keeps a larger length from growing the vector with zeros
    // that never came from the tag.
    data.resize(std::min<size_t>(length, data.size()));
    return data;
}

Result<void> Reader::writeMemory(MemoryBank bank, uint16_t startWord, const std::vector<uint8_t>& data,
                                 const TagAccess& access) {
    const Selector selector(access);
    // Tag memory is written in whole 16-bit words, so an odd number of bytes is refused. The word
    // count travels in one byte, which allows 510 bytes; 512 would be 256 words and the cast below
    // would turn that into 0.
    if (!selector.valid() || data.empty() || data.size() % 2 != 0 || data.size() / 2 > 255)
        return makeError(Errc::InvalidArgument, "write tag memory");
    return m_session->command("write tag memory", true, [&](LinkPort& link) {
        return writeData(link, selector.view(), static_cast<uint8_t>(bank), startWord,
                         static_cast<uint8_t>(data.size() / 2), data.data()) == 0;
    });
}

Result<void> Reader::lock(const std::array<uint8_t, 3>& lockCode, const TagAccess& access) {
    const Selector selector(access);
    if (!selector.valid()) return makeError(Errc::InvalidArgument, "lock tag");
    return m_session->command("lock tag", true, [&](LinkPort& link) {
        return lockTag(link, selector.view(), lockCode.data()) == 0;
    });
}

Result<void> Reader::kill(const Password& killPassword, const std::optional<TagFilter>& filter) {
    TagAccess access;
    // The kill password goes where the other tag commands carry the access password.
    access.password = killPassword;
    access.filter = filter;
    const Selector selector(access);
    if (!selector.valid()) return makeError(Errc::InvalidArgument, "kill tag");
    return m_session->command("kill tag", true,
                             [&](LinkPort& link) { return killTag(link, selector.view()) == 0; });
}

// ---- Continuous inventory -----------------------------------------------------------

Result<Inventory> Reader::startInventory(InventoryOptions options) {
    Session& s = *m_session;
    const char* context = "start inventory";
    // The same two looks at the state as in Session::command. This does not go through that method
    // because `active` must be set under the same hold of the call lock as the start.
    if (s.state() != LinkState::Online) return s.linkDown(context);
    std::lock_guard<std::mutex> call(s.core.callLock());
    if (s.state() != LinkState::Online) return s.linkDown(context);
    if (s.active) return makeError(Errc::InventoryRunning, context);
    auto state = std::make_shared<Inventory::State>();
    state->session = m_session;
    state->options = std::move(options);
    state->overrunsAtStart = s.core.ring().Overruns();
    s.workerLostLink = false;
    if (s.core.inventory().StartInventory() != 0) {
        // The detail is read first, as the steps after it use the core again. `active` is not set
        // yet, so a loss found here does not count as an interruption.
        Error error = errorFromDetail(lastCallDetail(), context, false);
        s.core.inventory().StopInventoryWorker();
        if (s.checkLossLocked()) error.code = Errc::LinkLost;
        return error;
    }
    s.active = state;
    // Read from the state, since `options` has been moved from. Reports stored before this line
    // did not wake the supervisor, but they stay in the ring until its next pass takes them.
    s.deliversTags = static_cast<bool>(state->options.onTag);
    return Inventory(std::move(state));
}

}  // namespace tavoro
