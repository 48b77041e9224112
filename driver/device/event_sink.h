// Where a device's events go: TagRead, LinkLost, LinkRestored. Called from
// the reader's threads; the sink hands them to the thread that may raise
// them (the COM component: the thread that called Init).
#pragma once

#include <string>

namespace orvalis::driver {

struct DriverEvent {
    std::string message;  // "TagRead", "LinkLost", "LinkRestored"
    std::string data;     // the EPC in upper-case hex, or the DeviceID
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Any thread, any time; must not block for long.
    virtual void post(DriverEvent event) = 0;
};

}  // namespace orvalis::driver
