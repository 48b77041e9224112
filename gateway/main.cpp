// tavoro-gateway: keeps every configured reader connected and inventorying
// and publishes its reads to an MQTT broker. docs/gateway.md has the contract.
//
//   tavoro-gateway --config FILE [--log-level LEVEL]   run until SIGTERM or SIGINT
//   tavoro-gateway --check-config FILE                 check FILE, print the readers it opens
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "gateway.h"
#include "gateway_console.h"
#include "log.h"
#include "reader_settings.h"
#include "service_notify.h"
#include "tavoro_reader_link.h"
#include "tavoro_version.h"

namespace {

using namespace tavoro::gateway;

// One line per option; the rest is in the manual.
void printHelp() {
    std::printf(
        "usage: tavoro-gateway --config FILE [--log-level LEVEL]\n"
        "       tavoro-gateway --check-config FILE\n"
        "       tavoro-gateway --help | --version\n"
        "\n"
        "Keeps the configured RFID readers connected and inventorying and publishes\n"
        "their reads to an MQTT broker.\n"
        "\n"
        "  --config FILE        run with the configuration FILE until SIGTERM or SIGINT\n"
        "  --check-config FILE  check FILE completely, print what it would open, and exit\n"
        "  --log-level LEVEL    error, warning, info or debug; overrides [log] level in FILE\n"
        "  --version            print the version and exit\n"
        "  -h, --help           print this help and exit\n"
        "\n"
        "Every configuration key, the topics, the metrics and the log: man tavoro-gateway,\n"
        "and gateway.md in %s.\n",
        TAVORO_GATEWAY_DOC_DIR);
}

// Exit status 2: the command line is wrong, nothing was started.
int refuse(const std::string& why) {
    std::fprintf(stderr, "tavoro-gateway: %s\ntavoro-gateway --help lists the options\n", why.c_str());
    return 2;
}

struct CommandLine {
    enum class Mode { None, Run, Check, Help, Version } mode = Mode::None;
    std::string configPath;
    std::optional<LogLevel> logLevel;
};

// "--name VALUE" and "--name=VALUE"; the first mistake, in words, or the command line.
Result<CommandLine> parseCommandLine(int argc, char** argv) {
    using Failure = Result<CommandLine>;
    CommandLine line;
    auto setMode = [&](CommandLine::Mode mode, const std::string& option) -> std::optional<std::string> {
        if (line.mode != CommandLine::Mode::None && line.mode != mode)
            return "give one of --config, --check-config, --help and --version (" + option + " came after another)";
        line.mode = mode;
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> value;
        if (const auto equals = option.find('='); option.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        auto takeValue = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (option == "--help" || option == "-h" || option == "--version") {
            if (value) return Failure::failure(option + " takes no value");
            if (auto why = setMode(option == "--version" ? CommandLine::Mode::Version : CommandLine::Mode::Help, option))
                return Failure::failure(*why);
        } else if (option == "--config" || option == "--check-config") {
            auto path = takeValue();
            if (!path || path->empty()) return Failure::failure(option + " needs a FILE");
            if (auto why = setMode(option == "--config" ? CommandLine::Mode::Run : CommandLine::Mode::Check, option))
                return Failure::failure(*why);
            line.configPath = *path;
        } else if (option == "--log-level") {
            auto name = takeValue();
            if (!name) return Failure::failure("--log-level needs a LEVEL: one of " + std::string(logLevelNames()));
            line.logLevel = parseLogLevel(*name);
            if (!line.logLevel)
                return Failure::failure("--log-level: \"" + *name + "\" is not one of " + logLevelNames());
        } else if (option.compare(0, 1, "-") == 0) {
            return Failure::failure("unknown option " + option);
        } else {
            return Failure::failure("unexpected argument \"" + option + "\"");
        }
    }
    if (line.mode == CommandLine::Mode::None) return Failure::failure("give --config FILE or --check-config FILE");
    return line;
}

// Its problems go to `tell`: plain lines for --check-config, the log for a run.
std::optional<GatewayConfig> load(const std::string& path, void (*tell)(const std::string& problem)) {
    ConfigResult result = loadConfig(path);
    for (const auto& error : result.errors) tell(error);
    if (!result.config) return std::nullopt;
    auto password = readPassword(result.config->mqtt);
    if (!password) {
        tell(path + ": " + password.error());
        return std::nullopt;
    }
    return result.config;
}

void printProblem(const std::string& problem) { std::fprintf(stderr, "tavoro-gateway: %s\n", problem.c_str()); }
void logProblem(const std::string& problem) { logMessage(LogLevel::Error, problem); }

std::string describe(const ReaderConfig& reader) {
    std::string text = reader.address.kind == ReaderAddress::Kind::Tcp ? "tcp " : "serial ";
    text += reader.address.text();
    for (const auto& row : readerSettings())
        if (reader.settings.contains(row.name)) text += std::string("; ") + row.name + " " + reader.settings[row.name].dump();
    text += "; dedup_ms " + std::to_string(reader.dedupMs);
    if (reader.batchMax > 0)
        text += "; batch_max " + std::to_string(reader.batchMax) + ", batch_ms " + std::to_string(reader.batchMs);
    text += "; silent_ms " + std::to_string(reader.silentMs);
    if (!reader.inventory) text += "; inventory off";
    return text;
}

std::string describeTls(const MqttTlsConfig& tls) {
    std::string text = "TLS 1.2 or later; server certificate ";
    if (!tls.pinSha256.empty()) text += "pinned (SHA-256 " + tls.pinSha256 + ")";
    else text += "checked against " + (tls.caFile.empty() ? std::string("the system's CA store") : tls.caFile) +
                 " and the host name";
    text += tls.certFile.empty() ? "; no client certificate"
                                 : "; client certificate " + tls.certFile + ", key " + tls.keyFile;
    return text;
}

int checkConfig(const std::string& path) {
    auto config = load(path, printProblem);
    if (!config) return 2;
    const MqttConfig& mqtt = config->mqtt;
    std::printf("%s: ok\n", path.c_str());
    std::printf("gateway %s: broker %s (MQTT %s, QoS %d, prefix %s, client id %s%s)\n", config->id.c_str(),
                mqtt.url.c_str(), mqtt.protocolVersion == 5 ? "5" : "3.1.1", mqtt.qos, mqtt.prefix.c_str(),
                mqtt.clientId.c_str(), mqtt.username.empty() ? "" : (", user " + mqtt.username).c_str());
    std::printf("queue %s, at most %llu bytes\n", config->queue.dir.c_str(),
                static_cast<unsigned long long>(config->queue.maxBytes));
    if (mqtt.tls.enabled) std::printf("broker TLS: %s\n", describeTls(mqtt.tls).c_str());
    std::printf("http %s\n", config->http.listen.empty() ? "off" : config->http.listen.c_str());
    if (config->http.https())
        std::printf("http TLS: certificate %s, key %s\n", config->http.certFile.c_str(), config->http.keyFile.c_str());
    std::printf("log level %s\n", logLevelName(config->log.level));
    for (const auto& reader : config->readers)
        std::printf("reader %s: %s\n", reader.name.c_str(), describe(reader).c_str());
    return 0;
}

// Waits for SIGTERM or SIGINT, and returns it. Meanwhile, with systemd's
// watchdog on, pings it every half of WATCHDOG_USEC, but only while the MQTT
// thread goes round its loop too: a hung one gets the service restarted.
int waitForStop(const sigset_t& stopSignals, const ServiceNotifier& systemd, const Gateway& gateway) {
    const auto period = systemd.watchdogPeriod();
    const auto wait = period.value_or(std::chrono::hours(1));
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() % 1000000000);
    // A thread stuck for longer than that (and at least as long as the loop's own second) is hung.
    const auto stuck = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1000));
    bool toldHung = false, toldFailure = false;
    while (true) {
        const int signalNumber = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signalNumber > 0) return signalNumber;
        if (!period) continue;
        if (!gateway.mqttThreadAlive(stuck)) {
            if (!toldHung)
                logError("the MQTT thread has not run for %lld ms: no watchdog ping, so that systemd restarts the gateway",
                         static_cast<long long>(stuck.count()));
            toldHung = true;
            continue;
        }
        if (toldHung) logInfo("the MQTT thread runs again; watchdog pings resumed");
        toldHung = false;
        Outcome told = systemd.notify("WATCHDOG=1");
        if (!told && !toldFailure) logWarning("%s", told.error().c_str());
        toldFailure = !told;
    }
}

int run(const std::string& path, std::optional<LogLevel> levelAsked) {
    if (levelAsked) setLogLevel(*levelAsked);
    auto config = load(path, logProblem);
    if (!config) return 2;
    setLogLevel(levelAsked.value_or(config->log.level));

    // Signals are taken by this thread alone (waitForStop), once everything runs.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::chrono::milliseconds budget(config->stopTimeoutMs);
    Gateway gateway(*config, makeTavoroReaderLink);
    // The web console rides on the HTTP listener; its routes join before the start.
    std::optional<console::GatewayConsole> webConsole;
    if (!config->http.listen.empty()) webConsole.emplace(gateway, config->console);
    Outcome started = gateway.start();
    if (!started) {
        logError("%s", started.error().c_str());
        return 1;
    }
    logInfo("tavoro-gateway %s: gateway %s, %zu readers, broker %s, queue %s, http %s, log level %s",
            TAVORO_VERSION_TEXT, config->id.c_str(), config->readers.size(), config->mqtt.url.c_str(),
            config->queue.dir.c_str(), config->http.listen.empty() ? "off" : config->http.listen.c_str(),
            logLevelName(logLevel()));

    // Ready once the queue is open, the HTTP port bound and the readers started (Type=notify).
    const ServiceNotifier systemd = ServiceNotifier::fromEnvironment(std::getenv, static_cast<int>(::getpid()));
    const auto watchdog = systemd.watchdogPeriod();
    if (Outcome told = systemd.notify(watchdog ? "READY=1\nWATCHDOG=1" : "READY=1"); !told)
        logWarning("%s", told.error().c_str());
    const int signalNumber = waitForStop(stopSignals, systemd, gateway);
    logInfo("%s: stopping", strsignal(signalNumber));
    systemd.notify("STOPPING=1");

    // Whatever happens below, the process is gone within 5 s of the signal.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4900));
        logError("the stop took too long; exiting with the queue as it is on disk");
        _exit(1);
    }).detach();
    if (webConsole) webConsole->stop();  // its open event streams end first
    const bool delivered = gateway.stop(budget);
    const GatewaySnapshot last = gateway.snapshot();
    for (const auto& reader : last.readers)
        logInfo("reader %s: %llu reads taken, last seq %llu", reader.name.c_str(),
                static_cast<unsigned long long>(reader.reportsTaken), static_cast<unsigned long long>(reader.lastSeq));
    const QueueCounts& left = last.queue;
    if (delivered) {
        logInfo("stopped; every read was delivered");
    } else {
        logWarning("stopped; %llu messages (%llu reads) wait in the queue for the next start",
                   static_cast<unsigned long long>(left.records), static_cast<unsigned long long>(left.reads));
    }
    return 0;
}

// glibc gives each thread that meets a busy arena one of its own, up to
// eight per core, and each keeps what was freed in it: with a few threads per
// reader, an overload grew the gateway by hundreds of MB that way. Two
// arenas hold the same throughput; MALLOC_ARENA_MAX, when set, still decides.
void boundMallocArenas() {
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    boundMallocArenas();
    auto line = parseCommandLine(argc, argv);
    if (!line) return refuse(line.error());
    try {
        switch (line.value().mode) {
            case CommandLine::Mode::Help: printHelp(); return 0;
            case CommandLine::Mode::Version: std::printf("tavoro-gateway %s\n", TAVORO_VERSION_TEXT); return 0;
            case CommandLine::Mode::Check: return checkConfig(line.value().configPath);
            case CommandLine::Mode::Run: return run(line.value().configPath, line.value().logLevel);
            case CommandLine::Mode::None: break;
        }
    } catch (const std::exception& e) {
        logError("%s", e.what());
        return 1;
    }
    return refuse("give --config FILE or --check-config FILE");
}
