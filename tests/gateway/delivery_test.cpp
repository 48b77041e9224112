// The delivery promise of tavoro-gateway under attack, end to end: the
// program, a real Mosquitto, virtual readers and a consumer that dedupes
// on (gateway, reader, seq). SIGKILL at every segment deletion, a full disk
// (a small tmpfs) and a queue directory made read-only under the running
// gateway (a read-only bind mount), damaged queue files, and QoS 0. The
// mounts need root; without it those cases are skipped and say so. Every
// mount is undone by the case that made it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "broker.h"
#include "disk_queue.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "read_tally.h"
#include "sim_control.h"
#include "test_directory.h"

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using test::GatewayProcess;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;
using tavoro::test::SimProcess;

// A mount made by a case, undone when it ends.
class ScopedMount {
public:
    ScopedMount() = default;
    ~ScopedMount() { undo(); }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // A tmpfs of `bytes` at `dir`; why not, when it cannot be made.
    std::string tmpfs(const std::string& dir, uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        return made(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), dir);
    }
    // `dir` bound onto itself, so that it can be made read-only alone.
    std::string bind(const std::string& dir) { return made(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), dir); }
    bool readOnly(bool on) {
        return ::mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0), nullptr) == 0;
    }
    void undo() {
        if (!m_dir.empty() && ::umount2(m_dir.c_str(), 0) != 0) ::umount2(m_dir.c_str(), MNT_DETACH);
        m_dir.clear();
    }

private:
    std::string made(int result, const std::string& dir) {
        if (result != 0) return std::strerror(errno);
        m_dir = dir;
        return {};
    }
    std::string m_dir;
};

class GatewayDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(broker.start(&error, "max_queued_messages 1000000\nmax_inflight_messages 1000\n")) << error;
        dir = test::emptyTestDirectory("gateway-delivery");
        fs::create_directories(dir + "/disk");
        queueDir = dir + "/disk/queue";
        ASSERT_TRUE(consumer.connect(broker.port(), {"tavoro/#"}, &error)) << error;
    }
    void TearDown() override {
        if (gateway.running()) gateway.stop(SIGKILL);
        sims.clear();
        mount.undo();
        fs::remove_all(dir);
    }

    void startReader(int rate) {
        auto sim = std::make_unique<SimProcess>();
        std::string error;
        ASSERT_TRUE(sim->start({"--set", "stream-rate=" + std::to_string(rate)}, &error)) << error;
        ports.push_back(sim->endpoints().tcpPort);
        sims.push_back(std::move(sim));
    }
    static std::string reader(size_t i) { return "door-" + std::to_string(i + 1); }
    // `extra` goes into [mqtt] / [queue] as given.
    std::string writeConfig(const std::string& mqttExtra = {}, uint64_t maxBytes = 65536) {
        httpPort = test::freePort();
        std::ostringstream text;
        text << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 200\nreconnect_max_ms = 1000\n"
             << "[mqtt]\nurl = \"" << broker.url() << "\"\nkeepalive_s = 30\n" << mqttExtra
             << "[queue]\ndir = \"" << queueDir << "\"\nmax_bytes = " << maxBytes << "\n"
             << "[http]\nlisten = \"127.0.0.1:" << httpPort << "\"\n";
        for (size_t i = 0; i < ports.size(); ++i)
            text << "[[reader]]\nname = \"" << reader(i) << "\"\ntcp = \"127.0.0.1:" << ports[i] << "\"\n";
        const std::string path = dir + "/gateway.toml";
        std::ofstream(path) << text.str();
        return path;
    }
    void startGateway(const std::string& config) {
        std::string error;
        ASSERT_TRUE(gateway.start({"--config", config}, &error)) << error;
    }
    // Waits for `more` messages beyond those received so far. Cheap while it
    // holds the consumer's lock: a check that parsed every read there would
    // keep the consumer from taking the next message.
    bool waitForMessages(size_t more, int timeoutMs = 5000) const {
        const size_t target = consumer.messages().size() + more;
        return consumer.waitUntil([&](const auto& m) { return m.size() >= target; }, timeoutMs);
    }
    // Waits for `count` distinct reads of `name`, looking every 100 ms.
    bool waitForUnique(const std::string& name, uint64_t count, int timeoutMs = 5000) const {
        const auto until = steady_clock::now() + milliseconds(timeoutMs);
        while (unique(name) < count) {
            if (steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return true;
    }
    uint64_t unique(const std::string& name) const { return ReadTally::of(consumer.messages()).unique("dock", name); }
    // GET on the gateway's HTTP port: status and body (0 when it does not answer).
    std::pair<int, std::string> get(const std::string& path) const {
        httplib::Client http("127.0.0.1", httpPort);
        http.set_connection_timeout(1);
        auto reply = http.Get(path.c_str());
        return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(0, std::string());
    }
    bool waitForHealth(int status, int timeoutMs = 5000) const {
        const auto until = steady_clock::now() + milliseconds(timeoutMs);
        while (steady_clock::now() < until) {
            if (get("/healthz").first == status) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Every seq missing for `name` is one a start said it skipped.
    std::vector<uint64_t> unexplainedGaps(const ReadTally& tally, const std::string& name) const {
        std::set<uint64_t> said;
        const std::string output = gateway.output();
        const std::regex line("reader " + name + " continues from seq \\d+; seqs? (\\d+)(?: to (\\d+))? are in no record");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
            const uint64_t from = std::stoull((*it)[1]);
            const uint64_t to = (*it)[2].matched ? std::stoull((*it)[2]) : from;
            for (uint64_t seq = from; seq <= to; ++seq) said.insert(seq);
        }
        std::vector<uint64_t> unexplained;
        for (uint64_t seq : tally.missing("dock", name))
            if (!said.count(seq)) unexplained.push_back(seq);
        return unexplained;
    }
    // What the gateway says of itself, for a failure's message.
    std::string state() const {
        std::string text = "\n/healthz: " + get("/healthz").second + "\n";
        const std::string metrics = get("/metrics").second;
        std::istringstream lines(metrics);
        for (std::string line; std::getline(lines, line);)
            if (line[0] != '#') text += line + "\n";
        return text + "consumer connects: " + std::to_string(consumer.connects()) + "\n" + gateway.output();
    }
    uint64_t metric(const std::string& sample) const {
        const std::string text = get("/metrics").second;
        const size_t at = text.find(sample + " ");
        return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + sample.size() + 1));
    }

    MosquittoBroker broker;
    MqttTestClient consumer;
    std::string dir, queueDir;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<uint16_t> ports;
    uint16_t httpPort = 0;
    GatewayProcess gateway;
    ScopedMount mount;
};

// Waits for a segment file of `queueDir` to be deleted; false on timeout.
bool waitForSegmentDeletion(int watch, int timeoutMs) {
    const auto until = steady_clock::now() + milliseconds(timeoutMs);
    alignas(inotify_event) char buffer[4096];
    while (steady_clock::now() < until) {
        pollfd fd{watch, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(duration_cast<milliseconds>(until - steady_clock::now()).count())) <= 0)
            continue;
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

TEST_F(GatewayDelivery, KilledAtSegmentDeletionsItNeverPublishesOneSeqWithTwoContents) {
    startReader(1000);
    startReader(1000);
    const std::string config = writeConfig({}, 256 * 1024);  // 32 KiB segments, one every ~70 ms
    fs::create_directories(queueDir);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, queueDir.c_str(), IN_DELETE), 0);
    int kills = 0;
    for (int round = 0; round < 8; ++round) {
        startGateway(config);
        if (waitForSegmentDeletion(watch, 3000)) {
            gateway.stop(SIGKILL);
            ++kills;
        } else {
            gateway.stop(SIGTERM);
        }
    }
    ::close(watch);
    startGateway(config);
    ASSERT_TRUE(waitForMessages(200)) << state();
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    EXPECT_GE(kills, 6) << gateway.output();

    consumer.waitUntil([](const auto&) { return false; }, 300);  // the last of the stop's deliveries
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_EQ(tally.conflicts, 0u) << "seqs used twice";
    for (size_t i = 0; i < 2; ++i) EXPECT_THAT(unexplainedGaps(tally, reader(i)), ::testing::IsEmpty()) << reader(i);
    std::printf("%d kills at a segment deletion; %llu reads of door-1 delivered, seqs up to %llu\n", kills,
                static_cast<unsigned long long>(tally.unique("dock", "door-1")),
                static_cast<unsigned long long>(tally.highestSeq("dock", "door-1")));
}

TEST_F(GatewayDelivery, AFullDiskIsToldOnceDropsTheNewestReadsAndTheyKeepTheirSeqs) {
    if (std::string why = mount.tmpfs(dir + "/disk", 1 << 20); !why.empty())
        GTEST_SKIP() << "no tmpfs can be mounted here (" << why << "): the full disk is not tried";
    startReader(500);
    startGateway(writeConfig());
    ASSERT_TRUE(waitForMessages(200)) << gateway.output();
    ASSERT_TRUE(waitForHealth(200));

    // The broker paused, so that no delivered segment frees room; then every
    // byte the disk has left filled.
    ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
    {
        std::ofstream filler(dir + "/disk/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    // Nothing here may throw or stop the case before the broker goes on,
    // which it does as soon as the fault is told (well within the keepalive).
    const bool told = waitForHealth(503);
    const json health = json::parse(get("/healthz").second, nullptr, false);
    const uint64_t droppedWhileFull = metric("tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"write_error\"}");
    const uint64_t writable = metric("tavoro_gateway_queue_writable{gateway=\"dock\"}");
    ASSERT_EQ(::kill(broker.pid(), SIGCONT), 0);
    ASSERT_TRUE(told) << gateway.output();
    EXPECT_EQ(health["broker"]["connected"], true);  // the queue alone makes it unhealthy
    EXPECT_THAT(health["queue"]["error"].get<std::string>(), HasSubstr("No space left on device")) << health.dump();
    EXPECT_GT(droppedWhileFull, 0u);
    EXPECT_EQ(writable, 0u);
    // Told on the status topic while the disk is still full.
    EXPECT_TRUE(consumer.waitFor("tavoro/dock/door-1/status", "cannot be written", 3000));
    fs::remove(dir + "/disk/filler");
    ASSERT_TRUE(waitForHealth(200)) << gateway.output();
    ASSERT_TRUE(waitForMessages(200)) << state();
    const uint64_t dropped = metric("tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"write_error\"}");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);

    const std::string output = gateway.output();
    EXPECT_EQ(count(output, "cannot be written ("), 1u) << output;
    EXPECT_EQ(count(output, "can be written again"), 1u) << output;
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_EQ(tally.conflicts, 0u);
    // The reads that could not be written left their seqs unused: the
    // consumer sees the gap (the reads refused a seq once the reservation
    // was spent are counted, not seen).
    const auto missing = tally.missing("dock", reader(0));
    EXPECT_FALSE(missing.empty());
    EXPECT_LE(missing.size(), dropped);
}

TEST_F(GatewayDelivery, AQueueDirectoryMadeReadOnlyLeavesAGapThatOutlivesTheRestart) {
    fs::create_directories(queueDir);
    startReader(500);
    const std::string config = writeConfig();
    startGateway(config);
    ASSERT_TRUE(waitForMessages(200)) << gateway.output();
    // Bound after the gateway opened its files: the ones it has open stay
    // writable, new ones (segments, head.json) cannot be made.
    if (std::string why = mount.bind(queueDir); !why.empty())
        GTEST_SKIP() << "no bind mount can be made here (" << why << "): the read-only directory is not tried";
    ASSERT_TRUE(mount.readOnly(true)) << std::strerror(errno);
    ASSERT_TRUE(waitForHealth(503)) << gateway.output();
    EXPECT_THAT(json::parse(get("/healthz").second)["queue"]["error"].get<std::string>(),
                HasSubstr("Read-only file system"));
    std::this_thread::sleep_for(seconds(1));
    const uint64_t firstRun = ReadTally::of(consumer.messages()).highestSeq("dock", reader(0));
    EXPECT_EQ(gateway.stop(SIGTERM), 0);  // head.json cannot be written at the stop either

    mount.undo();
    startGateway(config);
    ASSERT_TRUE(waitForMessages(200)) << state();
    EXPECT_EQ(gateway.stop(SIGTERM), 0);

    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_EQ(tally.conflicts, 0u);
    // The second run goes on past every seq the first may have given: the
    // reads it dropped show as a gap, and the start says which seqs.
    const auto missing = tally.missing("dock", reader(0));
    ASSERT_FALSE(missing.empty()) << gateway.output();
    EXPECT_GT(missing.back(), firstRun);
    EXPECT_THAT(unexplainedGaps(tally, reader(0)), ::testing::IsEmpty()) << gateway.output();
}

TEST_F(GatewayDelivery, QosZeroDeliversBeyondTheFirstWindow) {
    startReader(500);
    startGateway(writeConfig("qos = 0\nmax_inflight = 20\n"));
    ASSERT_TRUE(waitForMessages(300)) << gateway.output();
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    EXPECT_THAT(gateway.output(), HasSubstr("every read was delivered"));
}

// A queue of one segment written by the gateway's own queue code; where
// in it the record of `seq` starts.
uint64_t writeQueue(const std::string& dir, uint64_t reads, uint64_t seq) {
    auto queue = DiskQueue::open(dir, 1 << 20);
    if (!queue) return 0;
    for (uint64_t s = 1; s <= reads; ++s)
        queue.value()->append(QueueRecord{"door-1", s, 1, "tavoro/dock/door-1/reads",
                                          json{{"gateway", "dock"}, {"reader", "door-1"}, {"seq", s}}.dump()});
    queue.value()->flush();
    queue.value()->persist();
    QueueEntry entry;
    while (queue.value()->next(entry))
        if (entry.record.lastSeq == seq) return entry.start;
    return 0;
}

TEST_F(GatewayDelivery, ADamagedQueueIsDeliveredPastTheDamageAndTheLossIsToldInReadsAndSeqs) {
    const uint64_t damaged = writeQueue(queueDir, 300, 150);
    ASSERT_GT(damaged, 0u);
    std::string segment;
    for (const auto& entry : fs::directory_iterator(queueDir))
        if (entry.path().extension() == ".seg") segment = entry.path();
    {
        // One byte of the payload of the read of seq 150 flipped.
        std::fstream file(segment, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(damaged + 60);
        file.seekg(at);
        const char byte = static_cast<char>(file.get() ^ 1);
        file.seekp(at);
        file.put(byte);
    }
    std::ofstream(queueDir + "/0000000000000000000x.seg") << "not a segment";
    ports.push_back(test::freePort());  // a reader that is not there: the queue is delivered all the same
    const std::string config = writeConfig();
    startGateway(config);
    ASSERT_TRUE(waitForUnique(reader(0), 299)) << gateway.output();
    std::this_thread::sleep_for(milliseconds(300));
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_EQ(tally.missing("dock", reader(0)), std::vector<uint64_t>{150});
    EXPECT_EQ(metric("tavoro_gateway_dropped_reads_total{gateway=\"dock\",reason=\"damaged\"}"), 1u);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    const std::string output = gateway.output();
    EXPECT_THAT(output, HasSubstr("0000000000000000000x.seg is no part of the queue"));
    EXPECT_THAT(output, HasSubstr("lost: door-1 seq 150 (1 reads)"));

    // A head.json that says more was delivered than the queue holds: the
    // start is refused with what to do.
    std::ofstream(queueDir + "/head.json") << R"({"delivered": 99999999, "seq": {"door-1": 300}})";
    const auto refused = test::runGateway({"--config", config});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("set \"delivered\" in head.json to 0"));
}

}  // namespace
}  // namespace tavoro::gateway
