// The health record the two system links keep: the condition of each of
// their handles, why the one in use was lost, and the connection number
// (see link_port.h) that changes with every open, close or loss of the link
// in use. Written by the host's thread and the worker's; one small lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "system_link.h"

namespace tavoro::link {

class HealthBook {
public:
    // A handle of kind `which` was opened (or replaced); `inUse` is the kind
    // the link routes to afterwards.
    void opened(LinkKind which, LinkKind inUse) {
        std::lock_guard<std::mutex> guard(lock_);
        entry(which) = Entry{LinkCondition::Open, LossCause::None, 0};
        if (which == inUse) ++connection_;
    }
    void closed(LinkKind which, LinkKind inUse) {
        std::lock_guard<std::mutex> guard(lock_);
        entry(which) = Entry{};
        if (which == inUse) ++connection_;
    }
    // A handle of kind `which` opened but could not be set up: it is kept
    // (commands still go to it) but not usable, so it reads as closed, with
    // why.
    void openFailed(LinkKind which, LinkKind inUse, int32_t systemError) {
        std::lock_guard<std::mutex> guard(lock_);
        entry(which) = Entry{LinkCondition::Closed, LossCause::SetUpFailed, systemError};
        if (which == inUse) ++connection_;
    }
    // Only an open handle can be lost; the first cause found is kept.
    void lost(LinkKind which, LinkKind inUse, LossCause cause, int32_t systemError) {
        std::lock_guard<std::mutex> guard(lock_);
        Entry& e = entry(which);
        if (e.condition != LinkCondition::Open) return;
        e = Entry{LinkCondition::Lost, cause, systemError};
        ++losses_;
        if (which == inUse) ++connection_;
    }

    uint64_t connection() const { return connection_.load(); }

    bool lost(LinkKind inUse) const {
        std::lock_guard<std::mutex> guard(lock_);
        return (inUse == LinkKind::Tcp ? tcp_ : serial_).condition == LinkCondition::Lost;
    }

    LinkHealth report(LinkKind inUse) const {
        std::lock_guard<std::mutex> guard(lock_);
        const Entry& e = inUse == LinkKind::Tcp ? tcp_ : serial_;
        return LinkHealth{inUse, e.condition, e.cause, e.systemError, losses_};
    }

private:
    struct Entry {
        LinkCondition condition = LinkCondition::Closed;
        LossCause cause = LossCause::None;
        int32_t systemError = 0;
    };
    Entry& entry(LinkKind which) { return which == LinkKind::Tcp ? tcp_ : serial_; }

    mutable std::mutex lock_;
    Entry serial_;
    Entry tcp_;
    uint32_t losses_ = 0;
    std::atomic<uint64_t> connection_{0};
};

}  // namespace tavoro::link
