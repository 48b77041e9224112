/*
 * Runs the exchange of a request frame for a reply frame against fake links and checks the result,
 * the caller's buffers, the polling and the timing. Scripted links hand out queued chunks, one
 * poll after another, and record the writes, reads, sleeps and purges made on them. Timed links
 * deliver bytes at set moments of a simulated clock, so deadlines are tested without real waiting.
 * Both are driven through Transact or the entry points built on it. lastCallDetail describes the
 * latest call, so it has to be read before the next exchange starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "reader/link/call_detail.h"
#include "reader/frame/command_frame.h"
#include "reader/link/transaction.h"
#include "support/scripted_link.h"

namespace tavoro::test {
namespace {

// The left side is taken by value and extended, so shared constants such as kTemperatureReply can
// be joined without being changed.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint8_t kUntouched = 0xEE;
// None of the replies used here has a payload of 777 bytes, so a length that still reads 777 was
// not written.
constexpr uint32_t kUntouchedLength = 777;

// One call against a scripted link, with the caller's buffers pre-filled so
// that any write to them shows.
struct Exchange {
    explicit Exchange(LinkKind kind, uint32_t capacity = 100) : link(kind), reply(capacity, kUntouched) {}

    TransactionResult run(uint8_t command, const Bytes& payload = {},
                          const PollSchedule& schedule = kCommandSchedule) {
        // An empty payload is passed as a null pointer with length 0, the form callers use for
        // commands without data.
        return Transact(link, schedule, command, payload.empty() ? nullptr : payload.data(),
                        uint32_t(payload.size()), reply.data(), uint32_t(reply.size()), &replyLength);
    }
    // Call this after Ok alone. Before that, replyLength is still 777, and the range would run
    // past the end of a 100-byte buffer.
    Bytes replyPayload() const { return Bytes(reply.begin(), reply.begin() + replyLength); }
    // Compares the whole buffer and not just its start, so a reply copied in before it was refused
    // shows wherever it landed.
    bool outputsUntouched() const {
        return replyLength == kUntouchedLength && reply == Bytes(reply.size(), kUntouched);
    }

    ScriptedLink link;
    Bytes reply;
    uint32_t replyLength = kUntouchedLength;
};

TEST(Transaction, TemperatureWorkedExample) {
    Exchange x(LinkKind::Tcp);
    x.link.queueRead(hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0A"));
    ASSERT_EQ(x.run(0x34), TransactionResult::Ok);
    // The frame has to go out in a single write. Several small writes could deliver the same
    // bytes, but would fail this count.
    ASSERT_EQ(x.link.writes().size(), 1u);
    EXPECT_EQ(x.link.lastWrite(), hex("A5 5A 00 08 34 3C 0D 0A"));
    EXPECT_EQ(x.replyPayload(), hex("01 0A 28"));
    // The payload fills indexes 0 to 2, so index 3 is the first byte that must keep its fill
    // value. A copy that took the checksum or the 0D 0A along would show here.
    EXPECT_EQ(x.reply[3], kUntouched) << "nothing beyond the payload is written";
    const CallDetail& detail = lastCallDetail();
    EXPECT_EQ(detail.result, 0);
    EXPECT_EQ(detail.refusal, Refusal::None);
    EXPECT_EQ(detail.replyCode, 0x35);
    EXPECT_EQ(detail.status, 0x01);
}

TEST(Transaction, EmptyReplyPayloadIsOk) {
    Exchange x(LinkKind::Serial);
    x.link.queueRead(hex("A5 5A 00 08 35 3D 0D 0A"));
    ASSERT_EQ(x.run(0x34), TransactionResult::Ok);
    EXPECT_EQ(x.replyLength, 0u);
    // Ok with no payload sets the length to 0 and leaves the buffer as it was, so the length is
    // what tells a caller that there is nothing to read.
    EXPECT_EQ(x.reply, Bytes(100, kUntouched));
}

struct ResultCase {
    const char* name;
    std::vector<Bytes> polls;  // what each read delivers; then silence
    TransactionResult expected;
};

const Bytes kTemperatureReply = hex("A5 5A 00 0B 35 01 0A 28 1D 0D 0A");

class TransactionResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(TransactionResults, OutputsOnlyOnOk) {
    const ResultCase& c = GetParam();
    // The chunks are shorter than one TCP read of 64 bytes, so each is delivered in one poll on
    // both kinds and one expected result serves for both.
    for (LinkKind kind : {LinkKind::Serial, LinkKind::Tcp}) {
        Exchange x(kind);
        for (const Bytes& chunk : c.polls) x.link.queueRead(chunk);
        ASSERT_EQ(x.run(0x34), c.expected) << int(kind);
        EXPECT_EQ(lastCallDetail().result, int32_t(c.expected));
        if (c.expected == TransactionResult::Ok) {
            EXPECT_EQ(x.replyPayload(), hex("01 0A 28"));
            EXPECT_EQ(lastCallDetail().refusal, Refusal::None);
        } else {
            // A caller may keep an earlier reply in its buffer: a failed exchange changes neither
            // the bytes nor the length.
            EXPECT_TRUE(x.outputsUntouched());
            EXPECT_EQ(lastCallDetail().refusal, Refusal::Transaction);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Received, TransactionResults,
    ::testing::Values(
        ResultCase{"Silent", {}, TransactionResult::NoReply},
        ResultCase{"Garbage", {hex("00 11 22 33")}, TransactionResult::NoValidFrame},
        ResultCase{"CutOffByEndOfPolling",
                   {Bytes(kTemperatureReply.begin(), kTemperatureReply.end() - 2)},
                   TransactionResult::NoValidFrame},
        ResultCase{"SplitAcrossPolls",
                   {Bytes(kTemperatureReply.begin(), kTemperatureReply.begin() + 5),
                    Bytes(kTemperatureReply.begin() + 5, kTemperatureReply.end())},
                   TransactionResult::Ok},
        ResultCase{"LateAfterEmptyPolls", {{}, {}, {}, kTemperatureReply}, TransactionResult::Ok},
        ResultCase{"WrongChecksumThenValid",
                   {hex("A5 5A 00 0B 35 01 0A 28 1E 0D 0A"), kTemperatureReply},
                   TransactionResult::Ok},
        // A stale frame still queued from an earlier exchange decides.
        ResultCase{"FirstFrameAnswersAnotherCommand",
                   {replyFrame(0x3B, hex("01 1E")) + kTemperatureReply},
                   TransactionResult::WrongReplyCode},
        ResultCase{"RequestEchoedBack", {hex("A5 5A 00 08 34 3C 0D 0A")},
                   TransactionResult::WrongReplyCode},
        // The next poll after data finds nothing: polling ends, the late frame is never seen.
        ResultCase{"ReplyAfterPollingStopped", {hex("00"), {}, kTemperatureReply},
                   TransactionResult::NoValidFrame}),
    [](const auto& info) { return info.param.name; });

TEST(Transaction, WriteFailureReadsNothing) {
    for (LinkKind kind : {LinkKind::Serial, LinkKind::Tcp}) {
        Exchange x(kind);
        x.link.failWritesAfter(0);
        x.link.queueRead(kTemperatureReply);
        EXPECT_EQ(x.run(0x34), TransactionResult::WriteFailed);
        // The valid reply queued above stays unread. Without a request on the wire, a frame that
        // is waiting cannot be its answer, so the call ends before the first poll or sleep.
        EXPECT_EQ(x.link.reads(), 0);
        EXPECT_TRUE(x.link.sleeps().empty());
        EXPECT_TRUE(x.outputsUntouched());
    }
}

// ---- Poll schedule ----------------------------------------------------------

struct ScheduleCase {
    const char* name;
    LinkKind kind;
    PollSchedule schedule;
    // The limit on reads when nothing arrives. Together with sleepMs it bounds the silence: a
    // serial command takes 30 x 15 = 450 ms. Over TCP each empty read adds about 1 ms, so a
    // command takes 30 x (3 + 1) = 120 ms.
    uint32_t polls;
    uint32_t sleepMs;
    // What each poll asks for: the whole 2048 bytes on serial, but 64 over TCP. 30 polls over TCP
    // can therefore take in at most 1920 bytes.
    int32_t readSize;
    // Serial input is purged once before the request; TCP is not purged at all.
    int purges;
};

class PollSchedules : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(PollSchedules, SilentReader) {
    const ScheduleCase& c = GetParam();
    Exchange x(c.kind);
    ASSERT_EQ(x.run(0x34, {}, c.schedule), TransactionResult::NoReply);
    EXPECT_EQ(x.link.reads(), int(c.polls));
    EXPECT_EQ(x.link.readCapacities(), std::vector<int32_t>(c.polls, c.readSize));
    // The count of sleeps equals the count of polls, so the last empty poll is followed by a sleep
    // as well. Leaving that one out would shorten the time a slow device is given.
    EXPECT_EQ(x.link.sleeps(), std::vector<uint32_t>(c.polls, c.sleepMs));
    EXPECT_EQ(x.link.purges(), c.purges);
    EXPECT_EQ(lastCallDetail().polls, c.polls);
}

TEST_P(PollSchedules, PromptReplyCostsOneSleepMore) {
    const ScheduleCase& c = GetParam();
    Exchange x(c.kind);
    x.link.queueRead({});
    x.link.queueRead(kTemperatureReply);
    ASSERT_EQ(x.run(0x34, {}, c.schedule), TransactionResult::Ok);
    // empty poll, sleep, data, sleep, empty poll: stop at once.
    EXPECT_EQ(x.link.reads(), 3);
    // The empty poll after data ends the exchange without a sleep behind it, which is why three
    // reads go with two sleeps.
    EXPECT_EQ(x.link.sleeps(), std::vector<uint32_t>(2, c.sleepMs));
}

TEST_P(PollSchedules, DataInEveryPollEndsAtTheLimit) {
    const ScheduleCase& c = GetParam();
    Exchange x(c.kind);
    // Five chunks more than the schedule allows are queued. Polling that went on for as long as
    // data came would read them too and fail the counts below.
    for (uint32_t i = 0; i < c.polls + 5; ++i) x.link.queueRead(hex("00"));
    ASSERT_EQ(x.run(0x34, {}, c.schedule), TransactionResult::NoValidFrame);
    EXPECT_EQ(x.link.reads(), int(c.polls));
    // Each poll brings one byte, so the total equals the poll limit, for example 30 bytes in 30
    // polls.
    EXPECT_EQ(lastCallDetail().bytesReceived, c.polls);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PollSchedules,
    ::testing::Values(
        ScheduleCase{"CommandSerial", LinkKind::Serial, kCommandSchedule, 30, 15, 2048, 1},
        ScheduleCase{"CommandTcp", LinkKind::Tcp, kCommandSchedule, 30, 3, 64, 0},
        ScheduleCase{"BlockWriteSerial", LinkKind::Serial, kBlockWriteSchedule, 10, 25, 2048, 1},
        ScheduleCase{"BlockWriteTcp", LinkKind::Tcp, kBlockWriteSchedule, 10, 3, 64, 0}),
    [](const auto& info) { return info.param.name; });

TEST(Transaction, SerialPurgeComesBeforeTheWrite) {
    ScriptedLink link(LinkKind::Serial);
    // Starting at -1 tells a write that never happened apart from a write made before any purge,
    // which would give 0.
    int purgesAtWrite = -1;
    link.onWrite([&](const Bytes&) { purgesAtWrite = link.purges(); });
    uint8_t reply[100];
    uint32_t replyLength = 0;
    TransactCommand(link, 0x34, nullptr, 0, reply, sizeof reply, &replyLength);
    EXPECT_EQ(purgesAtWrite, 1);
}

TEST(Transaction, LongTcpReplyTakesSeveralPolls) {
    const Bytes payload(200, 0x42);
    Exchange x(LinkKind::Tcp, 2048);
    x.link.queueRead(replyFrame(0x29, payload));  // 208 bytes: 64 + 64 + 64 + 16
    ASSERT_EQ(x.run(0x28), TransactionResult::Ok);
    // Four polls take the 208 bytes and the fifth finds nothing, which ends the exchange.
    EXPECT_EQ(x.link.reads(), 5);
    EXPECT_EQ(x.replyPayload(), payload);
}

TEST(Transaction, EntryPointsUseTheirSchedules) {
    ScriptedLink link(LinkKind::Serial);
    uint8_t reply[100];
    uint32_t replyLength = 0;
    EXPECT_EQ(TransactCommand(link, 0x34, nullptr, 0, reply, sizeof reply, &replyLength),
              TransactionResult::NoReply);
    EXPECT_EQ(TransactBlockWrite(link, 0x34, nullptr, 0, reply, sizeof reply, &replyLength),
              TransactionResult::NoReply);
    const std::vector<uint32_t> sleeps = link.sleeps();
    // The link records both calls in one list: 30 sleeps of the command schedule and then 10 of
    // the block write schedule. The split at 30 below depends on that order.
    ASSERT_EQ(sleeps.size(), 40u);
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin(), sleeps.begin() + 30), std::vector<uint32_t>(30, 15));
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + 30, sleeps.end()), std::vector<uint32_t>(10, 25));
}

// ---- Both schedules on a fake clock -------------------------------------------

// A reader whose bytes arrive at set times (ms after the request was written)
// on a fake clock. A read hands over what has arrived; an empty TCP read
// waits up to its 1 ms and ends early when bytes arrive, as recv does; a
// serial read returns at once. Sleeps move the clock on; waitForBytes ends
// early at the next arrival, as poll() does.
class TimedLink : public LinkPort {
public:
    explicit TimedLink(LinkKind kind) : kind_(kind) {}
    void arrive(double atMs, const Bytes& bytes) {
        // Times are given in milliseconds but kept as whole microseconds, so 0.5 becomes 500 and
        // comparisons with the clock are exact.
        arrivals_.push_back({uint64_t(atMs * 1000), bytes});
        // The stable sort lets a test add arrivals in any order and still keeps chunks with the
        // same time in the order they were added.
        std::stable_sort(arrivals_.begin(), arrivals_.end(),
                         [](const Arrival& a, const Arrival& b) { return a.atUs < b.atUs; });
    }
    double nowMs() const { return double(now_) / 1000; }
    uint32_t longestWaitMs() const { return longestWaitMs_; }
    size_t sleeps() const { return sleeps_; }

    LinkKind kind() const override { return kind_; }
    // Accepts the whole request and does not move the clock, so time 0 is the moment of the write
    // and arrival times count from there.
    int32_t write(const uint8_t*, int32_t count) override { return count; }
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        land();
        // With no arrival left, nextArrival is the largest 64-bit value and the minimum is the
        // full 1 ms. An arrival 0.5 ms ahead stops the clock there instead, and its bytes are
        // handed over by this same read.
        if (ready_.empty() && kind_ == LinkKind::Tcp) advanceTo(std::min(now_ + 1000, nextArrival()));
        const size_t n = std::min(ready_.size(), size_t(capacity));
        std::copy(ready_.begin(), ready_.begin() + long(n), buffer);
        // What does not fit the caller's capacity stays in front for the next read, so a 2048-byte
        // reply takes 32 TCP reads of 64 bytes.
        ready_.erase(ready_.begin(), ready_.begin() + long(n));
        return int32_t(n);
    }
    void purge() override {
        // Bytes due by now count as received and are discarded with the rest; arrivals still ahead
        // on the clock survive the purge.
        land();
        ready_.clear();
    }
    void sleepMs(uint32_t ms) override {
        ++sleeps_;
        advanceTo(now_ + uint64_t(ms) * 1000);
    }
    void waitForBytes(uint32_t ms) override {
        // Records the wait that was asked for, not the time that passed, so an overlong request
        // shows even if bytes cut it short.
        longestWaitMs_ = std::max(longestWaitMs_, ms);
        land();
        // When bytes are ready the clock does not move at all, like a poll() on a descriptor that
        // is already readable.
        if (ready_.empty()) advanceTo(std::min(now_ + uint64_t(ms) * 1000, nextArrival()));
    }
    uint64_t clockUs() override { return now_; }

private:
    struct Arrival {
        uint64_t atUs;
        Bytes bytes;
    };
    uint64_t nextArrival() const { return arrivals_.empty() ? UINT64_MAX : arrivals_.front().atUs; }
    // Callers pass a time no earlier than now_. That holds for nextArrival because land() has
    // already removed whatever was due, so the clock cannot run backwards.
    void advanceTo(uint64_t us) {
        now_ = us;
        land();
    }
    // Moves due chunks to the ready bytes, in order. It may stop at the first one that is not due
    // because arrive keeps the list sorted.
    void land() {
        while (!arrivals_.empty() && arrivals_.front().atUs <= now_) {
            ready_.insert(ready_.end(), arrivals_.front().bytes.begin(), arrivals_.front().bytes.end());
            arrivals_.erase(arrivals_.begin());
        }
    }

    LinkKind kind_;
    std::vector<Arrival> arrivals_;
    Bytes ready_;
    uint64_t now_ = 0;
    uint32_t longestWaitMs_ = 0;
    size_t sleeps_ = 0;
};

// Times here are in milliseconds. The private type of the same name in TimedLink holds
// microseconds, and arrive converts between the two.
struct Arrival {
    double atMs;
    Bytes bytes;
};

// The largest payload makes a frame of exactly 2048 bytes, which fills the kept bytes with nothing
// to spare: a single byte of noise in front would cut its end off.
const Bytes kLongReply = replyFrame(0x35, Bytes(kMaxPayloadLength, 0x42));

struct TimedCase {
    const char* name;
    std::vector<Arrival> arrivals;
    TransactionResult expected;
    // Where the responsive schedule must end: when the deciding byte
    // arrives, or, after bytes but no frame, once the paced schedule's sleep
    // has passed in silence; without any byte, at the deadline.
    double decidedAtMs;
    // Set for cases where bytes came but no frame did. The end is then a quiet time after the last
    // byte, not the byte itself.
    bool afterQuiet = false;
    bool atDeadline = false;
    // The one difference: over TCP the paced schedule reads 30 x 64 bytes.
    TransactionResult expectedPacedTcp = TransactionResult::Ok;
    // Has to be set for expectedPacedTcp to count. For the 2048-byte reply, 30 x 64 = 1920 bytes
    // fall 128 short of the frame, so the paced schedule finds none.
    bool pacedTcpDiffers = false;
};

class BothSchedules : public ::testing::TestWithParam<TimedCase> {};

struct TimedRun {
    TransactionResult result;
    Bytes reply;
    uint32_t replyLength;
    double endMs;
    uint32_t longestWaitMs;
    size_t sleeps;
};

// Makes a fresh link for each run, so the clock starts at 0 and two schedules can be given the
// same arrivals without one using up the other's bytes.
TimedRun runTimed(LinkKind kind, const PollSchedule& schedule, const std::vector<Arrival>& arrivals) {
    TimedLink link(kind);
    for (const Arrival& a : arrivals) link.arrive(a.atMs, a.bytes);
    TimedRun run{};
    run.reply.assign(2048, kUntouched);
    run.replyLength = kUntouchedLength;
    run.result = Transact(link, schedule, 0x34, nullptr, 0, run.reply.data(), uint32_t(run.reply.size()),
                          &run.replyLength);
    // Checked here because a test that runs two schedules in a row would find only the second
    // one's detail afterwards.
    EXPECT_EQ(lastCallDetail().result, int32_t(run.result));
    run.endMs = link.nowMs();
    run.longestWaitMs = link.longestWaitMs();
    run.sleeps = link.sleeps();
    return run;
}

TEST_P(BothSchedules, SameResultsAndOutputsAndResponsiveEndsWhenDecided) {
    const TimedCase& c = GetParam();
    for (LinkKind kind : {LinkKind::Serial, LinkKind::Tcp}) {
        SCOPED_TRACE(kind == LinkKind::Serial ? "serial" : "tcp");
        const TimedRun paced = runTimed(kind, kCommandSchedule, c.arrivals);
        const TimedRun fast = runTimed(kind, responsive(kCommandSchedule), c.arrivals);
        const bool differs = kind == LinkKind::Tcp && c.pacedTcpDiffers;
        EXPECT_EQ(paced.result, differs ? c.expectedPacedTcp : c.expected);
        EXPECT_EQ(fast.result, c.expected);
        // Where the results must agree, the full buffers are compared too, so the schedules may
        // differ in when they end but not in what the caller receives.
        if (!differs) {
            EXPECT_EQ(fast.replyLength, paced.replyLength);
            EXPECT_EQ(fast.reply, paced.reply);
        }
        if (c.expected != TransactionResult::Ok) {
            EXPECT_EQ(fast.reply, Bytes(2048, kUntouched));
            EXPECT_EQ(fast.replyLength, kUntouchedLength);
        }

        double endsAt = c.decidedAtMs;
        // The quiet time equals one paced step: the 15 ms sleep on serial, or 3 ms of sleep plus
        // the 1 ms read over TCP. Garbage at 0.5 ms therefore ends at 15.5 ms on serial and at 4.5
        // ms over TCP.
        if (c.afterQuiet) endsAt += kind == LinkKind::Serial ? 15 : 4;
        if (c.atDeadline) endsAt = silenceBoundMs(kCommandSchedule, kind);
        EXPECT_GE(fast.endMs, endsAt);
        // The schedule notices a decision when its current wait returns, so it may end later than
        // the exact moment by at most one such wait.
        EXPECT_LE(fast.endMs, endsAt + kResponsiveWaitMs);
        // A plain sleep cannot be cut short by arriving bytes, whereas waitForBytes can, so a
        // single use of sleepMs would delay the reply.
        EXPECT_EQ(fast.sleeps, 0u) << "only short waits";
        EXPECT_LE(fast.longestWaitMs, kResponsiveWaitMs);
    }
}

// The last payload byte and the length are right, but the checksum is 1E where the XOR gives 1D,
// so the frame is skipped and the search goes on.
const Bytes kWrongChecksumReply = hex("A5 5A 00 0B 35 01 0A 28 1E 0D 0A");

INSTANTIATE_TEST_SUITE_P(
    Timed, BothSchedules,
    ::testing::Values(
        TimedCase{"Prompt", {{0.5, kTemperatureReply}}, TransactionResult::Ok, 0.5},
        TimedCase{"Split",
                  {{0.5, Bytes(kTemperatureReply.begin(), kTemperatureReply.begin() + 5)},
                   {2.0, Bytes(kTemperatureReply.begin() + 5, kTemperatureReply.end())}},
                  TransactionResult::Ok, 2.0},
        TimedCase{"Late", {{60, kTemperatureReply}}, TransactionResult::Ok, 60},
        TimedCase{"BadFrameThenValid", {{0.5, kWrongChecksumReply}, {1.0, kTemperatureReply}},
                  TransactionResult::Ok, 1.0},
        TimedCase{"Garbage", {{0.5, hex("00 11 22 33")}}, TransactionResult::NoValidFrame, 0.5, true},
        TimedCase{"CutOff", {{0.5, Bytes(kTemperatureReply.begin(), kTemperatureReply.end() - 2)}},
                  TransactionResult::NoValidFrame, 0.5, true},
        TimedCase{"FirstFrameAnswersAnotherCommand",
                  {{0.5, replyFrame(0x3B, hex("01 1E"))}, {0.7, kTemperatureReply}},
                  TransactionResult::WrongReplyCode, 0.5},
        // Only the first 2048 bytes count: once they hold no frame, nothing later can.
        TimedCase{"PushedPastTheKeptBytes", {{0.5, Bytes(10, 0x00) + kLongReply}},
                  TransactionResult::NoValidFrame, 0.5},
        TimedCase{"Silent", {}, TransactionResult::NoReply, 0, false, true},
        TimedCase{"AfterTheDeadline", {{500, kTemperatureReply}}, TransactionResult::NoReply, 0, false, true},
        TimedCase{"LongReply", {{0.5, kLongReply}}, TransactionResult::Ok, 0.5, false, false,
                  TransactionResult::NoValidFrame, true}),
    [](const auto& info) { return info.param.name; });

struct DeadlineCase {
    const char* name;
    LinkKind kind;
    PollSchedule schedule;
    // The cases send the reply at 600 ms, beyond the schedules' own bounds of 450, 120, 250 and 40
    // ms. It is received only where a longer deadline has been configured.
    double replyAtMs;
    TransactionResult expected;
    // Either the deadline or, when the reply gets through, the time of its arrival.
    double endMs;
};

class ResponsiveDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ResponsiveDeadlines, EndAtTheReplyOrTheDeadline) {
    const DeadlineCase& c = GetParam();
    const TimedRun run = runTimed(c.kind, c.schedule, {{c.replyAtMs, kTemperatureReply}});
    EXPECT_EQ(run.result, c.expected);
    EXPECT_GE(run.endMs, c.endMs);
    EXPECT_LE(run.endMs, c.endMs + kResponsiveWaitMs);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, ResponsiveDeadlines,
    ::testing::Values(
        DeadlineCase{"SerialCommand", LinkKind::Serial, responsive(kCommandSchedule), 600,
                     TransactionResult::NoReply, 450},
        DeadlineCase{"TcpCommand", LinkKind::Tcp, responsive(kCommandSchedule), 600,
                     TransactionResult::NoReply, 120},
        DeadlineCase{"SerialBlockWrite", LinkKind::Serial, responsive(kBlockWriteSchedule), 600,
                     TransactionResult::NoReply, 250},
        DeadlineCase{"TcpBlockWrite", LinkKind::Tcp, responsive(kBlockWriteSchedule), 600,
                     TransactionResult::NoReply, 40},
        DeadlineCase{"ConfiguredLongerGetsTheLateReply", LinkKind::Tcp,
                     responsive(kCommandSchedule, 1000), 600, TransactionResult::Ok, 600},
        DeadlineCase{"ConfiguredShorterEndsSooner", LinkKind::Serial, responsive(kCommandSchedule, 100),
                     600, TransactionResult::NoReply, 100}),
    [](const auto& info) { return info.param.name; });

// The link's schedule choice turns the paced entry points responsive, with
// its deadline.
TEST(ResponsiveSchedule, TheLinksChoiceAppliesToThePacedEntryPoints) {
    // Each choice is tried twice: with a long reply that the paced TCP polls cannot take in whole,
    // and with silence, which shows the deadline in use.
    struct Case {
        const char* name;
        ScheduleChoice choice;
        TransactionResult longReply;  // over TCP, at once
        double silentEndMs;           // block write, no reply
    };
    // A deadline of 0 keeps the bound of the entry point's own schedule, for a block write over
    // TCP 10 x (3 + 1) = 40 ms. The value 300 replaces it.
    const Case cases[] = {
        {"paced", {}, TransactionResult::NoValidFrame, 40},
        {"responsive", {PollStyle::Responsive, 0}, TransactionResult::Ok, 40},
        {"responsive, 300 ms", {PollStyle::Responsive, 300}, TransactionResult::Ok, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedLink link(LinkKind::Tcp);
        link.setScheduleChoice(c.choice);
        link.arrive(0.5, kLongReply);
        Bytes reply(2048);
        uint32_t replyLength = 0;
        EXPECT_EQ(TransactCommand(link, 0x34, nullptr, 0, reply.data(), uint32_t(reply.size()), &replyLength),
                  c.longReply);

        // A separate link is needed because the first one's clock has already moved on and would
        // spoil the end time measured here.
        TimedLink silent(LinkKind::Tcp);
        silent.setScheduleChoice(c.choice);
        EXPECT_EQ(TransactBlockWrite(silent, 0x34, nullptr, 0, reply.data(), uint32_t(reply.size()), &replyLength),
                  TransactionResult::NoReply);
        EXPECT_GE(silent.nowMs(), c.silentEndMs);
        EXPECT_LE(silent.nowMs(), c.silentEndMs + kResponsiveWaitMs);
        // Holds in both directions: the responsive style never sleeps, and the paced style must
        // have slept at least once.
        EXPECT_EQ(silent.sleeps() == 0, c.choice.style == PollStyle::Responsive);

    }
}

// A serial port whose clock stands still: the empty polls still end the
// exchange (each waits about 1 ms), so a broken clock cannot hang a command.
TEST(ResponsiveSchedule, EndsWithoutAClock) {
    class FrozenClock : public ScriptedLink {
    public:
        using ScriptedLink::ScriptedLink;
        // Time never passes on this clock, so a deadline measured by it would never be reached.
        uint64_t clockUs() override { return 0; }
    };
    FrozenClock link(LinkKind::Serial);
    uint8_t reply[100];
    uint32_t replyLength = 0;
    EXPECT_EQ(Transact(link, responsive(kCommandSchedule), 0x34, nullptr, 0, reply, sizeof reply, &replyLength),
              TransactionResult::NoReply);
    // 450 waits of 1 ms are the 450 ms bound of a serial command. The count of empty polls stands
    // in for the elapsed time.
    EXPECT_EQ(link.waits(), std::vector<uint32_t>(450, 1));
}

// A TCP peer that sent FIN: every read and every wait on it returns at once
// with nothing, and the first empty read finds the link lost.
class ClosedPeerLink : public ScriptedLink {
public:
    ClosedPeerLink() : ScriptedLink(LinkKind::Tcp) {}
    int32_t read(uint8_t*, int32_t) override {
        ++reads_;
        // The loss shows after a read and not before, as a socket reveals the end of the stream
        // when it is read.
        lost_ = true;
        // Reads and waits cost a few microseconds here, so the 60 s deadline is far out of reach
        // and the loss has to be what ends the exchange.
        nowUs_ += 4;
        return 0;
    }
    void waitForBytes(uint32_t) override { nowUs_ += 1; }
    uint64_t clockUs() override { return nowUs_; }
    bool lost() const override { return lost_; }
    int readsMade() const { return reads_; }

private:
    int reads_ = 0;
    bool lost_ = false;
    uint64_t nowUs_ = 0;
};

// At its longest deadline the responsive schedule used to poll such a peer
// sixty thousand times; the loss ends the wait at once.
TEST(ResponsiveSchedule, APeerThatClosedEndsTheWaitAtTheFirstEmptyPoll) {
    ClosedPeerLink link;
    uint8_t reply[100];
    uint32_t replyLength = 0;
    EXPECT_EQ(Transact(link, responsive(kCommandSchedule, 60000), 0x34, nullptr, 0, reply, sizeof reply,
                       &replyLength),
              TransactionResult::NoReply);
    // A single read proves that lost() is asked right after the first empty poll. One more round
    // would already make it two.
    EXPECT_EQ(link.readsMade(), 1);
}

// A close of the link arrives on another thread while the reply is awaited
// (here at the third poll or wait): every schedule ends within its next wait
// with the silence's result, long before its bound.
class ClosedWhileWaiting : public TimedLink {
public:
    using TimedLink::TimedLink;
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        // The base class does its work first, so bytes and clock are up to date when the close
        // appears, and the caller sees it after this call.
        const int32_t got = TimedLink::read(buffer, capacity);
        waited();
        return got;
    }
    void sleepMs(uint32_t ms) override {
        TimedLink::sleepMs(ms);
        waited();
    }
    void waitForBytes(uint32_t ms) override {
        TimedLink::waitForBytes(ms);
        waited();
    }

private:
    void waited() {
        // Reads, sleeps and waits share one count. Testing for exactly 3 creates the pending close
        // once; it then stays in pending_ and is released with this object, while the LinkPort it
        // refers to still exists.
        if (++waits_ == 3) pending_.emplace(*this);
    }
    int waits_ = 0;
    std::optional<LinkPort::ClosePending> pending_;
};

TEST(Transaction, APendingCloseEndsTheReplyWait) {
    struct Case {
        const char* name;
        LinkKind kind;
        PollSchedule schedule;
        // Paced serial goes read, sleep 15, read; the close appears there and at most one more
        // sleep follows, so 30 ms. Paced TCP makes the same steps with 1 ms reads and 3 ms sleeps:
        // 1 + 3 + 1 + 3 = 8.
        double endsByMs;
    };
    const Case cases[] = {
        {"paced serial", LinkKind::Serial, kCommandSchedule, 30},
        {"paced TCP", LinkKind::Tcp, kCommandSchedule, 8},
        {"responsive serial, 60 s", LinkKind::Serial, responsive(kCommandSchedule, 60000), 1},
        {"responsive TCP, 60 s", LinkKind::Tcp, responsive(kCommandSchedule, 60000), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosedWhileWaiting link(c.kind);
        // The reply at 30 s lies inside the 60 s deadline of the responsive cases. A wait that
        // ignored the close would therefore receive it and return Ok instead of NoReply.
        link.arrive(30000, kTemperatureReply);
        uint8_t reply[100];
        uint32_t replyLength = 0;
        EXPECT_EQ(Transact(link, c.schedule, 0x34, nullptr, 0, reply, sizeof reply, &replyLength),
                  TransactionResult::NoReply);
        EXPECT_LE(link.nowMs(), c.endsByMs);
    }
}

// ---- Buffer limits ----------------------------------------------------------

TEST(TransactionLimits, LargestRequestAndReply) {
    const Bytes request(kMaxPayloadLength, 0x01);
    const Bytes payload(kMaxPayloadLength, 0x5A);
    Exchange x(LinkKind::Serial, 2048);
    x.link.queueRead(replyFrame(0x11, payload));
    ASSERT_EQ(x.run(0x10, request), TransactionResult::Ok);
    // The header, code, checksum and end bytes add 8 to the payload, so 2040 bytes of payload make
    // the 2048-byte frame.
    EXPECT_EQ(x.link.lastWrite().size(), kMaxFrameLength);
    EXPECT_EQ(x.replyLength, kMaxPayloadLength);
    EXPECT_EQ(x.replyPayload(), payload);
}

TEST(TransactionLimits, RequestAbove2040SendsNothing) {
    Exchange x(LinkKind::Serial);
    EXPECT_EQ(x.run(0x10, Bytes(kMaxPayloadLength + 1, 0x01)), TransactionResult::RequestTooLong);
    EXPECT_TRUE(x.link.writes().empty());
    // Length is checked before the link is touched. A serial exchange would otherwise purge once
    // and throw away waiting input for a request that is never sent.
    EXPECT_EQ(x.link.purges(), 0);
    EXPECT_EQ(x.link.reads(), 0);
    EXPECT_EQ(lastCallDetail().result, int32_t(TransactionResult::RequestTooLong));
}

TEST(TransactionLimits, ReplyLongerThanCallersBufferIsRefused) {
    Exchange fits(LinkKind::Tcp);
    // 100 bytes fill the default buffer exactly and must still be accepted; the next case goes one
    // byte beyond.
    fits.link.queueRead(replyFrame(0x35, Bytes(100, 0x07)));
    EXPECT_EQ(fits.run(0x34), TransactionResult::Ok);

    Exchange x(LinkKind::Tcp);
    x.link.queueRead(replyFrame(0x35, Bytes(101, 0x07)));
    EXPECT_EQ(x.run(0x34), TransactionResult::ReplyTooLong);
    EXPECT_TRUE(x.outputsUntouched());
    // The detail carries the length the reply really had, so a caller can learn from a refusal how
    // large its buffer would have to be.
    EXPECT_EQ(lastCallDetail().replyLength, 101);
}

TEST(TransactionLimits, OnlyTheFirst2048BytesAreKept) {
    // A full 2048-byte frame, then more: the frame is found and the rest dropped.
    Exchange first(LinkKind::Serial, 2048);
    first.link.queueRead(replyFrame(0x11, Bytes(kMaxPayloadLength, 0x33)));
    first.link.queueRead(Bytes(2048, 0xA5));
    first.link.queueRead(Bytes(2048, 0xA5));
    ASSERT_EQ(first.run(0x10), TransactionResult::Ok);
    // The count covers the dropped bytes too: 3 x 2048 = 6144 were read, although no more than the
    // first 2048 were searched for a frame.
    EXPECT_EQ(lastCallDetail().bytesReceived, 3u * 2048);

    // Ten bytes of noise push the frame's last bytes beyond what is kept.
    Exchange pushed(LinkKind::Serial, 2048);
    // Of the 2058 bytes the first 2048 are kept: ten of noise and 2038 of the frame. Its last ten
    // bytes are missing, so its end can never be checked.
    pushed.link.queueRead(Bytes(10, 0x00) + replyFrame(0x11, Bytes(kMaxPayloadLength, 0x33)));
    EXPECT_EQ(pushed.run(0x10), TransactionResult::NoValidFrame);
    EXPECT_TRUE(pushed.outputsUntouched());
}

// A port that claims more bytes than it was asked for never overruns the poll buffer.
class OverclaimingLink : public ScriptedLink {
public:
    using ScriptedLink::ScriptedLink;
    int32_t read(uint8_t* buffer, int32_t capacity) override {
        const int32_t got = ScriptedLink::read(buffer, capacity);
        // Claims 1064 bytes for a 64-byte TCP poll, while an empty read still gives 0, so that
        // polling can end.
        return got > 0 ? capacity + 1000 : 0;
    }
};

TEST(TransactionLimits, OverclaimedReadIsClamped) {
    OverclaimingLink link(LinkKind::Tcp);
    link.queueRead(kTemperatureReply);
    uint8_t reply[100];
    uint32_t replyLength = 0;
    EXPECT_EQ(TransactCommand(link, 0x34, nullptr, 0, reply, sizeof reply, &replyLength),
              TransactionResult::Ok);
    // The claim is cut to the 64 bytes that were asked for. Just eleven of them came from the
    // link, but the frame stands at the front and is found all the same.
    EXPECT_EQ(lastCallDetail().bytesReceived, uint32_t(kTcpPollSize));
}

// ---- SendCommandOnly --------------------------------------------------------

TEST(SendCommandOnly, WritesTheFrameAndAwaitsNothing) {
    ScriptedLink link(LinkKind::Serial);
    const Bytes start = hex("00 00");
    EXPECT_EQ(SendCommandOnly(link, 0x82, start.data(), uint32_t(start.size())), 0);
    EXPECT_EQ(SendCommandOnly(link, 0x8C, nullptr, 0), 0);
    ASSERT_EQ(link.writes().size(), 2u);
    // The checksum is 00 ^ 0A ^ 82 ^ 00 ^ 00 = 88, and 00 0A counts the ten bytes of the frame.
    EXPECT_EQ(link.writes()[0], hex("A5 5A 00 0A 82 00 00 88 0D 0A"));
    EXPECT_EQ(link.writes()[1], hex("A5 5A 00 08 8C 84 0D 0A"));
    EXPECT_EQ(link.reads(), 0);
    // Not even a serial link is purged here, unlike in an exchange: with no reply awaited, stale
    // input cannot be mistaken for one.
    EXPECT_EQ(link.purges(), 0);
    EXPECT_TRUE(link.sleeps().empty());
}

TEST(SendCommandOnly, ResultFollowsTheWrite) {
    ScriptedLink partial;
    // The result 0 says that something went out, not that the whole frame did. Just a write that
    // moves nothing gives -1.
    partial.setShortWrite(1);
    EXPECT_EQ(SendCommandOnly(partial, 0x8C, nullptr, 0), 0) << "something was written";
    ScriptedLink broken;
    broken.failWritesAfter(0);
    EXPECT_EQ(SendCommandOnly(broken, 0x8C, nullptr, 0), -1);
}

TEST(SendCommandOnly, PayloadLimit242) {
    ScriptedLink link;
    // One byte longer than the limit, so that both calls below stay inside the vector when they
    // read it.
    const Bytes payload(kSendOnlyMaxPayload + 1, 0x00);
    EXPECT_EQ(SendCommandOnly(link, 0x82, payload.data(), kSendOnlyMaxPayload), 0);
    // 242 bytes of payload and the 8 around it fill the 250-byte send buffer exactly. One more
    // byte would not fit, so the call is refused before it writes.
    EXPECT_EQ(link.lastWrite().size(), kSendOnlyBufferSize);
    EXPECT_EQ(SendCommandOnly(link, 0x82, payload.data(), kSendOnlyMaxPayload + 1), -1);
    EXPECT_EQ(link.writes().size(), 1u) << "the refused frame is not sent";
}

}  // namespace
}  // namespace tavoro::test
