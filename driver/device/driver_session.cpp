/*
 * Carries out the driver's calls on a set of open devices, each owned by the map under its
 * DeviceID. A call finds its device, passes the work on and ends in succeed or fail, which set the
 * last error. Errors are kept in both languages and the choice is made when the text is asked for,
 * so a later setLocale also changes the words of an earlier error. The additional actions name no
 * device and go to the one opened last.
 */
#include "driver/device/driver_session.h"

#include "driver/core/xml.h"

namespace orvalis::driver {

DriverSession::DriverSession(std::shared_ptr<EventSink> events, DriverCodecs codecs)
    : events_(std::move(events)), codecs_(std::move(codecs)) {}

DriverSession::~DriverSession() { closeAll(); }

void DriverSession::setLocale(const std::string& locale) {
    russian_ = locale == "rus" || locale == "ru_RU" || locale == "ru-RU" || locale == "ru";
}

// Clears the previous error, so that lastError speaks of the latest call and not of an older
// failure.
bool DriverSession::succeed() {
    lastError_ = {};
    return true;
}

bool DriverSession::fail(DriverError error) {
    lastError_ = std::move(error);
    return false;
}

// Records the error itself when the ID is unknown, so callers just return false. The pointer stays
// owned by the map and is valid until that device is closed.
Device* DriverSession::find(const std::string& deviceId) {
    const auto found = devices_.find(deviceId);
    if (found != devices_.end()) return found->second.get();
    const std::string shown = deviceId.substr(0, 64);
    lastError_ = {ErrorCode::UnknownDevice, "no open device \"" + shown + "\" (Open gives the DeviceID)",
                  "нет подключенного устройства \"" + shown + "\" (DeviceID выдает Подключить)"};
    return nullptr;
}

std::string DriverSession::parameters() const { return parametersXml(russian_); }

bool DriverSession::setParameter(const std::string& name, const std::string& value) {
    // The qualifier reaches the free function; without it the name would mean this method. Open
    // devices keep the address, power and read time they were opened with, but companyPrefixLength
    // is read anew at each upload.
    if (auto error = driver::setParameter(parameters_, name, value)) return fail(std::move(*error));
    return succeed();
}

bool DriverSession::open(std::string& deviceId) {
    // The number moves on only after success: if the first open fails, the next attempt is again
    // RFID-1. Closing does not turn it back, so an ID is not given to a second device.
    const std::string id = "RFID-" + std::to_string(nextDevice_);
    DriverError why;
    auto device = Device::open(parameters_, id, events_, DeviceCodecs{codecs_.decode}, why);
    if (!device) return fail(std::move(why));
    ++nextDevice_;
    devices_.emplace(id, std::move(device));
    lastOpened_ = id;
    deviceId = id;
    return succeed();
}

bool DriverSession::close(const std::string& deviceId) {
    if (!find(deviceId)) return false;
    // Erasing destroys the Device, which stops its inventory and closes its reader before this
    // call returns.
    devices_.erase(deviceId);
    if (lastOpened_ == deviceId) lastOpened_.clear();
    return succeed();
}

bool DriverSession::deviceTest(std::string& description) {
    std::string english;
    std::string russian;
    DriverError why;
    if (!testDevice(parameters_, english, russian, why)) return fail(std::move(why));
    description = russian_ ? russian : english;
    return succeed();
}

std::string DriverSession::additionalActions() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Actions>\n";
    out += std::string("  <Action Name=\"StartInventory\" Caption=\"") +
           xmlEscape(russian_ ? "Начать инвентаризацию" : "Start inventory") + "\"/>\n";
    out += std::string("  <Action Name=\"StopInventory\" Caption=\"") +
           xmlEscape(russian_ ? "Остановить инвентаризацию" : "Stop inventory") + "\"/>\n";
    out += "</Actions>\n";
    return out;
}

bool DriverSession::doAdditionalAction(const std::string& name) {
    const bool start = name == "StartInventory";
    if (!start && name != "StopInventory") {
        const std::string shown = name.substr(0, 64);
        return fail({ErrorCode::UnknownAction, "unknown action \"" + shown + "\"",
                     "неизвестное действие \"" + shown + "\""});
    }
    // IDs start with "RFID-", so after close or closeAll has cleared lastOpened_ the search finds
    // nothing.
    const auto found = devices_.find(lastOpened_);
    if (found == devices_.end())
        return fail({ErrorCode::NoDevice, "no device is open: call Open first",
                     "нет подключенного устройства: сначала вызовите Подключить"});
    DriverError why;
    const bool done = start ? found->second->startInventory(why) : found->second->stopInventory(why);
    return done ? succeed() : fail(std::move(why));
}

bool DriverSession::uploadTable(const std::string& deviceId, const std::string& table, std::string& result) {
    Device* device = find(deviceId);
    if (!device) return false;
    const UploadTable parsed = parseUploadTable(table, parameters_.companyPrefixLength, codecs_.encodeSgtin);
    // This error rejects the whole table before any tag is touched. Errors of single rows travel
    // on inside parsed.rows.
    if (parsed.error) return fail(*parsed.error);
    std::vector<RowOutcome> outcomes;
    device->uploadTable(parsed.rows, russian_, outcomes);
    // Filled before failures are counted, so the caller gets the cause for each row even when the
    // method returns false. With 2 of 5 rows failed, the error says "2 / 5 rows failed".
    result = uploadResultXml(parsed.rows, outcomes);
    std::size_t failed = 0;
    for (const RowOutcome& outcome : outcomes) failed += outcome.ok ? 0 : 1;
    if (failed == 0) return succeed();
    const std::string counts = std::to_string(failed) + " / " + std::to_string(outcomes.size());
    return fail({ErrorCode::RowsFailed, counts + " rows failed (Result says why for each)",
                 counts + " строк не записаны (причина каждой - в Result)"});
}

bool DriverSession::downloadTable(const std::string& deviceId, std::string& table) {
    Device* device = find(deviceId);
    if (!device) return false;
    DriverError why;
    if (!device->downloadTable(table, why)) return fail(std::move(why));
    return succeed();
}

bool DriverSession::clearTable(const std::string& deviceId) {
    Device* device = find(deviceId);
    if (!device) return false;
    device->clearTable();
    return succeed();
}

void DriverSession::closeAll() {
    // Parameters, locale and the ID counter stay, so the session can open devices again.
    devices_.clear();
    lastOpened_.clear();
}

}  // namespace orvalis::driver
