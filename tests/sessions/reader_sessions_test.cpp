// Several tavoro::Reader sessions in one process, each against a virtual
// reader of its own: inventories at once with no report crossing readers,
// commands beside a stream, lifetimes that leave nothing behind, and each
// kind of link loss seen within a second and recovered without losing a
// report of the new run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reader/cpp/tavoro_reader.h"
#include "sim_control.h"
#include "support/eventually.h"
#include "process_resources.h"

namespace tavoro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::eventually;
using test::SimControl;
using test::SimProcess;
using test::statValue;

// Generous: several readers and a thousand lifetimes share a loaded machine.
constexpr auto kSettleBound = std::chrono::seconds(10);

// EPCs name their reader and their place in the tag cycle, so that a report
// of another reader or one out of order shows: E2 00 RR GG 00.. NN, with RR
// the reader, GG the generation (a new run after a recovery) and NN the tag.
constexpr int kTagsPerReader = 3;
// The buffer holds 24 hex digits and the terminator. Reader 1, generation 0, tag 2 gives E2 00 01
// 00, seven zero bytes and 02. Each number has to fit one byte: a third digit would shift the
// fixed positions that Tally::add reads, and snprintf would cut off the end.
std::string epcHex(int reader, int generation, int tag) {
    char text[25];
    std::snprintf(text, sizeof text, "E200%02X%02X00000000000000%02X", reader, generation, tag);
    return text;
}

// The control connection is declared after the process, so it is destroyed first, before the
// process it talks to.
struct Sim {
    SimProcess process;
    SimControl control;

    // Starts a reader streaming `generation`'s tags of reader `index` once an inventory runs.
    bool start(int index, int generation, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"--set", "stream-rate=2000"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string error;
        if (!process.start(arguments, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        // The tags are set over the control connection, so it has to be open first. If it fails,
        // the population is not attempted.
        return control.connect(process.endpoints().controlPort) && population(index, generation);
    }
    // Clearing first means that only the given generation is left in the field. The tags are added
    // as 0, 1, 2, the cycle that Tally checks.
    bool population(int index, int generation) {
        if (!control.ok("tags clear")) return false;
        for (int tag = 0; tag < kTagsPerReader; ++tag)
            if (!control.ok("tags add " + epcHex(index, generation, tag) + " -500 1")) return false;
        return true;
    }
    // Asks afresh on each call, so a value taken before a phase can be subtracted from one taken
    // after it.
    uint64_t stat(const char* key) { return statValue(control.command("stats"), key); }
    Endpoint tcp() const { return Endpoint::tcp("127.0.0.1", process.endpoints().tcpPort); }
};

// What one inventory's reads told: per generation, how many and whether in
// order; any read of another reader.
struct Tally {
    // Indexed by generation, 0 to 3. A read of a higher generation still goes through the order
    // check but is counted nowhere.
    uint64_t reads[4] = {};
    uint64_t foreign = 0;
    uint64_t outOfOrder = 0;
    // -1 means that no read has come yet, so the first one may carry any tag: a stream need not
    // begin at tag 0.
    int lastTag = -1;

    // Takes the EPC apart at the offsets epcHex wrote: hex digits 4 and 5 are the reader, 6 and 7
    // the generation, 22 and 23 the tag.
    void add(int reader, const TagRead& read) {
        const std::string epc = hex(read.epc);
        // The length is tested first, so that the substr calls here and below stay inside the
        // string.
        if (epc.size() != 24 || epc.compare(0, 4, "E200") != 0 ||
            std::stoi(epc.substr(4, 2), nullptr, 16) != reader) {
            // Returns before lastTag changes, so a foreign read is counted once and does not also
            // make the reader's next own read look out of order.
            ++foreign;
            return;
        }
        const int generation = std::stoi(epc.substr(6, 2), nullptr, 16);
        const int tag = std::stoi(epc.substr(22, 2), nullptr, 16);
        // With three tags, 2 must be followed by 0, since (2 + 1) % 3 is 0; a 1 after the 2 means
        // that a read is missing, and a second 2 is a repeat. A gap of exactly three reads leaves
        // the cycle intact, so the tests that want no loss also compare the count with the
        // reader's own.
        if (lastTag >= 0 && tag != (lastTag + 1) % kTagsPerReader) ++outOfOrder;
        lastTag = tag;
        if (generation < 4) ++reads[generation];
    }
};

// An empty pop does not end the loop, only the clock does. The short wait keeps the overrun past
// the span to about 20 ms.
void popFor(Inventory& inventory, int reader, Tally& tally, milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until)
        if (Result<TagRead> read = inventory.pop(milliseconds(20))) tally.add(reader, *read);
}

// Ends at the first pop that brings no read. Call it once the stream is stopped or held: while
// reads keep coming less than 50 ms apart, it does not return.
void popRest(Inventory& inventory, int reader, Tally& tally) {
    while (Result<TagRead> read = inventory.pop(milliseconds(50))) tally.add(reader, *read);
}

ReaderOptions smallRing() {
    ReaderOptions options;
    options.ringCapacity = 4096;
    return options;
}

// ---- Several readers at once ------------------------------------------------

class SeveralReaders : public ::testing::TestWithParam<int> {};

TEST_P(SeveralReaders, StreamAtOnceWhileAnotherAnswersCommandsAndNoReportCrosses) {
    // The count includes reader 0, which only answers commands: 2 leaves one reader streaming, 8
    // leaves seven.
    const int count = GetParam();
    // Declared before the readers, so that at the end the Reader objects are destroyed while their
    // virtual readers still run.
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<Reader> readers;
    for (int i = 0; i < count; ++i) {
        sims.push_back(std::make_unique<Sim>());
        // The index goes into the EPCs of this virtual reader, which is how a report that reached
        // the wrong Reader is recognised.
        ASSERT_TRUE(sims.back()->start(i, 0));
        Result<Reader> reader = Reader::connect(sims.back()->tcp(), smallRing());
        ASSERT_TRUE(reader) << reader.error().message();
        readers.push_back(std::move(reader).value());
    }

    // Reader 0 answers commands on its own thread while all others stream.
    std::atomic<bool> streaming{true};
    std::atomic<int> commands{0}, commandFailures{0};
    // From here to the joins only non-fatal checks are used. A fatal one would return from the
    // test, and destroying a thread that is still joinable terminates the process.
    std::thread commandThread([&] {
        int32_t dBm = 10;
        while (streaming) {
            // The power alternates, 20 in the first round and 10 in the next, so an answer left
            // over from the previous round does not match. A failed read becomes -1, which matches
            // neither.
            dBm = dBm == 10 ? 20 : 10;
            const bool ok = readers[0].setPower(dBm).ok() && readers[0].power().valueOr(-1) == dBm &&
                            readers[0].temperature().ok();
            commandFailures += !ok;
            ++commands;
        }
    });
    // Sized before the threads start and never resized. Each popper writes only its own element,
    // so no lock is needed, and the results are read after the joins.
    std::vector<Tally> tallies(static_cast<size_t>(count));
    std::vector<std::thread> poppers;
    // Every stop result begins as an error. A popper that returns early because its inventory did
    // not start then fails the check below instead of passing for a clean stop.
    Error notRun;
    notRun.code = Errc::Closed;
    std::vector<Result<void>> stops(static_cast<size_t>(count), notRun);
    for (int i = 1; i < count; ++i) {
        // The index is captured by value, because the loop variable moves on while the thread
        // runs.
        poppers.emplace_back([&, i] {
            Result<Inventory> inventory = readers[size_t(i)].startInventory();
            if (!inventory) {
                ADD_FAILURE() << "reader " << i << ": " << inventory.error().message();
                return;
            }
            popFor(*inventory, i, tallies[size_t(i)], milliseconds(1000));
            // Reads taken in before the stop may still wait in the inventory. They have to be
            // popped as well before the tally can equal the reader's own report count.
            stops[size_t(i)] = inventory->stop();
            popRest(*inventory, i, tallies[size_t(i)]);
        });
    }
    for (std::thread& popper : poppers) popper.join();
    // Cleared only after the last popper has finished, so that commands run for as long as any
    // reader streams.
    streaming = false;
    commandThread.join();

    // Without a minimum, a command thread that hardly ran would also show zero failures.
    EXPECT_GT(commands.load(), 5);
    EXPECT_EQ(commandFailures.load(), 0);
    for (int i = 1; i < count; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        const Tally& tally = tallies[size_t(i)];
        ASSERT_TRUE(stops[size_t(i)]) << stops[size_t(i)].error().message();
        EXPECT_EQ(tally.foreign, 0u);
        EXPECT_EQ(tally.outOfOrder, 0u);
        EXPECT_GT(tally.reads[0], 100u);
        // Acknowledged: every report the reader wrote was taken.
        EXPECT_EQ(tally.reads[0], sims[size_t(i)]->stat("reports"));
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, SeveralReaders, ::testing::Values(2, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The test name ends in the number of readers, such as 8, instead of
                             // the position in the list of values.
                             return std::to_string(info.param);
                         });

// ---- Lifetimes ------------------------------------------------------------------

TEST(ReaderLifetime, ThousandConnectAndDestroyCyclesLeaveNoThreadOrDescriptor) {
    Sim sim;
    ASSERT_TRUE(sim.start(0, 0));
    // An ASSERT in here returns from the lambda only, not from the test. The loop below therefore
    // looks at HasFailure and stops at the first bad cycle.
    auto cycle = [&](int n) {
        Result<Reader> reader = Reader::connect(sim.tcp(), smallRing());
        ASSERT_TRUE(reader) << "cycle " << n << ": " << reader.error().message();
        // Ten of the cycles, 100 to 1000, start an inventory and drop it without stop(), so
        // teardown in mid-stream is covered too. The inventory is declared after the Reader and so
        // is destroyed first.
        if (n % 100 == 0) {
            Result<Inventory> inventory = reader->startInventory();
            ASSERT_TRUE(inventory) << inventory.error().message();
            EXPECT_TRUE(inventory->pop(milliseconds(2000))) << "cycle " << n;
        } else {
            EXPECT_TRUE(reader->temperature()) << "cycle " << n;
        }
    };
    cycle(1);  // whatever the first use allocates once
    const soak::ProcessResources before = soak::ProcessResources::now();
    for (int n = 2; n <= 1000 && !testing::Test::HasFailure(); ++n) cycle(n);
    soak::ProcessResources after;
    // Both counts have to come back to exactly the earlier values. They are sampled repeatedly
    // until they do or the bound passes, and the last sample stays in `after` for the message.
    EXPECT_TRUE(eventually([&] {
        after = soak::ProcessResources::now();
        return after.threads == before.threads && after.handles == before.handles;
    }, kSettleBound)) << "before: " << before.describe() << "; after: " << after.describe();
}

TEST(ReaderLifetime, ConnectToAListenerThatNeverAcceptsEndsAtTheTimeOut) {
    // A backlog of one that nobody accepts: later connects wait in SYN_SENT.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    ReaderOptions options;
    options.connectTimeout = milliseconds(300);
    const Endpoint endpoint = Endpoint::tcp("127.0.0.1", ntohs(address.sin_port));
    Result<Reader> reader = Error{};
    // How many connects the kernel completes before the queue is full is not fixed here, so up to
    // eight are tried and the first that fails is examined.
    for (int i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        reader = Reader::connect(endpoint, options);
        if (!reader) {
            EXPECT_EQ(reader.error().code, Errc::ConnectTimedOut) << reader.error().message();
            // Well above the 300 ms time-out to allow for a loaded machine, yet far below what the
            // system's own connect time-out would take.
            EXPECT_LT(Clock::now() - start, milliseconds(1500));
            break;
        }
        // The kernel keeps a completed connection in the accept queue even after its client
        // closes, so it goes on filling the queue.
        reader->close();
    }
    EXPECT_FALSE(reader) << "every connect got through: the accept queue never filled";
    ::close(listener);
}

// ---- Link loss ----------------------------------------------------------------------

// Between the Reader and the virtual reader: forwards both ways and, on
// request, resets the Reader's side (RST), as a reader or a network can.
class ResettingRelay {
public:
    // The listener is bound and its port known before the thread starts, so port() is valid as
    // soon as the constructor returns. Early connections wait in the backlog.
    explicit ResettingRelay(uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The loop notices the flag within one poll round, and the join comes before the close so that
    // it never polls a closed listener. The two connection sockets are closed by run() itself.
    ~ResettingRelay() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Only leaves a request. The sockets belong to the relay's thread, which alone may close them.
    void reset() { resetRequested_ = true; }
    // The next `count` connections are reset as soon as they are accepted,
    // as a reader that dies again while it restarts.
    void resetOnArrival(int count) { resetOnArrival_ = count; }

private:
    // Serves one connection at a time. A second one waits in the listener's backlog until the
    // present pair is closed.
    void run() {
        int client = -1, reader = -1;
        while (!stopping_) {
            // The flag is consumed only while a client is connected, so a request made between two
            // connections stays pending and hits the next one.
            if (client >= 0 && resetRequested_.exchange(false)) {
                abort(client);
                ::close(reader);
                client = reader = -1;
            }
            // poll ignores an entry with a negative descriptor and reports no events for it, so
            // the same array serves with and without a connection.
            pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {reader, POLLIN, 0}};
            // The 5 ms limit is what lets the loop see a stop or reset request while no data
            // flows.
            if (::poll(fds, 3, 5) <= 0) continue;
            if ((fds[0].revents & POLLIN) && client < 0) {
                client = ::accept(listener_, nullptr, nullptr);
                // The client is reset before any connection to the virtual reader is made, so that
                // side never sees the attempt. The `continue` skips forwarding on descriptors that
                // no longer exist.
                if (resetOnArrival_ > 0) {
                    --resetOnArrival_;
                    abort(client);
                    client = -1;
                    continue;
                }
                reader = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(target_);
                ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            // The events date from before the accept above: for a new client they are empty, so
            // nothing is forwarded until the next round. When either side ends, both are closed,
            // which passes the loss on.
            if (!forward(fds[1], client, reader) || !forward(fds[2], reader, client)) {
                ::close(client);
                ::close(reader);
                client = reader = -1;
            }
        }
        if (client >= 0) ::close(client);
        if (reader >= 0) ::close(reader);
    }
    // Lingering for zero seconds makes close discard unsent data and send RST in place of the
    // normal FIN. Inside this class the name hides the library's abort().
    static void abort(int socket) {
        const linger abortive{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(socket);
    }
    // True means that the pair may go on, including when there was nothing to do. False means end
    // of stream, an error or an incomplete send. Hang-up and error events also lead to recv, which
    // reports the end.
    static bool forward(const pollfd& from, int source, int sink) {
        if (source < 0 || !(from.revents & (POLLIN | POLLHUP | POLLERR))) return true;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(source, buffer, sizeof buffer, 0);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test process.
        return n > 0 && ::send(sink, buffer, size_t(n), MSG_NOSIGNAL) == n;
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    // The three atomics are the only state that the test's thread and the relay's thread both
    // change while the relay runs.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resetRequested_{false};
    std::atomic<int> resetOnArrival_{0};
    std::thread thread_;
};

// The restart faults end the virtual reader's process and a new one takes its place. The others
// keep the process, its control connection and its counters.
enum class Fault { ReaderClosesTcp, TcpReset, ReaderRestartsTcp, SerialRemoved, ReaderRestartsSerial };
enum class Activity { Idle, Streaming };

struct LossCase {
    // Ends up both in the test's name and in the path of the pty link, so it has to be unique and
    // made of plain letters and digits.
    const char* name;
    Fault fault;
    Activity activity;
};

class LinkLoss : public ::testing::TestWithParam<LossCase> {
protected:
    bool serial() const {
        return GetParam().fault == Fault::SerialRemoved || GetParam().fault == Fault::ReaderRestartsSerial;
    }
    // The process id and the case name keep test runs side by side apart. Repeated calls give the
    // same path, which the virtual reader and the endpoint both rely on.
    std::string ptyLink() const {
        return std::string(::testing::TempDir()) + "tavoro-loss-" + std::to_string(::getpid()) + "-" +
               GetParam().name;
    }
};

// Recovery is the Reader's own: its reconnect policy brings the link back
// and resumes the inventory; every report of the new run arrives.
TEST_P(LinkLoss, IsSeenWithinASecondAndTheReaderComesBack) {
    const LossCase& c = GetParam();
    const bool streaming = c.activity == Activity::Streaming;
    // Held by pointer because the restart faults replace it with a new one halfway through.
    auto sim = std::make_unique<Sim>();
    std::vector<std::string> extra;
    if (serial()) extra = {"--pty-link", ptyLink()};
    ASSERT_TRUE(sim->start(0, 0, extra));
    std::unique_ptr<ResettingRelay> relay;
    if (c.fault == Fault::TcpReset) relay = std::make_unique<ResettingRelay>(sim->process.endpoints().tcpPort);
    // Fixed for the whole test: the Reader keeps returning to this address, so a replacement
    // reader has to appear at the same port or link.
    const Endpoint endpoint = serial() ? Endpoint::serial(ptyLink())
                              : relay  ? Endpoint::tcp("127.0.0.1", relay->port())
                                       : sim->tcp();

    // The callback below uses both. They are declared before the Reader so that it is destroyed
    // first and cannot call back into something already gone.
    std::mutex lock;
    std::vector<LinkStatus> changes;
    ReaderOptions options = smallRing();
    options.reconnect = ReconnectPolicy{};
    options.reconnect->firstDelay = milliseconds(50);
    options.reconnect->maxDelay = milliseconds(200);
    options.onLinkChange = [&](const LinkStatus& status) {
        std::lock_guard<std::mutex> guard(lock);
        changes.push_back(status);
    };
    Result<Reader> connected = Reader::connect(endpoint, options);
    ASSERT_TRUE(connected) << connected.error().message();
    Reader& reader = *connected;

    Tally tally;
    // Empty in the idle cases. Declared after the Reader, so that it is destroyed before it.
    std::optional<Inventory> inventory;
    if (streaming) {
        Result<Inventory> started = reader.startInventory();
        ASSERT_TRUE(started) << started.error().message();
        inventory = std::move(started).value();
        popFor(*inventory, 0, tally, milliseconds(200));
        ASSERT_GT(tally.reads[0], 0u);
        // The stream holds while the reader goes: the next run's reports,
        // and only those, carry generation 1.
        ASSERT_TRUE(sim->control.ok("set stream-rate 0"));
        // Once the queue is empty, no generation 0 report is left to go out over the new link and
        // upset the count of the new run.
        ASSERT_TRUE(eventually([&] { return sim->stat("queued") == 0; }, kSettleBound));
    }

    // Taken before the fault is triggered, so the measured time includes the control command or
    // the stopping of the process.
    const auto faultAt = Clock::now();
    switch (c.fault) {
        case Fault::ReaderClosesTcp: ASSERT_TRUE(sim->control.ok("disconnect")); break;
        case Fault::TcpReset: relay->reset(); break;
        case Fault::SerialRemoved: ASSERT_TRUE(sim->control.ok("pty close")); break;
        case Fault::ReaderRestartsTcp:
        case Fault::ReaderRestartsSerial: sim->process.stop(); break;
    }
    // Waits longer than the second allowed below, so that a slow detection still gets measured and
    // printed.
    ASSERT_TRUE(eventually([&] { return reader.linkStatus().state != LinkState::Online; }, milliseconds(5000)));
    const auto seenAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - faultAt);
    std::printf("loss seen after %lld ms (%s, %s)\n", static_cast<long long>(seenAfter.count()),
                reader.linkStatus().cause.c_str(), c.name);
    EXPECT_LT(seenAfter, milliseconds(1000));
    if (streaming) popRest(*inventory, 0, tally);

    // The reader comes back: the same one, or a new one in the old one's place.
    uint64_t reportsBefore = 0;
    switch (c.fault) {
        case Fault::ReaderClosesTcp:
        case Fault::TcpReset:
            // The Reader may already be connected again at this point. In the streaming cases the
            // rate is still 0, so no report goes out before the tags and the baseline are set.
            ASSERT_TRUE(sim->population(0, 1));
            // The process lives on and keeps counting, so the reports of the new run are the later
            // count less this one: 400 now and 1000 at the end would mean 600 to be popped. A
            // restarted reader begins anew, and its baseline stays 0.
            reportsBefore = sim->stat("reports");
            break;
        case Fault::SerialRemoved:
            // Done while the pty is still closed, so the Reader cannot come back before the new
            // tags are in place.
            ASSERT_TRUE(sim->population(0, 1));
            reportsBefore = sim->stat("reports");
            // Only the first two characters are compared, because the answer goes on with the path
            // of the new pty.
            ASSERT_EQ(sim->control.command("pty reopen").compare(0, 2, "ok"), 0);
            break;
        case Fault::ReaderRestartsTcp: {
            const std::string port = std::to_string(endpoint.port);
            sim = std::make_unique<Sim>();
            ASSERT_TRUE(sim->start(0, 1, {"--tcp", port}));
            break;
        }
        case Fault::ReaderRestartsSerial:
            sim = std::make_unique<Sim>();
            ASSERT_TRUE(sim->start(0, 1, extra));
            break;
    }
    if (streaming) {
        // A restarted reader comes up with rate 2000 and has to be held as well. Reports it sent
        // before this are of generation 1 and its baseline is 0, so the final comparison still
        // covers them.
        ASSERT_TRUE(sim->control.ok("set stream-rate 0"));
    }
    ASSERT_TRUE(reader.waitOnline(milliseconds(10000))) << reader.linkStatus().cause;
    // The command is sent in both cases, but its result decides only when idle.
    EXPECT_TRUE(reader.temperature() || streaming) << "a command after the recovery";
    if (streaming) {
        // The rate goes up only after the resume has been counted, so that the inventory is
        // running again before the reports of the new run flow.
        ASSERT_TRUE(eventually([&] { return inventory->stats().resumes == 1; }, kSettleBound));
        ASSERT_TRUE(sim->control.ok("set stream-rate 2000"));
        popFor(*inventory, 0, tally, milliseconds(300));
        Result<void> stopped = inventory->stop();
        ASSERT_TRUE(stopped) << stopped.error().message();
        popRest(*inventory, 0, tally);
        EXPECT_EQ(inventory->stats().interruptions, 1u);
        EXPECT_GT(tally.reads[1], 0u);
        EXPECT_EQ(tally.reads[1], sim->stat("reports") - reportsBefore) << "reports of the new run lost";
        EXPECT_EQ(tally.foreign, 0u);
    }
    // One snapshot, so that both counters are from the same moment.
    const LinkStatus status = reader.linkStatus();
    EXPECT_EQ(status.losses, 1u);
    EXPECT_EQ(status.reconnects, 1u);
    std::lock_guard<std::mutex> guard(lock);
    // At least Online from the first connect, Connecting with a cause at the loss, and Online
    // after the recovery. Failed attempts may add entries in between, so the final state is read
    // from the back.
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front().state, LinkState::Online);
    EXPECT_EQ(changes[1].state, LinkState::Connecting);
    EXPECT_FALSE(changes[1].cause.empty());
    EXPECT_EQ(changes.back().state, LinkState::Online);
}

// The reader dies again twice while it comes back, before the inventory is
// restarted on the new link: the policy keeps trying, and the inventory
// resumes on the link that holds (it used to end for good at the first
// restart that failed).
TEST(LinkLossDuringResume, ARestartThatFailsIsTriedAgainOnTheNextLink) {
    Sim sim;
    ASSERT_TRUE(sim.start(0, 0));
    ResettingRelay relay(sim.process.endpoints().tcpPort);
    ReaderOptions options = smallRing();
    options.reconnect = ReconnectPolicy{};
    options.reconnect->firstDelay = milliseconds(20);
    options.reconnect->maxDelay = milliseconds(100);
    Result<Reader> connected = Reader::connect(Endpoint::tcp("127.0.0.1", relay.port()), options);
    ASSERT_TRUE(connected) << connected.error().message();
    Reader& reader = *connected;
    Result<Inventory> started = reader.startInventory();
    ASSERT_TRUE(started) << started.error().message();
    Inventory& inventory = *started;
    Tally tally;
    popFor(inventory, 0, tally, milliseconds(200));
    ASSERT_GT(tally.reads[0], 0u);

    ASSERT_TRUE(sim.population(0, 1));
    // Set before the reset. The Reader tries again after about 20 ms and could otherwise get
    // through before the count is in place.
    relay.resetOnArrival(2);
    relay.reset();
    // The count goes from 2 to 1 to 0 over two aborted arrivals, and the third connection is
    // forwarded. The failed attempts must not count as resumes, so exactly one is expected.
    ASSERT_TRUE(eventually([&] { return inventory.stats().resumes == 1; }, kSettleBound))
        << "running " << inventory.running() << ", link " << toString(reader.linkStatus().state) << ": "
        << reader.linkStatus().cause;
    popFor(inventory, 0, tally, milliseconds(300));
    EXPECT_TRUE(inventory.running());
    // The stream is not held during this fault, so reports under way at the reset may be lost.
    // Only their arrival is checked, not their number.
    EXPECT_GT(tally.reads[1], 0u) << "no report of the resumed run";
    Result<void> stopped = inventory.stop();
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(tally.foreign, 0u);
}

// A serial path that is a link (a /dev/serial/by-id name, here the virtual
// reader's --pty-link) names another device after the loss: the reconnect
// says so in the link status. The old pty is held open meanwhile, so the
// new one cannot get its number.
TEST(SerialDeviceIdentity, AReconnectToAnotherDeviceBehindThePathIsReported) {
    const std::string link = std::string(::testing::TempDir()) + "tavoro-identity-" + std::to_string(::getpid());
    Sim sim;
    ASSERT_TRUE(sim.start(0, 0, {"--pty-link", link}));
    char resolved[PATH_MAX];
    // Resolves the link to the pty behind it, the form in which the link status names its device.
    ASSERT_NE(::realpath(link.c_str(), resolved), nullptr);
    const std::string first = resolved;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Nothing is read from
    // this descriptor, so it takes no bytes away from the Reader.
    const int holder = ::open(first.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ReaderOptions options;
    options.reconnect = ReconnectPolicy{};
    options.reconnect->firstDelay = milliseconds(20);
    Result<Reader> connected = Reader::connect(Endpoint::serial(link), options);
    ASSERT_TRUE(connected) << connected.error().message();
    Reader& reader = *connected;
    EXPECT_EQ(reader.linkStatus().device, first);
    EXPECT_FALSE(reader.linkStatus().deviceChanged);

    ASSERT_EQ(sim.control.command("pty close").compare(0, 2, "ok"), 0);
    // The loss has to be seen before the pty returns, so that what follows is a reconnect.
    ASSERT_TRUE(eventually([&] { return reader.linkStatus().state != LinkState::Online; }, kSettleBound));
    const std::string reopened = sim.control.command("pty reopen");
    ASSERT_EQ(reopened.compare(0, 3, "ok "), 0) << reopened;
    // Drops the leading "ok ": from "ok /dev/pts/7" this leaves "/dev/pts/7".
    const std::string second = reopened.substr(3);
    // Confirms that the held pty forced a new name; with the same name there would be no change of
    // device to report.
    ASSERT_NE(second, first);
    ASSERT_TRUE(reader.waitOnline(kSettleBound)) << reader.linkStatus().cause;
    const LinkStatus status = reader.linkStatus();
    EXPECT_EQ(status.device, second);
    EXPECT_TRUE(status.deviceChanged);
    EXPECT_TRUE(reader.temperature()) << "the virtual reader answers on its new pty";
    ::close(holder);
}

// Each of the five faults runs once idle and once streaming, which makes ten cases, named by their
// first field.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkLoss,
    ::testing::Values(LossCase{"ReaderClosesTcpIdle", Fault::ReaderClosesTcp, Activity::Idle},
                      LossCase{"ReaderClosesTcpStreaming", Fault::ReaderClosesTcp, Activity::Streaming},
                      LossCase{"TcpResetIdle", Fault::TcpReset, Activity::Idle},
                      LossCase{"TcpResetStreaming", Fault::TcpReset, Activity::Streaming},
                      LossCase{"ReaderRestartsTcpIdle", Fault::ReaderRestartsTcp, Activity::Idle},
                      LossCase{"ReaderRestartsTcpStreaming", Fault::ReaderRestartsTcp, Activity::Streaming},
                      LossCase{"SerialRemovedIdle", Fault::SerialRemoved, Activity::Idle},
                      LossCase{"SerialRemovedStreaming", Fault::SerialRemoved, Activity::Streaming},
                      LossCase{"ReaderRestartsSerialIdle", Fault::ReaderRestartsSerial, Activity::Idle},
                      LossCase{"ReaderRestartsSerialStreaming", Fault::ReaderRestartsSerial,
                               Activity::Streaming}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavoro
