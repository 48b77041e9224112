/*
 * Tavoro: control of one UHF RFID reader over a serial port or TCP.
 *
 * Plain C functions, cdecl, exported by their undecorated names. Results are
 * 0 for success and -1 for failure unless stated otherwise. Outputs are
 * written only on success. The library keeps no pointer after a call returns
 * and allocates nothing for the caller.
 *
 * Threading: one call at a time, from any one thread; no request/reply
 * command while continuous inventory (UHFInventory .. UHFStopGet) runs.
 */
#ifndef TAVORO_H
#define TAVORO_H

#include <stdint.h>

#if defined(_WIN32)
#  define TAVORO_CALL __cdecl
#  if defined(TAVORO_BUILDING)
#    define TAVORO_API __declspec(dllexport)
#  else
#    define TAVORO_API __declspec(dllimport)
#  endif
#else
#  define TAVORO_CALL
#  define TAVORO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Link ------------------------------------------------------------- */

/* Opens COM<port> at 115200 8N1 ("COMn" for n <= 9, "\\.\COMn" above).
 * 0, or -1 (open failed, GetCommTimeouts or SetCommMask failed), -2 (null
 * handle), -3 SetCommTimeouts, -4 GetCommState, -5 SetCommState, -6 SetupComm. */
TAVORO_API int32_t TAVORO_CALL ComOpen(int32_t port);
/* Connects to a reader at a dotted-decimal IPv4 address. 0 on success, 1 on failure. */
TAVORO_API int32_t TAVORO_CALL TCPConnect(const char* address, int32_t port);
TAVORO_API void TAVORO_CALL ClosePort(void);
TAVORO_API void TAVORO_CALL TCPDisconnect(void);
#if !defined(_WIN32)
/* Linux only: opens any serial device path as ComOpen would; same results. */
TAVORO_API int32_t TAVORO_CALL ComOpenPath(const char* devicePath);
#endif

/* ---- Continuous and single inventory ------------------------------------ */

TAVORO_API int32_t TAVORO_CALL UHFInventory(void);
TAVORO_API int32_t TAVORO_CALL UHFStopGet(void);
/* data receives PC, EPC and extra data (at least 97 bytes); length their count. */
TAVORO_API int32_t TAVORO_CALL UHFInventorySingle(uint8_t* length, uint8_t* data);
/* record receives one TagRecord (at least 249 bytes); length its size. */
TAVORO_API int32_t TAVORO_CALL UHF_GetReceived_EX(int32_t* length, uint8_t* record);

/* ---- Identity and status ------------------------------------------------ */

TAVORO_API int32_t TAVORO_CALL UHFGetHardwareVersion(uint8_t* text7);
TAVORO_API int32_t TAVORO_CALL UHFGetSoftwareVersion(uint8_t* text10);
TAVORO_API int32_t TAVORO_CALL UHFGetDeviceID(uint32_t* deviceId);
TAVORO_API int32_t TAVORO_CALL UHFGetTemperature(int32_t* temperature);

/* ---- RF and air interface ------------------------------------------------ */

TAVORO_API int32_t TAVORO_CALL UHFSetPower(int32_t flag, int32_t power);
TAVORO_API int32_t TAVORO_CALL UHFGetPower(uint8_t* power);
TAVORO_API int32_t TAVORO_CALL UHFSetJumpFrequency(int32_t count, const int32_t* frequencies);
/* frequencies receives the count in element 0, then the entries (at most 1 + 33). */
TAVORO_API int32_t TAVORO_CALL UHFGetJumpFrequency(int32_t* frequencies);
TAVORO_API int32_t TAVORO_CALL UHFSetGen2(int32_t field1, int32_t field2, int32_t field3,
                                          int32_t field4, int32_t field5, int32_t field6,
                                          int32_t field7, int32_t field8, int32_t field9,
                                          int32_t field10, int32_t field11, int32_t field12,
                                          int32_t field13, int32_t field14);
TAVORO_API int32_t TAVORO_CALL UHFGetGen2(uint8_t* field1, uint8_t* field2, uint8_t* field3,
                                          uint8_t* field4, uint8_t* field5, uint8_t* field6,
                                          uint8_t* field7, uint8_t* field8, uint8_t* field9,
                                          uint8_t* field10, uint8_t* field11, uint8_t* field12,
                                          uint8_t* field13, uint8_t* field14);
TAVORO_API int32_t TAVORO_CALL UHFSetCW(int32_t cw);
TAVORO_API int32_t TAVORO_CALL UHFGetCW(uint8_t* cw);
TAVORO_API int32_t TAVORO_CALL UHFSetANT(int32_t option, const uint8_t* antennas2);
TAVORO_API int32_t TAVORO_CALL UHFGetANT(uint8_t* antennas2);
TAVORO_API int32_t TAVORO_CALL UHFSetRegion(int32_t first, int32_t second);
TAVORO_API int32_t TAVORO_CALL UHFGetRegion(uint8_t* region);
TAVORO_API int32_t TAVORO_CALL UHFSetANTWorkTime(int32_t antenna, int32_t second, int32_t workTime);
TAVORO_API int32_t TAVORO_CALL UHFGetANTWorkTime(int32_t antenna, int32_t* workTime);
TAVORO_API int32_t TAVORO_CALL UHFSetRFLink(int32_t first, int32_t second);
TAVORO_API int32_t TAVORO_CALL UHFGetRFLink(uint8_t* rfLink);
TAVORO_API int32_t TAVORO_CALL UHFDwell(int32_t first, int32_t second);

/* ---- Inventory behaviour modes ------------------------------------------ */

TAVORO_API int32_t TAVORO_CALL UHFSetFastID(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetFastID(uint8_t* value);
TAVORO_API int32_t TAVORO_CALL UHFSetTagfocus(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTagfocus(uint8_t* value);
TAVORO_API int32_t TAVORO_CALL UHFSetSoftReset(void);
TAVORO_API int32_t TAVORO_CALL UHFSetDualSingelMode(int32_t first, int32_t second);
TAVORO_API int32_t TAVORO_CALL UHFGetDualSingelMode(uint8_t* mode);
TAVORO_API int32_t TAVORO_CALL UHFSetFilter(int32_t leading, int32_t filterBank, int32_t filterStart,
                                            uint32_t filterBits, const uint8_t* filterData);
TAVORO_API int32_t TAVORO_CALL UHFSetEPCTIDMode(int32_t first, int32_t second);
TAVORO_API int32_t TAVORO_CALL UHFGetEPCTIDMode(uint8_t* mode);
TAVORO_API int32_t TAVORO_CALL UHFSetDefaultMode(void);
TAVORO_API int32_t TAVORO_CALL UHFSetTemperatureProtect(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTemperatureProtect(uint8_t* value);
TAVORO_API int32_t TAVORO_CALL UHFSetTempVal(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTempVal(uint8_t* value);
TAVORO_API int32_t TAVORO_CALL UHFSetProtocolType(int32_t type);
TAVORO_API int32_t TAVORO_CALL UHFGetProtocolType(uint8_t* type);

/* ---- Network, work mode and I/O ----------------------------------------- */

TAVORO_API int32_t TAVORO_CALL UHFSetIp(const uint8_t* address4, const uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFGetIp(uint8_t* address4, uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFSetDestIp(const uint8_t* address4, const uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFGetDestIp(uint8_t* address4, uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFSetWorkMode(int32_t mode);
TAVORO_API int32_t TAVORO_CALL UHFGetWorkMode(uint8_t* mode);
TAVORO_API int32_t TAVORO_CALL UHFSetBeep(int32_t beep);
TAVORO_API int32_t TAVORO_CALL UHFGetBeep(uint8_t* beep);
TAVORO_API int32_t TAVORO_CALL UHFSetIOControl(int32_t first, int32_t second, int32_t third);
/* Returns 2 on success (not 0), -1 on failure. */
TAVORO_API int32_t TAVORO_CALL UHFGetIOControl(uint8_t* io2);

/* ---- Tag memory access ---------------------------------------------------
 * Every call starts with the access selector: the 4 password bytes in wire
 * order, the filter bank, the filter start, the filter length in bits and
 * ceil(bits / 8) filter bytes (filterData may be null when bits is 0). */

TAVORO_API int32_t TAVORO_CALL UHFReadData(const uint8_t* accessPassword, uint8_t filterBank,
                                           uint32_t filterStart, uint32_t filterBits,
                                           const uint8_t* filterData, uint8_t bank, uint32_t start,
                                           uint32_t wordCount, uint8_t* outData,
                                           uint32_t* outLength);
TAVORO_API int32_t TAVORO_CALL UHFWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                            uint32_t filterStart, uint32_t filterBits,
                                            const uint8_t* filterData, uint8_t bank, uint32_t start,
                                            uint8_t wordCount, const uint8_t* writeData);
/* Returns 0 on success and 1 on failure (an unsigned byte). */
TAVORO_API uint8_t TAVORO_CALL UHFLockTag(const uint8_t* accessPassword, uint8_t filterBank,
                                          uint32_t filterStart, uint32_t filterBits,
                                          const uint8_t* filterData, const uint8_t* lockCode3);
TAVORO_API int32_t TAVORO_CALL UHFKillTag(const uint8_t* killPassword, uint8_t filterBank,
                                          uint32_t filterStart, uint32_t filterBits,
                                          const uint8_t* filterData);
TAVORO_API int32_t TAVORO_CALL UHFBlockWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t bank,
                                                 uint32_t start, uint32_t wordCount,
                                                 const uint8_t* writeData);
TAVORO_API int32_t TAVORO_CALL UHFBlockEraseData(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t bank,
                                                 uint32_t start, uint8_t wordCount);
TAVORO_API int32_t TAVORO_CALL UHFBlockPermalock(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t permalockMode,
                                                 uint8_t bank, uint32_t blockStart,
                                                 uint8_t blockRange, uint8_t* mask);
TAVORO_API int32_t TAVORO_CALL UHFSetQT(const uint8_t* accessPassword, uint8_t filterBank,
                                        uint32_t filterStart, uint32_t filterBits,
                                        const uint8_t* filterData, uint8_t qtValue);
TAVORO_API int32_t TAVORO_CALL UHFGetQT(const uint8_t* accessPassword, uint8_t filterBank,
                                        uint32_t filterStart, uint32_t filterBits,
                                        const uint8_t* filterData, uint8_t* qtValue);
TAVORO_API int32_t TAVORO_CALL UHFReadQT(const uint8_t* accessPassword, uint8_t filterBank,
                                         uint32_t filterStart, uint32_t filterBits,
                                         const uint8_t* filterData, uint8_t qtMode, uint8_t bank,
                                         uint32_t start, uint8_t wordCount, uint8_t* outData,
                                         uint8_t* outLength);
TAVORO_API int32_t TAVORO_CALL UHFWriteQT(const uint8_t* accessPassword, uint8_t filterBank,
                                          uint32_t filterStart, uint32_t filterBits,
                                          const uint8_t* filterData, uint8_t qtMode, uint8_t bank,
                                          uint32_t start, uint8_t wordCount,
                                          const uint8_t* writeData);
TAVORO_API int32_t TAVORO_CALL UHFDeactivate(uint32_t deactivateCode, const uint8_t* accessPassword,
                                             uint8_t filterBank, uint32_t filterStart,
                                             uint32_t filterBits, const uint8_t* filterData);
TAVORO_API int32_t TAVORO_CALL UHFGBTagLock(const uint8_t* accessPassword, uint8_t filterBank,
                                            uint32_t filterStart, uint32_t filterBits,
                                            const uint8_t* filterData, uint8_t gbParam1,
                                            uint8_t gbParam2, uint8_t gbParam3);

/* ---- Diagnostics (an addition for tools; not part of the reader's API) ----
 * What the calling thread's last command met on the wire. */
typedef struct TavoroCallDetail {
    int32_t command;       /* request code of the last exchange */
    int32_t result;        /* 0 Ok, -1 write failed, -2 no reply, -3 no valid frame,
                              -4 wrong reply code, -5 request too long, -6 reply too long */
    int32_t refusal;       /* 0 none, 1 transaction, 2 reply test, 3 reply too short,
                              4 reply inconsistent, 5 request too long, 6 argument invalid,
                              7 worker failed, 8 not acknowledged */
    int32_t replyCode;     /* code of the first complete reply frame, or -1 */
    int32_t replyLength;   /* its payload length, or -1 */
    int32_t status;        /* reply byte 0, or -1 */
    int32_t accessError;   /* reply byte 1, or -1 */
    uint32_t bytesReceived;
    uint32_t polls;
} TavoroCallDetail;
TAVORO_API void TAVORO_CALL TavoroGetLastCallDetail(TavoroCallDetail* detail);

#ifdef __cplusplus
}  /* extern "C" */

/* Items without behaviour, exported under their decorated names. */
class TAVORO_API CTavoro {
public:
    CTavoro();
    CTavoro& operator=(const CTavoro&);
};
TAVORO_API int fnTavoro(void);
extern TAVORO_API int nTavoro;
#endif

#endif /* TAVORO_H */
