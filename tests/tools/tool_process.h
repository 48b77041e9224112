// Runs the tavoro program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace tavoro::test {

struct ToolRun {
    int exitCode = -1;  // -1 when it did not exit by itself
    std::string out;
    std::string err;
};

enum class ToolOutput { Pipe, Terminal };

// Runs `program` with `args`; its stdout is a pipe or a pseudo-terminal. A run
// that outlives `limitSeconds` is killed (exitCode -1).
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                ToolOutput output = ToolOutput::Pipe, int limitSeconds = 30);

#if !defined(_WIN32)
// As runTool, and sends SIGINT (Ctrl-C) once its stdout shows `cue`.
ToolRun runToolAndInterrupt(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cue, int limitSeconds = 30);
#endif

}  // namespace tavoro::test
