// The log: levels by name, the two line formats, the level as a filter, and
// the journal recognised by the stream systemd names (and only by it).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log.h"

namespace tavoro::gateway {
namespace {

using ::testing::ElementsAre;

// The first loop is a round trip, so a level and its name cannot drift apart. The second holds
// near misses that must give nullopt: wrong case, a short form, a trailing space, a digit and the
// empty string.
TEST(GatewayLog, LevelsByNameAndNothingElse) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        EXPECT_EQ(parseLogLevel(logLevelName(level)), level);
    for (const char* wrong : {"", "Info", "DEBUG", "warn", "verbose", "info ", "3"})
        EXPECT_EQ(parseLogLevel(wrong), std::nullopt) << wrong;
}

TEST(GatewayLog, ALineForTheJournalOrForAPersonAndAlwaysOneLine) {
    // 2027-01-02T18:24:25.123Z
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798914265123));
    // Journal lines carry a number in angle brackets and no time; the others carry the fixed time
    // above and the level's name. In the last case each \n or \r becomes one space, so the \r\n at
    // its end leaves two before the closing newline.
    const struct {
        LogLevel level;
        bool journal;
        const char* message;
        const char* line;
    } cases[] = {
        {LogLevel::Error, true, "queue full", "<3>queue full\n"},
        {LogLevel::Warning, true, "reader door-1: offline", "<4>reader door-1: offline\n"},
        {LogLevel::Info, true, "connected", "<6>connected\n"},
        {LogLevel::Debug, true, "retry", "<7>retry\n"},
        {LogLevel::Warning, false, "reader door-1: offline", "2027-01-02T18:24:25.123Z warning: reader door-1: offline\n"},
        {LogLevel::Debug, false, "retry", "2027-01-02T18:24:25.123Z debug: retry\n"},
        // Text quoted from outside cannot start a line of its own.
        {LogLevel::Error, true, "broker said: bye\n<3>forged\r\n", "<3>broker said: bye <3>forged  \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.level, c.message, c.journal, time), c.line);
}

// stderr redirected to a file for the lifetime of the fixture.
class GatewayLogOnStderr : public ::testing::Test {
protected:
    void SetUp() override {
        path = ::testing::TempDir() + "/gateway-log-" + std::to_string(::getpid());
        // Keeps the original stderr open under another number: TearDown puts it back from here,
        // and one test uses it as a stream other than the file.
        saved = ::dup(STDERR_FILENO);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        previous = logLevel();
    }
    void TearDown() override {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::unlink(path.c_str());
        ::unsetenv("JOURNAL_STREAM");
        // The level and the journal setting outlive a test, so both are set again here. stderr is
        // back and JOURNAL_STREAM gone by now, since stderrIsJournal() depends on both.
        setLogLevel(previous);
        setLogToJournal(stderrIsJournal());
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }
    // Device and inode in decimal with a colon between, the form systemd gives JOURNAL_STREAM.
    std::string streamOf(int fd) const {
        struct stat status {};
        ::fstat(fd, &status);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }

    std::string path;
    int saved = -1;
    LogLevel previous = LogLevel::Info;
};

TEST_F(GatewayLogOnStderr, TheJournalIsTheStreamJournalStreamNames) {
    EXPECT_FALSE(stderrIsJournal());
    ::setenv("JOURNAL_STREAM", streamOf(STDERR_FILENO).c_str(), 1);
    EXPECT_TRUE(stderrIsJournal());
    // Another stream (systemd's, with stderr sent elsewhere by hand): not the journal.
    ::setenv("JOURNAL_STREAM", streamOf(saved).c_str(), 1);
    // Worked out rather than fixed at false, so the check also holds should both descriptors lead
    // to the same file.
    EXPECT_EQ(stderrIsJournal(), streamOf(saved) == streamOf(STDERR_FILENO));
    for (const char* wrong : {"", "1", "1:", ":2", "x:y", "1:2:3"}) {
        ::setenv("JOURNAL_STREAM", wrong, 1);
        EXPECT_FALSE(stderrIsJournal()) << wrong;
    }
}

TEST_F(GatewayLogOnStderr, MessagesBeyondTheLevelAreDropped) {
    // In the journal form lines have no time in them and can be compared whole.
    setLogToJournal(true);
    setLogLevel(LogLevel::Warning);
    logError("one %d", 1);
    logWarning("two %s", "2");
    // Info and Debug lie beyond Warning, so neither this call nor the next may leave a line: the
    // list below goes from two to five.
    logInfo("three");
    logDebug("four");
    setLogLevel(LogLevel::Debug);
    logDebug("five %s", std::string(600, 'x').c_str());  // longer than the formatting buffer on the stack
    EXPECT_THAT(lines(), ElementsAre("<3>one 1", "<4>two 2", "<7>five " + std::string(600, 'x')));
}

}  // namespace
}  // namespace tavoro::gateway
