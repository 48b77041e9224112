// A chaos campaign against tavoro-gateway (not a test: it reports figures
// and asserts nothing). Two virtual readers stream into one gateway with a
// small queue (16 KiB segments); the gateway is killed with SIGKILL again
// and again, at random moments and right at segment boundaries (a segment
// file created or deleted, seen with inotify), restarted each time, and
// stopped with SIGTERM at the end. A consumer (QoS 1) records everything.
//
//   gateway_chaos [kills, default 60] [reports/s per reader, default 1000]
//
// Reports: the kills by kind, seqs used for two different reads (must be
// 0), reads the readers sent and the consumer got (lost = the difference:
// reads in the sockets or taken and not queued at a kill), the seqs missing
// and how many of them the restarts said they skipped. TAVORO_GATEWAY
// chooses the program (another build, for a before/after).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "broker.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "read_tally.h"
#include "sim_control.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using tavoro::gateway::test::GatewayProcess;
using tavoro::gateway::test::MosquittoBroker;
using tavoro::gateway::test::MqttTestClient;
using tavoro::gateway::test::ReadTally;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

uint64_t reportsSent(SimProcess& sim) {
    SimControl control;
    if (!control.connect(sim.endpoints().controlPort)) return 0;
    const std::string stats = control.command("stats");
    std::smatch match;
    return std::regex_search(stats, match, std::regex("reports=(\\d+)")) ? std::stoull(match[1]) : 0;
}

// Waits for a segment file to be created or deleted; false on timeout.
bool waitForSegmentBoundary(int watch, milliseconds timeout) {
    const auto until = steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[4096];
    while (steady_clock::now() < until) {
        pollfd fd{watch, POLLIN, 0};
        const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len ? event->name : "";
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// The seqs the restarts said they skipped, per reader.
std::set<uint64_t> saidSkipped(const std::string& output, const std::string& reader) {
    std::set<uint64_t> said;
    const std::regex line("reader " + reader + " continues from seq \\d+; seqs? (\\d+)(?: to (\\d+))? are in no record");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        const uint64_t from = std::stoull((*it)[1]);
        const uint64_t to = (*it)[2].matched ? std::stoull((*it)[2]) : from;
        for (uint64_t seq = from; seq <= to; ++seq) said.insert(seq);
    }
    return said;
}

}  // namespace

int main(int argc, char** argv) {
    const int kills = argc > 1 ? std::atoi(argv[1]) : 60;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string dir = fs::temp_directory_path() / ("gateway-chaos-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir + "/queue");

    MosquittoBroker broker;
    std::string error;
    if (!broker.start(&error, "max_queued_messages 1000000\nmax_inflight_messages 1000\n")) {
        std::fprintf(stderr, "broker: %s\n", error.c_str());
        return 1;
    }
    MqttTestClient consumer;
    if (!consumer.connect(broker.port(), {"tavoro/+/+/reads"}, &error)) {
        std::fprintf(stderr, "consumer: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::ostringstream config;
    config << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 100\nreconnect_max_ms = 500\n"
           << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = 5\n"
           << "[queue]\ndir = \"" << dir << "/queue\"\nmax_bytes = 131072\n[http]\nlisten = \"\"\n";
    for (int i = 0; i < 2; ++i) {
        auto sim = std::make_unique<SimProcess>();
        if (!sim->start({"--set", "stream-rate=" + std::to_string(rate)}, &error)) {
            std::fprintf(stderr, "virtual reader: %s\n", error.c_str());
            return 1;
        }
        config << "[[reader]]\nname = \"door-" << i + 1 << "\"\ntcp = \"127.0.0.1:" << sim->endpoints().tcpPort << "\"\n";
        sims.push_back(std::move(sim));
    }
    const std::string configPath = dir + "/gateway.toml";
    std::ofstream(configPath) << config.str();

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, (dir + "/queue").c_str(), IN_CREATE | IN_DELETE);
    std::mt19937 random(12345);
    GatewayProcess gateway;
    int atRandom = 0, atBoundary = 0, missedBoundary = 0;
    const auto started = steady_clock::now();
    for (int kill = 0; kill < kills; ++kill) {
        if (!gateway.start({"--config", configPath}, &error)) {
            std::fprintf(stderr, "gateway: %s\n", error.c_str());
            return 1;
        }
        if (kill % 2 == 0) {
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(100, 900)(random)));
            ++atRandom;
        } else {
            // Past the start's own housekeeping, then the next boundary.
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(50, 300)(random)));
            char drain[4096];
            while (::read(watch, drain, sizeof drain) > 0) {
            }
            if (waitForSegmentBoundary(watch, seconds(3))) {
                ++atBoundary;
            } else {
                ++missedBoundary;
            }
        }
        gateway.stop(SIGKILL);
    }
    if (!gateway.start({"--config", configPath}, &error)) return 1;
    std::this_thread::sleep_for(seconds(1));
    for (auto& sim : sims) {
        SimControl control;
        if (control.connect(sim->endpoints().controlPort)) control.ok("tags clear");
    }
    std::this_thread::sleep_for(milliseconds(500));
    gateway.stop(SIGTERM);
    std::this_thread::sleep_for(milliseconds(500));
    const double seconds = duration<double>(steady_clock::now() - started).count();

    const ReadTally tally = ReadTally::of(consumer.messages());
    const std::string output = gateway.output();
    std::printf("program: %s\n", GatewayProcess::program().c_str());
    std::printf("%d SIGKILLs in %.0f s (%d at random, %d at a segment created or deleted, %d waited 3 s for one in vain), "
                "2 readers at %d reports/s, queue cap 128 KiB (16 KiB segments)\n",
                kills, seconds, atRandom, atBoundary, missedBoundary, rate);
    std::printf("seqs used for two different reads: %llu\n", static_cast<unsigned long long>(tally.conflicts));
    std::printf("| reader | sent | delivered | lost | highest seq | seqs missing | said skipped by a restart | missing and not said |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < sims.size(); ++i) {
        const std::string reader = "door-" + std::to_string(i + 1);
        const uint64_t sent = reportsSent(*sims[i]);
        const uint64_t delivered = tally.unique("dock", reader);
        const auto missing = tally.missing("dock", reader);
        const auto said = saidSkipped(output, reader);
        uint64_t unexplained = 0;
        for (uint64_t seq : missing) unexplained += said.count(seq) == 0;
        std::printf("| %s | %llu | %llu | %lld | %llu | %zu | %zu | %llu |\n", reader.c_str(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
                    static_cast<long long>(sent) - static_cast<long long>(delivered),
                    static_cast<unsigned long long>(tally.highestSeq("dock", reader)), missing.size(), said.size(),
                    static_cast<unsigned long long>(unexplained));
    }
    ::close(watch);
    fs::remove_all(dir);
    return 0;
}
