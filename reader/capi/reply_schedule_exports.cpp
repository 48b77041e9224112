// TavoroSetReplySchedule, and the schedule the environment asks for as the
// library loads. Both choose for the default session's link, the one the
// exports use; readers of the C++ API choose their own.
#include "default_session_call.h"
#include "tavoro.h"
#include "reader/link/reply_schedule.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace {

#if defined(_WIN32)
// From the process's environment itself, which a launcher or the host may
// have set after the C runtime took its copy.
struct Variable {
    explicit Variable(const char* name) {
        const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
        present = length > 0 && length < sizeof text;
    }
    const char* value() const { return present ? text : nullptr; }
    char text[32] = "";
    bool present = false;
};
#else
struct Variable {
    explicit Variable(const char* name) : text(std::getenv(name)) {}
    const char* value() const { return text; }
    const char* text;
};
#endif

bool chooseFromEnvironment() {
    const Variable schedule("TAVORO_SCHEDULE"), deadline("TAVORO_DEADLINE_MS");
    const tavoro::ScheduleChoice choice = tavoro::scheduleFromEnvironment(schedule.value(), deadline.value());
    return tavoro::guardExport(false, [&] {
        tavoro::defaultSession().link().setScheduleChoice(choice);
        return true;
    });
}

const bool chosenFromEnvironment = chooseFromEnvironment();

}  // namespace

extern "C" int32_t TAVORO_CALL TavoroSetReplySchedule(int32_t schedule, int32_t deadlineMs) {
    tavoro::ScheduleChoice choice;
    if (!tavoro::scheduleFromArguments(schedule, deadlineMs, &choice)) return -1;
    // Under the call lock: a command running on another thread keeps the
    // schedule it started with.
    return tavoro::onDefaultSession(-1, [&](tavoro::ReaderSession& session) {
        session.link().setScheduleChoice(choice);
        return 0;
    });
}
