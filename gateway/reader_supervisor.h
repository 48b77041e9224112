// Keeps one reader connected and inventorying, on a thread of its own:
// opens the link, applies the configured settings, starts continuous
// inventory and hands every report to the reader's pipeline; notices a
// lost link (the link says so, or the reader stays silent and does not
// answer a probe), reconnects with backoff and applies the settings again.
// Commands run on this thread too, between pausing and resuming inventory.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backoff.h"
#include "config.h"
#include "events.h"
#include "read_pipeline.h"
#include "reader_link.h"

namespace tavoro::gateway {

class ReaderSupervisor;

// What a command sees while it runs on the reader's thread.
class JobContext {
public:
    JobContext(ReaderSupervisor& supervisor, ReaderLink& link) : m_supervisor(supervisor), m_link(link) {}
    ReaderLink& link() { return m_link; }
    // The settings applied on every connect (a `set` replaces one).
    const nlohmann::json& settings() const;
    void rememberSetting(const std::string& name, const nlohmann::json& value);
    // Whether inventory runs once the command is done (and after reconnects).
    bool inventoryWanted() const;
    void setInventoryWanted(bool wanted);

private:
    ReaderSupervisor& m_supervisor;
    ReaderLink& m_link;
};

class ReaderSupervisor {
public:
    using Clock = std::chrono::steady_clock;
    using StatusListener = std::function<void(const std::string& reader, const ReaderStatus& status)>;
    using Job = std::function<Result<nlohmann::json>(JobContext&)>;
    using Done = std::function<void(const Result<nlohmann::json>&)>;

    struct Options {
        ReaderConfig reader;
        std::chrono::milliseconds reconnectMin{500};
        std::chrono::milliseconds reconnectMax{30000};
        // After commands, inventory runs at least this long (and as long as
        // they took) before the next ones: a reader kept busy still reads.
        std::chrono::milliseconds inventoryShare{100};
    };

    ReaderSupervisor(Options options, std::unique_ptr<ReaderLink> link, ReadPipeline& pipeline,
                     StatusListener onStatus);
    ~ReaderSupervisor();
    ReaderSupervisor(const ReaderSupervisor&) = delete;
    ReaderSupervisor& operator=(const ReaderSupervisor&) = delete;

    // Why a reader stops: its last status ("offline" with the reason as its
    // error) and what the commands still coming are told.
    enum class StopFor {
        GatewayStop,  // "gateway stopped"
        Removal,      // "removed": a reload took it out of the configuration
        Replacement,  // a reload changed its settings: it comes back with the new ones
    };

    void start();
    // Asks the thread to stop (non-blocking, any thread); join() waits for
    // it. Stopping ends inventory, closes the link, empties the pipeline
    // into the queue and answers every waiting command. The first reason
    // asked stays, but a gateway stop overrides a replacement (the reader
    // does not come back).
    void requestStop(StopFor why = StopFor::GatewayStop);
    void join();

    // Runs `job` with inventory paused; `done` gets its result on the
    // reader's thread as soon as it is done, or at once on the caller's when
    // the reader is offline or already has as many commands waiting as it takes.
    void submit(Job job, Done done);

    const std::string& name() const { return m_options.reader.name; }
    ReaderStatus status() const;
    uint64_t overruns() const { return m_link->overruns(); }

private:
    friend class JobContext;
    struct Pending {
        Job job;
        Done done;
    };

    void run();
    Outcome connectOnce();
    Outcome attemptConnect(uint64_t connection);
    Outcome startInventory();
    void lose(const std::string& reason);
    void waitBeforeRetry(std::chrono::milliseconds delay);
    void runJobs();
    void probeSilence();
    void answerAll(const std::string& reason);
    void setState(ReaderState state, const std::string& error);
    std::deque<Pending> takeJobs(size_t most);
    bool stopping() const;
    std::string stopRefusal() const;  // what a command is told once stopping (under m_mutex)

    const Options m_options;
    std::unique_ptr<ReaderLink> m_link;
    ReadPipeline& m_pipeline;
    StatusListener m_onStatus;
    Backoff m_backoff;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    StopFor m_stopFor = StopFor::GatewayStop;
    std::deque<Pending> m_jobs;
    std::string m_lostReason;   // set by the link's loss callback
    uint64_t m_connection = 0;  // which connection a loss belongs to
    bool m_attempting = false;  // a connect attempt runs: commands wait for it
    ReaderStatus m_status;
    bool m_announced = false;  // the first status is always told

    // Reader thread only.
    bool m_open = false;
    bool m_everOnline = false;
    uint64_t m_failedAttempts = 0;  // connect attempts failed since the reader was last online (or lost)
    bool m_inventoryRunning = false;
    bool m_inventoryWanted;
    Clock::time_point m_commandsAfter;  // inventory's share after the last commands ends
    nlohmann::json m_settings;
    std::atomic<int64_t> m_lastReportNs{0};  // steady clock; written by the link's thread
};

}  // namespace tavoro::gateway
