// The reply schedule of tavoro::Reader: each reader keeps the one its
// options chose, beside readers that chose otherwise, in one process. The
// same two effects as the exports' test tell them apart: a 1000-word read
// over TCP (more than the paced schedule's 30 x 64 bytes) and a reply that
// comes 300 ms late (past the responsive schedule's own 120 ms bound).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/cpp/tavoro_reader.h"
#include "sim_control.h"

namespace tavoro {
namespace {

using std::chrono::milliseconds;

struct Case {
    const char* name;
    ReplySchedule schedule;
    milliseconds deadline;
    int32_t longRead;   // the transaction result (0 Ok)
    int32_t lateReply;  // responsive only: the paced one's depends on how long its sleeps take
};

struct Reading {
    explicit Reading(const Case& c) : c(c) {}
    const Case& c;
    test::SimProcess sim;
    test::SimControl control;
    std::optional<Reader> reader;
};

int32_t transactionResult(const Error& error) { return error.code == Errc::Ok ? 0 : error.transactionResult; }

TEST(ReaderSchedule, EachReaderKeepsItsOwn) {
    const Case cases[] = {
        {"paced", ReplySchedule::Paced, milliseconds(0), -3, 0},
        {"responsive", ReplySchedule::Responsive, milliseconds(0), 0, -2},
        {"responsive, 1 s", ReplySchedule::Responsive, milliseconds(1000), 0, 0},
        {"responsive, negative: the usual bounds", ReplySchedule::Responsive, milliseconds(-5), 0, -2},
        {"responsive, an hour: 60 s", ReplySchedule::Responsive, std::chrono::hours(1), 0, 0},
    };
    // All readers are connected at once, each to a virtual reader of its own.
    std::vector<std::unique_ptr<Reading>> readings;
    for (const Case& c : cases) {
        auto r = std::make_unique<Reading>(c);
        std::string error;
        ASSERT_TRUE(r->sim.start({}, &error)) << error;
        ASSERT_TRUE(r->control.connect(r->sim.endpoints().controlPort));
        ASSERT_TRUE(r->control.ok("tags clear") &&
                    r->control.ok("tags add E2000017220A0123456789A0 -500 1 1000"));
        ReaderOptions options;
        options.replySchedule = c.schedule;
        options.replyDeadline = c.deadline;
        Result<Reader> reader = Reader::connect(Endpoint::tcp("127.0.0.1", r->sim.endpoints().tcpPort), options);
        ASSERT_TRUE(reader) << reader.error().message();
        r->reader.emplace(std::move(*reader));
        readings.push_back(std::move(r));
    }
    for (auto& r : readings) {
        SCOPED_TRACE(r->c.name);
        const Result<std::vector<uint8_t>> words = r->reader->readMemory(MemoryBank::User, 0, 1000);
        EXPECT_EQ(transactionResult(words.error()), r->c.longRead);
        if (words) {
            EXPECT_EQ(words->size(), 2000u);
        }
    }
    for (auto& r : readings) {
        if (r->c.schedule != ReplySchedule::Responsive) continue;
        SCOPED_TRACE(r->c.name);
        ASSERT_TRUE(r->control.ok("set reply-delay 300"));
        EXPECT_EQ(transactionResult(r->reader->temperature().error()), r->c.lateReply);
    }
}

}  // namespace
}  // namespace tavoro
