// tavoro-gateway under load (not a test: it prints figures and judges
// nothing): one gateway process, N virtual readers streaming at a rate (or
// flood), a real Mosquitto and one subscriber that dedupes on (gateway,
// reader, seq). Prints one record per run:
//
//   gateway readers=64 rate=1500 batch_max=0 inflight=50 seconds=10 sent=... delivered=... queued=...
//           lost=... overruns=... duplicates=... reads_per_s=... p50_ms=... p99_ms=...
//           cpu_pct=... rss_mb=...
//
// sent: reports the virtual readers wrote (their own counts); delivered: the
// distinct reads the subscriber got; queued: reads still in the gateway's
// queue when its stop time was up (kept on disk for its next start; up to
// max_inflight of them may have arrived already, unacknowledged); lost =
// sent - delivered - queued, at least 0; overruns: times a reader's report ring
// overflowed in the gateway (reports lost, not taken in time); reads_per_s:
// reads the subscriber got per second in the measured window; p50/p99: from
// a read's "time" (when the gateway took it, ms resolution) to its arrival
// at the subscriber; cpu_pct: the gateway's user+system CPU in the window,
// 100 = one core; rss_mb: its peak resident memory.
//
//   gateway_bench [--readers N] [--rate R|flood] [--seconds S] [--batch-max B]
//                 [--batch-ms M] [--epcs default|sgtin|none] [--out FILE]
//
// --epcs sgtin: each reader's four tags are SGTIN-96s (one GTIN, serials 1
// to 4), so every read carries the "gs1" object; the record then ends with
// epcs=sgtin. --epcs none: no tag in any reader's field, inventory running:
// what idle readers cost (cpu_pct over the window, threads).
// cpu_us_per_read: the gateway's CPU in the window over the reads delivered
// in it; threads: the gateway's threads at the end of the window.
//
// The reference: after the gateway run, on the same broker and with a
// subscriber of the same kind, a bare libmosquitto publisher (one
// connection, as the gateway has) sends the gateway's own read JSON (the
// first read the subscriber got from it, with reader, seq and time filled
// in) as fast as the same window (--inflight, both sides; default 50, the
// gateway's own max_inflight default) lets it, at the same QoS, one
// read per message or, with --batch-max B, arrays of B reads. It prints
//
//   reference form=unbatched|batched qos=Q readers=N batch_max=B inflight=W seconds=S
//           delivered=... reads_per_s=... p50_ms=... p99_ms=... broker_cpu_pct=...
//           payload_bytes=...
//
// and the gateway's record gains ref_reads_per_s and ratio (its reads_per_s
// over the reference's), the figure to compare between builds and machines:
// both suffer the same machine load. The reference always floods; a ratio
// means most for a flooding gateway run. --reference no leaves it out,
// --gateway no runs the reference alone (with a read object of the same
// layout, as no gateway gave one).
//
//   gateway_bench ... [--qos 0|1] [--inflight W] [--reference yes|no] [--gateway yes|no]
//
// Run by scripts/run-gateway-bench.sh; figures in docs/gateway.md.
#include <httplib.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker.h"
#include "gateway_process.h"
#include "sim_control.h"

namespace {

using namespace std::chrono;
using tavoro::gateway::test::GatewayProcess;
using tavoro::gateway::test::MosquittoBroker;
using tavoro::test::SimControl;
using tavoro::test::SimProcess;

struct Options {
    int readers = 64;
    std::string rate = "1500";
    int seconds = 10;
    int batchMax = 0;
    int batchMs = 50;
    int inflight = 50;  // the gateway's own max_inflight default
    int qos = 1;
    bool reference = true;
    bool gateway = true;
    std::string epcs = "default";
    std::string out;
};

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// "2025-01-01T12:00:00.123Z" as ms since the epoch.
int64_t parseTime(const std::string& text) {
    std::tm parts{};
    if (text.size() < 24 || !strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts)) return 0;
    return static_cast<int64_t>(timegm(&parts)) * 1000 + std::atoi(text.c_str() + 20);
}

// Counts distinct reads per reader and the latency of each first copy.
class Subscriber {
public:
    Subscriber(int readers, std::string clientId) : m_seen(readers), m_clientId(std::move(clientId)) {}
    ~Subscriber() {
        if (m_client) {
            mosquitto_disconnect(m_client);
            mosquitto_loop_stop(m_client, true);
            mosquitto_destroy(m_client);
        }
    }
    bool connect(uint16_t port) {
        mosquitto_lib_init();
        m_client = mosquitto_new(m_clientId.c_str(), true, this);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_callback_set(m_client, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<Subscriber*>(self)->take(m);
        });
        mosquitto_connect_callback_set(m_client, [](mosquitto* client, void*, int) {
            mosquitto_subscribe(client, nullptr, "tavoro/bench/#", 1);
        });
        return mosquitto_connect(m_client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
    }
    void measure(bool on) { m_measuring = on; }
    uint64_t unique() const { return m_unique.load(); }
    uint64_t copies() const { return m_copies.load(); }
    int64_t lastMessageMs() const { return m_lastMessage.load(); }
    size_t online() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_online;
    }
    std::vector<int64_t> latencies() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latencies;
    }
    // The text of the first read object that arrived (empty before one).
    std::string sampleRead() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sample;
    }

private:
    void take(const mosquitto_message* message) {
        const int64_t arrived = nowMs();
        m_lastMessage = arrived;
        const std::string topic = message->topic;
        const std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
        if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
            if (payload.find("\"online\"") != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_online;
            }
            return;
        }
        auto parsed = nlohmann::json::parse(payload, nullptr, false);
        if (parsed.is_discarded()) return;
        keepSample(payload);
        auto one = [&](const nlohmann::json& read) {
            m_copies++;
            const std::string reader = read["reader"];
            const int index = std::atoi(reader.c_str() + 1) - 1;  // "rNN"
            const uint64_t seq = read["seq"];
            std::lock_guard<std::mutex> lock(m_mutex);
            if (index < 0 || index >= static_cast<int>(m_seen.size())) return;
            auto& seen = m_seen[index];
            if (seen.size() <= seq) seen.resize(seq * 2 + 1024, false);
            if (seen[seq]) return;
            seen[seq] = true;
            m_unique++;
            if (m_measuring) m_latencies.push_back(arrived - parseTime(read["time"]));
        };
        if (parsed.is_array()) {
            for (const auto& read : parsed) one(read);
        } else {
            one(parsed);
        }
    }

    // The first object of the payload as the publisher wrote it (the JSON
    // library would reorder its keys); a read's only nested object is gs1.
    void keepSample(const std::string& payload) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sample.empty()) return;
        const size_t open = payload.find('{');
        int depth = 0;
        for (size_t i = open; i != std::string::npos && i < payload.size(); ++i) {
            if (payload[i] == '{') ++depth;
            if (payload[i] == '}' && --depth == 0) {
                m_sample = payload.substr(open, i + 1 - open);
                return;
            }
        }
    }

    std::vector<std::vector<bool>> m_seen;
    std::string m_clientId;
    std::string m_sample;
    mosquitto* m_client = nullptr;
    mutable std::mutex m_mutex;
    std::vector<int64_t> m_latencies;
    size_t m_online = 0;
    std::atomic<uint64_t> m_unique{0}, m_copies{0};
    std::atomic<int64_t> m_lastMessage{0};
    std::atomic<bool> m_measuring{false};
};

// User + system CPU of a process, in clock ticks.
long cpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// A number from /proc/PID/status ("VmHWM:", "Threads:").
double statusField(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(length));
    return 0;
}

double peakRssMb(int pid) { return statusField(pid, "VmHWM:") / 1024.0; }

uint64_t reportsSent(const SimProcess& sim) {
    SimControl control;
    if (!control.connect(sim.endpoints().controlPort)) return 0;
    std::smatch match;
    const std::string stats = control.command("stats");
    return std::regex_search(stats, match, std::regex("reports=(\\d+)")) ? std::stoull(match[1]) : 0;
}

int64_t percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return -1;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

std::string utcText(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// The gateway's read object with its reader, seq and time left open: the
// text before each of them and the rest after the time.
struct ReadTemplate {
    std::string beforeReader, beforeSeq, beforeTime, rest;

    // `sample` as the gateway wrote it; false if it lacks the three keys in
    // the gateway's order.
    bool take(const std::string& sample) {
        const size_t reader = sample.find("\"reader\":\"");
        const size_t seq = sample.find(",\"seq\":");
        const size_t time = sample.find(",\"time\":\"");
        if (reader == std::string::npos || seq == std::string::npos || time == std::string::npos ||
            !(reader < seq && seq < time))
            return false;
        const size_t timeEnd = sample.find('"', time + 9);
        if (timeEnd == std::string::npos) return false;
        beforeReader = sample.substr(0, reader + 10);
        beforeSeq = "\"" + sample.substr(seq, 7);
        beforeTime = sample.substr(time, 9);
        rest = sample.substr(timeEnd);
        return true;
    }
    void append(std::string& out, const std::string& reader, uint64_t seq, const std::string& time) const {
        out += beforeReader;
        out += reader;
        out += beforeSeq;
        out += std::to_string(seq);
        out += beforeTime;
        out += time;
        out += rest;
    }
};

// A read of the gateway's layout for a run without a gateway (a virtual
// reader's default tag, antenna 1).
const char* const kDefaultRead =
    "{\"gateway\":\"bench\",\"reader\":\"r1\",\"seq\":1000000,\"time\":\"2027-01-01T00:00:00.000Z\","
    "\"epc\":\"E2801160600002054C3F1A2B\",\"pc\":\"3000\",\"antenna\":1,\"rssi_dbm\":-58.5}";

struct ReferenceResult {
    uint64_t delivered = 0;
    double readsPerS = 0, brokerCpu = 0;
    int64_t p50 = -1, p99 = -1;
    size_t payloadBytes = 0;
};

// One libmosquitto connection publishing as fast as `window` messages in
// flight let it (QoS 1: until acknowledged; QoS 0: until written), the
// readers' names in turn, each with its own seqs. Measured by a subscriber
// of the gateway run's kind over the same warm-up and window.
ReferenceResult runReference(const Options& o, const MosquittoBroker& broker, const ReadTemplate& read) {
    ReferenceResult result;
    Subscriber subscriber(o.readers, "gateway-bench-reference-subscriber");
    if (!subscriber.connect(broker.port())) return result;
    std::this_thread::sleep_for(milliseconds(300));  // subscribed before the first message

    struct Window {
        std::mutex mutex;
        std::condition_variable freed;
        int inFlight = 0;
    } window;
    mosquitto* client = mosquitto_new("gateway-bench-reference", true, &window);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_max_inflight_messages_set(client, static_cast<unsigned>(o.inflight));
    mosquitto_publish_callback_set(client, [](mosquitto*, void* state, int) {
        auto* w = static_cast<Window*>(state);
        std::lock_guard<std::mutex> lock(w->mutex);
        --w->inFlight;
        w->freed.notify_one();
    });
    if (mosquitto_connect(client, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client);
        return result;
    }
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        std::vector<uint64_t> seqs(o.readers, 1);
        std::vector<std::string> names, topics;
        for (int i = 0; i < o.readers; ++i) {
            names.push_back("r" + std::to_string(i + 1));
            topics.push_back("tavoro/bench/" + names.back() + "/reads");
        }
        const int perMessage = std::max(1, o.batchMax);
        std::string payload;
        for (int next = 0; publishing; next = (next + 1) % o.readers) {
            {
                std::unique_lock<std::mutex> lock(window.mutex);
                window.freed.wait(lock, [&] { return window.inFlight < o.inflight || !publishing; });
                ++window.inFlight;
            }
            const std::string time = utcText(nowMs());
            payload.clear();
            if (o.batchMax > 0) payload += '[';
            for (int i = 0; i < perMessage; ++i) {
                if (i > 0) payload += ',';
                read.append(payload, names[next], seqs[next]++, time);
            }
            if (o.batchMax > 0) payload += ']';
            result.payloadBytes = payload.size();
            if (mosquitto_publish(client, nullptr, topics[next].c_str(), static_cast<int>(payload.size()),
                                  payload.data(), o.qos, false) != MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(window.mutex);
                --window.inFlight;
            }
        }
    });
    std::this_thread::sleep_for(seconds(2));  // warm-up, as the gateway's
    const uint64_t before = subscriber.unique();
    const long ticksBefore = cpuTicks(broker.pid());
    const auto start = steady_clock::now();
    subscriber.measure(true);
    std::this_thread::sleep_for(seconds(o.seconds));
    subscriber.measure(false);
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    result.delivered = subscriber.unique() - before;
    result.readsPerS = result.delivered / elapsed;
    result.brokerCpu = 100.0 * (cpuTicks(broker.pid()) - ticksBefore) / sysconf(_SC_CLK_TCK) / elapsed;
    const auto latencies = subscriber.latencies();
    result.p50 = percentile(latencies, 0.50);
    result.p99 = percentile(latencies, 0.99);
    publishing = false;
    {
        std::lock_guard<std::mutex> lock(window.mutex);
        window.freed.notify_all();
    }
    publisher.join();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    return result;
}

std::string referenceRecord(const Options& o, const ReferenceResult& r) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "reference form=%s qos=%d readers=%d batch_max=%d inflight=%d seconds=%d delivered=%llu reads_per_s=%.0f "
                  "p50_ms=%lld p99_ms=%lld broker_cpu_pct=%.1f payload_bytes=%zu\n",
                  o.batchMax > 0 ? "batched" : "unbatched", o.qos, o.readers, o.batchMax, o.inflight, o.seconds,
                  static_cast<unsigned long long>(r.delivered), r.readsPerS, static_cast<long long>(r.p50),
                  static_cast<long long>(r.p99), r.brokerCpu, r.payloadBytes);
    return line;
}

void emit(const Options& o, const std::string& record) {
    std::fputs(record.c_str(), stdout);
    if (!o.out.empty()) std::ofstream(o.out, std::ios::app) << record;
}

// The gateway run; its record (without the reference's figures) in `record`,
// the first read object it published in `sample`.
int runGateway(const Options& o, const MosquittoBroker& broker, std::string* record, std::string* sample) {
    std::string error;
    const std::string dir = "/tmp/gateway-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::vector<std::string> simArguments = {"--set", "stream-rate=" + o.rate};
    if (o.epcs == "sgtin") {
        // GTIN 80614141123458, serials 1 to 4 (filter 3, a 7-digit prefix).
        std::ofstream(dir + "/sgtin-tags") << "tags clear\n"
                                           << "tags add 3074257BF7194E4000000001\n"
                                           << "tags add 3074257BF7194E4000000002\n"
                                           << "tags add 3074257BF7194E4000000003\n"
                                           << "tags add 3074257BF7194E4000000004\n";
        simArguments.insert(simArguments.end(), {"--scenario", dir + "/sgtin-tags"});
    } else if (o.epcs == "none") {
        std::ofstream(dir + "/no-tags") << "tags clear\n";
        simArguments.insert(simArguments.end(), {"--scenario", dir + "/no-tags"});
    }
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < o.readers; ++i) {
        auto sim = std::make_unique<SimProcess>();
        if (!sim->start(simArguments, &error)) {
            std::fprintf(stderr, "gateway_bench: reader %d: %s\n", i + 1, error.c_str());
            return 1;
        }
        sims.push_back(std::move(sim));
    }
    const uint16_t httpPort = tavoro::gateway::test::freePort();
    std::ostringstream config;
    config << "[gateway]\nid = \"bench\"\n[mqtt]\nurl = \"" << broker.url() << "\"\nmax_inflight = " << o.inflight
           << "\nqos = " << o.qos << "\n[queue]\ndir = \"" << dir << "/queue\"\n[http]\nlisten = \"127.0.0.1:" << httpPort
           << "\"\n[defaults]\nbatch_max = " << o.batchMax << "\nbatch_ms = " << o.batchMs << "\n";
    for (int i = 0; i < o.readers; ++i)
        config << "[[reader]]\nname = \"r" << (i + 1) << "\"\ntcp = \"127.0.0.1:" << sims[i]->endpoints().tcpPort
               << "\"\n";
    std::ofstream(dir + "/gateway.toml") << config.str();

    Subscriber subscriber(o.readers, "gateway-bench-subscriber");
    if (!subscriber.connect(broker.port())) {
        std::fprintf(stderr, "gateway_bench: the subscriber cannot connect\n");
        return 1;
    }
    GatewayProcess gateway;
    if (!gateway.start({"--config", dir + "/gateway.toml"}, &error)) {
        std::fprintf(stderr, "gateway_bench: %s\n", error.c_str());
        return 1;
    }
    const auto until = steady_clock::now() + seconds(30);
    while (subscriber.online() < static_cast<size_t>(o.readers) && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(50));
    if (subscriber.online() < static_cast<size_t>(o.readers)) {
        std::fprintf(stderr, "gateway_bench: only %zu of %d readers online\n%s", subscriber.online(), o.readers,
                     gateway.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(seconds(2));  // warm-up

    const uint64_t before = subscriber.unique();
    const long ticksBefore = cpuTicks(gateway.pid());
    const auto start = steady_clock::now();
    subscriber.measure(true);
    std::this_thread::sleep_for(seconds(o.seconds));
    subscriber.measure(false);
    const double window = duration<double>(steady_clock::now() - start).count();
    const uint64_t during = subscriber.unique() - before;
    const double cpu = 100.0 * (cpuTicks(gateway.pid()) - ticksBefore) / sysconf(_SC_CLK_TCK) / window;
    const double cpuUsPerRead = during > 0 ? cpu / 100.0 * window * 1e6 / double(during) : 0;
    const int threads = static_cast<int>(statusField(gateway.pid(), "Threads:"));
    httplib::Client http("127.0.0.1", httpPort);
    const auto scraped = http.Get("/metrics");
    const std::string metrics = scraped ? scraped->body : "";
    const double rss = peakRssMb(gateway.pid());

    gateway.stop(SIGTERM);  // stops every inventory and delivers what is queued
    const std::string output = gateway.output();
    std::smatch found;
    const uint64_t queued = std::regex_search(output, found, std::regex("\\((\\d+) reads\\) wait in the queue"))
                                ? std::stoull(found[1])
                                : 0;
    uint64_t overruns = 0;
    const std::regex overrun("tavoro_gateway_reader_overruns_total\\{[^}]*\\} (\\d+)");
    for (auto it = std::sregex_iterator(metrics.begin(), metrics.end(), overrun); it != std::sregex_iterator(); ++it)
        overruns += std::stoull((*it)[1]);
    while (nowMs() - subscriber.lastMessageMs() < 1500) std::this_thread::sleep_for(milliseconds(100));
    uint64_t sent = 0;
    for (const auto& sim : sims) sent += reportsSent(*sim);
    const uint64_t delivered = subscriber.unique();
    const auto latencies = subscriber.latencies();

    char line[512];
    std::snprintf(line, sizeof line,
                  "gateway readers=%d rate=%s batch_max=%d inflight=%d seconds=%d sent=%llu delivered=%llu queued=%llu lost=%lld "
                  "overruns=%llu duplicates=%llu reads_per_s=%.0f p50_ms=%lld p99_ms=%lld cpu_pct=%.1f rss_mb=%.1f "
                  "cpu_us_per_read=%.2f threads=%d\n",
                  o.readers, o.rate.c_str(), o.batchMax, o.inflight, o.seconds, static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(queued),
                  std::max<long long>(0, static_cast<long long>(sent - delivered - queued)),
                  static_cast<unsigned long long>(overruns),
                  static_cast<unsigned long long>(subscriber.copies() - delivered), during / window,
                  static_cast<long long>(percentile(latencies, 0.50)),
                  static_cast<long long>(percentile(latencies, 0.99)), cpu, rss, cpuUsPerRead, threads);
    *record = line;
    if (o.epcs != "default") record->insert(record->size() - 1, " epcs=" + o.epcs);
    if (o.qos != 1) record->insert(record->size() - 1, " qos=" + std::to_string(o.qos));
    *sample = subscriber.sampleRead();
    std::filesystem::remove_all(dir);
    return 0;
}

int run(const Options& o) {
    std::string error;
    MosquittoBroker broker;
    // A consumer of 100 000 messages/s needs more than the broker's default
    // window (20 in flight, 1000 queued) or the broker drops QoS 1 messages for it.
    if (!broker.start(&error, "max_inflight_messages 1000\nmax_queued_messages 1000000\n")) {
        std::fprintf(stderr, "gateway_bench: %s\n", error.c_str());
        return 1;
    }
    std::string record, sample;
    if (o.gateway) {
        if (const int failed = runGateway(o, broker, &record, &sample)) return failed;
    }
    if (!o.reference) {
        emit(o, record);
        return 0;
    }
    ReadTemplate read;
    if (!read.take(sample)) read.take(kDefaultRead);
    const ReferenceResult reference = runReference(o, broker, read);
    if (reference.delivered == 0) {
        std::fprintf(stderr, "gateway_bench: the reference publisher delivered nothing\n%s", broker.log().c_str());
        return 1;
    }
    emit(o, referenceRecord(o, reference));
    if (o.gateway) {
        std::smatch rate;
        std::regex_search(record, rate, std::regex(" reads_per_s=(\\d+)"));
        char figures[96];
        std::snprintf(figures, sizeof figures, " ref_reads_per_s=%.0f ratio=%.3f", reference.readsPerS,
                      std::stod(rate[1]) / reference.readsPerS);
        record.insert(record.size() - 1, figures);
        emit(o, record);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--readers") o.readers = std::stoi(value);
        else if (key == "--rate") o.rate = value;
        else if (key == "--seconds") o.seconds = std::stoi(value);
        else if (key == "--batch-max") o.batchMax = std::stoi(value);
        else if (key == "--batch-ms") o.batchMs = std::stoi(value);
        else if (key == "--inflight") o.inflight = std::stoi(value);
        else if (key == "--qos" && (value == "0" || value == "1")) o.qos = std::stoi(value);
        else if (key == "--reference" && (value == "yes" || value == "no")) o.reference = value == "yes";
        else if (key == "--gateway" && (value == "yes" || value == "no")) o.gateway = value == "yes";
        else if (key == "--epcs" && (value == "default" || value == "sgtin" || value == "none")) o.epcs = value;
        else if (key == "--out") o.out = value;
        else {
            std::fprintf(stderr, "gateway_bench: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return run(o);
}
