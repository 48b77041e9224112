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

namespace {

volatile sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: tavoro-sim [--tcp PORT] [--pty] [--pty-link PATH] [--pace]\n"
                 "                  [--control PORT] [--ready-file FILE] [--fault SPEC]...\n"
                 "                  [--set KEY=VALUE]... [--scenario FILE]\n"
                 "                  [--trace FILE | --quiet] [--seed N]\n"
                 "       tavoro-sim relay --listen PORT --to HOST:PORT [--trace FILE] [--ready-file FILE]\n"
                 "       tavoro-sim relay --pty-to DEVICE [--pty-link PATH] [--trace FILE] [--ready-file FILE]\n");
    return 2;
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 65535) return false;
    port = int(value);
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
int serve(Service& service, const std::string& readyFile) {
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
    while (!stopSignal) ::pause();
    service.stop();
    if (!readyFile.empty()) std::remove(readyFile.c_str());
    return 0;
}

int runRelay(int argc, char** argv) {
    tavoro::sim::RelayOptions options;
    std::string readyFile;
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
        } else {
            return usage();
        }
    }
    const bool tcp = options.listenPort >= 0 && !options.targetHost.empty();
    if (tcp == !options.serialDevice.empty()) return usage();
    tavoro::sim::Relay relay(options);
    return serve(relay, readyFile);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "relay") == 0) return runRelay(argc, argv);

    tavoro::sim::SimulatorOptions options;
    options.traceToStderr = true;
    std::string readyFile;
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
            options.controlLines.push_back(std::string("fault ") + argv[++i]);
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
            options.randomSeed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return usage();
        }
    }
    if (options.tcpPort < 0 && !options.pty) options.tcpPort = 0;
    tavoro::sim::Simulator simulator(options);
    return serve(simulator, readyFile);
}
