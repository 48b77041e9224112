/*
 * Queues events posted from any thread and raises them on the thread that owns a message-only
 * window. EventRelay holds the queue under its lock and wakes the window by a posted message; the
 * window procedure then takes the batch and passes it to the callback in order. The relay is
 * shared, so devices may outlive the window.
 */
#include "driver/event_window.h"

#include "com/module_lock.h"

namespace orvalis {

namespace {

constexpr wchar_t windowClassName[] = L"Orvalis.RfidDriver.Events";
constexpr UINT eventsWaiting = WM_APP + 1;

}  // namespace

void EventRelay::post(driver::DriverEvent event) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_window) return;
    // Three events posted before the handler runs cause one message: the first finds the queue
    // empty, the others just join it.
    const bool wake = m_queue.empty();
    m_queue.push_back(std::move(event));
    // One message per batch: the handler takes the whole queue.
    if (wake) PostMessageW(m_window, eventsWaiting, 0, 0);
}

void EventRelay::attach(HWND window) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_window = window;
}

void EventRelay::detach() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_window = nullptr;
    m_queue.clear();
}

std::deque<driver::DriverEvent> EventRelay::take() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::deque<driver::DriverEvent> taken;
    // Swapping empties the queue under the lock but leaves raising outside it, so post never waits
    // for a callback, and an event arriving meanwhile sends a new message.
    taken.swap(m_queue);
    return taken;
}

EventWindow::EventWindow(std::shared_ptr<EventRelay> relay, Raise raise)
    : m_relay(std::move(relay)), m_raise(std::move(raise)) {}

std::unique_ptr<EventWindow> EventWindow::create(std::shared_ptr<EventRelay> relay, Raise raise) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &EventWindow::windowProcedure;
    windowClass.hInstance = moduleInstance();
    windowClass.lpszClassName = windowClassName;
    // A second window in the same module finds the class registered already, which is fine.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    std::unique_ptr<EventWindow> events(new EventWindow(std::move(relay), std::move(raise)));
    events->m_window = CreateWindowExW(0, windowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       moduleInstance(), nullptr);
    if (!events->m_window) return nullptr;
    // The owner is stored before attach, so the first wake-up message can find it.
    SetWindowLongPtrW(events->m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(events.get()));
    events->m_relay->attach(events->m_window);
    return events;
}

EventWindow::~EventWindow() {
    // Detaching first ensures that no thread posts to a destroyed window.
    m_relay->detach();
    if (m_window) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

void EventWindow::unregisterClass() noexcept { UnregisterClassW(windowClassName, moduleInstance()); }

void EventWindow::deliver() {
    for (const driver::DriverEvent& event : m_relay->take()) m_raise(event);
}

LRESULT CALLBACK EventWindow::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == eventsWaiting) {
        // A message still queued for a window being destroyed finds no owner.
        if (auto* events = reinterpret_cast<EventWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
            try {
                events->deliver();
            } catch (...) {
                // The platform's message loop must not see an exception.
            }
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace orvalis
