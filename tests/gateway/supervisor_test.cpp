// One reader kept connected and inventorying, against the strict fake:
// settings on every connect, loss and reconnect with the seq going on,
// silence, commands between pausing and resuming inventory, and stop.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>

#include "fake_reader.h"
#include "reader_supervisor.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeReader;

// Runs a ReaderSupervisor against a FakeReader and compares three records of what happened: the
// calls the fake received, the states the supervisor told, and the seqs that came out of the
// pipeline into the sink. The fixture's start() wires fake, pipeline, sink and supervisor
// together; tests then provoke losses, silence, commands or stops and wait on the state log or the
// fake's calls, since the supervisor works on its own thread. Every test ends by stopping and
// joining that thread and requiring that the fake saw no violation.
class Collect : public RecordSink {
public:
    // Keeps just the last seq of each record, which is enough to see order, gaps and repeats. The
    // lock is shared with taken(), which hands out a copy so that a test compares a stable
    // snapshot.
    void append(QueueRecord record) override {
        std::lock_guard<std::mutex> lock(mutex);
        seqs.push_back(record.lastSeq);
    }
    std::vector<uint64_t> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return seqs;
    }
    std::mutex mutex;
    std::vector<uint64_t> seqs;
};

class SupervisorTest : public ::testing::Test {
protected:
    // The name is always overwritten, because the expected error texts spell out door-1.
    void start(ReaderConfig config = {}) {
        config.name = "door-1";
        // A silentMs of 10000 becomes 60000, so that no silence probe slips extra stop, power and
        // start calls into the exact call lists. A test about silence sets another value, such as
        // 200, which passes through unchanged.
        if (config.silentMs == 10000) config.silentMs = 60000;
        // Made before the supervisor, which is handed a reference to it, and kept across
        // reconnects within a test; the seqs therefore go on after a loss.
        pipeline = std::make_unique<ReadPipeline>(PipelineOptions{"dock", "door-1", "t/reads", config.dedupMs}, 0,
                                                  sink, nullptr);
        supervisor = std::make_unique<ReaderSupervisor>(
            ReaderSupervisor::Options{config, milliseconds(20), milliseconds(100)}, fake.link(), *pipeline,
            [this](const std::string&, const ReaderStatus& status) {
                // Each report is stored twice under one lock, as text and as the full status, so
                // an index into stateLog() fits the same index into statuses(). The text is the
                // state alone or the state with its error, such as "offline: Connection refused".
                std::lock_guard<std::mutex> lock(mutex);
                states.push_back(std::string(stateName(status.state)) +
                                 (status.error.empty() ? "" : ": " + status.error));
                told.push_back(status);
                changed.notify_all();
            });
        supervisor->start();
    }
    // The supervisor is null when a test never called start(). Tests that stop it themselves come
    // through here as well, so requestStop() and join() must bear being called twice. The join
    // comes before the check so that the calls made while stopping are judged too.
    void TearDown() override {
        if (supervisor) supervisor->requestStop();
        if (supervisor) supervisor->join();
        EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
    }
    // Waits until a state line starting with `prefix` has been seen `times` times.
    bool waitForState(const std::string& prefix, size_t times = 1, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        // Counts over the whole log since start(), so a state that has already passed still
        // satisfies the wait. To see a return after a loss, a test must therefore ask for "online"
        // 2 times; asking for 1 would succeed at once on the first connect.
        return changed.wait_for(lock, milliseconds(timeoutMs), [&] {
            size_t n = 0;
            // rfind with position 0 tests for a prefix: "offline" matches "offline: Connection
            // refused" as well.
            for (const auto& s : states) n += s.rfind(prefix, 0) == 0;
            return n >= times;
        });
    }
    std::vector<std::string> stateLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::vector<ReaderStatus> statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        return told;
    }
    // Submits a job and blocks until its answer or for 5 seconds; a missing answer becomes a
    // failed result instead of a hanging test.
    Result<nlohmann::json> run(ReaderSupervisor::Job job) {
        // Shared with the callback because an answer may come after this function has given up
        // waiting; the promise must still exist then. The callback may run once at most, as a
        // second set_value would throw.
        auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
        auto future = promise->get_future();
        supervisor->submit(std::move(job), [promise](const Result<nlohmann::json>& r) { promise->set_value(r); });
        if (future.wait_for(seconds(5)) != std::future_status::ready) return Outcome::failure("no answer");
        return future.get();
    }
    // The calls after the first `from`.
    std::vector<std::string> callsSince(size_t from) {
        // The clamp keeps the start of the range inside the list when fewer than `from` calls
        // exist; the result is then empty.
        auto all = fake.calls();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    // Members are destroyed in reverse order, so the mutex, the condition variable and the logs
    // below go before the supervisor whose callback uses them. That is why TearDown has to join
    // the thread first.
    FakeReader fake;
    Collect sink;
    std::unique_ptr<ReadPipeline> pipeline;
    std::unique_ptr<ReaderSupervisor> supervisor;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> states;
    std::vector<ReaderStatus> told;
};

TEST_F(SupervisorTest, ConnectsAppliesTheSettingsInTableOrderAndStreams) {
    ReaderConfig config;
    // Listed in the reverse of the order expected below, so that applying them as written in the
    // configuration would fail the test.
    config.settings = {{"antenna_work_time", {{"0", 100}}}, {"region", 2}, {"power", 27}};
    start(config);
    ASSERT_TRUE(waitForState("online"));
    EXPECT_THAT(fake.calls(), ElementsAre("open", "setPower 27", "setRegion 2", "setWorkTime 0 100", "start"));
    EXPECT_THAT(stateLog(), ElementsAre("connecting", "online"));
    EXPECT_EQ(fake.emit(5), 5u);
    EXPECT_EQ(sink.taken(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(SupervisorTest, ALostLinkGoesOfflineAtOnceAndComesBackWithSettingsAndTheSeqGoingOn) {
    ReaderConfig config;
    config.settings = {{"power", 27}};
    start(config);
    ASSERT_TRUE(waitForState("online"));
    fake.emit(3);
    const auto lost = steady_clock::now();
    fake.loseLink("connection reset by the reader");
    ASSERT_TRUE(waitForState("offline: connection reset by the reader"));
    // Far below the 60 seconds of silence that start() sets, so the offline state has to come from
    // the loss itself and not from the silence check.
    EXPECT_LT(steady_clock::now() - lost, seconds(2));
    ASSERT_TRUE(waitForState("online", 2));
    EXPECT_EQ(fake.count("open"), 2u);
    EXPECT_EQ(fake.count("setPower 27"), 2u);
    EXPECT_EQ(fake.count("start"), 2u);
    fake.emit(2);
    // The reads after the reconnect get 4 and 5: neither a restart at 1 nor a gap.
    EXPECT_EQ(sink.taken(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(supervisor->status().reconnects, 1u);
}

TEST_F(SupervisorTest, ALinkLostWhileIdleIsSeenToo) {
    ReaderConfig config;
    // With inventory off there is no stream of reports whose end could give the loss away.
    config.inventory = false;
    start(config);
    ASSERT_TRUE(waitForState("online"));
    fake.loseLink("the serial device went away");
    ASSERT_TRUE(waitForState("offline: the serial device went away"));
    ASSERT_TRUE(fake.waitForCall("open", 2, 5000));
}

// An outage is one offline state from its first failure to the reader's
// return: the retries neither go back to "connecting" nor move `since`, and
// only a new error text is told again.
TEST_F(SupervisorTest, FailedConnectsAreRetriedAsOneOutageFromItsFirstFailure) {
    fake.failOpens(3, "Connection refused");
    start();
    ASSERT_TRUE(waitForState("online"));
    // Three refused opens and the one that succeeds, yet the log below holds a single offline
    // entry for them.
    EXPECT_EQ(fake.count("open"), 4u);
    EXPECT_THAT(stateLog(), ElementsAre("connecting", "offline: Connection refused", "online"));
    const auto told = statuses();
    // The first failure may follow the connect within one clock tick, hence "not later"; the
    // return comes after further attempts and must be strictly later.
    EXPECT_LE(told[0].since, told[1].since);
    EXPECT_LT(told[1].since, told[2].since);
    EXPECT_EQ(supervisor->status().reconnects, 0u);  // never online before: not a reconnect
}

TEST_F(SupervisorTest, ALossAndTheRetriesAfterItAreOneOutageSinceTheLoss) {
    start();
    ASSERT_TRUE(waitForState("online"));
    fake.failOpens(4, "Connection refused");
    fake.loseLink("connection reset by the reader");
    ASSERT_TRUE(waitForState("online", 2));
    // One open at the start, four refused after the loss, and one that succeeds.
    EXPECT_EQ(fake.count("open"), 6u);
    EXPECT_THAT(stateLog(), ElementsAre("connecting", "online", "offline: connection reset by the reader",
                                        "offline: Connection refused", "online"));
    const auto told = statuses();
    EXPECT_EQ(told[2].since, told[3].since);  // the cause changed, not the state
    EXPECT_LT(told[3].since, told[4].since);
    EXPECT_EQ(supervisor->status().reconnects, 1u);
}

TEST_F(SupervisorTest, ASilentReaderIsProbedAndOneThatDoesNotAnswerIsLost) {
    ReaderConfig config;
    config.silentMs = 200;
    start(config);
    ASSERT_TRUE(waitForState("online"));
    const size_t before = fake.calls().size();
    ASSERT_TRUE(fake.waitForCall("power", 2, 3000));  // no tag in the field: asked, answered
    ASSERT_TRUE(fake.waitForCall("start", 2, 3000));
    // Probes repeat for as long as no tag is seen, so the number of calls made by now is not
    // fixed; only the presence of each kind is checked.
    EXPECT_THAT(callsSince(before), ::testing::IsSupersetOf({"stop", "power", "start"}));
    EXPECT_THAT(stateLog(), ElementsAre("connecting", "online"));

    // From here the probe gets no answer, and the silence turns into a loss whose text carries the
    // configured 200 ms.
    fake.setSilent(true);
    ASSERT_TRUE(waitForState("offline: no reports for 200 ms", 1, 3000));
}

TEST_F(SupervisorTest, ACommandPausesInventoryRunsAndResumesIt) {
    start();
    ASSERT_TRUE(waitForState("online"));
    const size_t before = fake.calls().size();
    // The job reaches the reader through its context and does no pausing of its own: the
    // supervisor stops inventory before it and starts it again afterwards, as the call list below
    // shows.
    auto result = run([](JobContext& context) -> Result<nlohmann::json> {
        auto power = context.link().power();
        if (!power) return Outcome::failure(power.error());
        return nlohmann::json(power.value());
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), 30);
    ASSERT_TRUE(fake.waitForCall("start", 2, 5000));  // answered first, then back at work
    EXPECT_THAT(callsSince(before), ElementsAre("stop", "power", "start"));
    EXPECT_TRUE(fake.inventoryRunning());
}

TEST_F(SupervisorTest, InventoryFollowsWhatTheCommandsWant) {
    ReaderConfig config;
    config.inventory = false;
    start(config);
    ASSERT_TRUE(waitForState("online"));
    EXPECT_THAT(fake.calls(), ElementsAre("open", "power"));  // answered: online
    ASSERT_TRUE(run([](JobContext& context) -> Result<nlohmann::json> {
        context.setInventoryWanted(true);
        return nlohmann::json();
    }));
    // The job merely records the wish; the start follows once the job is over, so it has to be
    // waited for.
    ASSERT_TRUE(fake.waitForCall("start", 1, 5000));
    EXPECT_TRUE(fake.inventoryRunning());
    fake.loseLink();
    ASSERT_TRUE(fake.waitForCall("start", 2, 5000));
    EXPECT_EQ(fake.count("open"), 2u);  // wanted survives the reconnect
    ASSERT_TRUE(run([](JobContext& context) -> Result<nlohmann::json> {
        context.setInventoryWanted(false);
        return nlohmann::json();
    }));
    // Needs no wait: inventory is paused before a job runs, so it is already stopped when the
    // answer arrives and is simply not resumed.
    EXPECT_FALSE(fake.inventoryRunning());
}

TEST_F(SupervisorTest, ACommandToAnOfflineReaderIsAnsweredAtOnce) {
    // More refusals than the test can use up, so the reader stays offline throughout.
    fake.failOpens(1000000, "Connection refused");
    start();
    ASSERT_TRUE(waitForState("offline"));
    const auto asked = steady_clock::now();
    auto result = run([](JobContext&) -> Result<nlohmann::json> { return nlohmann::json(); });
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("reader door-1 is offline (Connection refused)"));
    // Well under the 5 seconds run() would wait: the command is refused with the cause of the
    // outage, not held until the reader returns.
    EXPECT_LT(steady_clock::now() - asked, milliseconds(500));
}

TEST_F(SupervisorTest, StopEndsInventoryClosesAndLeavesNoReadHeld) {
    ReaderConfig config;
    // A window far longer than the test, so that reads can reach the sink only because the stop
    // releases them.
    config.dedupMs = 60000;
    start(config);
    ASSERT_TRUE(waitForState("online"));
    fake.emit(3);
    EXPECT_TRUE(sink.taken().empty());  // in their dedup windows
    supervisor->requestStop();
    supervisor->join();
    // Read after join(), by which time the held reads must have been handed on, in seq order.
    EXPECT_EQ(sink.taken(), (std::vector<uint64_t>{1, 2, 3}));
    auto calls = fake.calls();
    // The last two calls: inventory is ended while the link is still open, then the link is
    // closed.
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()), ElementsAre("stop", "close"));
    EXPECT_EQ(stateLog().back(), "offline: gateway stopped");
    // The thread has already been joined, and a job submitted now must still be answered, or run()
    // would report "no answer".
    auto late = run([](JobContext&) -> Result<nlohmann::json> { return nlohmann::json(); });
    EXPECT_THAT(late.error(), HasSubstr("stopping"));
}

// Why a reader stops (the gateway's stop, or a reload's removal or
// replacement): its held reads go to the queue alike; the last status and
// what a late command is told say why. A gateway stop after a replacement
// wins (the reader does not come back); after a removal it does not.
struct StopCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    // Requested in this order, which matters where two reasons compete.
    std::vector<ReaderSupervisor::StopFor> asked;
    // Compared in full, like the refusal, so a changed wording fails the test.
    const char* lastStatus;
    const char* refusal;
};

class SupervisorStopTest : public SupervisorTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SupervisorStopTest, TheReasonIsTheLastStatusAndWhatLateCommandsAreTold) {
    const StopCase& c = GetParam();
    ReaderConfig config;
    config.dedupMs = 60000;
    start(config);
    ASSERT_TRUE(waitForState("online"));
    fake.emit(2);
    // The reasons all come while a command holds the reader's thread, so
    // that they are all there when it ends.
    std::promise<void> entered, release;
    // A shared future can be copied into the job, which a plain one cannot.
    auto released = release.get_future().share();
    supervisor->submit(
        [&entered, released](JobContext&) -> Result<nlohmann::json> {
            entered.set_value();
            released.wait();
            return nlohmann::json();
        },
        [](const Result<nlohmann::json>&) {});
    // Without this wait a stop could be requested before the job has begun, and the reasons would
    // not all be present when it ends.
    ASSERT_EQ(entered.get_future().wait_for(seconds(5)), std::future_status::ready);
    // The reader's thread is blocked in the job here, so requestStop() must return without waiting
    // for it; otherwise the release below would never be reached.
    for (auto why : c.asked) supervisor->requestStop(why);
    release.set_value();
    // Returns once the job has ended and the stop is complete, so the sink and the last state are
    // final.
    supervisor->join();
    EXPECT_EQ(sink.taken(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(stateLog().back(), c.lastStatus);
    auto late = run([](JobContext&) -> Result<nlohmann::json> { return nlohmann::json(); });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), c.refusal);
}

using StopFor = ReaderSupervisor::StopFor;
// The two pairs differ in who wins: after a replacement the later gateway stop takes over status
// and refusal, while after a removal both keep the removal's text. The last argument names each
// case after its `what`, so a failure shows up as, for example, removal_then_stop.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SupervisorStopTest,
    ::testing::Values(
        StopCase{"gateway_stop", {StopFor::GatewayStop}, "offline: gateway stopped", "the gateway is stopping"},
        StopCase{"removal", {StopFor::Removal}, "offline: removed",
                 "reader door-1 was removed from the configuration"},
        StopCase{"replacement", {StopFor::Replacement}, "offline: reconnecting with new settings",
                 "reader door-1 is reconnecting with new settings; send the command again"},
        StopCase{"replacement_then_stop", {StopFor::Replacement, StopFor::GatewayStop}, "offline: gateway stopped",
                 "the gateway is stopping"},
        StopCase{"removal_then_stop", {StopFor::Removal, StopFor::GatewayStop}, "offline: removed",
                 "reader door-1 was removed from the configuration"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tavoro::gateway
