#include "disk_queue.h"

#include <fcntl.h>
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
constexpr auto kFaultLogEvery = seconds(10);

}  // namespace

DiskQueue::DiskQueue(std::string dir, uint64_t maxBytes, int lockFd)
    : m_dir(std::move(dir)),
      m_maxBytes(maxBytes),
      m_segmentBytes(std::clamp<uint64_t>(maxBytes / 8, 16 * 1024, 16 * 1024 * 1024)),
      m_lockFd(lockFd) {}

DiskQueue::~DiskQueue() {
    for (auto& [start, segment] : m_segments)
        if (segment.fd >= 0) ::close(segment.fd);
    if (m_lockFd >= 0) ::close(m_lockFd);
}

void DiskQueue::append(QueueRecord record) {
    const size_t size = record.topic.size() + record.payload.size() + record.reader.size();
    std::unique_lock<std::mutex> lock(m_appendMutex);
    m_appendRoom.wait_for(lock, seconds(1), [&] { return m_appendedBytes < kMaxAppendedBytes; });
    m_appendedBytes += size;
    m_appended.push_back(std::move(record));
}

bool DiskQueue::hasPendingAppends() const {
    std::lock_guard<std::mutex> lock(m_appendMutex);
    return !m_appended.empty();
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

bool DiskQueue::flush() {
    std::vector<QueueRecord> records;
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        records.swap(m_appended);
        m_appendedBytes = 0;
    }
    m_appendRoom.notify_all();
    if (records.empty()) return false;

    struct Pending {
        const QueueRecord* record;
        uint64_t bytes;
    };
    std::string buffer;
    std::vector<Pending> pending;
    uint64_t bufferedBytes = 0;
    auto locked = [this](auto read) {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        return read(m_counts);
    };
    auto drop = [&](const QueueRecord& record, uint64_t QueueCounts::*reason) {
        noteSeq(record.reader, record.lastSeq);  // a dropped read keeps its seq: the consumer sees the gap
        std::lock_guard<std::mutex> lock(m_countsMutex);
        m_counts.*reason += record.reads;
    };

    auto writeOut = [&]() {
        if (buffer.empty()) return;
        Segment* active = m_segments.empty() ? nullptr : &m_segments.rbegin()->second;
        bool written = active && active->end == m_tail;
        if (written) {
            written = writeAll(active->fd, buffer.data(), buffer.size(),
                               static_cast<off_t>(active->end - active->start));
            if (!written) {
                noteFault(FaultKind::Segment, active->path + ": " + errnoText());
                // Leave no torn record behind.
                if (::ftruncate(active->fd, static_cast<off_t>(active->end - active->start)) != 0) {
                    // Cut off at the next opening, as a torn tail.
                }
            }
        }
        for (const Pending& p : pending) {
            if (written) {
                noteWritten(p.record->reader, p.record->lastSeq);
            } else {
                noteSeq(p.record->reader, p.record->lastSeq);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_countsMutex);
            for (const Pending& p : pending) {
                if (written) {
                    m_counts.records += 1;
                    m_counts.reads += p.record->reads;
                    m_counts.bytes += p.bytes;
                } else {
                    m_counts.droppedWriteError += p.record->reads;
                }
            }
            if (written) m_counts.diskBytes += buffer.size();
        }
        if (written) {
            active->end += buffer.size();
            m_tail = active->end;
            clearFault(FaultKind::Segment);
        }
        buffer.clear();
        pending.clear();
        bufferedBytes = 0;
    };

    for (const QueueRecord& record : records) {
        std::string bytes = encodeRecord(record);
        const uint64_t size = bytes.size();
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
            if (removeDeliveredSegments(true)) continue;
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
        buffer += bytes;
        bufferedBytes += size;
        pending.push_back(Pending{&record, size});
    }
    writeOut();
    return true;
}

bool DiskQueue::removeDeliveredSegments(bool activeToo) {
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
    // their room is what the disk needs.
    const bool headWritten = writeHead(true);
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
    if (!headWritten) writeHead(true);
    return true;
}

void DiskQueue::persist() {
    if (!removeDeliveredSegments(false) && m_headDirty) writeHead(false);
    tellFault();
}

bool DiskQueue::writeHead(bool durable) {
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
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && writeAll(fd, text.data(), text.size()) && (!durable || ::fdatasync(fd) == 0);
    const std::string why = errnoText();
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(temporary.c_str());
        noteFault(FaultKind::Head, temporary + ": " + why);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        noteFault(FaultKind::Head, path + " cannot be replaced: " + errnoText());
        return false;
    }
    if (durable) {
        const int dirFd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    m_headBytes = text.size();
    m_headDirty = false;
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
