#include "live_feed.h"

#include "json_input.h"

namespace tavoro::gateway::console {

std::string sseEvent(const char* name, const nlohmann::json& data) {
    return std::string("event: ") + name + "\ndata: " + safeDump(data) + "\n\n";
}

LiveFeed::LiveFeed(const LiveView& view, std::chrono::milliseconds refresh, size_t updatesKept)
    : view_(view), refresh_(refresh), updatesKept_(updatesKept < 1 ? 1 : updatesKept) {
    // The first update then carries what changed after this, not every reader whole.
    view_.snapshot(cursor_, Clock::now());
}

// Under the feed's lock, so no update is made between the picture and the
// position it is said to follow.
LiveFeed::Event LiveFeed::snapshotLocked(uint64_t& position) const {
    StreamCursor own;
    position = latest_;
    return std::make_shared<const std::string>(sseEvent("snapshot", view_.snapshot(own, Clock::now())));
}

LiveFeed::Event LiveFeed::open(uint64_t& position) {
    std::lock_guard<std::mutex> hold(lock_);
    return snapshotLocked(position);
}

LiveFeed::Event LiveFeed::next(uint64_t& position) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (stopping_) return nullptr;
        const uint64_t oldestKept = latest_ - kept_.size() + 1;
        if (position < latest_) {
            if (position + 1 < oldestKept) return snapshotLocked(position);
            ++position;
            return kept_[position - oldestKept];
        }
        const auto due = lastMade_ + refresh_;
        if (std::chrono::steady_clock::now() < due) {
            made_.wait_until(hold, due, [&] { return stopping_ || latest_ > position; });
            continue;
        }
        // The first stream due makes the update; the others wake to it.
        kept_.push_back(std::make_shared<const std::string>(sseEvent("changes", view_.changes(cursor_, Clock::now()))));
        if (kept_.size() > updatesKept_) kept_.pop_front();
        ++latest_;
        lastMade_ = std::chrono::steady_clock::now();
        made_.notify_all();
    }
}

void LiveFeed::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    made_.notify_all();
}

uint64_t LiveFeed::updatesMade() const {
    std::lock_guard<std::mutex> hold(lock_);
    return latest_;
}

}  // namespace tavoro::gateway::console
