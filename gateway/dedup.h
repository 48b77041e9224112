// Folds the reports of one tag (same PC and EPC) seen within a window into
// one read with a count. The window opens with the first report and the
// folded read, carrying that first report's fields, leaves when it closes.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader_link.h"

namespace tavoro::gateway {

struct FoldedReport {
    TagReport first;
    int count = 1;
};

class Deduplicator {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deduplicator(std::chrono::milliseconds window) : m_window(window) {}

    // Closes the windows that ended by `now` (into `out`), then folds `report` in.
    void offer(const TagReport& report, Clock::time_point now, std::vector<FoldedReport>& out);
    void expire(Clock::time_point now, std::vector<FoldedReport>& out);
    // Every open window, oldest first.
    void flush(std::vector<FoldedReport>& out);
    // When the oldest open window closes.
    std::optional<Clock::time_point> nextDeadline() const;
    bool empty() const { return m_order.empty(); }

private:
    struct Window {
        FoldedReport folded;
        Clock::time_point opened;
    };
    std::chrono::milliseconds m_window;
    std::unordered_map<std::string, Window> m_open;
    std::deque<std::string> m_order;  // keys by opening time; every window has the same length
};

}  // namespace tavoro::gateway
