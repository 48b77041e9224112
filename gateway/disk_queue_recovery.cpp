// The opening of a queue directory: its lock, head.json read and checked
// against the segments, every segment scanned record by record, damage cut
// off or skipped, and what it cost told as reads and seqs per reader.
#include "disk_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log.h"
#include "queue_files.h"

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;

// This boot of the machine: a start in the same boot knows that every write
// of the previous run reached the operating system.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::string seqRange(uint64_t from, uint64_t to) {
    return from == to ? "seq " + std::to_string(from) : "seqs " + std::to_string(from) + " to " + std::to_string(to);
}

// A part of the queue found damaged or missing at the opening, and the
// reads it took: per reader the seqs between its records on either side.
struct Loss {
    std::string what;
    bool delivered = false;  // wholly before the delivered position: nothing lost
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> seqs;
    uint64_t reads = 0;
};

}  // namespace

Result<std::unique_ptr<DiskQueue>> DiskQueue::open(const std::string& dir, uint64_t maxBytes) {
    using R = Result<std::unique_ptr<DiskQueue>>;
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return R::failure("queue directory " + dir + " cannot be created: " + error.message());
    const std::string lockPath = dir + "/lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return R::failure("queue directory " + dir + " is not writable: " + errnoText());
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        const std::string why = errnoText();
        ::close(lockFd);
        return R::failure("queue directory " + dir +
                          (busy ? " is in use by another gateway (each gateway needs a queue directory of its own)"
                                : " cannot be locked: " + why));
    }
    std::unique_ptr<DiskQueue> queue(new DiskQueue(dir, maxBytes, lockFd));
    Outcome recovered = queue->recover();
    if (!recovered) return R::failure(recovered.error());
    return R(std::move(queue));
}

Outcome DiskQueue::recover() {
    const std::string headPath = m_dir + "/head.json";
    bool haveHead = false, haveWritten = false, havePassed = false, sameBoot = false;
    std::map<std::string, uint64_t> headWritten, headAfterReboot;
    m_bootId = bootId();
    {
        std::ifstream in(headPath);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            try {
                const auto head = nlohmann::json::parse(text.str());
                m_committed = head.at("delivered").get<uint64_t>();
                for (const auto& [reader, seq] : head.at("seq").items()) m_seqs[reader] = seq.get<uint64_t>();
                if (head.contains("written")) {
                    haveWritten = true;
                    for (const auto& [reader, seq] : head.at("written").items()) headWritten[reader] = seq.get<uint64_t>();
                }
                if (head.contains("passed")) {
                    havePassed = true;
                    for (const auto& [reader, seq] : head.at("passed").items()) m_passed[reader] = seq.get<uint64_t>();
                }
                if (head.contains("skipped"))
                    for (const auto& span : head.at("skipped"))
                        m_skips.push_back(Skip{span.at(0).get<uint64_t>(), span.at(1).get<uint64_t>()});
                if (head.contains("seq_after_reboot"))
                    for (const auto& [reader, seq] : head.at("seq_after_reboot").items())
                        headAfterReboot[reader] = seq.get<uint64_t>();
                sameBoot = !m_bootId.empty() && head.value("boot", std::string()) == m_bootId;
                m_previousStopClean = head.value("stopped", false);
                haveHead = true;
            } catch (const std::exception& e) {
                return Outcome::failure(headPath + " is damaged (" + e.what() +
                                        "); move the queue directory aside to start a new queue");
            }
        }
    }

    struct Found {
        uint64_t start;
        uint64_t size;
    };
    std::vector<Found> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name == "head.json" || name == "head.json.tmp" || name == "lock") continue;
        const auto start = segmentStart(name);
        std::error_code statError;
        if (!start || !entry.is_regular_file(statError)) {
            logWarning("queue %s: %s is no part of the queue; left as it is", m_dir.c_str(), name.c_str());
            continue;
        }
        found.push_back(Found{*start, static_cast<uint64_t>(entry.file_size(statError))});
    }
    if (error) return Outcome::failure("queue directory " + m_dir + " cannot be listed: " + error.message());
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
    if (!found.empty()) {
        // An emptied last segment is damage, reported below; beyond a
        // segment with bytes, a delivered position is impossible.
        const uint64_t end = found.back().start + found.back().size;
        if (haveHead && m_committed > end && found.back().size > 0)
            return Outcome::failure(
                headPath + " says the queue was delivered up to byte " + std::to_string(m_committed) +
                ", but its last segment ends at byte " + std::to_string(end) +
                ": head.json and the segments do not belong together (a head.json from another queue, or "
                "segments restored from an older copy). To send again everything the segments hold, set \"delivered\" "
                "in head.json to " + std::to_string(found.front().start) +
                " (consumers that dedupe on the seq see each read once); to start a new queue, move the directory aside");
        if (!haveHead) m_committed = found.front().start;
    }

    // Every record and damaged or missing part, in queue order: what was
    // lost is, per reader, the seqs between its records on either side.
    std::vector<Loss> losses;
    std::map<std::string, uint64_t> lastSeen;     // per reader, the highest seq in the queue so far
    std::map<std::string, size_t> lossesAtLast;   // per reader, the losses before its last record
    std::map<std::string, uint64_t> highestSeen;  // per reader, in any record
    auto lowerKnown = [&](const std::string& reader) { return havePassed || lastSeen.count(reader) > 0; };
    auto attribute = [&](const std::string& reader, uint64_t firstSeq) {
        const size_t before = lossesAtLast.count(reader) ? lossesAtLast[reader] : 0;
        if (before >= losses.size() || !lowerKnown(reader)) return;
        const uint64_t last = std::max(lastSeen.count(reader) ? lastSeen[reader] : 0,
                                       m_passed.count(reader) ? m_passed[reader] : 0);
        if (firstSeq <= last + 1) return;
        Loss& loss = losses[before];
        loss.seqs[reader].emplace_back(last + 1, firstSeq - 1);
        loss.reads += firstSeq - 1 - last;
    };
    auto addLoss = [&](std::string what, uint64_t from, uint64_t to) {
        Loss loss;
        loss.what = std::move(what);
        loss.delivered = passed(from, to);
        if (from < m_committed && to > m_committed) m_committed = to;
        if (!loss.delivered) {
            losses.push_back(std::move(loss));
        } else {
            logWarning("queue %s: %s, in the part already delivered: nothing lost", m_dir.c_str(), loss.what.c_str());
        }
    };

    std::optional<uint64_t> previousEnd;
    for (const Found& file : found) {
        Segment segment;
        segment.start = file.start;
        segment.path = m_dir + "/" + segmentName(file.start);
        if (previousEnd && file.start < *previousEnd) {
            logWarning("queue %s overlaps the segment before it; left out", segment.path.c_str());
            continue;
        }
        const uint64_t expected = previousEnd ? *previousEnd : (haveHead ? m_committed : file.start);
        if (file.start > expected)
            addLoss("bytes " + std::to_string(expected) + " to " + std::to_string(file.start) +
                        " of the queue are in no segment (a segment deleted or emptied)",
                    expected, file.start);
        previousEnd = file.start + file.size;
        segment.fd = ::open(segment.path.c_str(), O_RDWR | O_CLOEXEC);
        if (segment.fd < 0) return Outcome::failure(segment.path + " cannot be opened: " + errnoText());
        std::vector<uint8_t> data(file.size);
        if (!readAll(segment.fd, data.data(), data.size(), 0)) {
            ::close(segment.fd);
            return Outcome::failure(segment.path + " cannot be read: " + errnoText());
        }
        if (data.empty()) {
            // What it held shows as a gap before the next segment, or as the
            // missing end of the queue.
            logWarning("queue %s is empty; removed", segment.path.c_str());
            ::close(segment.fd);
            ::unlink(segment.path.c_str());
            continue;
        }
        const SegmentScan scan = scanSegmentBytes(data.data(), data.size());
        uint64_t keep = data.size();
        auto damaged = scan.damaged.begin();
        auto takeDamage = [&](const DamagedSpan& span) {
            const uint64_t from = file.start + span.at, to = from + span.size;
            m_counts.droppedDamaged += span.size;
            const bool atEnd = span.at + span.size == data.size();
            addLoss(segmentName(file.start) + ": " + std::to_string(span.size) + " damaged bytes at byte " +
                        std::to_string(span.at) + (atEnd ? " (its end; cut off)" : " skipped"),
                    from, to);
            if (atEnd) {
                keep = span.at;
            } else {
                m_skips.push_back(Skip{from, to});
            }
        };
        for (const ScannedRecord& scanned : scan.records) {
            while (damaged != scan.damaged.end() && damaged->at < scanned.at) takeDamage(*damaged++);
            const QueueRecord& record = scanned.record;
            const uint64_t start = file.start + scanned.at, end = start + scanned.size;
            uint64_t& highest = highestSeen[record.reader];
            highest = std::max(highest, record.lastSeq);
            if (start < m_committed && end > m_committed) m_committed = end;
            if (passed(start, end)) {
                lastSeen[record.reader] = std::max(lastSeen[record.reader], record.lastSeq);
                continue;
            }
            attribute(record.reader, record.firstSeq());
            lastSeen[record.reader] = std::max(lastSeen[record.reader], record.lastSeq);
            lossesAtLast[record.reader] = losses.size();
            m_counts.records += 1;
            m_counts.reads += record.reads;
            m_counts.bytes += scanned.size;
        }
        while (damaged != scan.damaged.end()) takeDamage(*damaged++);
        if (keep < data.size() && ::ftruncate(segment.fd, static_cast<off_t>(keep)) != 0) {
            const std::string why = errnoText();
            ::close(segment.fd);
            return Outcome::failure(segment.path + " cannot be repaired: " + why);
        }
        segment.end = segment.start + keep;
        m_counts.diskBytes += keep;
        m_tail = std::max(m_tail, segment.end);
        m_segments.emplace(file.start, std::move(segment));
    }
    // The queue goes on after everything it ever held: the segments, the
    // delivered position and the dropped parts (a dropped segment may have
    // been the newest).
    m_tail = std::max(m_tail, m_committed);
    for (const Skip& skip : m_skips) m_tail = std::max(m_tail, skip.to);

    // Seqs: the high-water mark, and what was written; the reads lost at
    // the end of the queue are those after a reader's last record up to
    // the highest it wrote (to the loss after that record, or to the end).
    Loss end;
    end.what = "the end of the queue is missing (its last segment deleted or cut short)";
    losses.push_back(std::move(end));
    for (const auto& [reader, seq] : highestSeen) m_seqs[reader] = std::max(m_seqs[reader], seq);
    // After a reboot the written reservation may be older than what was
    // handed out: the synced one counts.
    if (!sameBoot)
        for (const auto& [reader, seq] : headAfterReboot) m_seqs[reader] = std::max(m_seqs[reader], seq);
    for (const auto& [reader, seq] : m_seqs) m_seqsAfterReboot[reader] = std::max(headAfterReboot[reader], seq);
    for (const auto& [reader, seq] : m_seqs) {
        uint64_t written = haveWritten ? (headWritten.count(reader) ? headWritten[reader] : 0) : seq;
        if (highestSeen.count(reader)) written = std::max(written, highestSeen[reader]);
        m_written[reader] = written;
        attribute(reader, written + 1);
        if (seq > written) {
            m_unqueued[reader] = {written + 1, seq};
            m_skipped[reader] = seq - written;
        }
    }
    if (losses.back().reads == 0) losses.pop_back();
    for (const Loss& loss : losses) {
        std::string lost;
        for (const auto& [reader, ranges] : loss.seqs)
            for (const auto& [from, to] : ranges) lost += (lost.empty() ? "" : ", ") + reader + " " + seqRange(from, to);
        logError("queue %s: %s; %s", m_dir.c_str(), loss.what.c_str(),
                 lost.empty() ? "no read known lost"
                              : ("lost: " + lost + " (" + std::to_string(loss.reads) + " reads)").c_str());
        m_counts.damagedReads += loss.reads;
    }

    m_cursor = m_committed;
    m_stoppedCleanly = m_previousStopClean;
    if (!writeHead(true)) return Outcome::failure("queue directory " + m_dir + " cannot be written: " + m_headFault);
    removeDeliveredSegments(false);
    return Outcome::success();
}

std::string DiskQueue::unqueuedNote(const std::string& reader) const {
    auto unqueued = m_unqueued.find(reader);
    if (unqueued == m_unqueued.end()) return "";
    const auto [first, last] = unqueued->second;
    return "; " + seqRange(first, last) + " are in no record: " +
           (m_previousStopClean
                ? "reads the previous run dropped, unable to write them"
                : "the previous run ended without a stop (killed, crashed or a power cut) and may have given them "
                  "to reads it had not queued yet: at most " + std::to_string(last - first + 1) + " reads lost");
}

}  // namespace tavoro::gateway
