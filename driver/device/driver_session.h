// What the driver's methods do, apart from COM: the parameters, the open
// devices by DeviceID, the last error and the language of the words. The
// COM component turns the platform's VARIANTs into these calls and back.
// Every method answers true or false; on false, lastError() says why.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "driver/core/driver_error.h"
#include "driver/core/parameters.h"
#include "driver/core/upload.h"
#include "driver/device/device.h"
#include "driver/device/event_sink.h"

namespace orvalis::driver {

struct DriverCodecs {
    Gs1Decoder decode;
    SgtinEncoder encodeSgtin;
};

class DriverSession {
public:
    DriverSession(std::shared_ptr<EventSink> events, DriverCodecs codecs);
    ~DriverSession();  // closes every device
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // "rus" or "ru_RU" (and ru-RU, ru) make the words Russian, anything else English.
    void setLocale(const std::string& locale);
    bool russian() const { return russian_; }

    const DriverError& lastError() const { return lastError_; }
    const std::string& lastErrorText() const { return lastError_.text(russian_); }

    std::string parameters() const;
    bool setParameter(const std::string& name, const std::string& value);
    bool open(std::string& deviceId);
    bool close(const std::string& deviceId);
    bool deviceTest(std::string& description);
    std::string additionalActions() const;
    bool doAdditionalAction(const std::string& name);
    bool uploadTable(const std::string& deviceId, const std::string& table, std::string& result);
    bool downloadTable(const std::string& deviceId, std::string& table);
    bool clearTable(const std::string& deviceId);

    // Done: every device closed (their threads ended).
    void closeAll();

private:
    bool succeed();
    bool fail(DriverError error);
    Device* find(const std::string& deviceId);

    std::shared_ptr<EventSink> events_;
    DriverCodecs codecs_;
    DriverParameters parameters_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::string lastOpened_;
    unsigned long nextDevice_ = 1;
    bool russian_ = false;
    DriverError lastError_;
};

}  // namespace orvalis::driver
