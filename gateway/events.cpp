/*
 * Hands each event to the handlers subscribed at that moment. Subscribing and unsubscribing build
 * a new list under the mutex and swap it in, so a list that publish has picked up never changes
 * while it is walked. The Subscription returned to the caller holds the id that later removes the
 * entry.
 */
#include "events.h"

namespace tavoro::gateway {

const char* stateName(ReaderState state) {
    switch (state) {
        case ReaderState::Connecting: return "connecting";
        case ReaderState::Online: return "online";
        case ReaderState::Offline: return "offline";
    }
    return "offline";
}

EventHub::Subscription& EventHub::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        m_hub = other.m_hub;
        m_id = other.m_id;
        other.m_hub = nullptr;
    }
    return *this;
}

void EventHub::Subscription::reset() {
    if (m_hub) m_hub->unsubscribe(m_id);
    m_hub = nullptr;
}

EventHub::Subscription EventHub::subscribe(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto list = std::make_shared<List>(*m_list);
    const uint64_t id = m_nextId++;
    list->push_back(Entry{id, std::move(handler)});
    m_list = std::move(list);
    m_count.store(m_list->size());
    return Subscription(this, id);
}

void EventHub::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto list = std::make_shared<List>();
    for (const auto& entry : *m_list)
        if (entry.id != id) list->push_back(entry);
    m_list = std::move(list);
    m_count.store(m_list->size());
}

void EventHub::publish(const GatewayEvent& event) const {
    std::shared_ptr<const List> list;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the pointer is copied under the lock. A handler can therefore subscribe or
        // unsubscribe without deadlock, and one removed meanwhile may still get this event.
        list = m_list;
    }
    for (const auto& entry : *list) entry.handler(event);
}

}  // namespace tavoro::gateway
