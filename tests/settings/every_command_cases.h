// The rows of EveryGetter and EverySetter (every_command_test.cpp): one for
// each getter and each setter of the settings table, which
// tests/consistency/command_tables_test.cpp requires.
#pragma once

#include "settings_cases.h"

namespace tavoro::test {

using namespace tavoro::settings;

// Tables that let one parameterised test body drive many settings functions through the same
// signature. A row's call adapts a library function to a link and a Sink, points any outputs at
// the Sink's sentinel-filled arrays and passes the return code through. Getter rows carry their
// own reply and expected code; setter rows carry neither, since one list of replies serves them
// all. Names become test names, so they must be unique within a table and hold only letters,
// digits and underscores.
struct GetterCase {
    settings::Setting setting;
    const char* name;
    Call call;
    // Must be exactly minimal: the test expects success for the whole payload and a refusal for
    // each shorter prefix, down to none. At least one output must differ from the Sink's
    // sentinels, or the test sees no write.
    const char* shortestReply;  // the shortest reply the getter accepts
    // What a successful call returns. It is a field because getIOControl is expected to return 2,
    // where the other rows expect 0.
    int32_t success;
};
inline std::ostream& operator<<(std::ostream& os, const GetterCase& c) { return os << c.name; }

// getGen2 takes an array of 14 separate output pointers. Aiming them at the first 14 Sink bytes
// keeps its outputs inside the memory that the tests compare.
inline int32_t gen2(LinkPort& l, Sink& s) {
    uint8_t* const f[14] = {s.bytes + 0, s.bytes + 1, s.bytes + 2,  s.bytes + 3,  s.bytes + 4,
                            s.bytes + 5, s.bytes + 6, s.bytes + 7,  s.bytes + 8,  s.bytes + 9,
                            s.bytes + 10, s.bytes + 11, s.bytes + 12, s.bytes + 13};
    return getGen2(l, f);
}

// Multi-byte values in the replies are high byte first: JumpFrequency's 01 0E 0A 3D is a count of
// 1, then 0x0E0A3D = 920125, and the 17 70 ending the Ip reply is port 6000. DeviceID may view the
// int32_t array as uint32_t because the two types differ only in sign.
inline const GetterCase kGetters[] = {
    {Setting::GetHardwareVersion, "HardwareVersion", [](LinkPort& l, Sink& s) { return getHardwareVersion(l, s.bytes); }, "01 02 03", 0},
    {Setting::GetSoftwareVersion, "SoftwareVersion", [](LinkPort& l, Sink& s) { return getSoftwareVersion(l, s.bytes); }, "01 02 03", 0},
    {Setting::GetDeviceID, "DeviceID", [](LinkPort& l, Sink& s) { return getDeviceID(l, reinterpret_cast<uint32_t*>(s.integers)); },
     "00 00 01 02", 0},
    {Setting::GetTemperature, "Temperature", [](LinkPort& l, Sink& s) { return getTemperature(l, s.integers); }, "01 0A 28", 0},
    {Setting::GetPower, "Power", [](LinkPort& l, Sink& s) { return getPower(l, s.bytes); }, "01 01 0B B8", 0},
    {Setting::GetJumpFrequency, "JumpFrequency", [](LinkPort& l, Sink& s) { return getJumpFrequency(l, s.integers); }, "01 0E 0A 3D", 0},
    {Setting::GetGen2, "Gen2", gen2, "A5 3C 5A C3", 0},
    {Setting::GetCW, "CW", [](LinkPort& l, Sink& s) { return getCW(l, s.bytes); }, "05", 0},
    {Setting::GetANT, "ANT", [](LinkPort& l, Sink& s) { return getANT(l, s.bytes); }, "03 01", 0},
    {Setting::GetRegion, "Region", [](LinkPort& l, Sink& s) { return getRegion(l, s.bytes); }, "01 02", 0},
    {Setting::GetANTWorkTime, "ANTWorkTime", [](LinkPort& l, Sink& s) { return getANTWorkTime(l, 1, s.integers); }, "01 00 01 2C", 0},
    {Setting::GetRFLink, "RFLink", [](LinkPort& l, Sink& s) { return getRFLink(l, s.bytes); }, "01 07 03", 0},
    {Setting::GetFastID, "FastID", [](LinkPort& l, Sink& s) { return getFastID(l, s.bytes); }, "01 01", 0},
    {Setting::GetTagfocus, "Tagfocus", [](LinkPort& l, Sink& s) { return getTagfocus(l, s.bytes); }, "01 01", 0},
    {Setting::GetDualSingelMode, "DualSingelMode", [](LinkPort& l, Sink& s) { return getDualSingelMode(l, s.bytes); }, "01 01", 0},
    {Setting::GetEPCTIDMode, "EPCTIDMode", [](LinkPort& l, Sink& s) { return getEPCTIDMode(l, s.bytes); }, "01 01", 0},
    {Setting::GetTemperatureProtect, "TemperatureProtect", [](LinkPort& l, Sink& s) { return getTemperatureProtect(l, s.bytes); }, "01 01", 0},
    {Setting::GetProtocolType, "ProtocolType", [](LinkPort& l, Sink& s) { return getProtocolType(l, s.bytes); }, "01 02", 0},
    {Setting::GetIp, "Ip", [](LinkPort& l, Sink& s) { return getIp(l, s.bytes, s.bytes + 4); }, "02 0A 00 00 05 17 70", 0},
    {Setting::GetDestIp, "DestIp", [](LinkPort& l, Sink& s) { return getDestIp(l, s.bytes, s.bytes + 4); }, "04 0A 00 00 05 17 70", 0},
    {Setting::GetWorkMode, "WorkMode", [](LinkPort& l, Sink& s) { return getWorkMode(l, s.bytes); }, "06 01", 0},
    {Setting::GetBeep, "Beep", [](LinkPort& l, Sink& s) { return getBeep(l, s.bytes); }, "08 01", 0},
    {Setting::GetIOControl, "IOControl", [](LinkPort& l, Sink& s) { return getIOControl(l, s.bytes); }, "0A 01 00", 2},
};

struct SetterCase {
    settings::Setting setting;
    const char* name;
    Call call;
};
inline std::ostream& operator<<(std::ostream& os, const SetterCase& c) { return os << c.name; }

// SetIp and SetDestIp take the address from the first four bytes and the port from the fifth on;
// SetFilter's 16 bits use the first two. Keep the array long enough for them.
inline const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// 920125 and 924875. The count of 2 in the SetJumpFrequency row must not exceed this array's
// length.
inline const int32_t kFrequencies[2] = {0x0E0A3D, 0x0E1CCB};

// The arguments must be ones the library agrees to send. The setter test expects 0 for the reply
// 01, so a call refused before it reaches the link would fail there.
inline const SetterCase kSetters[] = {
    {Setting::SetPower, "Power", [](LinkPort& l, Sink&) { return setPower(l, 1, 30); }},
    {Setting::SetJumpFrequency, "JumpFrequency", [](LinkPort& l, Sink&) { return setJumpFrequency(l, 2, kFrequencies); }},
    {Setting::SetGen2, "Gen2", [](LinkPort& l, Sink&) { return setGen2(l, {1, 2, 1, 0, 4, 5, 6, 1, 2, 0, 1, 2, 1, 4}); }},
    {Setting::SetCW, "CW", [](LinkPort& l, Sink&) { return setCW(l, 1); }},
    {Setting::SetANT, "ANT", [](LinkPort& l, Sink&) { return setANT(l, 1, kBytes); }},
    {Setting::SetRegion, "Region", [](LinkPort& l, Sink&) { return setRegion(l, 1, 2); }},
    {Setting::SetANTWorkTime, "ANTWorkTime", [](LinkPort& l, Sink&) { return setANTWorkTime(l, 1, 0, 300); }},
    {Setting::SetRFLink, "RFLink", [](LinkPort& l, Sink&) { return setRFLink(l, 1, 2); }},
    {Setting::Dwell, "Dwell", [](LinkPort& l, Sink&) { return dwell(l, 100, 1000); }},
    {Setting::SetFastID, "FastID", [](LinkPort& l, Sink&) { return setFastID(l, 1); }},
    {Setting::SetTagfocus, "Tagfocus", [](LinkPort& l, Sink&) { return setTagfocus(l, 1); }},
    {Setting::SetSoftReset, "SoftReset", [](LinkPort& l, Sink&) { return setSoftReset(l); }},
    {Setting::SetDualSingelMode, "DualSingelMode", [](LinkPort& l, Sink&) { return setDualSingelMode(l, 1, 0); }},
    {Setting::SetFilter, "Filter", [](LinkPort& l, Sink&) { return setFilter(l, 0, 1, 32, 16, kBytes); }},
    {Setting::SetEPCTIDMode, "EPCTIDMode", [](LinkPort& l, Sink&) { return setEPCTIDMode(l, 1, 0); }},
    {Setting::SetDefaultMode, "DefaultMode", [](LinkPort& l, Sink&) { return setDefaultMode(l); }},
    {Setting::SetTemperatureProtect, "TemperatureProtect", [](LinkPort& l, Sink&) { return setTemperatureProtect(l, 1); }},
    {Setting::SetIp, "Ip", [](LinkPort& l, Sink&) { return setIp(l, kBytes, kBytes + 4); }},
    {Setting::SetDestIp, "DestIp", [](LinkPort& l, Sink&) { return setDestIp(l, kBytes, kBytes + 4); }},
    {Setting::SetWorkMode, "WorkMode", [](LinkPort& l, Sink&) { return setWorkMode(l, 1); }},
    {Setting::SetBeep, "Beep", [](LinkPort& l, Sink&) { return setBeep(l, 1); }},
    {Setting::SetIOControl, "IOControl", [](LinkPort& l, Sink&) { return setIOControl(l, 1, 1, 0); }},
};

}  // namespace tavoro::test
