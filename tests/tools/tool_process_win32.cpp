/*
 * Starts a program with its stdout and stderr on two pipes and returns their text with the exit
 * code. Windows takes one command line string, so the arguments are quoted in a way that the
 * child's C runtime splits back into the same pieces. Two threads gather the output while the
 * calling thread waits for the process and enforces the limit; they write straight into the result
 * and are joined before it is returned.
 */
#include <windows.h>

#include <thread>

#include "tool_process.h"

namespace tavoro::test {
namespace {

// One argument as the C runtime splits a command line: quoted, with
// backslashes before a quote doubled.
std::string quoted(const std::string& arg) {
    // An empty argument still needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two stand for the backslash, the third
        // escapes the quote. Before any other character backslashes are literal and stay as they
        // are.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    // The closing quote follows, so trailing backslashes are doubled to keep them from escaping
    // it.
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

// Under Wine a Unix path names drive Z:.
std::string windowsPath(std::string path) {
    if (path.empty() || path[0] != '/') return path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

// The program writes text mode: its lines end in CR LF, kept here as LF.
void collect(HANDLE pipe, std::string* into) {
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails once the last write handle is closed, which ends the loop.
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        for (DWORD i = 0; i < got; ++i)
            if (buffer[i] != '\r') *into += buffer[i];
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                ToolOutput output, int limitSeconds) {
    ToolRun run;
    if (output != ToolOutput::Pipe) return run;  // no pseudo-terminal on Windows
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return run;
    if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return run;
    }
    // The child needs just the write ends, so the read ends are taken out of inheritance.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    const std::string path = windowsPath(program);
    std::string commandLine = quoted(path);
    for (const std::string& arg : args) commandLine += " " + quoted(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    // Handle inheritance must be on for the pipes to reach the child. The null environment passes
    // on this process's own, including variables a test has just set.
    const BOOL started = CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // Must come before the readers are joined: while this process holds a write end, ReadFile
    // waits for more and the join would hang.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        // With one thread per pipe, a child that fills one of them is not blocked while the other
        // is being read.
        std::thread outReader(collect, outRead, &run.out);
        std::thread errReader(collect, errRead, &run.err);
        if (WaitForSingleObject(process.hProcess, DWORD(limitSeconds) * 1000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 255);
            // Termination is asynchronous, hence the second wait. The 255 is not reported:
            // exitCode stays -1.
            WaitForSingleObject(process.hProcess, INFINITE);
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.exitCode = int(code);
        }
        outReader.join();
        errReader.join();
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}

}  // namespace tavoro::test
