// The settings exports: each runs its command over the default session's
// link. No exception crosses the C boundary; one that escapes reads as failure.
#include "tavoro.h"

#include "reader/session/default_session_call.h"
#include "reader/settings/settings_commands.h"

namespace {

namespace s = tavoro::settings;

template <typename Command, typename... Args>
int32_t overSystemLink(Command command, Args... args) noexcept {
    return tavoro::onDefaultSession(-1, [&](tavoro::ReaderSession& session) {
        return command(session.link(), args...);
    });
}

}  // namespace

extern "C" {

int32_t TAVORO_CALL UHFGetHardwareVersion(uint8_t* text7) { return overSystemLink(s::getHardwareVersion, text7); }
int32_t TAVORO_CALL UHFGetSoftwareVersion(uint8_t* text10) { return overSystemLink(s::getSoftwareVersion, text10); }
int32_t TAVORO_CALL UHFGetDeviceID(uint32_t* deviceId) { return overSystemLink(s::getDeviceID, deviceId); }
int32_t TAVORO_CALL UHFGetTemperature(int32_t* temperature) { return overSystemLink(s::getTemperature, temperature); }

int32_t TAVORO_CALL UHFSetPower(int32_t flag, int32_t power) { return overSystemLink(s::setPower, flag, power); }
int32_t TAVORO_CALL UHFGetPower(uint8_t* power) { return overSystemLink(s::getPower, power); }
int32_t TAVORO_CALL UHFSetJumpFrequency(int32_t count, const int32_t* frequencies) {
    return overSystemLink(s::setJumpFrequency, count, frequencies);
}
int32_t TAVORO_CALL UHFGetJumpFrequency(int32_t* frequencies) { return overSystemLink(s::getJumpFrequency, frequencies); }
int32_t TAVORO_CALL UHFSetGen2(int32_t field1, int32_t field2, int32_t field3, int32_t field4, int32_t field5,
                               int32_t field6, int32_t field7, int32_t field8, int32_t field9, int32_t field10,
                               int32_t field11, int32_t field12, int32_t field13, int32_t field14) {
    const int32_t fields[14] = {field1, field2, field3,  field4,  field5,  field6,  field7,
                                field8, field9, field10, field11, field12, field13, field14};
    return overSystemLink([&fields](tavoro::LinkPort& link) { return s::setGen2(link, fields); });
}
int32_t TAVORO_CALL UHFGetGen2(uint8_t* field1, uint8_t* field2, uint8_t* field3, uint8_t* field4, uint8_t* field5,
                               uint8_t* field6, uint8_t* field7, uint8_t* field8, uint8_t* field9, uint8_t* field10,
                               uint8_t* field11, uint8_t* field12, uint8_t* field13, uint8_t* field14) {
    uint8_t* const fields[14] = {field1, field2, field3,  field4,  field5,  field6,  field7,
                                 field8, field9, field10, field11, field12, field13, field14};
    return overSystemLink([&fields](tavoro::LinkPort& link) { return s::getGen2(link, fields); });
}
int32_t TAVORO_CALL UHFSetCW(int32_t cw) { return overSystemLink(s::setCW, cw); }
int32_t TAVORO_CALL UHFGetCW(uint8_t* cw) { return overSystemLink(s::getCW, cw); }
int32_t TAVORO_CALL UHFSetANT(int32_t option, const uint8_t* antennas2) { return overSystemLink(s::setANT, option, antennas2); }
int32_t TAVORO_CALL UHFGetANT(uint8_t* antennas2) { return overSystemLink(s::getANT, antennas2); }
int32_t TAVORO_CALL UHFSetRegion(int32_t first, int32_t second) { return overSystemLink(s::setRegion, first, second); }
int32_t TAVORO_CALL UHFGetRegion(uint8_t* region) { return overSystemLink(s::getRegion, region); }
int32_t TAVORO_CALL UHFSetANTWorkTime(int32_t antenna, int32_t second, int32_t workTime) {
    return overSystemLink(s::setANTWorkTime, antenna, second, workTime);
}
int32_t TAVORO_CALL UHFGetANTWorkTime(int32_t antenna, int32_t* workTime) {
    return overSystemLink(s::getANTWorkTime, antenna, workTime);
}
int32_t TAVORO_CALL UHFSetRFLink(int32_t first, int32_t second) { return overSystemLink(s::setRFLink, first, second); }
int32_t TAVORO_CALL UHFGetRFLink(uint8_t* rfLink) { return overSystemLink(s::getRFLink, rfLink); }
int32_t TAVORO_CALL UHFDwell(int32_t first, int32_t second) { return overSystemLink(s::dwell, first, second); }

int32_t TAVORO_CALL UHFSetFastID(int32_t value) { return overSystemLink(s::setFastID, value); }
int32_t TAVORO_CALL UHFGetFastID(uint8_t* value) { return overSystemLink(s::getFastID, value); }
int32_t TAVORO_CALL UHFSetTagfocus(int32_t value) { return overSystemLink(s::setTagfocus, value); }
int32_t TAVORO_CALL UHFGetTagfocus(uint8_t* value) { return overSystemLink(s::getTagfocus, value); }
int32_t TAVORO_CALL UHFSetSoftReset(void) { return overSystemLink(s::setSoftReset); }
int32_t TAVORO_CALL UHFSetDualSingelMode(int32_t first, int32_t second) {
    return overSystemLink(s::setDualSingelMode, first, second);
}
int32_t TAVORO_CALL UHFGetDualSingelMode(uint8_t* mode) { return overSystemLink(s::getDualSingelMode, mode); }
int32_t TAVORO_CALL UHFSetFilter(int32_t leading, int32_t filterBank, int32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData) {
    return overSystemLink(s::setFilter, leading, filterBank, filterStart, filterBits, filterData);
}
int32_t TAVORO_CALL UHFSetEPCTIDMode(int32_t first, int32_t second) { return overSystemLink(s::setEPCTIDMode, first, second); }
int32_t TAVORO_CALL UHFGetEPCTIDMode(uint8_t* mode) { return overSystemLink(s::getEPCTIDMode, mode); }
int32_t TAVORO_CALL UHFSetDefaultMode(void) { return overSystemLink(s::setDefaultMode); }
int32_t TAVORO_CALL UHFSetTemperatureProtect(int32_t value) { return overSystemLink(s::setTemperatureProtect, value); }
int32_t TAVORO_CALL UHFGetTemperatureProtect(uint8_t* value) { return overSystemLink(s::getTemperatureProtect, value); }
int32_t TAVORO_CALL UHFSetTempVal(int32_t value) { return overSystemLink(s::setTemperatureProtect, value); }
int32_t TAVORO_CALL UHFGetTempVal(uint8_t* value) { return overSystemLink(s::getTemperatureProtect, value); }
int32_t TAVORO_CALL UHFSetProtocolType(int32_t type) { return overSystemLink(s::setProtocolType, type); }
int32_t TAVORO_CALL UHFGetProtocolType(uint8_t* type) { return overSystemLink(s::getProtocolType, type); }

int32_t TAVORO_CALL UHFSetIp(const uint8_t* address4, const uint8_t* port2) { return overSystemLink(s::setIp, address4, port2); }
int32_t TAVORO_CALL UHFGetIp(uint8_t* address4, uint8_t* port2) { return overSystemLink(s::getIp, address4, port2); }
int32_t TAVORO_CALL UHFSetDestIp(const uint8_t* address4, const uint8_t* port2) {
    return overSystemLink(s::setDestIp, address4, port2);
}
int32_t TAVORO_CALL UHFGetDestIp(uint8_t* address4, uint8_t* port2) { return overSystemLink(s::getDestIp, address4, port2); }
int32_t TAVORO_CALL UHFSetWorkMode(int32_t mode) { return overSystemLink(s::setWorkMode, mode); }
int32_t TAVORO_CALL UHFGetWorkMode(uint8_t* mode) { return overSystemLink(s::getWorkMode, mode); }
int32_t TAVORO_CALL UHFSetBeep(int32_t beep) { return overSystemLink(s::setBeep, beep); }
int32_t TAVORO_CALL UHFGetBeep(uint8_t* beep) { return overSystemLink(s::getBeep, beep); }
int32_t TAVORO_CALL UHFSetIOControl(int32_t first, int32_t second, int32_t third) {
    return overSystemLink(s::setIOControl, first, second, third);
}
int32_t TAVORO_CALL UHFGetIOControl(uint8_t* io2) { return overSystemLink(s::getIOControl, io2); }

}  // extern "C"
