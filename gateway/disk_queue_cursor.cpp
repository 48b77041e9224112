// The read side of the queue: the cursor that hands records to the broker
// in order (over dropped parts and gaps between segments), the delivered
// position the broker's acknowledgements move, and the dropping of the
// oldest unsent record when the queue is full.
#include "disk_queue.h"

#include <algorithm>
#include <cinttypes>

#include "log.h"
#include "queue_files.h"

namespace tavoro::gateway {
namespace {

// Records read one after another mostly come out of one read of this size; a larger record is read
// at its full size instead.
constexpr size_t kReadAhead = 256 * 1024;

}  // namespace

// The last segment starting at or before `offset`, provided the offset lies before its end. With
// segments 0 to 100 and 150 to 300, offset 120 steps back to the first and gives null, as it falls
// in the gap.
DiskQueue::Segment* DiskQueue::segmentAt(uint64_t offset) {
    auto it = m_segments.upper_bound(offset);
    if (it == m_segments.begin()) return nullptr;
    --it;
    return offset < it->second.end ? &it->second : nullptr;
}

bool DiskQueue::readRecordAt(uint64_t offset, QueueRecord* record, uint64_t& end) {
    Segment* segment = segmentAt(offset);
    if (!segment) return false;
    // Gives `size` bytes at queue offset `from`, out of the buffer when it holds them all,
    // otherwise by refilling it from `from` on. Null when they would run past the segment's end or
    // the read fails. A refill may move the buffer, so a pointer from an earlier call must not be
    // used after the next one.
    auto ensure = [&](uint64_t from, uint64_t size) -> const uint8_t* {
        if (from >= m_readBufferStart && from + size <= m_readBufferStart + m_readBuffer.size())
            return m_readBuffer.data() + (from - m_readBufferStart);
        const uint64_t available = segment->end - from;
        const uint64_t want = std::min<uint64_t>(available, std::max<uint64_t>(size, kReadAhead));
        if (want < size) return nullptr;
        m_readBuffer.resize(want);
        if (!readAll(segment->fd, m_readBuffer.data(), want, static_cast<off_t>(from - segment->start))) {
            // An empty buffer can match no later request, so a half-filled one is never taken for
            // data.
            m_readBuffer.clear();
            return nullptr;
        }
        m_readBufferStart = from;
        return m_readBuffer.data();
    };
    const uint8_t* header = ensure(offset, kRecordHeaderBytes);
    if (!header) return false;
    // The size comes from a header not yet checked: ensure() bounds it by the segment's end, and
    // only decodeRecordAt() decides whether the record is good.
    const uint64_t claimed = claimedRecordSize(header);
    const uint8_t* whole = ensure(offset, claimed);
    if (!whole) return false;
    QueueRecord decoded;
    const size_t size = decodeRecordAt(whole, claimed, 0, &decoded);
    if (!size) return false;
    end = offset + size;
    if (record) *record = std::move(decoded);
    return true;
}

void DiskQueue::settleCursor() {
    bool moved = true;
    // Repeated until nothing moves, because a skip may end in a gap or at another skip listed
    // earlier. With skips 200 to 300 and 100 to 200, a cursor at 100 reaches 200 in the first pass
    // and 300 in the second.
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
        // The counts are unsigned: taking off no more than is there keeps them from wrapping round
        // to a huge number.
        m_counts.records -= std::min<uint64_t>(m_counts.records, 1);
        m_counts.reads -= std::min<uint64_t>(m_counts.reads, record.reads);
        m_counts.bytes -= std::min<uint64_t>(m_counts.bytes, end - m_cursor);
    }
    // With nothing undelivered before it, the dropped record just moves the delivered position.
    // Otherwise it must become a skip, since records before it are still unacknowledged.
    // Consecutive drops share one: after 100 to 200, dropping 200 to 250 leaves 100 to 250.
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
    std::lock_guard<std::mutex> lock(m_stateMutex);
    while (true) {
        settleCursor();
        if (m_cursor >= m_tail) return false;
        // The records just written come from memory; the writer keeps them
        // in queue order, so those before the cursor were dropped or sent.
        while (!m_fresh.empty() && m_fresh.front().start < m_cursor) {
            m_freshBytes -= m_fresh.front().end - m_fresh.front().start;
            m_fresh.pop_front();
        }
        // Not equal when the cursor is behind the kept records, as after rewind(): those already
        // handed out were moved from memory, so they are read from their segment below, while the
        // newer ones stay here until the cursor reaches them.
        if (!m_fresh.empty() && m_fresh.front().start == m_cursor) {
            out = std::move(m_fresh.front());
            m_freshBytes -= out.end - out.start;
            m_fresh.pop_front();
            m_cursor = out.end;
            m_handedOut.push_back(HandedOut{out.end, out.record.reader, out.record.lastSeq});
            return true;
        }
        uint64_t end = 0;
        if (!readRecordAt(m_cursor, &out.record, end)) {
            // Never null here: settleCursor() stops below m_tail only inside a segment. Its end is
            // therefore beyond the cursor, and the loop moves on.
            Segment* segment = segmentAt(m_cursor);
            logError("queue %s: unreadable record at %" PRIu64 ", rest of segment skipped", segment->path.c_str(),
                     m_cursor - segment->start);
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
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // The skips stay, so dropped parts are not sent again; the handed-out list is emptied because
    // next() enters each record anew.
    m_cursor = m_committed;
    m_handedOut.clear();
}

void DiskQueue::commit(uint64_t offset, uint64_t records, uint64_t reads, uint64_t bytes) {
    std::lock_guard<std::mutex> stateLock(m_stateMutex);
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
    // The list is in offset order, so one acknowledgement settles a whole run: with ends 150, 220
    // and 300, offset 220 takes the first two and leaves the third.
    while (!m_handedOut.empty() && m_handedOut.front().end <= offset) {
        notePassed(m_handedOut.front().reader, m_handedOut.front().lastSeq);
        m_handedOut.pop_front();
    }
    // The delivered position swallows each skip it touches, and each move may bring it to another.
    // Committed to 200 with skips 200 to 260 and 260 to 300, it ends at 300 and both are erased.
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
    // A part dropped after a rewind lies beyond the read position: passed
    // now, with its skip gone, it must not be handed out as if it were not.
    m_cursor = std::max(m_cursor, m_committed);
}

// Walks from the delivered position through adjoining skips. For 100 to 300 with 150 delivered, a
// skip 150 to 300 gives true; one starting at 160 gives false, as ten bytes are uncovered.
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

uint64_t DiskQueue::readPosition() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_cursor;
}

// May be beyond the last offset given to commit(), since skips next to it are taken in.
uint64_t DiskQueue::deliveredPosition() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_committed;
}

}  // namespace tavoro::gateway
