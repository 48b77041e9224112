// Hands the devices' events from the reader's threads to the thread that
// called Init: a message-only window created on that thread, whose handler
// raises them. The platform's objects are only ever called there.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "driver/device/event_sink.h"

namespace orvalis {

// What the devices post to: thread-safe, and harmless once the window is
// gone (events are then dropped).
class EventRelay final : public driver::EventSink {
public:
    void post(driver::DriverEvent event) override;

    // The window's thread: attach when created, detach before it goes.
    void attach(HWND window);
    void detach();
    std::deque<driver::DriverEvent> take();

private:
    std::mutex m_lock;
    HWND m_window = nullptr;
    std::deque<driver::DriverEvent> m_queue;
};

class EventWindow {
public:
    using Raise = std::function<void(const driver::DriverEvent&)>;

    // On the calling thread; nullptr when the window cannot be created.
    static std::unique_ptr<EventWindow> create(std::shared_ptr<EventRelay> relay, Raise raise);
    ~EventWindow();  // on the same thread
    EventWindow(const EventWindow&) = delete;
    EventWindow& operator=(const EventWindow&) = delete;

    // The module's window class goes when the module is unloaded.
    static void unregisterClass() noexcept;

private:
    EventWindow(std::shared_ptr<EventRelay> relay, Raise raise);
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void deliver();

    std::shared_ptr<EventRelay> m_relay;
    Raise m_raise;
    HWND m_window = nullptr;
};

}  // namespace orvalis
