// The gateway's log: one line per event on stderr, each with a level.
//
// Under systemd, where stderr is the journal, a line starts with the
// journal's priority prefix ("<4>") and carries neither time nor level in
// words (the journal keeps both); elsewhere a line reads
// "2027-01-02T18:24:25.123Z warning: reader door-1: ...". A message is kept
// on one line whatever it quotes (a line break becomes a space), so that
// text from a reader, a broker or a client cannot forge a line of its own.
//
// Nothing secret goes into a message: no password, no token, no command
// payload (commands carry tag passwords).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::gateway {

// In the order of detail; the numbers are syslog's priorities, as the journal takes them.
enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

const char* logLevelName(LogLevel level);
// "error", "warning", "info" or "debug"; nothing for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view text);
// The names, for messages and --help: "error, warning, info, debug".
const char* logLevelNames();

// Messages above `level` are dropped. Info until set.
void setLogLevel(LogLevel level);
LogLevel logLevel();
bool logs(LogLevel level);

// Whether stderr is the journal: systemd sets JOURNAL_STREAM to the
// device and inode of the stream it connects, which is stderr only while
// nobody redirected it.
bool stderrIsJournal();
// Prefixes lines for the journal (true) or with time and level (false).
// Decided by stderrIsJournal() until set.
void setLogToJournal(bool journal);

// One line as it is written, newline included.
std::string formatLogLine(LogLevel level, std::string_view message, bool journal,
                          std::chrono::system_clock::time_point time);

// printf-style; a message above the level costs no formatting.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logMessage(LogLevel level, std::string_view message);

}  // namespace tavoro::gateway
