// Seqs: handed out only up to a reservation head.json already holds,
// renewed ahead of use, given back at a clean stop; and what head.json
// records of each reader's seqs (written, passed).
#include "disk_queue.h"

#include <algorithm>
#include <cinttypes>
#include <mutex>
#include <shared_mutex>

#include "log.h"

namespace tavoro::gateway {
namespace {

using std::chrono::seconds;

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

uint64_t blockFor(double readsPerSecond, std::chrono::duration<double> ahead, uint64_t least) {
    return std::clamp<uint64_t>(static_cast<uint64_t>(readsPerSecond * ahead.count()), least, kMaxSeqBlock);
}

}  // namespace

uint64_t DiskQueue::lastSeq(const std::string& reader) const {
    if (const SeqLease* lease = leaseOf(reader)) return lease->issued.load();
    auto it = m_seqs.find(reader);
    return it == m_seqs.end() ? 0 : it->second;
}

uint64_t DiskQueue::skippedSeqs(const std::string& reader) const {
    auto it = m_skipped.find(reader);
    return it == m_skipped.end() ? 0 : it->second;
}

Outcome DiskQueue::beginSeqs(const std::vector<std::string>& readers) {
    std::lock_guard<std::mutex> stateLock(m_stateMutex);
    m_stoppedCleanly = false;
    return leaseSeqs(readers);
}

// Under m_stateMutex.
Outcome DiskQueue::leaseSeqs(const std::vector<std::string>& readers) {
    const auto now = Clock::now();
    std::map<std::string, uint64_t> continues, again;
    for (const std::string& reader : readers) {
        // A reader that had one before in this run (removed, then added
        // again by a reload) keeps it: its seqs go on where they were.
        if (const SeqLease* had = leaseOf(reader)) {
            again[reader] = had->issued.load() + 1;
            continue;
        }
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
        std::unique_lock<std::shared_mutex> lock(m_leasesMutex);
        m_leases[reader] = std::move(lease);
    }
    const bool written = writeHead(true);
    {
        std::lock_guard<std::mutex> lock(m_leaseMutex);
        if (written)
            for (const auto& [reader, first] : continues) leaseOf(reader)->reserved = m_seqs[reader];
    }
    m_leaseGrown.notify_all();  // awaitSeqs() too
    if (!written) return Outcome::failure("queue directory " + m_dir + " cannot be written: " + m_headFault);
    for (const auto& [reader, next] : again) logInfo("reader %s continues from seq %" PRIu64, reader.c_str(), next);
    for (const auto& [reader, first] : continues) {
        // Seqs in no record are reads that may be lost: worth a warning.
        const std::string note = unqueuedNote(reader);
        logMessage(note.empty() ? LogLevel::Info : LogLevel::Warning,
                   "reader " + reader + " continues from seq " + std::to_string(first) + note);
    }
    return Outcome::success();
}

void DiskQueue::requestSeqs(const std::vector<std::string>& readers) {
    {
        std::lock_guard<std::mutex> lock(m_leaseMutex);
        m_seqsRequested.insert(m_seqsRequested.end(), readers.begin(), readers.end());
    }
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        m_writerWanted = true;  // the writer's thread takes them at once
    }
    m_appendedSome.notify_all();
}

bool DiskQueue::awaitSeqs(const std::vector<std::string>& readers, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_leaseMutex);
    return m_leaseGrown.wait_for(lock, timeout, [&] {
        for (const std::string& reader : readers)
            if (!leaseOf(reader)) return false;
        return true;
    });
}

DiskQueue::SeqLease* DiskQueue::leaseOf(const std::string& reader) const {
    std::shared_lock<std::shared_mutex> lock(m_leasesMutex);
    auto it = m_leases.find(reader);
    return it == m_leases.end() ? nullptr : it->second.get();
}

bool DiskQueue::reserveSeq(const std::string& reader, uint64_t seq) {
    SeqLease* found = leaseOf(reader);
    if (!found) return true;
    SeqLease& lease = *found;
    if (seq > lease.reserved.load(std::memory_order_acquire)) return false;
    lease.issued.store(seq, std::memory_order_release);
    return true;
}

bool DiskQueue::waitForSeq(const std::string& reader, uint64_t seq) {
    SeqLease* found = leaseOf(reader);
    if (!found) return true;
    SeqLease& lease = *found;
    bool reserved = false;
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        m_writerWanted = true;  // it renews the reservation
    }
    m_appendedSome.notify_all();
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
    StateLock stateLock(m_stateMutex);
    std::vector<std::string> requested;
    {
        std::lock_guard<std::mutex> lock(m_leaseMutex);
        requested.swap(m_seqsRequested);
    }
    // A failure is the queue's write fault, told as such; the readers' leases
    // are in place and renewed below once the disk takes writes again.
    if (!requested.empty()) leaseSeqs(requested);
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
    const bool written = writeHead(sync, &stateLock);
    {
        std::lock_guard<std::mutex> lock(m_leaseMutex);
        if (written)
            for (auto& [reader, lease] : m_leases) lease->reserved.store(std::max(lease->reserved.load(), m_seqs[reader]));
    }
    m_leaseGrown.notify_all();
}

void DiskQueue::finish() {
    stopWriter();
    flush();
    std::lock_guard<std::mutex> lock(m_stateMutex);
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

}  // namespace tavoro::gateway
