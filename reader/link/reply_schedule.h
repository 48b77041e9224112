// The reply schedule a host chooses for the default session's link (the one the
// exports use): through TavoroSetReplySchedule, or through the environment
// as the library loads.
#pragma once

#include <cstdint>

#include "link_port.h"

namespace tavoro {

constexpr uint32_t kMaxReplyDeadlineMs = 60000;

// TavoroSetReplySchedule's arguments: schedule 0 (paced) or 1 (responsive),
// deadlineMs 0 (the paced bounds) to 60000. False, and *choice untouched,
// for anything else.
bool scheduleFromArguments(int32_t schedule, int32_t deadlineMs, ScheduleChoice* choice);

// TAVORO_SCHEDULE ("paced" or "responsive") and TAVORO_DEADLINE_MS (decimal
// digits, 0 to 60000), either absent (null). A value outside these is
// ignored: a host that cannot be changed gets the default rather than a
// guess.
ScheduleChoice scheduleFromEnvironment(const char* schedule, const char* deadlineMs);

}  // namespace tavoro
