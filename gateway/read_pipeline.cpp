/*
 * Turns one reader's tag reports into numbered queue records. take(), tick() and flush() lock
 * m_mutex, run reports through the deduplicator when it is on, and pass the results to emit(),
 * which gives the seq and appends a record per read or grows a JSON array that closeBatch()
 * appends. emit(), closeBatch() and deadline() take no lock and need the caller to hold it.
 */
#include "read_pipeline.h"

namespace tavoro::gateway {

ReadPipeline::ReadPipeline(PipelineOptions options, uint64_t lastSeq, RecordSink& sink, const EventHub* events)
    : m_options(std::move(options)),
      m_sink(sink),
      m_events(events),
      m_dedup(std::chrono::milliseconds(m_options.dedupMs)),
      m_seq(lastSeq) {}

void ReadPipeline::take(const TagReport* reports, size_t count, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        const TagReport& report = reports[i];
        ++m_taken;
        if (m_options.dedupMs <= 0) {
            emit(report, 1, now);
        } else {
            m_scratch.clear();
            m_dedup.offer(report, now, m_scratch);
            for (const auto& folded : m_scratch) emit(folded.first, folded.count, now);
        }
        // A batch that has reached its age is closed here too, without waiting for the next
        // tick().
        if (m_options.batchMax > 0 && m_batchReads > 0 &&
            now - m_batchOpened >= std::chrono::milliseconds(m_options.batchMs))
            closeBatch();
    }
}

std::optional<ReadPipeline::Clock::time_point> ReadPipeline::tick(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_options.dedupMs > 0) {
        m_scratch.clear();
        m_dedup.expire(now, m_scratch);
        for (const auto& folded : m_scratch) emit(folded.first, folded.count, now);
    }
    // Without batching m_batchReads stays 0, so no test of batchMax is needed.
    if (m_batchReads > 0 && now - m_batchOpened >= std::chrono::milliseconds(m_options.batchMs)) closeBatch();
    return deadline();
}

void ReadPipeline::flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scratch.clear();
    m_dedup.flush(m_scratch);
    const Clock::time_point now = Clock::now();
    for (const auto& folded : m_scratch) emit(folded.first, folded.count, now);
    closeBatch();
}

std::optional<ReadPipeline::Clock::time_point> ReadPipeline::deadline() const {
    std::optional<Clock::time_point> next = m_dedup.nextDeadline();
    if (m_batchReads > 0) {
        const auto batchDue = m_batchOpened + std::chrono::milliseconds(m_options.batchMs);
        if (!next || batchDue < *next) next = batchDue;
    }
    return next;
}

uint64_t ReadPipeline::lastSeq() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seq;
}

uint64_t ReadPipeline::reportsTaken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
}

void ReadPipeline::emit(const TagReport& report, int count, Clock::time_point now) {
    // Asks before counting: a refused read leaves m_seq as it was, and the next read asks for the
    // same number.
    if (!m_sink.reserveSeq(m_options.reader, m_seq + 1)) return;
    const uint64_t seq = ++m_seq;
    std::optional<int> counted;
    if (m_options.dedupMs > 0) counted = count;
    if (m_events && m_events->hasSubscribers())
        m_events->publish(ReadPublished{m_options.reader, seq, report, count});
    if (m_options.batchMax <= 0) {
        m_object.clear();
        appendReadObject(m_object, m_options.gateway, m_options.reader, seq, report, counted, m_timeText);
        m_sink.append(QueueRecord{m_options.reader, seq, 1, m_options.topic, m_object});
        return;
    }
    if (m_batchReads == 0) {
        m_batch.assign(1, '[');
        // The batch's age counts from its first read, not from its latest.
        m_batchOpened = now;
    } else {
        m_batch += ',';
    }
    appendReadObject(m_batch, m_options.gateway, m_options.reader, seq, report, counted, m_timeText);
    ++m_batchReads;
    if (m_batchReads >= static_cast<uint32_t>(m_options.batchMax)) closeBatch();
}

// The record carries the seq of the batch's last read and the number of reads. Refused reads take
// no seq, so the batch has no gaps: m_seq 12 with 3 reads covers 10, 11 and 12.
void ReadPipeline::closeBatch() {
    if (m_batchReads == 0) return;
    m_batch += ']';
    // A copy of its size: the batch's buffer keeps its room for the next one.
    m_sink.append(QueueRecord{m_options.reader, m_seq, m_batchReads, m_options.topic, m_batch});
    m_batch.clear();
    m_batchReads = 0;
}

}  // namespace tavoro::gateway
