/*
 * Stores records in segment files addressed by one byte offset that runs on from file to file, and
 * hands them out in order until they are acknowledged. append() only fills a vector in memory;
 * flush() encodes those records, makes room under the cap and writes them at m_tail. next() reads
 * at m_cursor, which runs ahead of m_committed by what was handed out; commit() moves m_committed
 * up and deletes segments lying wholly before it, while rewind() pulls m_cursor back. open() locks
 * the directory and rebuilds positions and counts from the files before it returns a queue.
 */
#include "disk_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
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

constexpr uint32_t kHeaderBytes = 8;  // length, CRC-32
// Changing this makes decodeBody() reject records already on disk, and scanSegment() then cuts
// them off as damage.
constexpr uint8_t kBodyVersion = 1;
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kMaxAppendedBytes = 8 * 1024 * 1024;

void putU16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Works down from the highest byte, the reverse of the put functions: bytes 34 12 (hex) give 0x12
// first, then 0x1234.
uint64_t getLE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint32_t crcOf(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// Body: version, reader name, last seq, reads, topic, payload.
std::string encode(const QueueRecord& record) {
    std::string body;
    // The fixed fields take 1 + 1 + 8 + 4 + 2 = 16 bytes. With a 4-byte reader, a 10-byte topic
    // and a 100-byte payload the body is 130 bytes and the record 138.
    body.reserve(16 + record.reader.size() + record.topic.size() + record.payload.size());
    body += static_cast<char>(kBodyVersion);
    body += static_cast<char>(record.reader.size());
    body += record.reader;
    putU64(body, record.lastSeq);
    putU32(body, record.reads);
    putU16(body, static_cast<uint16_t>(record.topic.size()));
    body += record.topic;
    body += record.payload;
    std::string out;
    out.reserve(kHeaderBytes + body.size());
    putU32(out, static_cast<uint32_t>(body.size()));
    // The checksum covers the body alone; a wrong length shows up because the checksum is then
    // taken over the wrong bytes.
    putU32(out, crcOf(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    out += body;
    return out;
}

// Checks each length against size before reading past it, so a malformed body returns false
// instead of running off the end. The record may be partly filled by then.
bool decodeBody(const uint8_t* p, size_t size, QueueRecord& record) {
    if (size < 2 || p[0] != kBodyVersion) return false;
    size_t at = 1;
    const size_t nameLength = p[at++];
    if (at + nameLength + 8 + 4 + 2 > size) return false;
    record.reader.assign(reinterpret_cast<const char*>(p + at), nameLength);
    at += nameLength;
    record.lastSeq = getLE(p + at, 8);
    at += 8;
    record.reads = static_cast<uint32_t>(getLE(p + at, 4));
    at += 4;
    const size_t topicLength = getLE(p + at, 2);
    at += 2;
    if (at + topicLength > size) return false;
    record.topic.assign(reinterpret_cast<const char*>(p + at), topicLength);
    at += topicLength;
    // The payload has no length of its own: it is whatever remains of the body, so a new field has
    // to go before it.
    record.payload.assign(reinterpret_cast<const char*>(p + at), size - at);
    return true;
}

// Twenty digits hold the largest uint64_t, so every name is 24 characters long, which recover()
// relies on to recognise segments.
std::string segmentName(uint64_t start) {
    char name[40];
    std::snprintf(name, sizeof name, "%020" PRIu64 ".seg", start);
    return name;
}

std::string errnoText() { return std::strerror(errno); }

// Repeats until all bytes are out, since one call may write fewer than asked or be interrupted by
// a signal. A negative at writes at the descriptor's own position; otherwise at advances with each
// part written.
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

}  // namespace

Result<std::unique_ptr<DiskQueue>> DiskQueue::open(const std::string& dir, uint64_t maxBytes) {
    using R = Result<std::unique_ptr<DiskQueue>>;
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return R::failure("queue directory " + dir + " cannot be created: " + error.message());
    const std::string lockPath = dir + "/lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return R::failure("queue directory " + dir + " is not writable: " + errnoText());
    // The lock belongs to the open descriptor, so it lasts as long as the queue keeps m_lockFd.
    // LOCK_NB makes a second gateway fail at once instead of hanging at startup.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        // Taken before close(), which may change errno.
        const std::string why = errnoText();
        ::close(lockFd);
        return R::failure("queue directory " + dir +
                          (busy ? " is in use by another gateway (each gateway needs a queue directory of its own)"
                                : " cannot be locked: " + why));
    }
    // From here the queue owns lockFd, so a failed recover() releases the lock through the
    // destructor.
    std::unique_ptr<DiskQueue> queue(new DiskQueue(dir, maxBytes, lockFd));
    Outcome recovered = queue->recover();
    if (!recovered) return R::failure(recovered.error());
    return R(std::move(queue));
}

// Segments are an eighth of the cap, between 16 KiB and 16 MiB, because space is given back only
// by whole files. A cap of 1 MiB gives 128 KiB; a cap of 64 KiB would give 8 KiB and is raised to
// 16 KiB.
DiskQueue::DiskQueue(std::string dir, uint64_t maxBytes, int lockFd)
    : m_dir(std::move(dir)),
      m_maxBytes(maxBytes),
      m_segmentBytes(std::clamp<uint64_t>(maxBytes / 8, 16 * 1024, 16 * 1024 * 1024)),
      m_lockFd(lockFd) {}

// Closes descriptors and nothing more: appended records need a flush() and a changed head a
// persist() before this. Closing m_lockFd last keeps the directory locked while segments are still
// open.
DiskQueue::~DiskQueue() {
    for (auto& [start, segment] : m_segments)
        if (segment.fd >= 0) ::close(segment.fd);
    if (m_lockFd >= 0) ::close(m_lockFd);
}

// Order matters here: m_committed must be known before the scan, which uses it to tell delivered
// records from undelivered ones, and m_tail is known only after it.
Outcome DiskQueue::recover() {
    const std::string headPath = m_dir + "/head.json";
    bool haveHead = false;
    {
        // A missing head.json is normal for a new queue. A damaged one stops the opening, because
        // carrying on without its seqs could hand out numbers already used.
        std::ifstream in(headPath);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            try {
                const auto head = nlohmann::json::parse(text.str());
                m_committed = head.at("delivered").get<uint64_t>();
                for (const auto& [reader, seq] : head.at("seq").items()) m_seqs[reader] = seq.get<uint64_t>();
                haveHead = true;
            } catch (const std::exception& e) {
                return Outcome::failure(headPath + " is damaged (" + e.what() +
                                        "); move the queue directory aside to start a new queue");
            }
        }
    }
    std::vector<uint64_t> starts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) continue;
        starts.push_back(std::stoull(name.substr(0, 20)));
    }
    if (error) return Outcome::failure("queue directory " + m_dir + " cannot be listed: " + error.message());
    // Directory order is unspecified, while the code below takes the first entry as the oldest
    // segment.
    std::sort(starts.begin(), starts.end());
    // Without a head, delivery starts again at the oldest record still on disk.
    if (!haveHead && !starts.empty()) m_committed = starts.front();
    // commit() deletes segments before persist() writes the new position, so after a crash
    // head.json may point before the first file left.
    if (!starts.empty() && m_committed < starts.front()) m_committed = starts.front();

    for (uint64_t start : starts) {
        Segment segment;
        segment.start = start;
        segment.path = m_dir + "/" + segmentName(start);
        segment.fd = ::open(segment.path.c_str(), O_RDWR | O_CLOEXEC);
        if (segment.fd < 0) return Outcome::failure(segment.path + " cannot be opened: " + errnoText());
        Outcome scanned = scanSegment(segment);
        if (!scanned) {
            ::close(segment.fd);
            return scanned;
        }
        // No whole record was found, so the file holds nothing to deliver.
        if (segment.end == segment.start) {
            ::close(segment.fd);
            ::unlink(segment.path.c_str());
            continue;
        }
        m_tail = std::max(m_tail, segment.end);
        m_segments.emplace(start, std::move(segment));
    }
    // With no files left, new records continue from the delivered offset instead of starting again
    // at 0.
    if (m_segments.empty()) m_tail = std::max(m_tail, m_committed);
    // Cutting a damaged tail can leave the delivered position past the end: with 500 delivered and
    // a tail now at 460, it becomes 460.
    if (m_committed > m_tail) m_committed = m_tail;
    m_cursor = m_committed;
    removeDeliveredSegments();
    // Forces a write even if nothing seems changed, so the corrected position and the seqs found
    // in the scan reach head.json at once.
    m_headDirty = true;
    persist();
    return Outcome::success();
}

// Walks the file record by record and stops at the first one that is incomplete, fails its
// checksum or does not decode. What follows is cut off, since record boundaries can no longer be
// found.
Outcome DiskQueue::scanSegment(Segment& segment) {
    struct stat info {};
    if (::fstat(segment.fd, &info) != 0) return Outcome::failure(segment.path + ": " + errnoText());
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    std::vector<uint8_t> data(fileSize);
    size_t have = 0;
    while (have < fileSize) {
        const ssize_t got = ::pread(segment.fd, data.data() + have, fileSize - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Outcome::failure(segment.path + " cannot be read: " + errnoText());
        have += static_cast<size_t>(got);
    }
    uint64_t at = 0;
    QueueRecord record;
    while (at + kHeaderBytes <= fileSize) {
        // Held in 64 bits so that adding the offset and header to a large damaged length cannot
        // wrap past the check below.
        const uint64_t length = getLE(&data[at], 4);
        const uint32_t crc = static_cast<uint32_t>(getLE(&data[at + 4], 4));
        if (at + kHeaderBytes + length > fileSize) break;
        const uint8_t* body = &data[at + kHeaderBytes];
        if (crcOf(body, length) != crc || !decodeBody(body, length, record)) break;
        const uint64_t recordStart = segment.start + at;
        const uint64_t recordEnd = recordStart + kHeaderBytes + length;
        // Done for delivered records too, because head.json may be older than the segments.
        noteSeq(record.reader, record.lastSeq);
        // A delivered position inside a record is moved to its end, so that reading starts on a
        // record boundary.
        if (recordStart < m_committed && recordEnd > m_committed) m_committed = recordEnd;
        if (recordStart >= m_committed) {
            m_counts.records += 1;
            m_counts.reads += record.reads;
            m_counts.bytes += kHeaderBytes + length;
        }
        at += kHeaderBytes + length;
    }
    if (at < fileSize) {
        // A write cut short by a crash, or damage: keep what is whole.
        m_counts.droppedDamaged += fileSize - at;
        std::fprintf(stderr, "tavoro-gateway: queue %s: %" PRIu64 " damaged bytes at its end removed\n",
                     segment.path.c_str(), fileSize - at);
        // The next write must follow the last whole record. With start 5000, 1000 bytes and 940
        // whole, end becomes 5940; if the next segment starts at 6000, settleCursor() steps over
        // the gap.
        if (::ftruncate(segment.fd, static_cast<off_t>(at)) != 0)
            return Outcome::failure(segment.path + " cannot be repaired: " + errnoText());
    }
    segment.end = segment.start + at;
    return Outcome::success();
}

uint64_t DiskQueue::lastSeq(const std::string& reader) const {
    auto it = m_seqs.find(reader);
    return it == m_seqs.end() ? 0 : it->second;
}

// Seqs only rise here, so scanning or writing an older record cannot lower the known one.
void DiskQueue::noteSeq(const std::string& reader, uint64_t seq) {
    uint64_t& known = m_seqs[reader];
    if (seq > known) {
        known = seq;
        m_headDirty = true;
    }
}

void DiskQueue::append(QueueRecord record) {
    // Measured before the move below empties the strings.
    const size_t size = record.topic.size() + record.payload.size() + record.reader.size();
    std::unique_lock<std::mutex> lock(m_appendMutex);
    // The record is taken even if no room appeared within the second: a slow writer delays callers
    // but does not make append() refuse a record.
    m_appendRoom.wait_for(lock, std::chrono::seconds(1), [&] { return m_appendedBytes < kMaxAppendedBytes; });
    m_appendedBytes += size;
    m_appended.push_back(std::move(record));
}

// Records that flush() has already taken over no longer count as pending, even before they are
// written.
bool DiskQueue::hasPendingAppends() const {
    std::lock_guard<std::mutex> lock(m_appendMutex);
    return !m_appended.empty();
}

// Names the file after m_tail, so buffered records must be written out first or the name would not
// match the offset of its first record.
bool DiskQueue::openNewSegment() {
    Segment segment;
    segment.start = segment.end = m_tail;
    segment.path = m_dir + "/" + segmentName(m_tail);
    segment.fd = ::open(segment.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (segment.fd < 0) {
        std::fprintf(stderr, "tavoro-gateway: queue %s cannot be created: %s\n", segment.path.c_str(),
                     errnoText().c_str());
        return false;
    }
    m_segments[m_tail] = std::move(segment);
    return true;
}

// Collects encoded records in one buffer and writes it when a segment fills, when room must be
// made, or at the end, so many small records cost few writes.
bool DiskQueue::flush() {
    std::vector<QueueRecord> records;
    {
        std::lock_guard<std::mutex> lock(m_appendMutex);
        // Swapping keeps the lock short: append() is not held up while the disk is written.
        records.swap(m_appended);
        m_appendedBytes = 0;
    }
    m_appendRoom.notify_all();
    if (records.empty()) return false;

    struct Pending {
        // Points into records, which stays unchanged until flush() returns.
        const QueueRecord* record;
        uint64_t bytes;
    };
    std::string buffer;
    std::vector<Pending> pending;
    uint64_t bufferedBytes = 0;

    auto writeOut = [&]() {
        if (buffer.empty()) return;
        Segment* active = m_segments.empty() ? nullptr : &m_segments.rbegin()->second;
        // Only a segment ending at m_tail can grow, because an offset's place in the file is the
        // offset minus the segment's start.
        bool written = active && active->end == m_tail;
        if (written) {
            written = writeAll(active->fd, buffer.data(), buffer.size(),
                               static_cast<off_t>(active->end - active->start));
            if (!written) {
                std::fprintf(stderr, "tavoro-gateway: queue %s: write failed: %s\n", active->path.c_str(),
                             errnoText().c_str());
                // Leave no torn record behind.
                if (::ftruncate(active->fd, static_cast<off_t>(active->end - active->start)) != 0)
                    std::fprintf(stderr, "tavoro-gateway: queue %s cannot be cut back: %s\n",
                                 active->path.c_str(), errnoText().c_str());
            }
        }
        std::lock_guard<std::mutex> lock(m_countsMutex);
        // Counts and seqs change only once the outcome is known, so a failed write goes to
        // droppedWriteError and does not appear as undelivered.
        for (const Pending& p : pending) {
            if (written) {
                noteSeq(p.record->reader, p.record->lastSeq);
                m_counts.records += 1;
                m_counts.reads += p.record->reads;
                m_counts.bytes += p.bytes;
            } else {
                m_counts.droppedWriteError += p.record->reads;
            }
        }
        if (written) {
            // Both ends move only after the whole buffer is written; after a failure the next
            // attempt uses the same place in the file.
            active->end += buffer.size();
            m_tail = active->end;
        }
        buffer.clear();
        pending.clear();
        bufferedBytes = 0;
    };

    for (const QueueRecord& record : records) {
        std::string bytes = encode(record);
        const uint64_t size = bytes.size();
        // Even an empty queue could not hold it, so it is rejected before anything is dropped for
        // its sake.
        if (size > m_maxBytes) {
            std::lock_guard<std::mutex> lock(m_countsMutex);
            m_counts.droppedOversize += record.reads;
            continue;
        }
        // Makes room in steps. With a cap of 100000, 80000 undelivered, 15000 buffered and 10000
        // new, the sum is 105000: the buffer is written first, giving 95000, then a dropped record
        // of 6000 leaves 89000 and the new one fits.
        while (true) {
            uint64_t undelivered;
            {
                std::lock_guard<std::mutex> lock(m_countsMutex);
                undelivered = m_counts.bytes;
            }
            if (undelivered + bufferedBytes + size <= m_maxBytes) break;
            if (!buffer.empty()) {
                // Buffered records have no place on disk yet and could not be dropped in order.
                // The buffer is empty afterwards even if the write failed, so the loop moves on.
                writeOut();
            } else if (m_cursor < m_tail) {
                dropOldestUnsent();
            } else {
                break;  // all that is left is with the broker: it leaves when acknowledged
            }
        }
        Segment* active = m_segments.empty() ? nullptr : &m_segments.rbegin()->second;
        const uint64_t used = active ? active->end - active->start + bufferedBytes : 0;
        // An empty segment is never full, so a record larger than m_segmentBytes gets a file to
        // itself. With a limit of 16384, 15000 used and 2000 new, a new segment is started.
        const bool full = active && used > 0 && used + size > m_segmentBytes;
        if (!active || active->end != m_tail || full) {
            // Moves m_tail past the buffered records before the new segment takes its start from
            // it.
            writeOut();
            if (!openNewSegment()) {
                std::lock_guard<std::mutex> lock(m_countsMutex);
                m_counts.droppedWriteError += record.reads;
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

// Finds the first segment starting after offset and steps back one. With segments 0-100 and
// 120-200, offset 150 gives the second, while 110 lies past the end of the first and gives null.
DiskQueue::Segment* DiskQueue::segmentAt(uint64_t offset) {
    auto it = m_segments.upper_bound(offset);
    if (it == m_segments.begin()) return nullptr;
    --it;
    return offset < it->second.end ? &it->second : nullptr;
}

// Checks and decodes one record through the read-ahead buffer. It returns false for an offset
// outside the segments, a failed read or a damaged record; record may be null when only end is
// wanted.
bool DiskQueue::readRecordAt(uint64_t offset, QueueRecord* record, uint64_t& end) {
    Segment* segment = segmentAt(offset);
    if (!segment) return false;
    // Returns a pointer to size bytes at from, reading up to 256 KiB at once so that following
    // small records need no further read. The pointer holds only until the next call, which may
    // refill the buffer.
    auto ensure = [&](uint64_t from, uint64_t size) -> const uint8_t* {
        if (from >= m_readBufferStart && from + size <= m_readBufferStart + m_readBuffer.size())
            return m_readBuffer.data() + (from - m_readBufferStart);
        const uint64_t available = segment->end - from;
        const uint64_t want = std::min<uint64_t>(available, std::max<uint64_t>(size, kReadAhead));
        // A damaged length can ask for more than the segment holds.
        if (want < size) return nullptr;
        m_readBuffer.resize(want);
        size_t have = 0;
        while (have < want) {
            const ssize_t got = ::pread(segment->fd, m_readBuffer.data() + have, want - have,
                                        static_cast<off_t>(from - segment->start + have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The buffer is half overwritten while m_readBufferStart still names the old
                // place, so it must not be matched again.
                m_readBuffer.clear();
                return nullptr;
            }
            have += static_cast<size_t>(got);
        }
        m_readBufferStart = from;
        return m_readBuffer.data();
    };
    const uint8_t* header = ensure(offset, kHeaderBytes);
    if (!header) return false;
    // Both header fields are copied out before the second ensure(), which may replace the bytes
    // header points to.
    const uint64_t length = getLE(header, 4);
    const uint32_t crc = static_cast<uint32_t>(getLE(header + 4, 4));
    const uint8_t* body = ensure(offset + kHeaderBytes, length);
    if (!body) return false;
    // Decoded aside, so the caller's record stays untouched on failure.
    QueueRecord decoded;
    if (crcOf(body, length) != crc || !decodeBody(body, length, decoded)) return false;
    end = offset + kHeaderBytes + length;
    if (record) *record = std::move(decoded);
    return true;
}

// Repeats until nothing moves, because a dropped range may end at a gap and a gap may lead to
// another dropped range. Afterwards m_cursor is at m_tail or inside a segment.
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
            // No later segment means nothing is left to read.
            m_cursor = it == m_segments.end() ? m_tail : it->first;
            moved = true;
        }
    }
}

void DiskQueue::dropOldestUnsent() {
    settleCursor();
    if (m_cursor >= m_tail) return;
    QueueRecord record;
    uint64_t end = 0;
    if (!readRecordAt(m_cursor, &record, end)) {
        // Unreadable (damaged under us): give up the rest of its segment.
        Segment* segment = segmentAt(m_cursor);
        end = segment ? segment->end : m_tail;
        record.reads = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        m_counts.droppedFull += record.reads;
        // The minimum keeps these unsigned counts from wrapping below zero.
        m_counts.records -= std::min<uint64_t>(m_counts.records, 1);
        m_counts.reads -= std::min<uint64_t>(m_counts.reads, record.reads);
        m_counts.bytes -= std::min<uint64_t>(m_counts.bytes, end - m_cursor);
    }
    // If nothing is with the broker, the delivered position can pass the dropped record directly.
    // Otherwise it must wait for the records before it, so the range is noted: with 100 delivered
    // and the cursor at 300, dropping 300-350 and then 350-420 leaves one skip, 300-420.
    if (m_cursor == m_committed) {
        m_committed = end;
        m_headDirty = true;
    } else if (!m_skips.empty() && m_skips.back().to == m_cursor) {
        m_skips.back().to = end;
    } else {
        m_skips.push_back(Skip{m_cursor, end});
    }
    m_cursor = end;
    removeDeliveredSegments();
}

// Only moves the read position; the record stays in the counts and on disk until commit() is
// called with its end.
bool DiskQueue::next(QueueEntry& out) {
    while (true) {
        settleCursor();
        if (m_cursor >= m_tail) return false;
        uint64_t end = 0;
        if (!readRecordAt(m_cursor, &out.record, end)) {
            // Not null here: settleCursor() has left m_cursor inside a segment.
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
        return true;
    }
}

// m_skips is kept, so records dropped in the meantime are passed over when reading starts again.
void DiskQueue::rewind() { m_cursor = m_committed; }

void DiskQueue::commit(uint64_t offset, uint64_t records, uint64_t reads, uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        m_counts.records -= std::min(m_counts.records, records);
        m_counts.reads -= std::min(m_counts.reads, reads);
        m_counts.bytes -= std::min(m_counts.bytes, bytes);
    }
    // An older or repeated offset does not move the delivered position back.
    if (offset > m_committed) {
        m_committed = offset;
        m_headDirty = true;
    }
    // Passes over dropped ranges now reached: a commit to 300 with a skip of 300-420 moves on to
    // 420 and forgets the skip. Another pass follows each move, since a skip already looked at may
    // now be in reach.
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
    removeDeliveredSegments();
}

// Goes from the oldest segment and stops at the first with something undelivered. The last one
// stays even when delivered, because flush() appends to it and recover() finds the tail from it.
void DiskQueue::removeDeliveredSegments() {
    while (m_segments.size() > 1) {
        auto it = m_segments.begin();
        if (it->second.end > m_committed) break;
        ::close(it->second.fd);
        ::unlink(it->second.path.c_str());
        if (m_readBufferStart >= it->second.start && m_readBufferStart < it->second.end) m_readBuffer.clear();
        m_segments.erase(it);
    }
}

// Writes a temporary file and renames it over head.json, so a reader finds either the old or the
// new text. After an error m_headDirty stays set and the next call tries again.
void DiskQueue::persist() {
    if (!m_headDirty) return;
    nlohmann::json head;
    // recover() reads these same two keys and refuses the queue if either is missing.
    head["delivered"] = m_committed;
    head["seq"] = nlohmann::json::object();
    for (const auto& [reader, seq] : m_seqs) head["seq"][reader] = seq;
    const std::string path = m_dir + "/head.json";
    const std::string temporary = path + ".tmp";
    const std::string text = head.dump() + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, text.data(), text.size())) {
        std::fprintf(stderr, "tavoro-gateway: queue %s cannot be written: %s\n", temporary.c_str(),
                     errnoText().c_str());
        if (fd >= 0) ::close(fd);
        return;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "tavoro-gateway: queue %s cannot be replaced: %s\n", path.c_str(), errnoText().c_str());
        return;
    }
    m_headDirty = false;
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
