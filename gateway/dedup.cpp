/*
 * Holds the first report of each tag in m_open and counts repeats until expire() or flush() moves
 * it out; m_order lists the same keys by opening time, so expire() can stop at the first window
 * still open.
 */
#include "dedup.h"

namespace tavoro::gateway {
namespace {

std::string keyOf(const TagReport& report) {
    std::string key(reinterpret_cast<const char*>(report.epc.data()), report.epc.size());
    key += static_cast<char>(report.pc >> 8);
    key += static_cast<char>(report.pc & 0xFF);
    return key;
}

}  // namespace

void Deduplicator::offer(const TagReport& report, Clock::time_point now, std::vector<FoldedReport>& out) {
    expire(now, out);
    std::string key = keyOf(report);
    // An existing window is left as it is, so a repeat raises the count without moving the
    // deadline.
    auto [it, opened] = m_open.try_emplace(key, Window{FoldedReport{report, 1}, now});
    if (opened) {
        m_order.push_back(std::move(key));
    } else {
        ++it->second.folded.count;
    }
}

void Deduplicator::expire(Clock::time_point now, std::vector<FoldedReport>& out) {
    while (!m_order.empty()) {
        auto it = m_open.find(m_order.front());
        // With a 500 ms window, an age of 499 ms stays and 500 ms leaves.
        if (now - it->second.opened < m_window) break;
        out.push_back(std::move(it->second.folded));
        m_open.erase(it);
        m_order.pop_front();
    }
}

void Deduplicator::flush(std::vector<FoldedReport>& out) {
    for (const auto& key : m_order) out.push_back(std::move(m_open.at(key).folded));
    m_open.clear();
    m_order.clear();
}

std::optional<Deduplicator::Clock::time_point> Deduplicator::nextDeadline() const {
    if (m_order.empty()) return std::nullopt;
    return m_open.at(m_order.front()).opened + m_window;
}

}  // namespace tavoro::gateway
