/*
 * Checks how a poll style and a reply deadline are chosen, once from a pair of strings that may be
 * null and once from a pair of integers. Both tests walk a table of inputs and expected choices.
 * Strings fall back one at a time, so a bad one does not spoil the other. Integers are taken or
 * refused as a pair, and a refusal leaves the caller's choice alone.
 */
#include <gtest/gtest.h>

#include "reader/link/reply_schedule.h"

namespace tavoro::test {
namespace {

struct EnvironmentCase {
    const char* schedule;
    const char* deadline;
    PollStyle style;
    uint32_t deadlineMs;
};

TEST(ReplySchedule, FromTheEnvironment) {
    // The two halves are judged apart: "RESPONSIVE" with "1000" falls back to Paced but keeps
    // 1000, while "responsive" with "60001" keeps the style and falls back to 0. The upper limit
    // of 60000 is itself accepted.
    const EnvironmentCase cases[] = {
        {nullptr, nullptr, PollStyle::Paced, 0},
        {"responsive", nullptr, PollStyle::Responsive, 0},
        {"responsive", "1000", PollStyle::Responsive, 1000},
        {"paced", "1000", PollStyle::Paced, 1000},
        {nullptr, "60000", PollStyle::Paced, 60000},
        {"responsive", "0", PollStyle::Responsive, 0},
        {"responsive", "00250", PollStyle::Responsive, 250},
        // Ignored, never guessed at: the default stands.
        {"RESPONSIVE", "1000", PollStyle::Paced, 1000},
        {"responsive ", nullptr, PollStyle::Paced, 0},
        {"", "", PollStyle::Paced, 0},
        {"responsive", "60001", PollStyle::Responsive, 0},
        {"responsive", "1000ms", PollStyle::Responsive, 0},
        {"responsive", "-5", PollStyle::Responsive, 0},
        {"responsive", " 100", PollStyle::Responsive, 0},
        {"responsive", "99999999999999999999", PollStyle::Responsive, 0},
    };
    for (const EnvironmentCase& c : cases) {
        // Building a std::string from a null pointer is undefined, so unset values get a label
        // first.
        SCOPED_TRACE(std::string(c.schedule ? c.schedule : "(unset)") + " / " + (c.deadline ? c.deadline : "(unset)"));
        const ScheduleChoice choice = scheduleFromEnvironment(c.schedule, c.deadline);
        EXPECT_EQ(choice.style, c.style);
        EXPECT_EQ(choice.deadlineMs, c.deadlineMs);
    }
}

TEST(ReplySchedule, FromTheExportsArguments) {
    struct Case {
        int32_t schedule, deadline;
        bool taken;
        PollStyle style;
    };
    const Case cases[] = {
        {0, 0, true, PollStyle::Paced},          {1, 0, true, PollStyle::Responsive},
        {1, 60000, true, PollStyle::Responsive}, {0, 500, true, PollStyle::Paced},
        {2, 0, false, {}},                       {-1, 0, false, {}},
        {1, -1, false, {}},                      {1, 60001, false, {}},
        {INT32_MIN, INT32_MAX, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.schedule) + ", " + std::to_string(c.deadline));
        // 777 stands in no row, so a write made during a refusal shows.
        ScheduleChoice choice{PollStyle::Responsive, 777};
        EXPECT_EQ(scheduleFromArguments(c.schedule, c.deadline, &choice), c.taken);
        if (c.taken) {
            EXPECT_EQ(choice.style, c.style);
            EXPECT_EQ(choice.deadlineMs, uint32_t(c.deadline));
        } else {
            EXPECT_EQ(choice.style, PollStyle::Responsive);
            EXPECT_EQ(choice.deadlineMs, 777u) << "untouched";
        }
    }
}

}  // namespace
}  // namespace tavoro::test
