// The settings exports: each runs its command over the default session's
// link.
#include "tavoro.h"

#include "default_session_call.h"
#include "reader/commands/command_list.h"
#include "reader/settings/settings_table.h"

// Each settings export as declared in tavoro.h has the result and argument
// types of its line in the command list.
TAVORO_SETTING_COMMANDS(TAVORO_CHECK_SETTING_DECLARATION)

namespace {

namespace s = tavoro::settings;

using tavoro::onDefaultSession;
using tavoro::ReaderSession;

// Handed to onDefaultSession as the failure result, and must stay the -1 that tavoro.h promises.
// Other results come from the settings function itself and pass through unchanged.
constexpr int32_t kFailed = -1;

}  // namespace

extern "C" {

// The count excludes itself: "V2.1.0" fills all seven bytes as 6, 'V', '2', '.', '1', '.', '0'.
// The buffer's size is not passed on, so the caller must provide the full seven.
int32_t TAVORO_CALL UHFGetHardwareVersion(uint8_t* text7) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getHardwareVersion(session.link(), text7);
    });
}
// Here the count includes its own byte, unlike the hardware version: "V1.12.3" has 7 characters
// and a count of 8, so a host copies count - 1 characters. The longest text, such as "V10.12.13",
// gives 10.
int32_t TAVORO_CALL UHFGetSoftwareVersion(uint8_t* text10) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getSoftwareVersion(session.link(), text10);
    });
}
int32_t TAVORO_CALL UHFGetDeviceID(uint32_t* deviceId) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getDeviceID(session.link(), deviceId);
    });
}
// The division by 100 drops the fraction: a reading of 2575 gives 25.
int32_t TAVORO_CALL UHFGetTemperature(int32_t* temperature) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getTemperature(session.link(), temperature);
    });
}

// Arguments are passed on as full 32-bit values and narrowed further down. A flag of 256 therefore
// counts as zero, because its low byte is 0, and sends option 0, while flag 1 sends option 2. A
// power of 30 goes out as 3000 in both power fields.
int32_t TAVORO_CALL UHFSetPower(int32_t flag, int32_t power) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setPower(session.link(), flag, power);
    });
}
// Reads back only the first of the two power fields; 2650 comes out as 26.
int32_t TAVORO_CALL UHFGetPower(uint8_t* power) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getPower(session.link(), power);
    });
}
// Each entry travels as three bytes, high byte first: 920125 is 0E 0A 3D. Bits above the low 24
// are lost without an error.
int32_t TAVORO_CALL UHFSetJumpFrequency(int32_t count, const int32_t* frequencies) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setJumpFrequency(session.link(), count, frequencies);
    });
}
// Element 0 is the count, so three entries fill four elements. To send a table back, pass
// frequencies[0] as the count and frequencies + 1 as the array. The array's length is not passed
// on, so the caller must provide room for the longest answer.
int32_t TAVORO_CALL UHFGetJumpFrequency(int32_t* frequencies) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getJumpFrequency(session.link(), frequencies);
    });
}
int32_t TAVORO_CALL UHFSetGen2(int32_t field1, int32_t field2, int32_t field3, int32_t field4, int32_t field5,
                               int32_t field6, int32_t field7, int32_t field8, int32_t field9, int32_t field10,
                               int32_t field11, int32_t field12, int32_t field13, int32_t field14) {
    // Collects the arguments by position, field1 at index 0, for the packing in setGen2. All have
    // one type, so a swapped pair would compile and set the wrong bits. With field1 = 4, field2 =
    // 2, field3 = 1 and field4 = 0, the first packed byte is 8A.
    const int32_t fields[14] = {field1, field2, field3,  field4,  field5,  field6,  field7,
                                field8, field9, field10, field11, field12, field13, field14};
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setGen2(session.link(), fields);
    });
}
int32_t TAVORO_CALL UHFGetGen2(uint8_t* field1, uint8_t* field2, uint8_t* field3, uint8_t* field4, uint8_t* field5,
                               uint8_t* field6, uint8_t* field7, uint8_t* field8, uint8_t* field9, uint8_t* field10,
                               uint8_t* field11, uint8_t* field12, uint8_t* field13, uint8_t* field14) {
    // Holds the caller's pointers in the same order as the array in UHFSetGen2, so that a field
    // read here can go back under the same number. The array is const but the bytes pointed to are
    // not, since getGen2 writes through them.
    uint8_t* const fields[14] = {field1, field2, field3,  field4,  field5,  field6,  field7,
                                 field8, field9, field10, field11, field12, field13, field14};
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getGen2(session.link(), fields);
    });
}
int32_t TAVORO_CALL UHFSetCW(int32_t cw) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) { return s::setCW(session.link(), cw); });
}
int32_t TAVORO_CALL UHFGetCW(uint8_t* cw) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) { return s::getCW(session.link(), cw); });
}
// The option is not part of what UHFGetANT returns, so a host that restores a saved selection must
// supply it again.
int32_t TAVORO_CALL UHFSetANT(int32_t option, const uint8_t* antennas2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setANT(session.link(), option, antennas2);
    });
}
int32_t TAVORO_CALL UHFGetANT(uint8_t* antennas2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getANT(session.link(), antennas2);
    });
}
// Both arguments have the same type and their order is the wire order, so swapping them would
// compile and send the region as the option.
int32_t TAVORO_CALL UHFSetRegion(int32_t option, int32_t region) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setRegion(session.link(), option, region);
    });
}
int32_t TAVORO_CALL UHFGetRegion(uint8_t* region) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getRegion(session.link(), region);
    });
}
// The first two arguments share one byte: antenna 3 with highNibble 1 gives 13 hex. Antenna 17
// with highNibble 2 gives 31 hex, which names antenna 1 with a high nibble of 3.
int32_t TAVORO_CALL UHFSetANTWorkTime(int32_t antenna, int32_t highNibble, int32_t workTime) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setANTWorkTime(session.link(), antenna, highNibble, workTime);
    });
}
// The antenna is an input that goes out with the request. The answer is a 16-bit value widened to
// int32_t, so a successful call cannot give a negative time.
int32_t TAVORO_CALL UHFGetANTWorkTime(int32_t antenna, int32_t* workTime) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getANTWorkTime(session.link(), antenna, workTime);
    });
}
// A zero byte precedes the two arguments on the wire, which makes rfLink the third byte;
// UHFGetRFLink picks the third reply byte to match.
int32_t TAVORO_CALL UHFSetRFLink(int32_t option, int32_t rfLink) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setRFLink(session.link(), option, rfLink);
    });
}
int32_t TAVORO_CALL UHFGetRFLink(uint8_t* rfLink) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getRFLink(session.link(), rfLink);
    });
}
// Has no getter, so a host that needs these values later must remember them itself.
int32_t TAVORO_CALL UHFDwell(int32_t first, int32_t second) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::dwell(session.link(), first, second);
    });
}

int32_t TAVORO_CALL UHFSetFastID(int32_t value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setFastID(session.link(), value);
    });
}
int32_t TAVORO_CALL UHFGetFastID(uint8_t* value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getFastID(session.link(), value);
    });
}
int32_t TAVORO_CALL UHFSetTagfocus(int32_t value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setTagfocus(session.link(), value);
    });
}
int32_t TAVORO_CALL UHFGetTagfocus(uint8_t* value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getTagfocus(session.link(), value);
    });
}
// Resets the reader but does not stop the library's receive thread; that is why UHFStopGet has to
// come first when an inventory runs.
int32_t TAVORO_CALL UHFSetSoftReset(void) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) { return s::setSoftReset(session.link()); });
}
int32_t TAVORO_CALL UHFSetDualSingelMode(int32_t flag, int32_t mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setDualSingelMode(session.link(), flag, mode);
    });
}
int32_t TAVORO_CALL UHFGetDualSingelMode(uint8_t* mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getDualSingelMode(session.link(), mode);
    });
}
// The length is in bits and the data in bytes, rounded up: 12 bits read two bytes from filterData.
// With 0 bits nothing is read and the pointer may be null.
int32_t TAVORO_CALL UHFSetFilter(int32_t leading, int32_t filterBank, int32_t filterStart, uint32_t filterBits,
                                 const uint8_t* filterData) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setFilter(session.link(), leading, filterBank, filterStart, filterBits, filterData);
    });
}
int32_t TAVORO_CALL UHFSetEPCTIDMode(int32_t flag, int32_t mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setEPCTIDMode(session.link(), flag, mode);
    });
}
int32_t TAVORO_CALL UHFGetEPCTIDMode(uint8_t* mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getEPCTIDMode(session.link(), mode);
    });
}
// No local copy of the settings exists to be refreshed: a getter called afterwards asks the reader
// and sees its defaults.
int32_t TAVORO_CALL UHFSetDefaultMode(void) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setDefaultMode(session.link());
    });
}
int32_t TAVORO_CALL UHFSetTemperatureProtect(int32_t value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setTemperatureProtect(session.link(), value);
    });
}
int32_t TAVORO_CALL UHFGetTemperatureProtect(uint8_t* value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getTemperatureProtect(session.link(), value);
    });
}
// Deliberately calls setTemperatureProtect: both exports change one and the same reader setting,
// so the later call wins whichever name was used.
int32_t TAVORO_CALL UHFSetTempVal(int32_t value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setTemperatureProtect(session.link(), value);
    });
}
// Reads the value that UHFGetTemperatureProtect reads; a change to that exchange shows in both
// exports.
int32_t TAVORO_CALL UHFGetTempVal(uint8_t* value) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getTemperatureProtect(session.link(), value);
    });
}
int32_t TAVORO_CALL UHFSetProtocolType(int32_t type) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setProtocolType(session.link(), type);
    });
}
// A reply with a value above 2 fails the call, so -1 here does not prove that the reader was
// silent.
int32_t TAVORO_CALL UHFGetProtocolType(uint8_t* type) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getProtocolType(session.link(), type);
    });
}

// Takes raw bytes, not text or host-order integers: port 5000 is passed as 13 88 hex. A uint16_t
// copied in from a little-endian host would arrive swapped.
int32_t TAVORO_CALL UHFSetIp(const uint8_t* address4, const uint8_t* port2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setIp(session.link(), address4, port2);
    });
}
// Both outputs are required; a null in either place fails the call before a request is sent.
int32_t TAVORO_CALL UHFGetIp(uint8_t* address4, uint8_t* port2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getIp(session.link(), address4, port2);
    });
}
// Same byte layout as UHFSetIp but a separate setting, so changing one leaves the other for its
// own call.
int32_t TAVORO_CALL UHFSetDestIp(const uint8_t* address4, const uint8_t* port2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setDestIp(session.link(), address4, port2);
    });
}
int32_t TAVORO_CALL UHFGetDestIp(uint8_t* address4, uint8_t* port2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getDestIp(session.link(), address4, port2);
    });
}
int32_t TAVORO_CALL UHFSetWorkMode(int32_t mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setWorkMode(session.link(), mode);
    });
}
int32_t TAVORO_CALL UHFGetWorkMode(uint8_t* mode) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getWorkMode(session.link(), mode);
    });
}
int32_t TAVORO_CALL UHFSetBeep(int32_t beep) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setBeep(session.link(), beep);
    });
}
int32_t TAVORO_CALL UHFGetBeep(uint8_t* beep) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getBeep(session.link(), beep);
    });
}
// The three values are set as a group, and UHFGetIOControl returns only two bytes, so its output
// cannot simply be passed back here.
int32_t TAVORO_CALL UHFSetIOControl(int32_t first, int32_t second, int32_t third) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::setIOControl(session.link(), first, second, third);
    });
}
// The 2 that means success comes from getIOControl and is handed on as it is. Hosts compare with
// TAVORO_IO_CONTROL_OK, so turning it into 0 for uniformity would break them.
int32_t TAVORO_CALL UHFGetIOControl(uint8_t* io2) {
    return onDefaultSession(kFailed, [&](ReaderSession& session) {
        return s::getIOControl(session.link(), io2);
    });
}

}  // extern "C"
