// tavoro-gateway: keeps every configured reader connected and inventorying
// and publishes its reads to an MQTT broker. docs/gateway.md has the contract.
//
//   tavoro-gateway --config FILE         run until SIGTERM or SIGINT
//   tavoro-gateway --check-config FILE   check FILE, print the readers it opens
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "gateway.h"
#include "gateway_console.h"
#include "reader_settings.h"
#include "tavoro_reader_link.h"
#include "tavoro_version.h"

namespace {

using namespace tavoro::gateway;

// Help that was asked for goes to stdout with exit code 0. A wrong command line gets the same text
// on stderr and exit code 2.
int usage(bool asked) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: tavoro-gateway --config FILE\n"
                 "       tavoro-gateway --check-config FILE\n"
                 "       tavoro-gateway --help | --version\n"
                 "The configuration keys and the topics: docs/gateway.md\n");
    return asked ? 0 : 2;
}

std::optional<GatewayConfig> load(const std::string& path) {
    ConfigResult result = loadConfig(path);
    // Messages are printed whether or not a configuration came back; only a missing configuration
    // makes the load fail.
    for (const auto& error : result.errors) std::fprintf(stderr, "tavoro-gateway: %s\n", error.c_str());
    if (!result.config) return std::nullopt;
    // The value is not kept. Reading it here makes --check-config report an unusable password too,
    // and Gateway::start() reads it again for the connection.
    auto password = readPassword(result.config->mqtt);
    if (!password) {
        std::fprintf(stderr, "tavoro-gateway: %s: %s\n", path.c_str(), password.error().c_str());
        return std::nullopt;
    }
    return result.config;
}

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

// Opens neither the queue nor a connection, so it can run beside a working gateway. Returns 2 when
// the file is unusable.
int checkConfig(const std::string& path) {
    auto config = load(path);
    if (!config) return 2;
    const MqttConfig& mqtt = config->mqtt;
    std::printf("%s: ok\n", path.c_str());
    std::printf("gateway %s: broker %s (MQTT %s, QoS %d, prefix %s, client id %s%s)\n", config->id.c_str(),
                mqtt.url.c_str(), mqtt.protocolVersion == 5 ? "5" : "3.1.1", mqtt.qos, mqtt.prefix.c_str(),
                mqtt.clientId.c_str(), mqtt.username.empty() ? "" : (", user " + mqtt.username).c_str());
    std::printf("queue %s, at most %llu bytes\n", config->queue.dir.c_str(),
                static_cast<unsigned long long>(config->queue.maxBytes));
    std::printf("http %s\n", config->http.listen.empty() ? "off" : config->http.listen.c_str());
    for (const auto& reader : config->readers)
        std::printf("reader %s: %s\n", reader.name.c_str(), describe(reader).c_str());
    return 0;
}

int run(const std::string& path) {
    auto config = load(path);
    if (!config) return 2;

    // Signals are taken by this thread alone, with sigwait, once everything runs.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before the first thread is created: threads inherit this mask, and one without it
    // could take the signal and end the process by the default action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    const std::chrono::milliseconds budget(config->stopTimeoutMs);
    Gateway gateway(*config, makeTavoroReaderLink);
    // The web console rides on the HTTP listener; its routes join before the start.
    std::optional<console::GatewayConsole> webConsole;
    // Declared after the gateway, so it is destroyed before the gateway it was given.
    if (!config->http.listen.empty()) webConsole.emplace(gateway, config->console);
    Outcome started = gateway.start();
    if (!started) {
        std::fprintf(stderr, "tavoro-gateway: %s\n", started.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "tavoro-gateway %s: gateway %s, %zu readers, broker %s, queue %s, http %s\n",
                 TAVORO_VERSION_TEXT, config->id.c_str(), config->readers.size(), config->mqtt.url.c_str(),
                 config->queue.dir.c_str(), config->http.listen.empty() ? "off" : config->http.listen.c_str());

    int signalNumber = 0;
    // A signal that arrived during the start stays pending while blocked, and is taken here at
    // once.
    sigwait(&stopSignals, &signalNumber);
    std::fprintf(stderr, "tavoro-gateway: %s: stopping\n", strsignal(signalNumber));

    // Whatever happens below, the process is gone within 5 s of the signal.
    std::thread([] {
        // The 4900 ms run from the signal and cover the console, the readers and the delivery
        // together, so a larger stop_timeout cannot extend the stop beyond them.
        std::this_thread::sleep_for(std::chrono::milliseconds(4900));
        std::fprintf(stderr, "tavoro-gateway: the stop took too long; exiting with the queue as it is on disk\n");
        // _exit runs no destructors and waits for no thread, so a hung join cannot hold it up. In
        // a normal stop run() returns first and the process ends with this thread still asleep.
        _exit(1);
    }).detach();
    if (webConsole) webConsole->stop();  // its open event streams end first
    const bool delivered = gateway.stop(budget);
    // Taken after the stop, when readers and forwarder have ended, so these numbers are final.
    const GatewaySnapshot last = gateway.snapshot();
    for (const auto& reader : last.readers)
        std::fprintf(stderr, "tavoro-gateway: reader %s: %llu reads taken, last seq %llu\n", reader.name.c_str(),
                     static_cast<unsigned long long>(reader.reportsTaken),
                     static_cast<unsigned long long>(reader.lastSeq));
    const QueueCounts& left = last.queue;
    if (delivered) {
        std::fprintf(stderr, "tavoro-gateway: stopped; every read was delivered\n");
    } else {
        std::fprintf(stderr, "tavoro-gateway: stopped; %llu messages (%llu reads) wait in the queue for the next start\n",
                     static_cast<unsigned long long>(left.records), static_cast<unsigned long long>(left.reads));
    }
    // Messages left in the queue still count as a clean stop, since they are kept for the next
    // start.
    return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed start, an exception or a stop that took too long,
// and 2 for a wrong command line or configuration.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(true);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavoro-gateway %s\n", TAVORO_VERSION_TEXT);
        return 0;
    }
    if (argc != 3) return usage(false);
    try {
        if (std::strcmp(argv[1], "--config") == 0) return run(argv[2]);
        if (std::strcmp(argv[1], "--check-config") == 0) return checkConfig(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavoro-gateway: %s\n", e.what());
        return 1;
    }
    // Reached with two arguments when the first is not a known option.
    return usage(false);
}
