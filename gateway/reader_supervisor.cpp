/*
 * Keeps one reader connected and reading, on a thread of its own. run() loops: it connects when
 * the link is closed, ticks the pipeline, sleeps on m_wake, then handles a loss, queued commands
 * or a long silence. Reports bypass the loop and go from the link's callback straight into the
 * pipeline. Other threads reach the loop through submit(), requestStop() and the loss callback,
 * which leave their word under m_mutex and signal m_wake. The done callbacks and the status
 * listener are called with m_mutex released.
 */
#include "reader_supervisor.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>

#include "log.h"
#include "reader_settings.h"

namespace tavoro::gateway {
namespace {

using std::chrono::milliseconds;

// Commands waiting for one reader at most; more are answered "busy" at once,
// so a flood costs neither memory nor the stop's time.
constexpr size_t kMaxPendingCommands = 16;
// Commands run in one pause of inventory at most; then inventory has its
// share (Options::inventoryShare) before the next ones.
constexpr size_t kCommandsPerPause = 4;

// A plain integer, so that the report callback can store the time in m_lastReportNs and run() can
// turn it back into a time_point.
int64_t steadyNs(ReaderSupervisor::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// "2 h 5 min", "3 min 20 s", "4.2 s": how long an outage lasted, for the log.
std::string spoken(std::chrono::system_clock::duration length) {
    // The system clock can be set back during an outage, so a negative length counts as 0. Smaller
    // units are cut, not rounded: 7,500,000 ms is 7500 s and gives "2 h 5 min"; 4,290 ms gives
    // "4.2 s".
    const long long ms = std::max<long long>(0, std::chrono::duration_cast<milliseconds>(length).count());
    const long long s = ms / 1000;
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s % 3600 / 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld.%lld s", s, ms % 1000 / 100);
    }
    return text;
}

}  // namespace

const nlohmann::json& JobContext::settings() const { return m_supervisor.m_settings; }
// Jobs run on the supervisor's thread, which also applies m_settings on a connect, so no lock is
// taken. A value remembered here is sent again at the next connect.
void JobContext::rememberSetting(const std::string& name, const nlohmann::json& value) {
    m_supervisor.m_settings[name] = value;
}
bool JobContext::inventoryWanted() const { return m_supervisor.m_inventoryWanted; }
// Takes effect when runJobs() has finished its commands: inventory is then started if wanted, or
// left stopped.
void JobContext::setInventoryWanted(bool wanted) { m_supervisor.m_inventoryWanted = wanted; }

ReaderSupervisor::ReaderSupervisor(Options options, std::unique_ptr<ReaderLink> link, ReadPipeline& pipeline,
                                   StatusListener onStatus)
    : m_options(std::move(options)),
      m_link(std::move(link)),
      m_pipeline(pipeline),
      m_onStatus(std::move(onStatus)),
      m_backoff(m_options.reconnectMin, m_options.reconnectMax),
      m_inventoryWanted(m_options.reader.inventory),
      m_settings(m_options.reader.settings) {
    m_status.since = std::chrono::system_clock::now();
}

// The thread must be joined before its members go; destroying a joinable std::thread ends the
// process.
ReaderSupervisor::~ReaderSupervisor() {
    requestStop();
    join();
}

void ReaderSupervisor::start() {
    m_thread = std::thread([this] {
        // Linux takes thread names of at most 15 characters and refuses longer ones, so the name
        // is cut; "reader " leaves 8 for the reader's own.
        pthread_setname_np(pthread_self(), ("reader " + name()).substr(0, 15).c_str());  // for top -H and perf
        run();
    });
}

void ReaderSupervisor::requestStop(StopFor why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first reason stands, except that a gateway stop overrides a replacement, since no
    // reconnect will follow. A removal followed by a gateway stop is still told as a removal.
    if (!m_stopping || (m_stopFor == StopFor::Replacement && why == StopFor::GatewayStop)) m_stopFor = why;
    m_stopping = true;
    m_wake.notify_all();
}

// The caller holds m_mutex, which guards m_stopFor.
std::string ReaderSupervisor::stopRefusal() const {
    switch (m_stopFor) {
        case StopFor::Removal: return "reader " + name() + " was removed from the configuration";
        case StopFor::Replacement:
            return "reader " + name() + " is reconnecting with new settings; send the command again";
        case StopFor::GatewayStop: break;
    }
    return "the gateway is stopping";
}

void ReaderSupervisor::join() {
    if (m_thread.joinable()) m_thread.join();
}

ReaderStatus ReaderSupervisor::status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

// A refused command is answered at once on the caller's thread, an accepted one later on the
// supervisor's. The lock is released before done() is called, so the callback may use this object
// again without a deadlock.
void ReaderSupervisor::submit(Job job, Done done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) {
        const std::string why = stopRefusal();
        lock.unlock();
        done(Outcome::failure(why));
        return;
    }
    // During a connect attempt it waits for the attempt's end, offline or not.
    if (m_status.state == ReaderState::Offline && !m_attempting) {
        const std::string why = "reader " + name() + " is offline" +
                                (m_status.error.empty() ? std::string() : " (" + m_status.error + ")");
        lock.unlock();
        done(Outcome::failure(why));
        return;
    }
    if (m_jobs.size() >= kMaxPendingCommands) {
        const std::string why = "reader " + name() + " is busy: " + std::to_string(m_jobs.size()) +
                                " commands wait for it already; send this one again later";
        lock.unlock();
        done(Outcome::failure(why));
        return;
    }
    m_jobs.push_back(Pending{std::move(job), std::move(done)});
    m_wake.notify_all();
}

// Takes the oldest commands first and moves them out under the lock, so the caller can run or
// answer them without it.
std::deque<ReaderSupervisor::Pending> ReaderSupervisor::takeJobs(size_t most) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Pending> jobs;
    while (!m_jobs.empty() && jobs.size() < most) {
        jobs.push_back(std::move(m_jobs.front()));
        m_jobs.pop_front();
    }
    return jobs;
}

void ReaderSupervisor::answerAll(const std::string& reason) {
    for (auto& pending : takeJobs(SIZE_MAX)) pending.done(Outcome::failure(reason));
}

bool ReaderSupervisor::stopping() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void ReaderSupervisor::setState(ReaderState state, const std::string& error) {
    ReaderStatus copy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A command waiting for a connect attempt's end sees its outcome.
        m_attempting = false;
        const bool changed = m_status.state != state || m_status.error != error;
        // Nothing is announced when state, error and inventory are all as before. The first call
        // passes even if it changes nothing, because m_announced is still false.
        if (m_announced && !changed && m_status.inventory == m_inventoryRunning) return;
        // `since` is when the state began: a new error text in the same
        // state (another cause while offline) keeps it.
        if (m_status.state != state || !m_announced) m_status.since = std::chrono::system_clock::now();
        m_announced = true;
        m_status.state = state;
        m_status.error = error;
        m_status.inventory = m_inventoryRunning;
        copy = m_status;
    }
    // The listener gets a copy outside the lock, so it may call status() or submit().
    if (m_onStatus) m_onStatus(name(), copy);
}

Outcome ReaderSupervisor::startInventory() {
    // Stamped before the start, so that silence is measured from here and not from the last report
    // of an earlier run. Stamping afterwards could overwrite the time of a report that had already
    // come in.
    m_lastReportNs.store(steadyNs(Clock::now()));
    Outcome started = m_link->startInventory([this](const TagReport* reports, size_t count) {
        const auto now = Clock::now();
        // Relaxed is enough: the value is a time on its own, and no other data is read on the
        // strength of it.
        m_lastReportNs.store(steadyNs(now), std::memory_order_relaxed);
        m_pipeline.take(reports, count, now);
    });
    m_inventoryRunning = started.ok();
    return started;
}

Outcome ReaderSupervisor::connectOnce() {
    uint64_t connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = ++m_connection;
        m_lostReason.clear();
        m_attempting = true;  // until the attempt's outcome is the state (setState)
    }
    return attemptConnect(connection);
}

// A failure after open() returns with m_open set and the link still open; run() closes it.
Outcome ReaderSupervisor::attemptConnect(uint64_t connection) {
    // A loss told late, after the link was closed and opened again, is not this link's.
    auto onLost = [this, connection](const std::string& reason) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first reason is kept, as later ones are often its consequences. An empty
        // m_lostReason means no loss, hence the substitute text for an empty reason.
        if (connection != m_connection || !m_lostReason.empty()) return;
        m_lostReason = reason.empty() ? "link lost" : reason;
        m_wake.notify_all();
    };
    Outcome opened = m_link->open(milliseconds(m_options.reader.connectTimeoutMs), onLost);
    if (!opened) return opened;
    m_open = true;
    Outcome applied = applySettings(*m_link, m_settings);
    if (!applied) return applied;
    // A port that accepts is not a reader that works (one hung with its port
    // open accepts too): online only once it has answered on this link.
    if (m_settings.empty()) {
        // With settings to apply, the replies to them serve as the proof; with none, one power
        // query does.
        auto answered = m_link->power();
        if (!answered) return Outcome::failure("connected, but the reader does not answer: " + answered.error());
    }
    if (m_inventoryWanted) {
        Outcome started = startInventory();
        if (!started) return Outcome::failure("inventory did not start: " + started.error());
    }
    return Outcome::success();
}

// Takes the reader offline but does not wait; the retry delay is up to run().
void ReaderSupervisor::lose(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new number before close() makes onLost ignore whatever the old link still reports.
        ++m_connection;
        m_lostReason.clear();
    }
    if (m_open) m_link->close();
    m_open = false;
    m_inventoryRunning = false;
    // Comes after close(), so that the last reports are in the pipeline when its open windows and
    // batch are emptied.
    m_pipeline.flush();
    logWarning("reader %s: offline: %s", name().c_str(), reason.c_str());
    m_failedAttempts = 0;
    // The state goes first: from then on submit() refuses commands by itself, and answerAll()
    // clears those queued before. The other way round, a command arriving between the two would be
    // left in the queue.
    setState(ReaderState::Offline, reason);
    answerAll("reader " + name() + " is offline (" + reason + ")");
}

void ReaderSupervisor::waitBeforeRetry(milliseconds delay) {
    // The end is fixed once, so answering commands does not lengthen the wait. A stop cuts it
    // short.
    const auto until = Clock::now() + delay;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping && Clock::now() < until) {
        m_wake.wait_until(lock, until, [&] { return m_stopping || !m_jobs.empty(); });
        if (!m_jobs.empty()) {
            const std::string why = "reader " + name() + " is offline (" + m_status.error + ")";
            std::deque<Pending> jobs;
            jobs.swap(m_jobs);
            lock.unlock();
            for (auto& pending : jobs) pending.done(Outcome::failure(why));
            lock.lock();
        }
    }
}

void ReaderSupervisor::runJobs() {
    std::deque<Pending> jobs = takeJobs(kCommandsPerPause);
    if (jobs.empty()) return;
    const auto began = Clock::now();
    const bool wasRunning = m_inventoryRunning;
    if (wasRunning) {
        Outcome stopped = m_link->stopInventory();
        m_inventoryRunning = false;
        if (!stopped) {
            const std::string reason = "inventory did not stop for a command: " + stopped.error();
            // These commands have already left the queue, so answerAll() in lose() would not reach
            // them.
            for (auto& pending : jobs) pending.done(Outcome::failure("reader " + name() + ": " + reason));
            lose(reason);
            return;
        }
    }
    // Each is answered as soon as it is done; a stop asked meanwhile ends the rest.
    for (auto& pending : jobs) {
        if (stopping()) {
            std::string why;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                why = stopRefusal();
            }
            pending.done(Outcome::failure(why));
            continue;
        }
        JobContext context(*this, *m_link);
        // Result has no empty state to start from, so it begins as a failure that the job's result
        // or an exception replaces.
        Result<nlohmann::json> result = Outcome::failure("the command failed");
        try {
            result = pending.job(context);
        } catch (const std::exception& e) {
            result = Outcome::failure(std::string("the command failed: ") + e.what());
        }
        pending.done(result);
    }
    // Looks at what is wanted now, not at wasRunning, because a command may have switched
    // inventory on or off.
    if (m_inventoryWanted) {
        Outcome started = startInventory();
        if (!started) {
            lose("inventory did not resume after a command: " + started.error());
            return;
        }
        // Inventory runs at least as long as the pause it has just had: with a share of 200 ms and
        // a pause of 300 ms, the next commands wait 300 ms.
        m_commandsAfter = Clock::now() + std::max<Clock::duration>(m_options.inventoryShare, Clock::now() - began);
    }
    if (wasRunning != m_inventoryRunning) setState(ReaderState::Online, "");
}

// Commands need inventory stopped, so it is interrupted for one query. The restart stamps
// m_lastReportNs anew, which puts the next probe a full silentMs away.
void ReaderSupervisor::probeSilence() {
    const milliseconds silent(m_options.reader.silentMs);
    Outcome stopped = m_link->stopInventory();
    m_inventoryRunning = false;
    if (!stopped) {
        lose("no reports for " + std::to_string(silent.count()) + " ms and inventory did not stop: " + stopped.error());
        return;
    }
    // A reader with no tag in its field is silent too: one answer shows it is there.
    auto power = m_link->power();
    if (!power) {
        lose("no reports for " + std::to_string(silent.count()) + " ms and no answer: " + power.error());
        return;
    }
    if (m_inventoryWanted) {
        Outcome started = startInventory();
        if (!started) lose("inventory did not restart after a silence: " + started.error());
    }
}

void ReaderSupervisor::run() {
    // `connecting` is the first attempt only: the retries of an outage keep
    // the reader `offline` (with the latest attempt's error), so that a
    // reader away for days neither flaps nor publishes at every retry.
    setState(ReaderState::Connecting, "");
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) break;
        }
        if (!m_open) {
            Outcome connected = connectOnce();
            if (!connected) {
                // The attempt may have failed after the link was opened, at a setting or at the
                // inventory start.
                if (m_open) m_link->close();
                m_open = false;
                m_inventoryRunning = false;
                ++m_failedAttempts;
                const milliseconds delay = m_backoff.next();
                // The outage is told once, when it begins (a loss tells it in lose()); each retry at debug.
                if (m_failedAttempts == 1 && !m_everOnline) {
                    logWarning("reader %s: offline: %s", name().c_str(), connected.error().c_str());
                } else {
                    logDebug("reader %s: connect attempt %" PRIu64 " failed: %s; the next in %lld ms", name().c_str(),
                             m_failedAttempts, connected.error().c_str(), static_cast<long long>(delay.count()));
                }
                // Ends the attempt for submit() before the commands that waited for its outcome
                // are answered.
                setState(ReaderState::Offline, connected.error());
                answerAll("reader " + name() + " is offline (" + connected.error() + ")");
                waitBeforeRetry(delay);
                continue;
            }
            m_backoff.reset();
            // Read before setState() below replaces `since`, which still holds the start of the
            // outage.
            ReaderStatus before = status();
            if (before.state == ReaderState::Offline) {
                logInfo("reader %s: online%s after %s offline (%" PRIu64 " failed connect attempts)", name().c_str(),
                        m_everOnline ? " again" : "", spoken(std::chrono::system_clock::now() - before.since).c_str(),
                        m_failedAttempts);
            } else {
                logInfo("reader %s: online (%s)", name().c_str(), m_options.reader.address.text().c_str());
            }
            m_failedAttempts = 0;
            // The first time online is not a reconnect.
            if (m_everOnline) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_status.reconnects;
            }
            m_everOnline = true;
            setState(ReaderState::Online, "");
        }

        std::optional<Clock::time_point> tickDue = m_pipeline.tick(Clock::now());
        // A report taken during the wait does not wake this loop, so the wait is capped at 500 ms
        // to notice new pipeline deadlines and a later silence limit.
        Clock::time_point until = Clock::now() + milliseconds(500);
        if (tickDue) until = std::min(until, *tickDue);
        const milliseconds silent(m_options.reader.silentMs);
        Clock::time_point silenceDue = Clock::time_point::max();
        if (m_inventoryRunning) {
            silenceDue = Clock::time_point(std::chrono::nanoseconds(m_lastReportNs.load())) + silent;
            until = std::min(until, silenceDue);
        }
        std::string lost;
        bool jobs = false;
        {
            // Commands wait while inventory has its share after the last ones.
            const bool commandsMayRun = !m_inventoryRunning || Clock::now() >= m_commandsAfter;
            if (!commandsMayRun) until = std::min(until, m_commandsAfter);
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested under m_mutex, where the signalling threads also set their
            // flags, so a signal sent just before the wait is not missed.
            m_wake.wait_until(lock, until, [&] {
                return m_stopping || (commandsMayRun && !m_jobs.empty()) || !m_lostReason.empty();
            });
            if (m_stopping) break;
            lost = m_lostReason;
            m_lostReason.clear();
            // The time is read afresh, since inventory's share may have run out during the wait.
            jobs = !m_jobs.empty() && (!m_inventoryRunning || Clock::now() >= m_commandsAfter);
        }
        // A loss goes before commands; lose() answers the queued ones as offline.
        if (!lost.empty()) {
            lose(lost);
            waitBeforeRetry(m_backoff.next());
            continue;
        }
        // Silence is measured again after the wait, because reports may have moved m_lastReportNs
        // meanwhile.
        if (jobs) {
            runJobs();
        } else if (m_inventoryRunning &&
                   Clock::time_point(std::chrono::nanoseconds(m_lastReportNs.load())) + silent <= Clock::now()) {
            probeSilence();
        }
        // A command or the silence probe may have ended in lose(), so the retry delay applies here
        // too.
        if (!m_open) waitBeforeRetry(m_backoff.next());
    }

    if (m_open) {
        // Stopping hands over the reports already taken from the reader, so the flush below can
        // include them.
        if (m_inventoryRunning) m_link->stopInventory();
        m_link->close();
    }
    m_open = false;
    m_inventoryRunning = false;
    m_pipeline.flush();
    std::string refusal;
    StopFor why;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refusal = stopRefusal();
        why = m_stopFor;
    }
    // With m_stopping set submit() queues nothing more, so this empties the queue for good.
    answerAll(refusal);
    setState(ReaderState::Offline, why == StopFor::Removal       ? "removed"
                                   : why == StopFor::Replacement ? "reconnecting with new settings"
                                                                 : "gateway stopped");
}

}  // namespace tavoro::gateway
