// tavoro-gateway: keeps every configured reader connected and inventorying
// and publishes its reads to an MQTT broker. docs/gateway.md has the contract.
//
//   tavoro-gateway --config FILE [--log-level LEVEL]   run until SIGTERM or SIGINT; SIGHUP reloads FILE
//   tavoro-gateway --check-config FILE                 check FILE, print the readers it opens
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "config_diff.h"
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
std::optional<ConfigFile> load(const std::string& path, void (*tell)(const std::string& problem)) {
    CheckedConfigFile checked = loadConfigFile(path);
    for (const auto& error : checked.errors) tell(error);
    return std::move(checked.file);
}

void printProblem(const std::string& problem) { std::fprintf(stderr, "tavoro-gateway: %s\n", problem.c_str()); }
void logProblem(const std::string& problem) { logMessage(LogLevel::Error, problem); }

// Builds one line with the settings in the order of readerSettings(), not in file order. With
// dedupMs 500, batchMax 50, batchMs 200 and silentMs 3000 it ends in "; dedup_ms 500; batch_max
// 50, batch_ms 200; silent_ms 3000". A batchMax of 0 leaves the batch part out.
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
    auto file = load(path, printProblem);
    if (!file) return 2;
    const GatewayConfig* config = &file->config;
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

// With systemd's watchdog on, pings it every half of WATCHDOG_USEC, but
// only while the MQTT thread goes round its loop too: a hung one gets the
// service restarted.
class WatchdogPings {
public:
    WatchdogPings(const ServiceNotifier& systemd, const Gateway& gateway)
        : m_systemd(systemd), m_gateway(gateway), m_period(systemd.watchdogPeriod()) {}

    // When the next ping is due (far ahead without a watchdog).
    std::chrono::steady_clock::time_point due() const { return m_due; }
    void pingIfDue() {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_due) return;
        m_due = now + wait();
        if (!m_period) return;
        if (!m_gateway.mqttThreadAlive(stuck())) {
            if (!m_toldHung)
                logError("the MQTT thread has not run for %lld ms: no watchdog ping, so that systemd restarts the gateway",
                         static_cast<long long>(stuck().count()));
            m_toldHung = true;
            return;
        }
        if (m_toldHung) logInfo("the MQTT thread runs again; watchdog pings resumed");
        m_toldHung = false;
        Outcome told = m_systemd.notify("WATCHDOG=1");
        if (!told && !m_toldFailure) logWarning("%s", told.error().c_str());
        m_toldFailure = !told;
    }

private:
    std::chrono::milliseconds wait() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_period.value_or(std::chrono::hours(1)));
    }
    // A thread stuck for longer than that (and at least as long as the loop's own second) is hung.
    std::chrono::milliseconds stuck() const { return std::max(wait(), std::chrono::milliseconds(1000)); }

    const ServiceNotifier& m_systemd;
    const Gateway& m_gateway;
    const std::optional<std::chrono::microseconds> m_period;
    std::chrono::steady_clock::time_point m_due = std::chrono::steady_clock::now() + wait();
    bool m_toldHung = false, m_toldFailure = false;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// SIGHUP: the file again. A file that fails the checks changes nothing.
void reload(Gateway& gateway, const std::string& path, ConfigFile& running, std::optional<LogLevel> levelAsked) {
    logInfo("SIGHUP: reloading %s", path.c_str());
    CheckedConfigFile checked = loadConfigFile(path);
    if (!checked.file) {
        for (const auto& error : checked.errors) logError("reload: %s", error.c_str());
        logError("reload refused: %s fails the checks; the running configuration goes on", path.c_str());
        return;
    }
    const GatewayConfig& next = checked.file->config;
    const ConfigDiff diff = diffConfigs(running, *checked.file);
    for (const auto& key : diff.needsRestart)
        logWarning("reload: %s changed: needs a restart; the running value stays", key.c_str());
    // --log-level wins over the file at a reload as at the start.
    if (!levelAsked && next.log.level != logLevel()) {
        setLogLevel(next.log.level);
        logInfo("reload: log level %s", logLevelName(next.log.level));
    }
    if (diff.readersChange()) {
        std::string what;
        if (!diff.added.empty()) what += "; added: " + joined(diff.added);
        if (!diff.removed.empty()) what += "; removed: " + joined(diff.removed);
        if (!diff.changed.empty()) what += "; changed (reconnecting): " + joined(diff.changed);
        logInfo("reload: readers%s; %zu unchanged", what.c_str(), diff.unchanged.size());
    } else {
        logInfo("reload: no reader changed");
    }
    for (const auto& problem : gateway.reload(next, diff)) logError("reload: %s", problem.c_str());
    // The restart keys in force stay those of the text the gateway started with.
    running.config = gateway.config();
    running.config.log = next.log;
}

// What the signal thread tells the main one.
struct Signals {
    std::mutex mutex;
    std::condition_variable arrived;
    int reloads = 0;  // SIGHUPs not yet taken
    bool reloading = false;  // a reload runs
    int stop = 0;     // SIGTERM or SIGINT
    std::chrono::steady_clock::time_point stopAt;
};

// systemd's reload protocol (RELOADING=1 with the monotonic time, then READY=1).
std::string reloadingNotice() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
}

int run(const std::string& path, std::optional<LogLevel> levelAsked) {
    if (levelAsked) setLogLevel(*levelAsked);
    auto running = load(path, logProblem);
    if (!running) return 2;
    const GatewayConfig& config = running->config;
    setLogLevel(levelAsked.value_or(config.log.level));

    // Signals are taken by one thread alone, with sigwait: every other thread
    // inherits this mask.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Gateway gateway(config, makeTavoroReaderLink);
    // The web console rides on the HTTP listener; its routes join before the start.
    std::optional<console::GatewayConsole> webConsole;
    if (!config.http.listen.empty()) webConsole.emplace(gateway, config.console);
    Outcome started = gateway.start();
    if (!started) {
        logError("%s", started.error().c_str());
        return 1;
    }
    logInfo("tavoro-gateway %s: gateway %s, %zu readers, broker %s, queue %s, http %s, log level %s",
            TAVORO_VERSION_TEXT, config.id.c_str(), config.readers.size(), config.mqtt.url.c_str(),
            config.queue.dir.c_str(), config.http.listen.empty() ? "off" : config.http.listen.c_str(),
            logLevelName(logLevel()));

    // Ready once the queue is open, the HTTP port bound and the readers started (Type=notify).
    const ServiceNotifier systemd = ServiceNotifier::fromEnvironment(std::getenv, static_cast<int>(::getpid()));
    const auto watchdog = systemd.watchdogPeriod();
    if (Outcome told = systemd.notify(watchdog ? "READY=1\nWATCHDOG=1" : "READY=1"); !told)
        logWarning("%s", told.error().c_str());

    // A stop is never kept waiting by a reload: its signal starts the clock
    // and stops the readers at once, whatever the main thread is doing.
    Signals signals;
    std::thread signalThread([&] {
        while (true) {
            int signalNumber = 0;
            if (sigwait(&handled, &signalNumber) != 0) continue;
            std::lock_guard<std::mutex> lock(signals.mutex);
            if (signalNumber == SIGHUP) {
                ++signals.reloads;
                signals.arrived.notify_all();
                continue;
            }
            logInfo("%s: stopping", strsignal(signalNumber));
            systemd.notify("STOPPING=1");
            // Whatever happens below, the process is gone within 5 s of the signal.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(4900));
                logError("the stop took too long; exiting with the queue as it is on disk");
                _exit(1);
            }).detach();
            signals.stop = signalNumber;
            signals.stopAt = std::chrono::steady_clock::now();
            gateway.requestStop();
            signals.arrived.notify_all();
            return;
        }
    });
    // A reload runs on a thread of its own, one at a time, so that the
    // watchdog pings go on while it waits for the readers it stops (one in
    // a connect attempt takes up to its connect_timeout_ms).
    std::thread reloader;
    WatchdogPings pings(systemd, gateway);
    while (true) {
        std::unique_lock<std::mutex> lock(signals.mutex);
        auto reloadDue = [&] { return signals.reloads > 0 && !signals.reloading; };
        signals.arrived.wait_until(lock, pings.due(), [&] { return signals.stop != 0 || reloadDue(); });
        if (signals.stop != 0) break;
        const bool reloadNow = reloadDue();
        if (reloadNow) {
            signals.reloads = 0;  // SIGHUPs that came together: one reload reads the file as it is now
            signals.reloading = true;
        }
        lock.unlock();
        pings.pingIfDue();
        if (!reloadNow) continue;
        if (reloader.joinable()) reloader.join();  // the one before, done
        reloader = std::thread([&] {
            systemd.notify(reloadingNotice());
            try {
                reload(gateway, path, *running, levelAsked);
            } catch (const std::exception& e) {
                logError("reload failed: %s", e.what());
            }
            systemd.notify("READY=1");
            std::lock_guard<std::mutex> done(signals.mutex);
            signals.reloading = false;
            signals.arrived.notify_all();
        });
    }
    // The readers were told to stop: a reload under way ends soon.
    if (reloader.joinable()) reloader.join();
    signalThread.join();

    // The budget counts from the signal, a reload it interrupted included.
    const auto deadline = signals.stopAt + std::chrono::milliseconds(gateway.config().stopTimeoutMs);
    const auto budget = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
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
