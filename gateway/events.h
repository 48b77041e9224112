// The gateway's live state as events, for in-process subscribers (the web
// console's event stream): reader state changes, broker connection changes
// and every read as published, with its seq.
//
// Handlers run on the thread that made the event (a reader's thread, the
// MQTT thread) while the hub holds no lock; they must be quick and must not
// block (copy what they need into a queue of their own). A handler may
// subscribe or unsubscribe from inside; the change applies from the next event.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "reader_link.h"

namespace tavoro::gateway {

enum class ReaderState { Connecting, Online, Offline };
const char* stateName(ReaderState state);

struct ReaderStatus {
    ReaderState state = ReaderState::Connecting;
    std::chrono::system_clock::time_point since;
    std::string error;       // empty when none
    bool inventory = false;  // continuous inventory running
    uint64_t reconnects = 0;  // successful connects after the first
};

struct ReaderStateChanged {
    std::string reader;
    ReaderStatus status;
};
struct BrokerStateChanged {
    bool connected = false;
    std::string error;
};
struct ReadPublished {
    std::string reader;
    uint64_t seq = 0;
    TagReport report;
    int count = 1;  // reports folded into this read (dedup)
};

// The readers a reload left running, in the configuration's order; made
// before the added ones start, so their first state change finds them listed.
struct ReadersChanged {
    std::vector<std::string> readers;
};

using GatewayEvent = std::variant<ReaderStateChanged, BrokerStateChanged, ReadPublished, ReadersChanged>;

class EventHub {
public:
    using Handler = std::function<void(const GatewayEvent&)>;

    // Unsubscribes when destroyed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(EventHub* hub, uint64_t id) : m_hub(hub), m_id(id) {}
        Subscription(Subscription&& other) noexcept : m_hub(other.m_hub), m_id(other.m_id) { other.m_hub = nullptr; }
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        EventHub* m_hub = nullptr;
        uint64_t m_id = 0;
    };

    Subscription subscribe(Handler handler);
    void publish(const GatewayEvent& event) const;
    // Reads are made at a high rate: skip building them when nobody listens.
    bool hasSubscribers() const { return m_count.load(std::memory_order_relaxed) > 0; }

private:
    struct Entry {
        uint64_t id;
        Handler handler;
    };
    using List = std::vector<Entry>;
    void unsubscribe(uint64_t id);

    mutable std::mutex m_mutex;
    std::shared_ptr<const List> m_list = std::make_shared<List>();
    uint64_t m_nextId = 1;
    std::atomic<size_t> m_count{0};
};

}  // namespace tavoro::gateway
