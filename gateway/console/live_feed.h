// The console's updates, encoded once for every page watching: each refresh
// the changes since the previous refresh are taken from the live view and
// written as one Server-Sent Event, which every open stream then sends as it
// is. A page costs the gateway its socket writes, not its own copy of the
// fleet every refresh.
//
// A new stream starts from a snapshot of its own; a stream that fell behind
// the updates kept (a page that stopped reading) starts again from one.
// Every value in an update is absolute (a count, not an increment), so an
// update applied over a later snapshot changes nothing it should not.
#pragma once

#include "live_view.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tavoro::gateway::console {

// One Server-Sent Event: "event: NAME", the JSON on one data line.
std::string sseEvent(const char* name, const nlohmann::json& data);

class LiveFeed {
public:
    using Event = std::shared_ptr<const std::string>;

    LiveFeed(const LiveView& view, std::chrono::milliseconds refresh, size_t updatesKept = 32);

    // The "snapshot" event of a new stream; `position` is set to the update
    // it follows.
    Event open(uint64_t& position);
    // The event after `position` ("changes", or "snapshot" when the stream
    // fell behind), waiting for the next refresh when it is not made yet;
    // moves `position` on. Null once stopped.
    Event next(uint64_t& position);
    // Wakes every waiting stream; next() returns null from then on.
    void stop();

    // How many updates were encoded so far (whatever the number of streams).
    uint64_t updatesMade() const;

private:
    Event snapshotLocked(uint64_t& position) const;

    const LiveView& view_;
    const std::chrono::milliseconds refresh_;
    const size_t updatesKept_;
    mutable std::mutex lock_;
    std::condition_variable made_;
    bool stopping_ = false;
    StreamCursor cursor_;  // where the updates made so far stand
    uint64_t latest_ = 0;  // the number of the last update made
    std::deque<Event> kept_;  // the updates latest_ - size + 1 .. latest_
    std::chrono::steady_clock::time_point lastMade_{};
};

}  // namespace tavoro::gateway::console
