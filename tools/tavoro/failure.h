// Why a step failed, told from the library's record of the last exchange, and
// the exit code of each class of failure.
#pragma once

#include <stdexcept>
#include <string>

#include "tavoro.h"

namespace tavoro::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,
    kExitConnect = 3,
    kExitNoAnswer = 4,   // nothing usable came back: silence, bad or foreign frames
    kExitRefused = 5,    // the reader or the tag answered no, or the answer could not be used
    kExitNotSent = 6,    // the library would not send the arguments
    kExitLinkLost = 7,   // the link broke after it was opened: the reader or its connection is gone
};

enum class LinkType { Tcp, Serial };

struct FailureReport {
    std::string cause;
    int exitCode;
};

// `detail` as TavoroGetLastCallDetail gave it right after the failed call.
FailureReport describeFailure(const TavoroCallDetail& detail, LinkType link);

// Why the library found the link gone (TavoroGetLinkState), in words:
// "the reader closed the connection (system error 104)".
std::string linkLossCause(const TavoroLinkState& state);

// A failed step whose link the library found lost: exit code 7, the same
// over TCP and serial, instead of the silence or write failure it met.
FailureReport lostLinkFailure(const TavoroLinkState& state);

// Why ComOpen (ComOpenPath) failed: its result and the system's error
// (TavoroGetLastOsError) in words, "no such port", "in use by another
// program", "access denied" first.
std::string serialOpenCause(int32_t result, int32_t osError);

// One library call failed; carries the step and its cause.
struct StepFailed : std::runtime_error {
    StepFailed(std::string stepName, FailureReport failure)
        : std::runtime_error(stepName + " failed: " + failure.cause),
          step(std::move(stepName)),
          report(std::move(failure)) {}
    std::string step;
    FailureReport report;
};

// The link could not be opened.
struct ConnectFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tavoro::cli
