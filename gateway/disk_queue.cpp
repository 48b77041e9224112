#include "disk_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include <nlohmann/json.hpp>

#include "log.h"
#include "queue_files.h"

namespace tavoro::gateway {
namespace {

using std::chrono::seconds;

constexpr size_t kMaxAppendedBytes = 8 * 1024 * 1024;
// The writer takes the appended records in pieces of about this size, each
// handed to the forwarder once written, so the first reads of a backlog go
// out while the rest is still being written.
constexpr size_t kWritePiece = 256 * 1024;
// The records just written that the forwarder takes from memory, at most.
constexpr uint64_t kFreshBytes = 8 * 1024 * 1024;
constexpr auto kPersistEvery = std::chrono::milliseconds(200);
constexpr auto kFaultLogEvery = seconds(10);

}  // namespace

// Segments are an eighth of the cap, between 16 KiB and 16 MiB, because space is given back only
// by whole files. A cap of 1 MiB gives 128 KiB; a cap of 64 KiB would give 8 KiB and is raised to
// 16 KiB.
DiskQueue::DiskQueue(std::string dir, uint64_t maxBytes, int lockFd)
    : m_dir(std::move(dir)),
      m_maxBytes(maxBytes),
      m_segmentBytes(std::clamp<uint64_t>(maxBytes / 8, 16 * 1024, 16 * 1024 * 1024)),
      m_lockFd(lockFd) {}

DiskQueue::~DiskQueue() {
    stopWriter();
    for (auto& [start, segment] : m_segments)
        if (segment.fd >= 0) ::close(segment.fd);
    if (m_lockFd >= 0) ::close(m_lockFd);
}

void DiskQueue::append(QueueRecord record) {
    const size_t size = record.topic.size() + record.payload.size() + record.reader.size();
    {
        std::unique_lock<std::mutex> lock(m_appendMutex);
        m_appendRoom.wait_for(lock, seconds(1), [&] { return m_appendedBytes < kMaxAppendedBytes; });
        m_appendedBytes += size;
        m_appended.push_back(std::move(record));
    }
    m_appendedSome.notify_one();
}

bool DiskQueue::hasPendingAppends() const {
    std::lock_guard<std::mutex> lock(m_appendMutex);
    return !m_appended.empty() || m_beingWritten > 0;
}

void DiskQueue::startWriter(std::function<void()> written) {
    m_onWritten = std::move(written);
    m_writer = std::thread([this] {
        pthread_setname_np(pthread_self(), "gateway-queue");  // for top -H and perf
        runWriter();
    });
}

void DiskQueue::runWriter() {
    auto nextPersist = Clock::now() + kPersistEvery;
    while (true) {
        const bool wrote = flush(kWritePiece);
        if (wrote && m_onWritten) m_onWritten();
        renewSeqs();
        const auto now = Clock::now();
        if (now >= nextPersist) {
            persist();
            nextPersist = now + kPersistEvery;
        }
        std::unique_lock<std::mutex> lock(m_appendMutex);
        if (m_writerStop) return;
        if (!wrote)
            m_appendedSome.wait_until(lock, nextPersist,
                                      [&] { return m_writerStop || m_writerWanted || !m_appended.empty(); });
        m_writerWanted = false;
    }
}

void DiskQueue::stopWriter() {
    if (!m_writer.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        m_writerStop = true;
    }
    m_appendedSome.notify_all();
    m_writer.join();
}

bool DiskQueue::openNewSegment() {
    Segment segment;
    segment.start = segment.end = m_tail;
    segment.path = m_dir + "/" + segmentName(m_tail);
    segment.fd = ::open(segment.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (segment.fd < 0) {
        noteFault(FaultKind::Segment, segment.path + " cannot be created: " + errnoText());
        return false;
    }
    m_segments[m_tail] = std::move(segment);
    return true;
}

uint64_t DiskQueue::diskBudget() const {
    // head.json and its replacement exist side by side while it is renewed.
    const uint64_t head = 2 * std::max<uint64_t>(m_headBytes, 256);
    return m_maxBytes > head ? m_maxBytes - head : 0;
}

bool DiskQueue::flush(size_t maxBytes) {
    std::vector<QueueRecord> records;
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        size_t taken = 0;
        while (!m_appended.empty() && (records.empty() || taken < maxBytes)) {
            QueueRecord& record = m_appended.front();
            const size_t size = record.topic.size() + record.payload.size() + record.reader.size();
            taken += size;
            m_appendedBytes -= std::min(m_appendedBytes, size);
            records.push_back(std::move(record));
            m_appended.pop_front();
        }
        m_beingWritten += records.size();
    }
    m_appendRoom.notify_all();
    if (records.empty()) return false;
    // Encoded before the lock: the copies and the CRCs are most of the work.
    std::vector<std::string> encoded;
    encoded.reserve(records.size());
    for (const QueueRecord& record : records) encoded.push_back(encodeRecord(record));
    const size_t taken = records.size();
    {
        StateLock lock(m_stateMutex);
        writeRecords(std::move(records), std::move(encoded), lock);
    }
    std::lock_guard<std::mutex> lock(m_appendMutex);
    m_beingWritten -= taken;
    return true;
}

void DiskQueue::writeRecords(std::vector<QueueRecord> records, std::vector<std::string> encoded, StateLock& lock) {
    struct Pending {
        size_t index;
        uint64_t bytes;
    };
    std::string buffer;
    std::vector<Pending> pending;
    uint64_t bufferedBytes = 0;
    auto locked = [this](auto read) {
        std::lock_guard<std::mutex> countsLock(m_countsMutex);
        return read(m_counts);
    };
    auto drop = [&](const QueueRecord& record, uint64_t QueueCounts::*reason) {
        noteSeq(record.reader, record.lastSeq);  // a dropped read keeps its seq: the consumer sees the gap
        std::lock_guard<std::mutex> countsLock(m_countsMutex);
        m_counts.*reason += record.reads;
    };

    auto writeOut = [&]() {
        if (buffer.empty()) return;
        Segment* active = m_segments.empty() ? nullptr : &m_segments.rbegin()->second;
        bool written = active && active->end == m_tail;
        if (written) {
            // Without the lock: the forwarder's thread goes on handing out
            // what is written. Only this thread changes the segments and the
            // tail, and it reads nothing at or beyond the tail.
            const uint64_t at = active->end - active->start;
            lock.unlock();
            written = writeAll(active->fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
            const std::string why = written ? std::string() : errnoText();
            // Leave no torn record behind.
            if (!written && ::ftruncate(active->fd, static_cast<off_t>(at)) != 0) {
                // Cut off at the next opening, as a torn tail.
            }
            lock.lock();
            if (!written) noteFault(FaultKind::Segment, active->path + ": " + why);
        }
        for (const Pending& p : pending) {
            if (written) {
                noteWritten(records[p.index].reader, records[p.index].lastSeq);
            } else {
                noteSeq(records[p.index].reader, records[p.index].lastSeq);
            }
        }
        {
            std::lock_guard<std::mutex> countsLock(m_countsMutex);
            for (const Pending& p : pending) {
                if (written) {
                    m_counts.records += 1;
                    m_counts.reads += records[p.index].reads;
                    m_counts.bytes += p.bytes;
                } else {
                    m_counts.droppedWriteError += records[p.index].reads;
                }
            }
            if (written) m_counts.diskBytes += buffer.size();
        }
        if (written) {
            for (const Pending& p : pending) {
                keepFresh(std::move(records[p.index]), m_tail, m_tail + p.bytes);
                m_tail += p.bytes;
            }
            active->end = m_tail;
            clearFault(FaultKind::Segment);
        }
        buffer.clear();
        pending.clear();
        bufferedBytes = 0;
    };

    for (size_t i = 0; i < records.size(); ++i) {
        const QueueRecord& record = records[i];
        const uint64_t size = encoded[i].size();
        const uint64_t budget = diskBudget();
        if (size > budget) {
            drop(record, &QueueCounts::droppedOversize);
            continue;
        }
        auto fits = [&] { return locked([](const QueueCounts& c) { return c.diskBytes; }) + bufferedBytes + size <= budget; };
        while (!fits()) {
            if (!buffer.empty()) {
                writeOut();
                continue;
            }
            if (removeDeliveredSegments(true, &lock)) continue;
            settleCursor();
            if (m_cursor >= m_tail) break;
            dropOldestUnsent();
        }
        if (!fits()) {
            drop(record, &QueueCounts::droppedFull);
            continue;
        }
        Segment* active = m_segments.empty() ? nullptr : &m_segments.rbegin()->second;
        const uint64_t used = active ? active->end - active->start + bufferedBytes : 0;
        const bool full = active && used > 0 && used + size > m_segmentBytes;
        if (!active || active->end != m_tail || full) {
            writeOut();
            if (!openNewSegment()) {
                drop(record, &QueueCounts::droppedWriteError);
                continue;
            }
        }
        buffer += encoded[i];
        bufferedBytes += size;
        pending.push_back(Pending{i, size});
    }
    writeOut();
}

void DiskQueue::keepFresh(QueueRecord record, uint64_t start, uint64_t end) {
    if (!m_fresh.empty() && m_fresh.back().end != start) {
        m_fresh.clear();
        m_freshBytes = 0;
    }
    m_fresh.push_back(QueueEntry{std::move(record), start, end});
    m_freshBytes += end - start;
    // The oldest go first: the cursor is furthest from them (it reads them
    // back from their segment when it gets there).
    while (!m_fresh.empty() && (m_freshBytes > kFreshBytes || m_fresh.front().end <= m_cursor)) {
        m_freshBytes -= m_fresh.front().end - m_fresh.front().start;
        m_fresh.pop_front();
    }
}

bool DiskQueue::removeDeliveredSegments(bool activeToo, StateLock* lock) {
    std::vector<uint64_t> delivered;
    for (auto it = m_segments.begin(); it != m_segments.end(); ++it) {
        const bool last = std::next(it) == m_segments.end();
        if (last && !activeToo) break;
        // Delivered, or dropped while older records were at the broker.
        if (passed(it->second.start, it->second.end)) delivered.push_back(it->first);
    }
    if (delivered.empty()) return false;
    // The head first: a segment is gone only once head.json no longer needs it.
    // When it cannot be written (a full disk), the segments go all the same:
    // their room is what the disk needs. (What is passed stays passed while
    // the lock is let go for the write.)
    const bool headWritten = writeHead(true, lock);
    for (uint64_t start : delivered) {
        Segment& segment = m_segments.at(start);
        ::close(segment.fd);
        ::unlink(segment.path.c_str());
        if (m_readBufferStart >= segment.start && m_readBufferStart < segment.end) m_readBuffer.clear();
        {
            std::lock_guard<std::mutex> lock(m_countsMutex);
            m_counts.diskBytes -= std::min(m_counts.diskBytes, segment.end - segment.start);
        }
        m_segments.erase(start);
    }
    if (!headWritten) writeHead(true, lock);
    return true;
}

void DiskQueue::persist() {
    StateLock lock(m_stateMutex);
    if (!removeDeliveredSegments(false, &lock) && m_headDirty) writeHead(false, &lock);
    tellFault();
}

bool DiskQueue::writeHead(bool durable, StateLock* lock) {
    nlohmann::json head;
    head["delivered"] = m_committed;
    head["seq"] = m_seqs;
    for (const auto& [reader, seq] : m_seqs) m_seqsAfterReboot[reader] = std::max(m_seqsAfterReboot[reader], seq);
    head["seq_after_reboot"] = m_seqsAfterReboot;
    head["boot"] = m_bootId;
    head["written"] = m_written;
    head["passed"] = m_passed;
    head["skipped"] = nlohmann::json::array();
    for (const Skip& skip : m_skips) head["skipped"].push_back({skip.from, skip.to});
    head["stopped"] = m_stoppedCleanly;
    const std::string path = m_dir + "/head.json";
    const std::string temporary = path + ".tmp";
    const std::string text = head.dump() + "\n";
    // Changes from now on make it dirty again. The file is written without
    // the lock (the forwarder's thread goes on meanwhile): only the thread
    // that writes head.json changes the seqs it reserves.
    m_headDirty = false;
    if (lock) lock->unlock();
    std::string fault;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && writeAll(fd, text.data(), text.size()) && (!durable || ::fdatasync(fd) == 0);
    const std::string why = errnoText();
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(temporary.c_str());
        fault = temporary + ": " + why;
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fault = path + " cannot be replaced: " + errnoText();
    } else if (durable) {
        const int dirFd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    if (lock) lock->lock();
    if (!fault.empty()) {
        m_headDirty = true;
        noteFault(FaultKind::Head, fault);
        return false;
    }
    m_headBytes = text.size();
    clearFault(FaultKind::Head);
    return true;
}

// The fault as told (the log, /healthz, the listener) changes at
// persist()'s pace, and ends only after a second without a failed write:
// a disk that fills again as soon as a segment is removed is one fault,
// with one line when it begins, one every 10 s while it lasts and one when
// it ends.
void DiskQueue::noteFault(FaultKind kind, const std::string& what) {
    const auto now = Clock::now();
    uint64_t dropped = 0;
    bool told = false;
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        (kind == FaultKind::Segment ? m_segmentFault : m_headFault) = what;
        dropped = m_counts.droppedWriteError;
        told = !m_faultTold.empty();
    }
    m_lastFaultAt = now;
    if (told && now - m_faultLogged >= kFaultLogEvery) {
        logError("queue %s still cannot be written (%s): %" PRIu64 " reads dropped since the last report",
                 m_dir.c_str(), what.c_str(), dropped - m_dropsAtFaultLog);
        m_faultLogged = now;
        m_dropsAtFaultLog = dropped;
    }
    if (!m_faulted.exchange(true)) m_leaseGrown.notify_all();
}

void DiskQueue::clearFault(FaultKind kind) {
    std::lock_guard<std::mutex> lock(m_countsMutex);
    std::string& fault = kind == FaultKind::Segment ? m_segmentFault : m_headFault;
    if (fault.empty()) return;
    fault.clear();
    if (m_segmentFault.empty() && m_headFault.empty()) m_faulted = false;
}

void DiskQueue::tellFault() {
    const auto now = Clock::now();
    std::string fault, told;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        fault = m_segmentFault.empty() ? m_headFault : m_segmentFault;
        told = m_faultTold;
        dropped = m_counts.droppedWriteError;
        if (fault.empty() && now - m_lastFaultAt < seconds(1)) fault = told;
        if (fault.empty() == told.empty()) return;
        m_faultTold = fault;
    }
    if (!fault.empty()) {
        logError("queue %s cannot be written (%s): new reads are dropped (counted) until it can", m_dir.c_str(),
                 fault.c_str());
    } else {
        logInfo("queue %s can be written again; %" PRIu64 " reads dropped since the last report", m_dir.c_str(),
                dropped - m_dropsAtFaultLog);
    }
    m_faultLogged = now;
    m_dropsAtFaultLog = dropped;
    if (m_faultListener) m_faultListener(writeFault());
}

std::string DiskQueue::writeFault() const {
    std::lock_guard<std::mutex> lock(m_countsMutex);
    return m_faultTold.empty() ? std::string() : "the queue cannot be written (" + m_faultTold + "): new reads are dropped";
}

void DiskQueue::setFaultListener(std::function<void(const std::string&)> listener) {
    m_faultListener = std::move(listener);
}

// Takes the two locks one after the other, never together, so the values may be from slightly
// different moments; records inside a running flush() can be in neither.
QueueCounts DiskQueue::counts() const {
    QueueCounts counts;
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        counts = m_counts;
    }
    std::lock_guard<std::mutex> lock(m_appendMutex);
    counts.pendingAppends = m_appended.size();
    return counts;
}

}  // namespace tavoro::gateway
