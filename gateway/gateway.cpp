/*
 * Builds the gateway's parts and joins them into one flow: each reader's supervisor feeds a
 * pipeline, the pipeline appends to the disk queue, and the MQTT forwarder sends what the queue
 * holds. Commands go the other way, from the forwarder through a dispatcher to the supervisors.
 * start() builds the parts before it starts the server, the forwarder and the readers; reload()
 * swaps single readers while the rest run on; stop() ends the readers before the forwarder, so
 * that their last reads can still go out. m_readersMutex guards the reader lists, m_statusMutex
 * the last statuses and the queue's fault.
 */
#include "gateway.h"

#include <httplib.h>

#include <algorithm>
#include <thread>

#include "http_server.h"
#include "json_input.h"
#include "log.h"
#include "process_metrics.h"

namespace tavoro::gateway {

// Reads go to the queue, whose writer puts them on disk and wakes the
// forwarder to send them.
class Gateway::QueueSink : public RecordSink {
public:
    explicit QueueSink(DiskQueue& queue) : m_queue(queue) {}
    void append(QueueRecord record) override { m_queue.append(std::move(record)); }
    // The first call just compares seq with the reservation. The second wakes the queue's writer
    // and waits up to a second for a renewal: with 50 reserved, seq 50 passes at once, while 51
    // waits if nothing was renewed yet. On false, waitForSeq() has already counted the read as
    // dropped.
    bool reserveSeq(const std::string& reader, uint64_t seq) override {
        return m_queue.reserveSeq(reader, seq) || m_queue.waitForSeq(reader, seq);
    }

private:
    DiskQueue& m_queue;
};

// One reader's parts. Shared with the command dispatcher, which may still
// hold a reader that a reload took away: the supervisor goes first, then
// the pipeline it feeds.
struct Gateway::Reader {
    ReaderConfig config;
    // Must stay declared before the supervisor: members are destroyed in reverse order, and
    // makeReader() gives the supervisor a reference to this pipeline.
    std::unique_ptr<ReadPipeline> pipeline;
    std::unique_ptr<ReaderSupervisor> supervisor;
};

// m_topics reads m_config, since the parameter has been moved from by then; m_config must
// therefore be declared first in the class.
Gateway::Gateway(GatewayConfig config, ReaderLinkFactory readers)
    : m_config(std::move(config)), m_linkFactory(std::move(readers)), m_topics{m_config.mqtt.prefix, m_config.id} {}

// A zero budget puts the forwarder's deadline at now, so a caller who wants queued reads delivered
// calls stop() with a budget first.
Gateway::~Gateway() {
    if (m_started && !m_stopped) stop(std::chrono::milliseconds(0));
}

void Gateway::addHttpRoutes(HttpRoutes routes) { m_httpRoutes.push_back(std::move(routes)); }

void Gateway::setHttpViewCheck(HttpCheck check) { m_httpViewCheck = std::move(check); }

// Each step that can be refused returns its failure before m_started is set, so after a failed
// start stop() and the destructor have nothing to end.
Outcome Gateway::start() {
    auto password = readPassword(m_config.mqtt);
    if (!password) return Outcome::failure(password.error());
    auto queue = DiskQueue::open(m_config.queue.dir, m_config.queue.maxBytes);
    if (!queue) return Outcome::failure(queue.error());
    m_queue = std::move(queue.value());
    std::vector<std::string> readerNames;
    for (const ReaderConfig& reader : m_config.readers) readerNames.push_back(reader.name);
    // Comes before makeReader(), which takes each pipeline's starting point from the lease made
    // here. For a reader whose last seq was 120, it records 170 as reserved and at least 620 for a
    // start after a reboot.
    Outcome seqs = m_queue->beginSeqs(readerNames);
    if (!seqs) return seqs;
    // May be called before the forwarder exists: m_statuses is still empty then, so onQueueFault()
    // stores the fault and publishes nothing.
    m_queue->setFaultListener([this](const std::string& fault) { onQueueFault(fault); });
    m_sink = std::make_unique<QueueSink>(*m_queue);

    if (!m_config.http.listen.empty()) {
        GatewayHttpServer::Limits limits;
        limits.maxBodyBytes = kMaxCommandBytes;
        // Every page watching holds a connection: the others keep some of their own.
        limits.connections = m_config.console.maxStreams + kHttpConnectionsBesideStreams;
        m_http = std::make_unique<GatewayHttpServer>(limits, m_config.http.host);
        if (m_config.http.https())
            if (auto why = m_http->useTls(m_config.http.certFile, m_config.http.keyFile)) return Outcome::failure(*why);
        m_http->Get("/healthz", [this](const httplib::Request& request, httplib::Response& response) {
            if (m_httpViewCheck && !m_httpViewCheck(request, response)) return;
            // One snapshot serves both the status code and the body, so the two cannot disagree.
            const GatewaySnapshot now = snapshot();
            response.status = healthy(now) ? 200 : 503;
            response.set_content(safeDump(healthObject(now), 2) + "\n", "application/json");
        });
        m_http->Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
            if (m_httpViewCheck && !m_httpViewCheck(request, response)) return;
            std::string text = metricsText(snapshot());
            if (const auto process = readProcessStats()) text += processMetricsText(*process);
            response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
        });
        for (const auto& routes : m_httpRoutes) routes(*m_http);
        // Binding here rather than on the server's thread lets a port already in use fail start()
        // itself; the thread later only accepts.
        if (!m_http->bind(m_config.http.host, m_config.http.port))
            return Outcome::failure("http.listen: cannot listen on " + m_config.http.listen + ": " +
                                    std::strerror(errno));
        m_httpPort = m_config.http.port;
    }

    MqttForwarder::Options mqtt;
    mqtt.mqtt = m_config.mqtt;
    mqtt.password = password.value();
    mqtt.topics = m_topics;
    mqtt.reconnectMin = std::chrono::milliseconds(m_config.reconnectMinMs);
    mqtt.reconnectMax = std::chrono::milliseconds(m_config.reconnectMaxMs);
    if (m_config.mqtt.tls.enabled) {
        auto tls = BrokerTls::make(m_config.mqtt.tls, m_config.mqtt.host);
        if (!tls) return Outcome::failure(tls.error());
        mqtt.tls = std::move(tls.value());
    }
    m_forwarder = std::make_unique<MqttForwarder>(std::move(mqtt), *m_queue, &m_events,
                                                  [this](InboundCommand command) { onCommand(std::move(command)); });

    std::vector<std::shared_ptr<ReaderSupervisor>> supervisors;
    for (const ReaderConfig& reader : m_config.readers) {
        m_readers.push_back(makeReader(reader));
        // This shared_ptr points at the supervisor but owns the whole Reader, so a command still
        // holding it keeps the pipeline alive as well.
        supervisors.emplace_back(m_readers.back(), m_readers.back()->supervisor.get());
    }
    // Must exist before the forwarder starts, because onCommand() uses m_commands without a null
    // check.
    m_commands = std::make_unique<CommandDispatcher>(std::vector<ReaderSupervisor*>{});
    m_commands->setReaders(supervisors);

    m_started = true;
    if (m_http) m_httpThread = std::thread([this] {
        m_http->listen_after_bind();
        m_httpEnded = true;
    });
    m_forwarder->start();
    for (auto& reader : m_readers) reader->supervisor->start();
    return Outcome::success();
}

// Builds a reader without starting it. The reader needs its seq lease first: without one,
// reserveSeq() lets every seq through unchecked. A previous reader of the same name must have been
// joined, or both would hand out the same seqs.
std::shared_ptr<Gateway::Reader> Gateway::makeReader(const ReaderConfig& config) {
    auto reader = std::make_shared<Reader>();
    reader->config = config;
    PipelineOptions options{m_config.id, config.name, m_topics.reads(config.name), config.dedupMs, config.batchMax,
                            config.batchMs};
    reader->pipeline = std::make_unique<ReadPipeline>(options, m_queue->lastSeq(config.name), *m_sink, &m_events);
    ReaderSupervisor::Options supervision{config, std::chrono::milliseconds(m_config.reconnectMinMs),
                                          std::chrono::milliseconds(m_config.reconnectMaxMs)};
    reader->supervisor = std::make_unique<ReaderSupervisor>(
        supervision, m_linkFactory(config.address), *reader->pipeline,
        [this](const std::string& name, const ReaderStatus& status) { onReaderStatus(name, status); });
    return reader;
}

// Applies the reader changes and stopTimeoutMs; other settings in next are not taken over here.
// Readers that could not be started come back as problems, and the rest of the reload still goes
// through.
std::vector<std::string> Gateway::reload(const GatewayConfig& next, const ConfigDiff& diff) {
    std::vector<std::string> problems;
    if (!m_started || m_stopped || m_stopRequested) return problems;
    m_config.stopTimeoutMs = next.stopTimeoutMs;
    if (!diff.readersChange()) return problems;
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    // The removed and the changed stop together, as at a stop; their reads
    // go to the queue, which the forwarder goes on delivering.
    std::vector<std::shared_ptr<Reader>> removed, replaced;
    {
        std::lock_guard<std::mutex> lock(m_readersMutex);
        std::vector<std::shared_ptr<Reader>> staying;
        for (auto& reader : m_readers) {
            if (listed(diff.removed, reader->config.name)) {
                reader->supervisor->requestStop(ReaderSupervisor::StopFor::Removal);
                removed.push_back(reader);
            } else if (listed(diff.changed, reader->config.name)) {
                reader->supervisor->requestStop(ReaderSupervisor::StopFor::Replacement);
                replaced.push_back(reader);
            } else {
                staying.push_back(reader);
            }
        }
        // They leave m_readers but are not joined yet; on this list requestStop() still reaches
        // them.
        m_retiring.insert(m_retiring.end(), removed.begin(), removed.end());
        m_retiring.insert(m_retiring.end(), replaced.begin(), replaced.end());
        m_readers.swap(staying);
    }
    std::vector<std::shared_ptr<ReaderSupervisor>> commandTargets;
    {
        std::lock_guard<std::mutex> lock(m_readersMutex);
        for (auto& reader : m_readers) commandTargets.emplace_back(reader, reader->supervisor.get());
    }
    m_commands->setReaders(commandTargets);
    retire(std::move(removed), "removed");
    // Joining comes before makeReader() for the same name: if the old pipeline ends at seq 120,
    // the new one is given 120 to go on from.
    retire(std::move(replaced), "reconnecting with new settings");
    {
        // A removed reader's retained status stays "removed" on the broker;
        // a queue fault told later is no longer its own.
        std::lock_guard<std::mutex> lock(m_statusMutex);
        for (const std::string& name : diff.removed) m_statuses.erase(name);
    }

    // The added ones get seqs of their own first (a changed one keeps its).
    std::vector<std::string> starting = diff.added;
    starting.insert(starting.end(), diff.changed.begin(), diff.changed.end());
    m_queue->requestSeqs(diff.added);
    // Changed readers hold a lease already, so the wait is really for the added ones.
    const bool leased = m_queue->awaitSeqs(starting, std::chrono::seconds(2));
    std::vector<std::shared_ptr<Reader>> started;
    {
        std::lock_guard<std::mutex> lock(m_readersMutex);
        std::vector<std::shared_ptr<Reader>> ordered;
        std::vector<ReaderConfig> running;
        for (const ReaderConfig& config : next.readers) {
            auto kept = std::find_if(m_readers.begin(), m_readers.end(),
                                     [&](const auto& reader) { return reader->config.name == config.name; });
            if (kept != m_readers.end()) {
                ordered.push_back(*kept);
                running.push_back((*kept)->config);
                continue;
            }
            if (!listed(starting, config.name)) continue;
            // requestStop() sets this flag under the same mutex. Either the loop sees it here, or
            // requestStop() runs after the swap and the starts below and finds the new readers in
            // m_readers.
            if (m_stopRequested) {
                problems.push_back("reader " + config.name + ": not started: the gateway is stopping");
                continue;
            }
            // The joint wait failing does not hold everyone back: each reader is asked for again
            // without waiting, so a changed one starts even when an added one still has no lease.
            if (!leased && !m_queue->awaitSeqs({config.name}, std::chrono::milliseconds(0))) {
                problems.push_back("reader " + config.name +
                                   ": not started: the queue did not reserve its seqs within 2 s (the log may "
                                   "say why); a later reload tries again");
                continue;
            }
            ordered.push_back(makeReader(config));
            running.push_back(config);
            started.push_back(ordered.back());
        }
        m_readers.swap(ordered);
        // Records what really runs, leaving out readers that were not started.
        m_config.readers = std::move(running);
        commandTargets.clear();
        for (auto& reader : m_readers) commandTargets.emplace_back(reader, reader->supervisor.get());
        ReadersChanged listed;
        for (const ReaderConfig& config : m_config.readers) listed.readers.push_back(config.name);
        // Published with m_readersMutex held, so a handler must not call snapshot(), which locks
        // the same mutex.
        m_events.publish(listed);
        for (auto& reader : started) reader->supervisor->start();
    }
    m_commands->setReaders(commandTargets);
    return problems;
}

// Expects readers already asked to stop and listed in m_retiring. As all were asked beforehand,
// the joins take about as long as the slowest reader, not the sum. The totals are logged after the
// joins, when they are final.
void Gateway::retire(std::vector<std::shared_ptr<Reader>> readers, const char* why) {
    for (auto& reader : readers) reader->supervisor->join();
    for (auto& reader : readers)
        logInfo("reader %s: %llu reads taken, last seq %llu; %s", reader->config.name.c_str(),
                static_cast<unsigned long long>(reader->pipeline->reportsTaken()),
                static_cast<unsigned long long>(reader->pipeline->lastSeq()), why);
    std::lock_guard<std::mutex> lock(m_readersMutex);
    for (auto& reader : readers) m_retiring.erase(std::find(m_retiring.begin(), m_retiring.end(), reader));
}

void Gateway::requestStop() {
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_stopRequested = true;
    for (auto& reader : m_readers) reader->supervisor->requestStop();
    for (auto& reader : m_retiring) reader->supervisor->requestStop();
}

// A reader's retained status carries the queue's fault as its error while
// the reader itself has none: its reads are being dropped.
// Runs on the MQTT thread: whatever one message does must not end the program.
void Gateway::onCommand(InboundCommand command) {
    const std::string replyTopic = m_topics.commandReply(command.reader);
    // Refusals made at once (malformed, busy, offline, stopping) come as fast
    // as a flood sends; past a rate they go unanswered, so that their replies
    // never fill the connection ahead of the reads. Replies of commands that
    // ran come later, from the reader's thread, and are always sent.
    const auto caller = std::this_thread::get_id();
    // Shared because the dispatcher may keep a copy of send after onCommand() has returned, and
    // atomic because a reader's thread may read it.
    auto inside = std::make_shared<std::atomic<bool>>(true);
    auto send = [this, caller, inside, replyTopic, responseTopic = command.responseTopic,
                 correlation = command.correlation](const nlohmann::json& reply) {
        // Both tests are needed: a reader's thread may answer while onCommand() is still running,
        // and a later reply may come on this same thread. Neither is an immediate refusal.
        const bool atOnce = inside->load() && std::this_thread::get_id() == caller;
        if (atOnce && !takeRefusalToken()) return;
        m_forwarder->sendReply(replyTopic, CommandDispatcher::replyText(reply), responseTopic, correlation);
    };
    try {
        // A response topic among the gateway's own would let a reply pass
        // for reads or statuses: refused, answered on the reply topic only.
        const std::string& own = m_topics.prefix;
        // The slash keeps similar names apart: with prefix "gw", the topics "gw" and "gw/x" are
        // refused, while "gw2/x" passes.
        if (command.responseTopic == own || command.responseTopic.compare(0, own.size() + 1, own + "/") == 0) {
            const std::string why = "the response topic \"" + shortText(command.responseTopic, 100) +
                                    "\" is under the gateway's prefix " + own + "/; give one outside it";
            if (takeRefusalToken())
                m_forwarder->sendReply(replyTopic,
                                       CommandDispatcher::replyText(CommandDispatcher::refusal(command.reader, why)),
                                       {}, {});
        } else {
            m_commands->dispatchText(command.payload, command.reader, send);
        }
    } catch (const std::exception& e) {
        logError("a command for %s could not be handled: %s", shortText(command.reader, 64).c_str(), e.what());
        send(CommandDispatcher::internalErrorReply(command.reader));
    }
    inside->store(false);
}

// A token bucket that holds at most one second's worth: at a rate of 20, 50 ms earn one token, and
// a long quiet spell still allows no more than 20 at once. It needs no lock, since calls come only
// from the thread running onCommand().
bool Gateway::takeRefusalToken() {
    const auto now = std::chrono::steady_clock::now();
    const double earned = std::chrono::duration<double>(now - m_refusalsCounted).count() * kRefusalsPerSecond;
    m_refusalsCounted = now;
    m_refusalTokens = std::min<double>(kRefusalsPerSecond, m_refusalTokens + earned);
    if (m_refusalTokens >= 1) {
        m_refusalTokens -= 1;
        return true;
    }
    // The increment stands first so that it runs for each drop. The first one is logged at once,
    // later ones at most every 10 s, with the running total.
    if (++m_refusalsDropped == 1 || now - m_refusalsLogged > std::chrono::seconds(10)) {
        logWarning("commands arrive faster than they can be refused; %llu refusals not sent so far",
                   static_cast<unsigned long long>(m_refusalsDropped));
        m_refusalsLogged = now;
    }
    return false;
}

void Gateway::onReaderStatus(const std::string& reader, const ReaderStatus& status) {
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        auto known = m_statuses.find(reader);
        // The retained payload carries state, since and error: a change of
        // anything else (inventory paused for a command) is no new status.
        const bool told = known != m_statuses.end() && known->second.state == status.state &&
                          known->second.since == status.since && known->second.error == status.error;
        m_statuses[reader] = status;
        // Publishing under the lock keeps the retained payloads in the order of the stored
        // statuses, also against onQueueFault() on another thread.
        if (!told) publishStatus(reader, status);
    }
    // Sent for every status, told or not, so subscribers do learn of inventory changes.
    m_events.publish(ReaderStateChanged{reader, status});
}

void Gateway::onQueueFault(const std::string& fault) {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_queueFault = fault;
    for (const auto& [reader, status] : m_statuses) publishStatus(reader, status);
}

// Call with m_statusMutex held. The status is a copy, so the queue's fault does not get into
// m_statuses and disappears with the next publish after it clears; a reader's own error takes
// precedence.
void Gateway::publishStatus(const std::string& reader, ReaderStatus status) {
    if (status.error.empty()) status.error = m_queueFault;
    m_forwarder->setRetained(m_topics.readerStatus(reader), statusObject(status).dump());
}

bool Gateway::stop(std::chrono::milliseconds budget) {
    if (!m_started || m_stopped) return true;
    m_stopped = true;
    // Set before the joins, which are not cut short by it but use up the budget: of 5000 ms, joins
    // taking 1200 leave the forwarder 3800.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    requestStop();
    // reload() has returned: the list no longer changes.
    for (auto& reader : m_readers) reader->supervisor->join();
    const bool delivered = m_forwarder->shutdown(deadline);
    // The server goes last, so health and metrics can still be asked for while the forwarder
    // delivers.
    if (m_http) {
        // httplib ignores a stop that comes before its accept loop has begun,
        // and that loop then serves for ever: a stop right after a start
        // waits for the loop (or its end) first.
        while (!m_http->is_running() && !m_httpEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_http->stop();
        if (m_httpThread.joinable()) m_httpThread.join();
    }
    return delivered;
}

bool Gateway::mqttThreadAlive(std::chrono::milliseconds within) const {
    return m_forwarder && std::chrono::steady_clock::now() - m_forwarder->lastTurn() < within;
}

// The parts are read one after another, not at one instant, so counts may differ by what happened
// in between. Readers being retired are no longer listed.
GatewaySnapshot Gateway::snapshot() const {
    GatewaySnapshot snapshot;
    snapshot.gateway = m_config.id;
    snapshot.brokerUrl = m_config.mqtt.url;
    if (m_forwarder) {
        snapshot.mqtt = m_forwarder->counts();
        snapshot.brokerError = m_forwarder->lastError();
    }
    if (m_queue) {
        snapshot.queue = m_queue->counts();
        snapshot.queueError = m_queue->writeFault();
    }
    std::lock_guard<std::mutex> lock(m_readersMutex);
    for (const auto& each : m_readers) {
        ReaderSnapshot reader;
        reader.name = each->config.name;
        reader.address = each->config.address.text();
        reader.status = each->supervisor->status();
        reader.reportsTaken = each->pipeline->reportsTaken();
        reader.lastSeq = each->pipeline->lastSeq();
        reader.skippedSeqs = m_queue->skippedSeqs(reader.name);
        reader.overruns = each->supervisor->overruns();
        snapshot.readers.push_back(std::move(reader));
    }
    if (m_commands) snapshot.commands = m_commands->counts();
    return snapshot;
}

}  // namespace tavoro::gateway
