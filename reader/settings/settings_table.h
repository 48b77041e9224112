// Every reader setting, over any LinkPort. Each function runs one settings
// exchange (settings_exchange.h) with its row of the command table and
// returns what the matching export returns: 0 (UHFGetIOControl: 2) or -1.
// Outputs are written only on success; lastCallDetail() tells the cause.
#pragma once

#include <cstdint>

#include "reader/link/link_port.h"
#include "settings_exchange.h"

namespace tavoro::settings {

// Limits beyond which arguments do not fit the request; such calls send nothing.
constexpr uint32_t kMaxHoppingFrequenciesSent = (kHoppingSendBufferSize - 1) / 3;  // 84
constexpr uint32_t kMaxHoppingFrequenciesReturned = (kReplyBufferSize - 1) / 3;    // 33
constexpr uint32_t kMaxFilterDataBytes = kSendBufferSize - 6;                       // 94
constexpr uint8_t kProtocolTypeCount = 3;

// The whole command table, one row per Setting, for the check that each
// command also has its handler in the virtual reader and its command in the tool.
struct SettingTable {
    const SettingCommand* rows;
    size_t count;
};
SettingTable settingCommandTable();

// Identity and status
int32_t getHardwareVersion(LinkPort& link, uint8_t* text7);
int32_t getSoftwareVersion(LinkPort& link, uint8_t* text10);
int32_t getDeviceID(LinkPort& link, uint32_t* deviceId);
int32_t getTemperature(LinkPort& link, int32_t* temperature);

// RF and air interface
int32_t setPower(LinkPort& link, int32_t flag, int32_t power);
int32_t getPower(LinkPort& link, uint8_t* power);
int32_t setJumpFrequency(LinkPort& link, int32_t count, const int32_t* frequencies);
int32_t getJumpFrequency(LinkPort& link, int32_t* frequencies);
int32_t setGen2(LinkPort& link, const int32_t (&fields)[14]);
int32_t getGen2(LinkPort& link, uint8_t* const (&fields)[14]);
int32_t setCW(LinkPort& link, int32_t cw);
int32_t getCW(LinkPort& link, uint8_t* cw);
int32_t setANT(LinkPort& link, int32_t option, const uint8_t* antennas2);
int32_t getANT(LinkPort& link, uint8_t* antennas2);
int32_t setRegion(LinkPort& link, int32_t option, int32_t region);
int32_t getRegion(LinkPort& link, uint8_t* region);
int32_t setANTWorkTime(LinkPort& link, int32_t antenna, int32_t highNibble, int32_t workTime);
int32_t getANTWorkTime(LinkPort& link, int32_t antenna, int32_t* workTime);
int32_t setRFLink(LinkPort& link, int32_t option, int32_t rfLink);
int32_t getRFLink(LinkPort& link, uint8_t* rfLink);
int32_t dwell(LinkPort& link, int32_t first, int32_t second);

// Inventory behaviour modes
int32_t setFastID(LinkPort& link, int32_t value);
int32_t getFastID(LinkPort& link, uint8_t* value);
int32_t setTagfocus(LinkPort& link, int32_t value);
int32_t getTagfocus(LinkPort& link, uint8_t* value);
int32_t setSoftReset(LinkPort& link);
int32_t setDualSingelMode(LinkPort& link, int32_t flag, int32_t mode);
int32_t getDualSingelMode(LinkPort& link, uint8_t* mode);
int32_t setFilter(LinkPort& link, int32_t leading, int32_t filterBank, int32_t filterStart,
                  uint32_t filterBits, const uint8_t* filterData);
int32_t setEPCTIDMode(LinkPort& link, int32_t flag, int32_t mode);
int32_t getEPCTIDMode(LinkPort& link, uint8_t* mode);
int32_t setDefaultMode(LinkPort& link);
// UHFSetTempVal and UHFGetTempVal run these very exchanges.
int32_t setTemperatureProtect(LinkPort& link, int32_t value);
int32_t getTemperatureProtect(LinkPort& link, uint8_t* value);
int32_t setProtocolType(LinkPort& link, int32_t type);
int32_t getProtocolType(LinkPort& link, uint8_t* type);

// Network, work mode and I/O (the 0xA1 device-parameter family)
int32_t setIp(LinkPort& link, const uint8_t* address4, const uint8_t* port2);
int32_t getIp(LinkPort& link, uint8_t* address4, uint8_t* port2);
int32_t setDestIp(LinkPort& link, const uint8_t* address4, const uint8_t* port2);
int32_t getDestIp(LinkPort& link, uint8_t* address4, uint8_t* port2);
int32_t setWorkMode(LinkPort& link, int32_t mode);
int32_t getWorkMode(LinkPort& link, uint8_t* mode);
int32_t setBeep(LinkPort& link, int32_t beep);
int32_t getBeep(LinkPort& link, uint8_t* beep);
int32_t setIOControl(LinkPort& link, int32_t first, int32_t second, int32_t third);
int32_t getIOControl(LinkPort& link, uint8_t* io2);

}  // namespace tavoro::settings
