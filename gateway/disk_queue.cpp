#include "disk_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavoro::gateway {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kMaxAppendedBytes = 8 * 1024 * 1024;
// Seqs are reserved about kSeqAhead of reads ahead (at least kMinSeqBlock):
// the most a SIGKILL makes a reader skip. That reservation is written, not
// synced: a killed process leaves its writes to the operating system. For
// a power cut, which may lose them, a second one runs kSeqAheadOfReboot
// ahead and is synced; a start after a reboot goes on from that one.
// Renewed at half, these leave the forwarder's thread half a second (a
// slow disk's sync, a long flush) before a reader would wait for its seqs.
constexpr auto kSeqAhead = seconds(1);
constexpr uint64_t kMinSeqBlock = 50;
constexpr auto kSeqAheadOfReboot = seconds(10);
constexpr uint64_t kMinRebootBlock = 500;
constexpr uint64_t kMaxSeqBlock = uint64_t(1) << 20;
constexpr auto kFaultLogEvery = seconds(10);

std::string segmentName(uint64_t start) {
    char name[40];
    std::snprintf(name, sizeof name, "%020" PRIu64 ".seg", start);
    return name;
}

// The start offset a segment file's name gives, when it is one.
std::optional<uint64_t> segmentStart(const std::string& name) {
    if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return std::nullopt;
    uint64_t start = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + 20, start);
    if (error != std::errc() || end != name.data() + 20) return std::nullopt;
    return start;
}

std::string errnoText() { return std::strerror(errno); }

// This boot of the machine: a start in the same boot knows that every write
// of the previous run reached the operating system.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

uint64_t blockFor(double readsPerSecond, std::chrono::duration<double> ahead, uint64_t least) {
    return std::clamp<uint64_t>(static_cast<uint64_t>(readsPerSecond * ahead.count()), least, kMaxSeqBlock);
}

bool writeAll(int fd, const char* data, size_t size, off_t at = -1) {
    while (size > 0) {
        const ssize_t written = at < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        if (at >= 0) at += written;
    }
    return true;
}

bool readAll(int fd, uint8_t* data, size_t size, off_t at) {
    size_t have = 0;
    while (have < size) {
        const ssize_t got = ::pread(fd, data + have, size - have, at + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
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
            std::fprintf(stderr, "tavoro-gateway: queue %s: %s is no part of the queue; left as it is\n", m_dir.c_str(),
                         name.c_str());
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
        if (!loss.delivered) losses.push_back(std::move(loss));
        else std::fprintf(stderr, "tavoro-gateway: queue %s: %s, in the part already delivered: nothing lost\n",
                          m_dir.c_str(), loss.what.c_str());
    };

    std::optional<uint64_t> previousEnd;
    for (const Found& file : found) {
        Segment segment;
        segment.start = file.start;
        segment.path = m_dir + "/" + segmentName(file.start);
        if (previousEnd && file.start < *previousEnd) {
            std::fprintf(stderr, "tavoro-gateway: queue %s overlaps the segment before it; left out\n",
                         segment.path.c_str());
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
            std::fprintf(stderr, "tavoro-gateway: queue %s is empty; removed\n", segment.path.c_str());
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
        std::fprintf(stderr, "tavoro-gateway: queue %s: %s; %s\n", m_dir.c_str(), loss.what.c_str(),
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

uint64_t DiskQueue::lastSeq(const std::string& reader) const {
    auto lease = m_leases.find(reader);
    if (lease != m_leases.end()) return lease->second->issued.load();
    auto it = m_seqs.find(reader);
    return it == m_seqs.end() ? 0 : it->second;
}

uint64_t DiskQueue::skippedSeqs(const std::string& reader) const {
    auto it = m_skipped.find(reader);
    return it == m_skipped.end() ? 0 : it->second;
}

Outcome DiskQueue::beginSeqs(const std::vector<std::string>& readers) {
    const auto now = Clock::now();
    std::map<std::string, uint64_t> continues;
    for (const std::string& reader : readers) {
        auto lease = std::make_unique<SeqLease>();
        const uint64_t last = lastSeq(reader);
        continues[reader] = last + 1;
        lease->issued = last;
        lease->reserved = last;
        lease->block = kMinSeqBlock;
        lease->renewedAt = now;
        lease->issuedAtRenewal = last;
        m_seqs[reader] = last + kMinSeqBlock;
        m_seqsAfterReboot[reader] = std::max(m_seqsAfterReboot[reader], last + kMinRebootBlock);
        m_leases[reader] = std::move(lease);
    }
    m_stoppedCleanly = false;
    if (!writeHead(true)) return Outcome::failure("queue directory " + m_dir + " cannot be written: " + m_headFault);
    for (const std::string& reader : readers) {
        m_leases[reader]->reserved = m_seqs[reader];
        std::string note;
        auto unqueued = m_unqueued.find(reader);
        if (unqueued != m_unqueued.end()) {
            const auto [first, last] = unqueued->second;
            note = "; " + seqRange(first, last) + " are in no record: " +
                   (m_previousStopClean
                        ? "reads the previous run dropped, unable to write them"
                        : "the previous run ended without a stop (killed, crashed or a power cut) and may have given them "
                          "to reads it had not queued yet: at most " + std::to_string(last - first + 1) + " reads lost");
        }
        std::fprintf(stderr, "tavoro-gateway: reader %s continues from seq %" PRIu64 "%s\n", reader.c_str(),
                     continues[reader], note.c_str());
    }
    return Outcome::success();
}

bool DiskQueue::reserveSeq(const std::string& reader, uint64_t seq) {
    auto it = m_leases.find(reader);
    if (it == m_leases.end()) return true;
    SeqLease& lease = *it->second;
    if (seq > lease.reserved.load(std::memory_order_acquire)) return false;
    lease.issued.store(seq, std::memory_order_release);
    return true;
}

bool DiskQueue::waitForSeq(const std::string& reader, uint64_t seq) {
    auto it = m_leases.find(reader);
    if (it == m_leases.end()) return true;
    SeqLease& lease = *it->second;
    bool reserved = false;
    if (!m_faulted.load()) {
        std::unique_lock<std::mutex> lock(m_leaseMutex);
        reserved = m_leaseGrown.wait_for(lock, seconds(1), [&] { return seq <= lease.reserved.load() || m_faulted.load(); }) &&
                   seq <= lease.reserved.load();
    }
    if (reserved) {
        lease.issued.store(seq, std::memory_order_release);
        return true;
    }
    std::lock_guard<std::mutex> lock(m_countsMutex);
    m_counts.droppedWriteError += 1;
    return false;
}

void DiskQueue::renewSeqs() {
    // While the disk refuses, a try every so often is enough.
    const auto now = Clock::now();
    if (m_faulted.load() && now - m_renewTried < std::chrono::milliseconds(200)) return;
    bool due = false;
    for (const auto& [reader, lease] : m_leases)
        if (lease->reserved.load() - lease->issued.load() < lease->block / 2) due = true;
    if (!due) return;
    // All that run low at once: one write of head.json for them, synced
    // when a reservation passes the one for a reboot.
    m_renewTried = now;
    bool sync = false;
    for (auto& [reader, lease] : m_leases) {
        const uint64_t issued = lease->issued.load();
        if (lease->reserved.load() - issued >= lease->block * 3 / 4) continue;
        const double elapsed = std::chrono::duration<double>(now - lease->renewedAt).count();
        const double rate = elapsed > 0 ? static_cast<double>(issued - lease->issuedAtRenewal) / elapsed : 0;
        lease->block = blockFor(rate, kSeqAhead, kMinSeqBlock);
        lease->renewedAt = now;
        lease->issuedAtRenewal = issued;
        uint64_t& reserved = m_seqs[reader];
        reserved = std::max(reserved, issued + lease->block);
        // The synced one moves well before the written one would pass it.
        uint64_t& afterReboot = m_seqsAfterReboot[reader];
        const uint64_t rebootBlock = blockFor(rate, kSeqAheadOfReboot, kMinRebootBlock);
        if (reserved + rebootBlock / 2 > afterReboot) {
            afterReboot = std::max(reserved, issued + rebootBlock);
            sync = true;
        }
    }
    const bool written = writeHead(sync);
    {
        std::lock_guard<std::mutex> lock(m_leaseMutex);
        if (written)
            for (auto& [reader, lease] : m_leases) lease->reserved.store(std::max(lease->reserved.load(), m_seqs[reader]));
    }
    m_leaseGrown.notify_all();
}

void DiskQueue::finish() {
    for (auto& [reader, lease] : m_leases) {
        const uint64_t issued = lease->issued.load();
        m_seqs[reader] = m_seqsAfterReboot[reader] = std::max(issued, m_written[reader]);
    }
    m_stoppedCleanly = true;
    removeDeliveredSegments(false);
    writeHead(true);
    tellFault();
}

void DiskQueue::noteSeq(const std::string& reader, uint64_t seq) {
    uint64_t& known = m_seqs[reader];
    if (seq > known) {
        known = seq;
        m_headDirty = true;
    }
}

void DiskQueue::noteWritten(const std::string& reader, uint64_t seq) {
    noteSeq(reader, seq);
    uint64_t& written = m_written[reader];
    if (seq > written) {
        written = seq;
        m_headDirty = true;
    }
}

void DiskQueue::notePassed(const std::string& reader, uint64_t seq) {
    uint64_t& passed = m_passed[reader];
    if (seq > passed) {
        passed = seq;
        m_headDirty = true;
    }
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

DiskQueue::Segment* DiskQueue::segmentAt(uint64_t offset) {
    auto it = m_segments.upper_bound(offset);
    if (it == m_segments.begin()) return nullptr;
    --it;
    return offset < it->second.end ? &it->second : nullptr;
}

bool DiskQueue::readRecordAt(uint64_t offset, QueueRecord* record, uint64_t& end) {
    Segment* segment = segmentAt(offset);
    if (!segment) return false;
    auto ensure = [&](uint64_t from, uint64_t size) -> const uint8_t* {
        if (from >= m_readBufferStart && from + size <= m_readBufferStart + m_readBuffer.size())
            return m_readBuffer.data() + (from - m_readBufferStart);
        const uint64_t available = segment->end - from;
        const uint64_t want = std::min<uint64_t>(available, std::max<uint64_t>(size, kReadAhead));
        if (want < size) return nullptr;
        m_readBuffer.resize(want);
        if (!readAll(segment->fd, m_readBuffer.data(), want, static_cast<off_t>(from - segment->start))) {
            m_readBuffer.clear();
            return nullptr;
        }
        m_readBufferStart = from;
        return m_readBuffer.data();
    };
    const uint8_t* header = ensure(offset, kRecordHeaderBytes);
    if (!header) return false;
    const uint64_t length = uint64_t(header[0]) | uint64_t(header[1]) << 8 | uint64_t(header[2]) << 16 |
                            uint64_t(header[3]) << 24;
    const uint8_t* whole = ensure(offset, kRecordHeaderBytes + length);
    if (!whole) return false;
    QueueRecord decoded;
    const size_t size = decodeRecordAt(whole, kRecordHeaderBytes + length, 0, &decoded);
    if (!size) return false;
    end = offset + size;
    if (record) *record = std::move(decoded);
    return true;
}

void DiskQueue::settleCursor() {
    bool moved = true;
    while (moved && m_cursor < m_tail) {
        moved = false;
        for (const Skip& skip : m_skips)
            if (m_cursor >= skip.from && m_cursor < skip.to) {
                m_cursor = skip.to;
                moved = true;
            }
        if (m_cursor < m_tail && !segmentAt(m_cursor)) {
            // Between segments (a damaged end was cut off): the next one.
            auto it = m_segments.upper_bound(m_cursor);
            m_cursor = it == m_segments.end() ? m_tail : it->first;
            moved = true;
        }
    }
}

void DiskQueue::dropOldestUnsent() {
    settleCursor();
    if (m_cursor >= m_tail) return;
    if (m_handedOut.empty() && m_cursor > m_committed) {
        // Nothing is with the broker: all before the read position is passed.
        m_committed = m_cursor;
        m_headDirty = true;
    }
    QueueRecord record;
    uint64_t end = 0;
    if (readRecordAt(m_cursor, &record, end)) {
        notePassed(record.reader, record.lastSeq);
    } else {
        // Unreadable (damaged under us): give up the rest of its segment.
        Segment* segment = segmentAt(m_cursor);
        end = segment ? segment->end : m_tail;
        record.reads = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        m_counts.droppedFull += record.reads;
        m_counts.records -= std::min<uint64_t>(m_counts.records, 1);
        m_counts.reads -= std::min<uint64_t>(m_counts.reads, record.reads);
        m_counts.bytes -= std::min<uint64_t>(m_counts.bytes, end - m_cursor);
    }
    if (m_cursor == m_committed) {
        m_committed = end;
        m_headDirty = true;
    } else if (!m_skips.empty() && m_skips.back().to == m_cursor) {
        m_skips.back().to = end;
    } else {
        m_skips.push_back(Skip{m_cursor, end});
    }
    m_cursor = end;
}

bool DiskQueue::next(QueueEntry& out) {
    while (true) {
        settleCursor();
        if (m_cursor >= m_tail) return false;
        uint64_t end = 0;
        if (!readRecordAt(m_cursor, &out.record, end)) {
            Segment* segment = segmentAt(m_cursor);
            std::fprintf(stderr, "tavoro-gateway: queue %s: unreadable record at %" PRIu64 ", rest of segment skipped\n",
                         segment->path.c_str(), m_cursor - segment->start);
            std::lock_guard<std::mutex> lock(m_countsMutex);
            m_counts.droppedDamaged += segment->end - m_cursor;
            m_cursor = segment->end;
            continue;
        }
        out.start = m_cursor;
        out.end = end;
        m_cursor = end;
        m_handedOut.push_back(HandedOut{end, out.record.reader, out.record.lastSeq});
        return true;
    }
}

void DiskQueue::rewind() {
    m_cursor = m_committed;
    m_handedOut.clear();
}

void DiskQueue::commit(uint64_t offset, uint64_t records, uint64_t reads, uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        m_counts.records -= std::min(m_counts.records, records);
        m_counts.reads -= std::min(m_counts.reads, reads);
        m_counts.bytes -= std::min(m_counts.bytes, bytes);
    }
    if (offset > m_committed) {
        m_committed = offset;
        m_headDirty = true;
    }
    while (!m_handedOut.empty() && m_handedOut.front().end <= offset) {
        notePassed(m_handedOut.front().reader, m_handedOut.front().lastSeq);
        m_handedOut.pop_front();
    }
    bool moved = true;
    while (moved) {
        moved = false;
        for (auto it = m_skips.begin(); it != m_skips.end();) {
            if (it->from <= m_committed && it->to > m_committed) {
                m_committed = it->to;
                moved = true;
            }
            if (it->to <= m_committed) {
                it = m_skips.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool DiskQueue::passed(uint64_t from, uint64_t to) const {
    uint64_t at = std::max(from, m_committed);
    bool moved = true;
    while (at < to && moved) {
        moved = false;
        for (const Skip& skip : m_skips)
            if (at >= skip.from && at < skip.to) {
                at = skip.to;
                moved = true;
            }
    }
    return at >= to;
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
        std::fprintf(stderr,
                     "tavoro-gateway: queue %s still cannot be written (%s): %" PRIu64 " reads dropped since the last report\n",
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
        std::fprintf(stderr,
                     "tavoro-gateway: queue %s cannot be written (%s): new reads are dropped (counted) until it can\n",
                     m_dir.c_str(), fault.c_str());
    } else {
        std::fprintf(stderr, "tavoro-gateway: queue %s can be written again; %" PRIu64 " reads dropped since the last report\n",
                     m_dir.c_str(), dropped - m_dropsAtFaultLog);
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
