/*
 * Pins down the words and the exit code that a failed call, a lost link and an unopened serial
 * port are turned into. Each test walks a table of hand-built inputs, hands them to
 * describeFailure, lostLinkFailure or serialOpenCause and compares the whole text, so a single
 * changed word shows up here. No reader, socket or port is involved. The link type is an input of
 * its own because the waiting time named in a timeout depends on it.
 */
#include "failure.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace tavoro::cli {
namespace {

// Fills a call record from the codes that matter to a row. Arguments left out stay at -1, which
// keeps a real 0x00 status apart from none at all. The byte count is fixed at 5, and that is the 5
// in the "no valid reply frame" row.
TavoroCallDetail detail(int32_t command, int32_t refusal, int32_t result, int32_t status = -1,
                        int32_t accessError = -1, int32_t replyCode = -1, int32_t replyLength = -1) {
    TavoroCallDetail d{};
    d.command = command;
    d.refusal = refusal;
    d.result = result;
    d.status = status;
    d.accessError = accessError;
    d.replyCode = replyCode;
    d.replyLength = replyLength;
    d.bytesReceived = 5;
    return d;
}

TEST(FailureCause, EachRecordedCauseHasItsMessageAndExitClass) {
    // The refusal value picks the kind of failure, and for refusal 1 the result picks the cause:
    // -1 a failed write, -2 a timeout, -3 no valid frame, -4 a reply to another command. The
    // expected reply code is the command plus one, so 0x34 expects 0x35. With a tag error code,
    // status 0x01 reads as a failed tag access and status 0x00 as a refusal that also names the
    // code.
    const struct {
        TavoroCallDetail detail;
        LinkType link;
        const char* cause;
        int exitCode;
    } cases[] = {
        {detail(0x34, 1, -2), LinkType::Tcp, "no reply from the reader within 120 ms", kExitNoAnswer},
        {detail(0x34, 1, -2), LinkType::Serial, "no reply from the reader within 450 ms", kExitNoAnswer},
        {detail(0x93, 1, -2), LinkType::Tcp, "no reply from the reader within 40 ms", kExitNoAnswer},
        {detail(0x93, 1, -2), LinkType::Serial, "no reply from the reader within 250 ms", kExitNoAnswer},
        {detail(0x00, 1, -1), LinkType::Tcp,
         "the link to the reader was lost: the request could not be written", kExitLinkLost},
        {detail(0x34, 1, -1), LinkType::Serial,
         "the link to the reader was lost: the request could not be written", kExitLinkLost},
        {detail(0x34, 1, -3), LinkType::Tcp, "no valid reply frame in the 5 bytes received",
         kExitNoAnswer},
        {detail(0x34, 1, -4, -1, -1, 0x01), LinkType::Tcp,
         "the reader answered another command (reply code 0x01, expected 0x35)", kExitNoAnswer},
        {detail(0x12, 2, 0, 0x00), LinkType::Tcp, "reader refused the command (status 0x00)",
         kExitRefused},
        {detail(0x84, 2, 0, 0x01, 0x09), LinkType::Tcp,
         "tag access failed (tag error code 0x09: no tag matches the filter)", kExitRefused},
        {detail(0x84, 2, 0, 0x00, 0x09), LinkType::Tcp,
         "reader refused the command (status 0x00, tag error code 0x09: no tag matches the filter)",
         kExitRefused},
        {detail(0x84, 2, 0, 0x00, 0x03), LinkType::Tcp,
         "reader refused the command (status 0x00, tag error code 0x03: past the end of the bank, "
         "or no such bank)",
         kExitRefused},
        {detail(0x8A, 2, 0, 0x00, 0x0A), LinkType::Tcp,
         "reader refused the command (status 0x00, tag error code 0x0A: wrong password, or an "
         "all-zero kill password)",
         kExitRefused},
        // A code the reader family does not name is shown as it came.
        {detail(0x86, 2, 0, 0x00, 0x42), LinkType::Tcp,
         "reader refused the command (status 0x00, tag error code 0x42)", kExitRefused},
        // A settings reply's second byte is data, not a tag error.
        {detail(0xA1, 2, 0, 0x01, 0x05), LinkType::Tcp, "reader refused the command (status 0x01)",
         kExitRefused},
        {detail(0x80, 3, 0, 0x00, -1, 0x81, 1), LinkType::Tcp, "reply too short (1 payload byte)",
         kExitRefused},
        {detail(0x00, 3, 0, 0x01, -1, 0x01, 2), LinkType::Tcp, "reply too short (2 payload bytes)",
         kExitRefused},
        {detail(0x14, 5, 0), LinkType::Tcp, "the arguments do not fit one request; nothing was sent",
         kExitNotSent},
        {detail(0x8C, 8, 0), LinkType::Tcp, "the reader did not acknowledge the stop", kExitRefused},
    };
    for (const auto& c : cases) {
        const FailureReport report = describeFailure(c.detail, c.link);
        EXPECT_EQ(report.cause, c.cause);
        // Several rows share an exit code, so the expected cause is printed to tell which row
        // failed.
        EXPECT_EQ(report.exitCode, c.exitCode) << c.cause;
    }
}

TEST(LostLink, TheCauseTheLibraryFoundInWordsWithExitCodeSeven) {
    const struct {
        int32_t cause;
        int32_t systemError;
        const char* words;
    } cases[] = {
        {1, 0, "the reader closed the connection"},
        {2, 104, "the connection was reset or broke (system error 104)"},
        {3, 0, "the serial device hung up or went away"},
        {5, 32, "a write to the link failed (system error 32)"},
        {9, 0, "the link was lost"},
    };
    // Only the cause and the system error vary; the state stays at 2. A system error of 0 drops
    // the bracketed number, and cause 9, which has no words of its own, falls back to "the link
    // was lost".
    for (const auto& c : cases) {
        TavoroLinkState state{};
        state.state = 2;
        state.cause = c.cause;
        state.systemError = c.systemError;
        const FailureReport report = lostLinkFailure(state);
        EXPECT_EQ(report.cause, std::string("the link to the reader was lost: ") + c.words);
        EXPECT_EQ(report.exitCode, kExitLinkLost);
    }
}

// A nonzero system error decides the words, and its number is appended. With 0 there is nothing to
// quote, so the result names the step instead: -4 for reading the settings, -5 for applying them.
// The numbers differ by platform, hence the two sets of rows; EIO shows the system's own text
// being used where the tool has no wording.
TEST(SerialOpenCause, TheSystemsErrorInWordsThenTheSetUpStepThatFailed) {
    const struct {
        int32_t result;
        int32_t osError;
        const char* cause;
    } cases[] = {
#if defined(_WIN32)
        {-1, ERROR_FILE_NOT_FOUND, "no such port (system error 2)"},
        {-1, ERROR_ACCESS_DENIED,
         "access denied: the port is in use by another program, or this user may not open it "
         "(system error 5)"},
        {-1, ERROR_SHARING_VIOLATION, "in use by another program (system error 32)"},
#else
        {-1, ENOENT, "no such port (system error 2)"},
        {-1, EBUSY, "in use by another program (system error 16)"},
        {-1, EACCES, "access denied (system error 13)"},
        {-1, EIO, "Input/output error (system error 5)"},
#endif
        {-1, 0, "the port could not be opened or configured"},
        {-4, 0, "not a serial port (reading its settings failed)"},
        {-5, 0, "setting 115200 8N1 failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialOpenCause(c.result, c.osError), c.cause);
}

}  // namespace
}  // namespace tavoro::cli
