/*
 * Turns a host's schedule and deadline into a ScheduleChoice, refusing bad integers outright but
 * letting each bad environment text fall back to its own default.
 */
#include "reply_schedule.h"

#include <cstring>

namespace tavoro {

bool scheduleFromArguments(int32_t schedule, int32_t deadlineMs, ScheduleChoice* choice) {
    if (schedule != 0 && schedule != 1) return false;
    if (deadlineMs < 0 || uint32_t(deadlineMs) > kMaxReplyDeadlineMs) return false;
    choice->style = schedule == 1 ? PollStyle::Responsive : PollStyle::Paced;
    choice->deadlineMs = uint32_t(deadlineMs);
    return true;
}

ScheduleChoice scheduleFromEnvironment(const char* schedule, const char* deadlineMs) {
    ScheduleChoice choice;
    if (schedule != nullptr && std::strcmp(schedule, "responsive") == 0) choice.style = PollStyle::Responsive;
    // Five characters cap the value at 99999, so the sum below cannot overflow; "060000" is
    // ignored for its length alone.
    if (deadlineMs == nullptr || *deadlineMs == '\0' || std::strlen(deadlineMs) > 5) return choice;
    uint32_t value = 0;
    for (const char* digit = deadlineMs; *digit != '\0'; ++digit) {
        // "30ms" loses its whole deadline here but keeps the style chosen above.
        if (*digit < '0' || *digit > '9') return choice;
        value = value * 10 + uint32_t(*digit - '0');
    }
    if (value <= kMaxReplyDeadlineMs) choice.deadlineMs = value;
    return choice;
}

}  // namespace tavoro
