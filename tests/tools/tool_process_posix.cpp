/*
 * Runs a program with its stdout and stderr redirected, gathers both while it runs and turns the
 * way it ended into an exit code. Both public functions go through runChild, one with an empty
 * cue, the other with the text that triggers SIGINT. One poll loop reads the outputs, keeps the
 * time limit and watches for the cue; the child is reaped once that loop has ended.
 */
#include "tool_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tavoro::test {
namespace {

// Reads what is there; false once the other end is gone (EOF, or EIO on a pty).
bool drain(int fd, std::string& into) {
    // One read per call; anything beyond 4096 bytes keeps the descriptor ready and is taken on the
    // next round of the loop.
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, size_t(n));
    return true;
}

// SIGINT goes to the child once its stdout holds `interruptCue` (never when empty).
ToolRun runChild(const std::string& program, const std::vector<std::string>& args,
                 ToolOutput output, const std::string& interruptCue, int limitSeconds) {
    ToolRun run;
    int outRead = -1, outWrite = -1, errPipe[2];
    if (::pipe(errPipe) != 0) return run;
    if (output == ToolOutput::Terminal) {
        if (::openpty(&outRead, &outWrite, nullptr, nullptr, nullptr) != 0) return run;
    } else {
        int outPipe[2];
        if (::pipe(outPipe) != 0) return run;
        outRead = outPipe[0];
        outWrite = outPipe[1];
    }

    // Built before the fork, so the child only has to make system calls. The pointers lead into
    // `program` and `args`, which must stay unchanged until execv.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    // If execv fails, _exit ends the child with 127 without running the parent's exit handlers.
    // The parent then closes its copies of the write ends; while it held one, the read ends would
    // not report the end of output.
    if (child == 0) {
        ::dup2(outWrite, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(outRead);
        ::close(outWrite);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outWrite);
    ::close(errPipe[1]);
    if (child < 0) {
        ::close(outRead);
        ::close(errPipe[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool killed = false;
    // An empty cue counts as already handled: find("") succeeds at position 0 and would interrupt
    // the child at once.
    bool interrupted = interruptCue.empty();
    pollfd fds[2] = {{outRead, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            killed = true;
        }
        // The 100 ms timeout lets the deadline be checked even when the child prints nothing.
        if (::poll(fds, 2, 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a hang-up can arrive alone, and the read must
            // then run to notice the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!drain(fds[i].fd, *sinks[i])) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and the loop ends when both are -1.
                fds[i].fd = -1;
            }
        }
        // Searches all output so far, so a cue split over two reads is still found.
        if (!interrupted && run.out.find(interruptCue) != std::string::npos) {
            ::kill(child, SIGINT);
            interrupted = true;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal keeps -1, as does one that was sent the kill at the limit.
    if (!killed && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                ToolOutput output, int limitSeconds) {
    return runChild(program, args, output, "", limitSeconds);
}

ToolRun runToolAndInterrupt(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cue, int limitSeconds) {
    return runChild(program, args, ToolOutput::Pipe, cue, limitSeconds);
}

}  // namespace tavoro::test
