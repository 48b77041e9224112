/*
 * Filters messages by level, turns each into one line and writes it to stderr. The printf-style
 * functions format their arguments and end in logMessage, which plain text enters directly; from
 * there formatLogLine builds the line and writeLine sends it. The level and the choice of line
 * format are atomics, so threads log and change them without a lock.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "read_format.h"

namespace tavoro::gateway {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
// -1: not decided yet (stderrIsJournal() on the first line), else 0 or 1.
std::atomic<int> g_journal{-1};

bool toJournal() {
    // Threads that find -1 together each work out the answer and store it, so no lock is needed. A
    // setLogToJournal() before the first line skips the check.
    int journal = g_journal.load(std::memory_order_relaxed);
    if (journal < 0) {
        journal = stderrIsJournal() ? 1 : 0;
        g_journal.store(journal, std::memory_order_relaxed);
    }
    return journal == 1;
}

// One write per line, so that lines of several threads never interleave.
void writeLine(const std::string& line) {
    // A short write is continued where it stopped and an interrupted one repeated; any other
    // failure drops the rest of the line.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // nowhere to tell it
        done += static_cast<size_t>(wrote);
    }
}

void logFormatted(LogLevel level, const char* format, va_list args) {
    if (!logs(level)) return;
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy, which every way out
    // of here must end.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // length leaves out the terminator: 511 characters still fit the buffer, 512 take the second
    // pass.
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        logMessage(level, std::string_view(small, static_cast<size_t>(length)));
        return;
    }
    // The extra byte holds the terminator vsnprintf writes; the resize below takes it off again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    logMessage(level, text);
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "error";
        case LogLevel::Warning: return "warning";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
    }
    return "info";
}

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        if (text == logLevelName(level)) return level;
    return std::nullopt;
}

// Written out by hand: a new level must be added here, in logLevelName and in parseLogLevel's
// list.
const char* logLevelNames() { return "error, warning, info, debug"; }

void setLogLevel(LogLevel level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel logLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

// A higher number means more detail: at Warning (4), Error (3) passes and Info (6) is dropped.
bool logs(LogLevel level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    // The %c catches trailing text: "8:1234" converts 2 fields and is taken, "8:1234x" converts 3
    // and "8" only 1.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void setLogToJournal(bool journal) { g_journal.store(journal ? 1 : 0, std::memory_order_relaxed); }

std::string formatLogLine(LogLevel level, std::string_view message, bool journal,
                          std::chrono::system_clock::time_point time) {
    std::string line;
    // 40 covers what is added around the message: a 24-character time, a space, "warning", ": "
    // and the newline make 35.
    line.reserve(message.size() + 40);
    if (journal) {
        line += '<';
        // One digit is enough because the levels run from 3 to 7.
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        line += utcTime(time);
        line += ' ';
        line += logLevelName(level);
        line += ": ";
    }
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

void logMessage(LogLevel level, std::string_view message) {
    if (!logs(level)) return;
    writeLine(formatLogLine(level, message, toJournal(), std::chrono::system_clock::now()));
}

// The level is tested before va_start, so a dropped message stops there.
#define TAVORO_LOG_AT(function, level)                \
    void function(const char* format, ...) {          \
        if (!logs(level)) return;                     \
        va_list args;                                 \
        va_start(args, format);                       \
        logFormatted(level, format, args);            \
        va_end(args);                                 \
    }
TAVORO_LOG_AT(logError, LogLevel::Error)
TAVORO_LOG_AT(logWarning, LogLevel::Warning)
TAVORO_LOG_AT(logInfo, LogLevel::Info)
TAVORO_LOG_AT(logDebug, LogLevel::Debug)
#undef TAVORO_LOG_AT

}  // namespace tavoro::gateway
