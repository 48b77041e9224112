// tavoro-sim: the virtual reader (or, with `relay`, a tracing relay to a
// real one). Command line in README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "simulator/relay.h"
#include "simulator/simulator.h"
#include "tavoro_version.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

// To stderr with status 2 for a bad command line; to stdout with 0 for --help.
int usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: tavoro-sim [--tcp PORT] [--pty] [--pty-link PATH] [--pace]\n"
                 "                  [--control PORT] [--ready-file FILE] [--fault TOKEN...]...\n"
                 "                  [--set KEY=VALUE]... [--tag EPC [RSSI [ANT [USERWORDS]]]]...\n"
                 "                  [--scenario FILE]\n"
                 "                  [--trace FILE | --quiet] [--seed N] [--exit-after SECONDS]\n"
                 "       tavoro-sim relay --listen PORT --to HOST:PORT [--trace FILE] [--ready-file FILE]\n"
                 "       tavoro-sim relay --pty-to DEVICE [--pty-link PATH] [--trace FILE] [--ready-file FILE]\n"
                 "       (relay also takes --exit-after SECONDS)\n"
                 "       tavoro-sim --help | --version\n"
                 "Control lines, fault grammar and state keys: simulator/README.md\n");
    return asked ? 0 : 2;
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 65535) return false;
    port = int(value);
    return true;
}

bool parseSeconds(const char* text, unsigned& seconds) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || *text == '-' || value > 86400 * 7) return false;
    seconds = unsigned(value);
    return true;
}

bool readScenario(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        lines.push_back(line.substr(first));
    }
    return true;
}

// Written under a temporary name and renamed, so a waiting script never
// reads half a file.
bool writeReadyFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        if (!(out << text)) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

template <typename Service>
int serve(Service& service, const std::string& readyFile, unsigned exitAfterSeconds) {
    // SIGINT, SIGTERM and the --exit-after alarm stay blocked except inside
    // sigsuspend(), so a signal that arrives before the wait cannot be
    // missed; the service threads inherit the mask and never take them.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGALRM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGALRM);
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "tavoro-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string ready = service.readyText();
    std::fputs(ready.c_str(), stdout);
    std::fflush(stdout);
    if (!readyFile.empty() && !writeReadyFile(readyFile, ready)) {
        std::fprintf(stderr, "tavoro-sim: cannot write %s\n", readyFile.c_str());
        return 1;
    }
    if (exitAfterSeconds) alarm(exitAfterSeconds);
    while (!stopSignal) sigsuspend(&waitMask);
    service.stop();
    if (!readyFile.empty()) std::remove(readyFile.c_str());
    return 0;
}

int runRelay(int argc, char** argv) {
    tavoro::sim::RelayOptions options;
    std::string readyFile;
    unsigned exitAfterSeconds = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--listen" && hasValue) {
            if (!parsePort(argv[++i], options.listenPort)) return usage();
        } else if (arg == "--to" && hasValue) {
            const std::string target = argv[++i];
            const size_t colon = target.rfind(':');
            int port = 0;
            if (colon == std::string::npos || !parsePort(target.c_str() + colon + 1, port)) return usage();
            options.targetHost = target.substr(0, colon);
            options.targetPort = uint16_t(port);
        } else if (arg == "--pty-to" && hasValue) {
            options.serialDevice = argv[++i];
        } else if (arg == "--pty-link" && hasValue) {
            options.ptyLink = argv[++i];
        } else if (arg == "--trace" && hasValue) {
            options.traceFile = argv[++i];
        } else if (arg == "--ready-file" && hasValue) {
            readyFile = argv[++i];
        } else if (arg == "--exit-after" && hasValue) {
            if (!parseSeconds(argv[++i], exitAfterSeconds)) return usage();
        } else {
            return usage();
        }
    }
    const bool tcp = options.listenPort >= 0 && !options.targetHost.empty();
    if (tcp == !options.serialDevice.empty()) return usage();
    tavoro::sim::Relay relay(options);
    return serve(relay, readyFile, exitAfterSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);  // --exit-after
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "relay") == 0) return runRelay(argc, argv);
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(true);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavoro-sim %s\n", TAVORO_VERSION_TEXT);
        return 0;
    }

    tavoro::sim::SimulatorOptions options;
    options.traceToStderr = true;
    std::string readyFile;
    unsigned exitAfterSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tcp" && hasValue) {
            if (!parsePort(argv[++i], options.tcpPort)) return usage();
        } else if (arg == "--pty") {
            options.pty = true;
        } else if (arg == "--pty-link" && hasValue) {
            options.pty = true;
            options.ptyLink = argv[++i];
        } else if (arg == "--pace") {
            options.pacePty = true;
        } else if (arg == "--control" && hasValue) {
            if (!parsePort(argv[++i], options.controlPort)) return usage();
        } else if (arg == "--ready-file" && hasValue) {
            readyFile = argv[++i];
        } else if (arg == "--fault" && hasValue) {
            // The rule is every word up to the next option, so it can be
            // given quoted or as separate words (as CMake lists pass it).
            std::string rule = "fault";
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) rule += std::string(" ") + argv[++i];
            options.controlLines.push_back(rule);
        } else if (arg == "--tag" && hasValue) {
            std::string tag = "tags add";
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) tag += std::string(" ") + argv[++i];
            options.controlLines.push_back(tag);
        } else if (arg == "--set" && hasValue) {
            std::string setting = argv[++i];
            const size_t eq = setting.find('=');
            if (eq == std::string::npos) return usage();
            options.controlLines.push_back("set " + setting.substr(0, eq) + " " + setting.substr(eq + 1));
        } else if (arg == "--scenario" && hasValue) {
            if (!readScenario(argv[++i], options.controlLines)) {
                std::fprintf(stderr, "tavoro-sim: cannot read %s\n", argv[i]);
                return 1;
            }
        } else if (arg == "--trace" && hasValue) {
            options.traceFile = argv[++i];
        } else if (arg == "--quiet") {
            options.traceToStderr = false;
            options.traceFile.clear();
        } else if (arg == "--seed" && hasValue) {
            char* end = nullptr;
            const unsigned long long seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || seed > 0xFFFFFFFFull) return usage();
            options.randomSeed = uint32_t(seed);
        } else if (arg == "--exit-after" && hasValue) {
            if (!parseSeconds(argv[++i], exitAfterSeconds)) return usage();
        } else {
            return usage();
        }
    }
    if (options.tcpPort < 0 && !options.pty) options.tcpPort = 0;
    tavoro::sim::Simulator simulator(options);
    return serve(simulator, readyFile, exitAfterSeconds);
}
