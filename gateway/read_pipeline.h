// One reader's reads on their way to the queue: dedup (when dedup_ms > 0),
// the seq, the JSON object, batching (when batch_max > 0), then one queue
// record per message. Reports enter on the reader's thread; timers are run
// by tick() from the reader's supervisor; both may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedup.h"
#include "disk_queue.h"
#include "events.h"
#include "read_format.h"
#include "reader_link.h"

namespace tavoro::gateway {

class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void append(QueueRecord record) = 0;
    // Whether `seq` may be given to the reader's next read: the queue hands
    // out only seqs it has recorded, so none is ever used twice. A read
    // refused its seq is dropped (the sink counts it).
    virtual bool reserveSeq(const std::string& reader, uint64_t seq) {
        (void)reader;
        (void)seq;
        return true;
    }
};

struct PipelineOptions {
    std::string gateway;
    std::string reader;
    std::string topic;  // P/G/R/reads
    int dedupMs = 0;
    int batchMax = 0;
    int batchMs = 100;
};

class ReadPipeline {
public:
    using Clock = std::chrono::steady_clock;

    // `lastSeq`: the highest seq this reader used before (from the queue).
    ReadPipeline(PipelineOptions options, uint64_t lastSeq, RecordSink& sink, const EventHub* events);

    void take(const TagReport& report, Clock::time_point now) { take(&report, 1, now); }
    // Reports taken from the reader together, all at `now`.
    void take(const TagReport* reports, size_t count, Clock::time_point now);
    // Emits what its timers closed; returns when it next needs a tick.
    std::optional<Clock::time_point> tick(Clock::time_point now);
    // Emits everything held (dedup windows, an open batch).
    void flush();

    uint64_t lastSeq() const;
    uint64_t reportsTaken() const;  // reports from the reader, before dedup

private:
    void emit(const TagReport& report, int count, Clock::time_point now);
    void closeBatch();
    std::optional<Clock::time_point> deadline() const;

    const PipelineOptions m_options;
    RecordSink& m_sink;
    const EventHub* m_events;

    mutable std::mutex m_mutex;
    Deduplicator m_dedup;
    uint64_t m_seq;
    uint64_t m_taken = 0;
    std::string m_batch;  // "[obj,obj" while open
    uint32_t m_batchReads = 0;
    Clock::time_point m_batchOpened;
    std::vector<FoldedReport> m_scratch;
    std::string m_object;  // one read's object, written over for each
    ReadTimeText m_timeText;
};

}  // namespace tavoro::gateway
