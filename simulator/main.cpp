// tavoro-sim: the virtual reader (or, with `relay`, a tracing relay to a
// real one; Linux). Command line in README.md.
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include "simulator/relay.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "simulator/numbers.h"
#include "simulator/simulator.h"
#include "tavoro_version.h"

namespace {

#if defined(_WIN32)

// Ctrl-C, Ctrl-Break or closing the console ends the wait, as SIGINT does on Linux.
HANDLE stopEvent = nullptr;
// Windows runs this on a thread of its own, so it only sets the event. For Ctrl-C, TRUE keeps the
// default handler from ending the process, and serve() gets to stop the service and remove the
// ready file.
BOOL WINAPI onConsoleEvent(DWORD) {
    SetEvent(stopEvent);
    return TRUE;
}

class StopWait {
public:
    StopWait() {
        // Manual reset: once set, the event stays set, so a Ctrl-C that comes before wait() still
        // ends it. It is created before the handler is installed, which needs it.
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    void wait(unsigned exitAfterSeconds) {
        // 0 seconds means no time limit. The longest value Arguments::seconds() lets through,
        // 604800, becomes 604,800,000 ms, which still fits a DWORD.
        WaitForSingleObject(stopEvent, exitAfterSeconds ? DWORD(exitAfterSeconds) * 1000 : INFINITE);
    }
};

bool replaceFile(const std::string& from, const std::string& to) {
    // Without the flag the move fails when the target exists, as it does after a run that left its
    // ready file behind.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

#else

// A type that a signal handler may write while the main code reads it; volatile makes the loop in
// wait() read it again each time.
volatile sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

// SIGINT, SIGTERM and the --exit-after alarm stay blocked except inside
// sigsuspend(), so a signal that arrives before the wait cannot be missed;
// the service threads, started after this, inherit the mask and never take
// them.
class StopWait {
public:
    StopWait() {
        sigemptyset(&m_stopSignals);
        struct sigaction action {};
        action.sa_handler = onSignal;
        for (int signal : {SIGINT, SIGTERM, SIGALRM}) {
            // A handler is needed even though it only sets a flag: the default action of these
            // signals would end the process, and sigsuspend() returns only after a handler has
            // run.
            sigaction(signal, &action, nullptr);
            sigaddset(&m_stopSignals, signal);
        }
        sigprocmask(SIG_BLOCK, &m_stopSignals, &m_waitMask);
        // m_waitMask starts as the mask the process was given. Taking the three signals out lets
        // them through during the wait even if the parent process had them blocked.
        for (int signal : {SIGINT, SIGTERM, SIGALRM}) sigdelset(&m_waitMask, signal);
    }
    void wait(unsigned exitAfterSeconds) {
        // If the alarm fires before sigsuspend() is reached, SIGALRM stays pending and is
        // delivered there.
        if (exitAfterSeconds) alarm(exitAfterSeconds);
        while (!stopSignal) sigsuspend(&m_waitMask);
    }

private:
    sigset_t m_stopSignals{}, m_waitMask{};
};

bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

#endif

const char kUsage[] =
    "usage: tavoro-sim [--tcp PORT] [--pty] [--pty-link PATH] [--baud RATE | --pace]\n"
    "                  [--reply-delay MS]\n"
    "                  [--control PORT] [--ready-file FILE] [--fault TOKEN...]...\n"
    "                  [--set KEY=VALUE]... [--tag EPC [RSSI [ANT [USERWORDS]]]]...\n"
    "                  [--scenario FILE]\n"
    "                  [--trace FILE | --quiet] [--seed N] [--exit-after SECONDS]\n"
    "       tavoro-sim relay --listen PORT --to HOST:PORT [--trace FILE] [--ready-file FILE]\n"
    "       tavoro-sim relay --pty-to DEVICE [--pty-link PATH] [--trace FILE] [--ready-file FILE]\n"
    "       (relay also takes --exit-after SECONDS)\n"
    "       tavoro-sim --help | --version\n"
    "Control lines, fault grammar and state keys: simulator/README.md\n";

// A command line that cannot run: the reason and the usage go to stderr,
// and the program exits with status 2.
struct Refused {
    std::string why;
};

// Status 2 is kept for a bad command line; failures while starting or reading files return 1.
int refuse(const Refused& refused) {
    std::fprintf(stderr, "tavoro-sim: %s\n%s", refused.why.c_str(), kUsage);
    return 2;
}

// The arguments one by one, with the reason ready when a value is missing
// or malformed.
class Arguments {
public:
    // `first` is the index of the first word to parse: 1 for the simulator, 2 for the relay, which
    // skips the word "relay".
    Arguments(int argc, char** argv, int first) : m_argc(argc), m_argv(argv), m_next(first) {}
    bool more() const { return m_next < m_argc; }
    // Call only while more() holds; there is no bounds check here.
    std::string option() { return m_argv[m_next++]; }
    // Takes the next word whatever it looks like, so a word starting with "--" is accepted as a
    // value too.
    std::string value(const std::string& option) {
        if (m_next >= m_argc) throw Refused{option + " needs a value"};
        return m_argv[m_next++];
    }
    // The words up to the next option, at least one.
    std::string words(const std::string& option) {
        // Only a double dash ends the words, so a negative RSSI stays in: `--tag E200 -500 2
        // --quiet` gives "E200 -500 2" and leaves --quiet as the next option.
        std::string text = value(option);
        while (m_next < m_argc && std::strncmp(m_argv[m_next], "--", 2) != 0) text += std::string(" ") + m_argv[m_next++];
        return text;
    }
    // Both bounds are included. A bad value throws, so the callers can narrow the result to their
    // own type without checking it again.
    int64_t number(const std::string& option, const char* what, int64_t min, int64_t max) {
        const std::string text = value(option);
        tavoro::sim::NumberError why{};
        if (const auto n = tavoro::sim::parseInteger(text, min, max, tavoro::sim::NumberBase::Decimal, &why)) return *n;
        if (why == tavoro::sim::NumberError::NotANumber) throw Refused{option + " " + text + ": not a number"};
        throw Refused{option + " " + text + ": " + what + " out of range (" + std::to_string(min) + " to " +
                      std::to_string(max) + ")"};
    }
    int port(const std::string& option) { return int(number(option, "port", 0, 65535)); }
    unsigned seconds(const std::string& option) { return unsigned(number(option, "seconds", 0, 86400 * 7)); }

private:
    int m_argc;
    char** m_argv;
    int m_next;
};

// Appends to `lines`, so scenario lines keep their place among the --set, --tag and --fault lines
// around them. False means the file could not be opened; an empty file is fine.
bool readScenario(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // getline() leaves the CR of a CRLF line end in place, and it would become part of the
        // last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        // A '#' starts a comment only as the first character after the indent; later in a line it
        // belongs to the text.
        if (first == std::string::npos || line[first] == '#') continue;
        lines.push_back(line.substr(first));
    }
    return true;
}

// Written under a temporary name and renamed, so a waiting script never
// reads half a file.
bool writeReadyFile(const std::string& path, const std::string& text) {
    // The temporary file sits next to the target, so the rename stays within one directory. The
    // block below closes the stream, and so flushes it, before the rename.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);  // LF lines on Windows too, for scripts
        if (!(out << text)) return false;
    }
    return replaceFile(temporary, path);
}

// Runs either service, which needs start(), readyText() and stop(). StopWait is built first
// because the threads of start() must inherit its signal mask. The ready text goes out only once
// start() has succeeded, so whoever sees it can rely on the service being up.
template <typename Service>
int serve(Service& service, const std::string& readyFile, unsigned exitAfterSeconds) {
    StopWait stop;
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "tavoro-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string ready = service.readyText();
    std::fputs(ready.c_str(), stdout);
    // Into a pipe stdout is fully buffered; without the flush a script reading it would see
    // nothing until the program ends.
    std::fflush(stdout);
    if (!readyFile.empty() && !writeReadyFile(readyFile, ready)) {
        std::fprintf(stderr, "tavoro-sim: cannot write %s\n", readyFile.c_str());
        return 1;
    }
    stop.wait(exitAfterSeconds);
    service.stop();
    // Removed after the stop, so a later script does not take an old file for a running service.
    if (!readyFile.empty()) std::remove(readyFile.c_str());
    return 0;
}

#if !defined(_WIN32)
int runRelay(int argc, char** argv) {
    tavoro::sim::RelayOptions options;
    std::string readyFile;
    unsigned exitAfterSeconds = 0;
    Arguments args(argc, argv, 2);
    while (args.more()) {
        const std::string arg = args.option();
        if (arg == "--listen") {
            options.listenPort = args.port(arg);
        } else if (arg == "--to") {
            const std::string target = args.value(arg);
            // The last colon separates the port, so a host may contain colons itself: "[::1]:9000"
            // gives "[::1]" and 9000.
            const size_t colon = target.rfind(':');
            if (colon == std::string::npos) throw Refused{"--to " + target + ": expected HOST:PORT"};
            tavoro::sim::NumberError why{};
            // "host:70000" is reported as out of range, "host:" and "host:abc" as not being
            // HOST:PORT.
            const auto port = tavoro::sim::parseInteger(target.substr(colon + 1), 0, 65535,
                                                        tavoro::sim::NumberBase::Decimal, &why);
            if (!port)
                throw Refused{"--to " + target + (why == tavoro::sim::NumberError::OutOfRange
                                                      ? ": port out of range (0 to 65535)"
                                                      : ": expected HOST:PORT")};
            // An empty host, as in ":9000", passes here but does not count as a TCP target in the
            // check after the loop.
            options.targetHost = target.substr(0, colon);
            options.targetPort = uint16_t(*port);
        } else if (arg == "--pty-to") {
            options.serialDevice = args.value(arg);
        } else if (arg == "--pty-link") {
            options.ptyLink = args.value(arg);
        } else if (arg == "--trace") {
            options.traceFile = args.value(arg);
        } else if (arg == "--ready-file") {
            readyFile = args.value(arg);
        } else if (arg == "--exit-after") {
            exitAfterSeconds = args.seconds(arg);
        } else {
            throw Refused{"relay: unknown option " + arg};
        }
    }
    const bool tcp = options.listenPort >= 0 && !options.targetHost.empty();
    // True when both or neither of the two modes are given. --listen alone, for example, leaves
    // tcp false and the device empty: false == false, so it is refused.
    if (tcp == !options.serialDevice.empty())
        throw Refused{"relay needs either --listen PORT and --to HOST:PORT, or --pty-to DEVICE"};
    tavoro::sim::Relay relay(options);
    return serve(relay, readyFile, exitAfterSeconds);
}
#endif

// Options that change the reader's state are not applied here. They become the text of control
// lines, gathered in command-line order, so they share the grammar of the control port.
int runSimulator(int argc, char** argv) {
    tavoro::sim::SimulatorOptions options;
    options.traceToStderr = true;
    std::string readyFile;
    unsigned exitAfterSeconds = 0;
    Arguments args(argc, argv, 1);
    while (args.more()) {
        const std::string arg = args.option();
        if (arg == "--tcp") {
            options.tcpPort = args.port(arg);
        } else if (arg == "--pty") {
            options.pty = true;
        } else if (arg == "--pty-link") {
            // Naming a link implies the pty itself, so --pty need not be given as well.
            options.pty = true;
            options.ptyLink = args.value(arg);
        } else if (arg == "--pace") {
            // Shorthand for --baud 115200; whichever of the two comes last wins.
            options.baud = 115200;
        } else if (arg == "--baud") {
            options.baud = uint32_t(args.number(arg, "baud rate", 300, 4000000));
        } else if (arg == "--reply-delay") {
            options.replyDelayMs = uint32_t(args.number(arg, "reply delay", 0, 60000));
        } else if (arg == "--control") {
            options.controlPort = args.port(arg);
        } else if (arg == "--ready-file") {
            readyFile = args.value(arg);
        } else if (arg == "--fault") {
            // The rule is every word up to the next option, so it can be
            // given quoted or as separate words (as CMake lists pass it).
            options.controlLines.push_back("fault " + args.words(arg));
        } else if (arg == "--tag") {
            options.controlLines.push_back("tags add " + args.words(arg));
        } else if (arg == "--set") {
            const std::string setting = args.value(arg);
            // Split at the first '=', so the value may contain more of them: "a=b=c" becomes "set
            // a b=c".
            const size_t eq = setting.find('=');
            if (eq == std::string::npos) throw Refused{"--set " + setting + ": expected KEY=VALUE"};
            options.controlLines.push_back("set " + setting.substr(0, eq) + " " + setting.substr(eq + 1));
        } else if (arg == "--scenario") {
            const std::string path = args.value(arg);
            if (!readScenario(path, options.controlLines)) {
                std::fprintf(stderr, "tavoro-sim: cannot read %s\n", path.c_str());
                // The command line itself was well formed, so the usage text is left out and the
                // status is 1, not 2.
                return 1;
            }
        } else if (arg == "--trace") {
            options.traceFile = args.value(arg);
        } else if (arg == "--quiet") {
            options.traceToStderr = false;
            // Cancels a --trace given earlier too; a --trace after --quiet names a file again.
            options.traceFile.clear();
        } else if (arg == "--seed") {
            options.randomSeed = uint32_t(args.number(arg, "seed", 0, 0xFFFFFFFF));
        } else if (arg == "--exit-after") {
            exitAfterSeconds = args.seconds(arg);
        } else {
            throw Refused{"unknown option " + arg};
        }
    }
    // With no transport named, TCP is turned on with port 0. With --pty alone it stays off.
    if (options.tcpPort < 0 && !options.pty) options.tcpPort = 0;
    tavoro::sim::Simulator simulator(options);
    return serve(simulator, readyFile, exitAfterSeconds);
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Writing to a connection whose peer has gone would otherwise kill the process; ignored, the
    // write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
#endif
    // Looked at only as the first argument; further along, --help is an unknown option and is
    // refused.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavoro-sim %s\n", TAVORO_VERSION_TEXT);
        return 0;
    }
    // The option parsers throw Refused from any depth, and this is the one place that turns it
    // into a message and an exit status.
    try {
#if defined(_WIN32)
        if (argc > 1 && std::strcmp(argv[1], "relay") == 0) throw Refused{"relay is not available on Windows"};
#else
        if (argc > 1 && std::strcmp(argv[1], "relay") == 0) return runRelay(argc, argv);
#endif
        return runSimulator(argc, argv);
    } catch (const Refused& refused) {
        return refuse(refused);
    }
}
