/*
 * Tavoro: control of one UHF RFID reader over a serial port or TCP.
 *
 * Plain C functions, cdecl, exported by their undecorated names. Results are
 * 0 for success and -1 for failure unless stated otherwise (the named codes
 * are at the end of this header). Outputs are written only on success. The
 * library keeps no pointer after a call returns and allocates nothing for
 * the caller. Tavoro.dll is 32-bit: a host that uses it is a 32-bit (x86)
 * program.
 *
 * Threads: one call at a time. Calls from several threads are serialised
 * by the library (each waits for the one before to end), never raced: a
 * send never meets a close on another thread, and two stops never end one
 * receive thread twice. What the order of such calls does to the reader is
 * still the host's affair, so call it from one thread, or from several in
 * an order of your own. Which thread makes a call does not matter, with one
 * exception: TavoroGetLastCallDetail reports the last call of the thread
 * that asks. UHF_GetReceived_EX, TavoroGetLastCallDetail and
 * TavoroGetLinkState wait for no other call. The receive thread of a
 * continuous inventory is the library's own; UHF_GetReceived_EX may run
 * while it does (the report ring is locked), but no request/reply command
 * may (UHFInventory .. UHFStopGet): it would compete for the reader's
 * replies. One call does not wait its turn for long: TCPDisconnect (on a
 * TCP link) or ClosePort (on a serial link) made while another thread's
 * command waits for its reply ends that wait at once (the command returns
 * -1, with no reply in TavoroGetLastCallDetail) and then closes.
 *
 * More rules that hold for every function below:
 * - One link and one continuous inventory per process: all state is global.
 *   Commands go over the link opened last (ComOpen or TCPConnect).
 * - Every command is one request to the reader and, except the continuous
 *   inventory, one reply awaited by polling: up to about 120 ms over TCP and
 *   450 ms over serial, on the schedule TavoroSetReplySchedule chooses
 *   (the reader's documented one unless changed). A -1 says only that the
 *   exchange failed (no link, no or unusable reply, or the reader or tag
 *   refused); TavoroGetLastCallDetail tells which.
 * - Scalar arguments are 32-bit integers; where a value is sent as a byte
 *   only its low 8 bits count. Multi-byte values go to the reader most
 *   significant byte first. Values are not checked by the library.
 * - Units: tag memory addresses and lengths in 16-bit words; filter start
 *   and length in bits; output power in whole dBm (the reader receives
 *   hundredths, power x 100); temperature in whole degrees Celsius (the
 *   reading / 100); RSSI in tenths of a dBm (-480 is -48.0 dBm); hopping
 *   frequencies unscaled, in the reader's unit (kHz: 920125 is 920.125 MHz).
 * - Where this header says a value's meaning is the reader's, the library
 *   only carries it: which band a region number selects, which link profile
 *   an RF link value is, what a Gen2 field setting does, is told by the
 *   reader's own documentation.
 * - Antenna numbers are the reader's, carried unchanged both ways: the byte
 *   at the end of a tag report (the record's last byte) and the number
 *   UHFSetANTWorkTime and UHFGetANTWorkTime send (UHFSetANTWorkTime has
 *   room for 0..15). Whether the first antenna port is 0 or 1, and whether
 *   a report and a work-time request count the same way, is the reader's:
 *   the library neither adds nor subtracts.
 * - Buffer sizes given as "[n]" are the bytes (or elements) the caller
 *   provides; text outputs carry a leading count byte and no terminating zero.
 * - A null pointer where a call would read or write bytes fails the call
 *   with its own failure result (-1; TCPConnect and UHFLockTag 1) before
 *   anything is sent, and nothing is written; TavoroGetLastCallDetail gives
 *   refusal TAVORO_REFUSAL_ARGUMENT_INVALID and TavoroGetLastCallReason
 *   names the argument ("outLength is a null pointer"). A pointer to no
 *   bytes may be null: filterData when filterBits is 0, writeData and
 *   outData when wordCount is 0, mask when blockRange is 0, frequencies when
 *   count is 0. TavoroSetTrace(NULL) ends the trace;
 *   TavoroGetLastCallDetail(NULL) and TavoroGetLinkState(NULL) do nothing.
 * - Nothing is cached: every getter asks the reader.
 */
#ifndef TAVORO_H
#define TAVORO_H

#include <stdint.h>

#if defined(_WIN64)
#error "Tavoro.dll is a 32-bit DLL: build this host as a 32-bit (x86) program"
#endif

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
 * handle), -3 SetCommTimeouts, -4 GetCommState, -5 SetCommState, -6 SetupComm
 * (TAVORO_COM_OPEN_* below).
 * port: the COM number (10 opens COM10). No flow control; DTR and RTS on;
 * reads never wait. The port is opened exclusively: a port another program
 * (or this one) holds gives -1. An already open port is not closed: call
 * ClosePort first. After -1 from GetCommTimeouts/SetCommMask and after -3 to
 * -6 the port stays open until ClosePort; while its read time-outs are not
 * set (-1 from GetCommTimeouts, -3) every command on it fails at the write.
 * TavoroGetLastOsError tells why an open failed. */
TAVORO_API int32_t TAVORO_CALL ComOpen(int32_t port);
/* Connects to a reader at a dotted-decimal IPv4 address. 0 on success, 1 on
 * failure (TAVORO_TCP_CONNECT_FAILED).
 * address: zero-terminated text such as "192.168.1.200" (no host names),
 * white space around it allowed. A part may carry leading zeros only where
 * it reads the same in octal and decimal ("127.000.000.001"); "010" would
 * be 8 to other programs and is refused (TavoroGetLastCallReason says why).
 * port: the reader's TCP port (low 16 bits). The connect waits as long as
 * the system's connect time-out. Address text that is accepted first closes
 * an earlier connection; a failed connect closes its socket at once, so
 * nothing stays open for TCPDisconnect. */
TAVORO_API int32_t TAVORO_CALL TCPConnect(const char* address, int32_t port);
/* Closes the serial port (nothing happens when none is open). Does not stop
 * a continuous inventory: call UHFStopGet first. Leaves a TCP link alone. */
TAVORO_API void TAVORO_CALL ClosePort(void);
/* Closes the TCP connection. Leaves a serial link alone. After either close
 * every command returns -1 until a link is opened again. */
TAVORO_API void TAVORO_CALL TCPDisconnect(void);
#if !defined(_WIN32)
/* Linux only: opens any serial device path as ComOpen would; same results.
 * ComOpen(n) opens /dev/ttyS(n-1); n below 1 gives -1. */
TAVORO_API int32_t TAVORO_CALL ComOpenPath(const char* devicePath);
#endif

/* ---- Continuous and single inventory ------------------------------------ */

/* Starts continuous inventory: stops any inventory the reader still runs,
 * empties the report ring (20000 reports), starts the receive thread and
 * tells the reader to report every tag it sees. 0, or -1 when the start
 * could not be sent (the receive thread runs all the same: call UHFStopGet).
 * Until UHFStopGet, call only UHF_GetReceived_EX: any other command competes
 * with the receive thread for the link and fails or loses reports. */
TAVORO_API int32_t TAVORO_CALL UHFInventory(void);
/* Stops continuous inventory and the receive thread. 0 when the reader
 * confirmed the stop (asked twice at most); -1 when it did not (the thread
 * is stopped anyway) or the stop could not be sent (the thread still runs).
 * After each stop frame it waits for the confirmation while reports keep
 * arriving (a busy reader confirms behind the reports it has queued), up to
 * 1 s, and 10 ms once nothing comes; so every report the reader sent before
 * its confirmation is received. Reports already received stay in the ring
 * for UHF_GetReceived_EX. */
TAVORO_API int32_t TAVORO_CALL UHFStopGet(void);
/* data receives PC, EPC and extra data (at least 97 bytes); length their count.
 * One single-shot inventory round; RSSI and antenna are not returned. The
 * EPC length in bytes is 2 * (data[0] >> 3). -1 when no usable reply came
 * (also when no tag answered). Not while continuous inventory runs. */
TAVORO_API int32_t TAVORO_CALL UHFInventorySingle(uint8_t* length, uint8_t* data);
/* record receives one TagRecord (at least 249 bytes); length its size.
 * Takes the oldest report of the ring. Record layout: [0] P, [1..P] PC and
 * EPC, [1+P] X, [2+P..1+P+X] extra data, [2+P+X..3+P+X] RSSI (signed 16-bit,
 * high byte first, tenths of a dBm: FE 20 is -480, -48.0 dBm), [4+P+X]
 * antenna (the number of the antenna that saw the tag, the reader's byte
 * unchanged: see antenna numbers above); length = P + X + 5.
 * -1 when the ring is empty, when either pointer is null, when the report
 * taken was refused (shorter than 5 bytes, or EPC-only with an RSSI outside
 * -850..-250: its record bytes may then be written, length is not), or when
 * the host fell a whole ring behind, which discards every unread report.
 * So -1 does not mean "empty": call again later. Works with inventory
 * running or stopped. Afterwards TavoroGetLastCallDetail names the report
 * code 0x83 as its command (not the last request sent), the report's length
 * as replyLength, and why a report was refused: refusal
 * TAVORO_REFUSAL_REPLY_TOO_SHORT (short report), _REPLY_INCONSISTENT (the PC
 * announces more EPC than the report holds), _REPLY_TEST (RSSI out of range),
 * _ARGUMENT_INVALID (a null pointer); TAVORO_REFUSAL_NONE when the ring was
 * empty or an overrun was discarded. */
TAVORO_API int32_t TAVORO_CALL UHF_GetReceived_EX(int32_t* length, uint8_t* record);

/* ---- Identity and status ------------------------------------------------ */

/* text7[7]: the count 6, then "Vx.y.z" (one character per number); the
 * count leaves itself out. */
TAVORO_API int32_t TAVORO_CALL UHFGetHardwareVersion(uint8_t* text7);
/* text10[10]: a count that includes itself (7 to 10), then "Vx.y.z" with
 * one or two digits per number. */
TAVORO_API int32_t TAVORO_CALL UHFGetSoftwareVersion(uint8_t* text10);
/* deviceId: the reader's 32-bit identifier. */
TAVORO_API int32_t TAVORO_CALL UHFGetDeviceID(uint32_t* deviceId);
/* temperature: whole degrees Celsius (the reading / 100, 0 to 655). */
TAVORO_API int32_t TAVORO_CALL UHFGetTemperature(int32_t* temperature);

/* ---- RF and air interface ------------------------------------------------ */

/* Sets the output power: power in whole dBm (a byte, 0 to 255; the reader
 * receives power x 100, hundredths of a dBm, in both of its power fields).
 * Which powers a reader accepts is the reader's; a refused value fails with
 * the reader's status. flag: only whether its low byte is zero counts; the
 * option byte sent before the power fields is then 2 (non-zero flag) or 0.
 * What the option changes is the reader's; the tavoro tool sends flag 1. */
TAVORO_API int32_t TAVORO_CALL UHFSetPower(int32_t flag, int32_t power);
/* power[1]: the output power in whole dBm (the first power field / 100,
 * remainder dropped). */
TAVORO_API int32_t TAVORO_CALL UHFGetPower(uint8_t* power);
/* Sets the hopping table: count (a byte, at most 84) entries from
 * frequencies[count], each sent as its low 24 bits, unscaled (the reader's
 * unit, kHz: 920125 for 920.125 MHz). */
TAVORO_API int32_t TAVORO_CALL UHFSetJumpFrequency(int32_t count, const int32_t* frequencies);
/* frequencies receives the count in element 0, then the entries (at most 1 + 33).
 * Provide int32_t frequencies[34]. */
TAVORO_API int32_t TAVORO_CALL UHFGetJumpFrequency(int32_t* frequencies);
/* The fourteen Gen2 air-interface fields, packed into 4 bytes by width.
 * Each field, its place on the wire and its values:
 *   field1   byte 0 bits 7-5   0..7      field8   byte 2 bit 3      0..1
 *   field2   byte 0 bits 4-2   0..7      field9   byte 2 bits 2-1   0..3
 *   field3   byte 0 bit 1      0..1      field10  byte 2 bit 0      0..1
 *   field4   byte 0 bit 0      0..1      field11  byte 3 bits 7-6   0..3
 *   field5   byte 1 bits 7-4   0..15     field12  byte 3 bits 5-4   0..3
 *   field6   byte 1 bits 3-0   0..15     field13  byte 3 bit 3      0..1
 *   field7   byte 2 bits 7-4   0..15     field14  byte 3 bits 2-0   0..7
 * Wider values are cut to their width (field1 = 9 sends 1). What each field
 * sets in the reader's Gen2 inventory is the reader's: read the fields back
 * with UHFGetGen2 and change one at a time. */
TAVORO_API int32_t TAVORO_CALL UHFSetGen2(int32_t field1, int32_t field2, int32_t field3,
                                          int32_t field4, int32_t field5, int32_t field6,
                                          int32_t field7, int32_t field8, int32_t field9,
                                          int32_t field10, int32_t field11, int32_t field12,
                                          int32_t field13, int32_t field14);
/* Fourteen one-byte outputs, each a field right-aligned (layout as above). */
TAVORO_API int32_t TAVORO_CALL UHFGetGen2(uint8_t* field1, uint8_t* field2, uint8_t* field3,
                                          uint8_t* field4, uint8_t* field5, uint8_t* field6,
                                          uint8_t* field7, uint8_t* field8, uint8_t* field9,
                                          uint8_t* field10, uint8_t* field11, uint8_t* field12,
                                          uint8_t* field13, uint8_t* field14);
/* CW setting, one byte each way. */
TAVORO_API int32_t TAVORO_CALL UHFSetCW(int32_t cw);
TAVORO_API int32_t TAVORO_CALL UHFGetCW(uint8_t* cw);
/* Antenna selection: option (a byte) and antennas2[2], passed unchanged;
 * UHFGetANT returns the two selection bytes only (antennas2[2]). Which
 * antennas the bytes select, and what the option does, is the reader's. */
TAVORO_API int32_t TAVORO_CALL UHFSetANT(int32_t option, const uint8_t* antennas2);
TAVORO_API int32_t TAVORO_CALL UHFGetANT(uint8_t* antennas2);
/* Region: option and region are sent as bytes, in that order: an option
 * byte, then the region value, which is what UHFGetRegion returns
 * (region[1]). Which band and channel plan a value selects is the
 * reader's. */
TAVORO_API int32_t TAVORO_CALL UHFSetRegion(int32_t option, int32_t region);
TAVORO_API int32_t TAVORO_CALL UHFGetRegion(uint8_t* region);
/* Work time of one antenna: antenna number (0..15, the reader's numbering:
 * see antenna numbers above) in the low 4 bits,
 * highNibble in the high 4 bits of one byte (an antenna number above 15
 * spills into highNibble's bits); workTime 0 to 65535 in the reader's unit. */
TAVORO_API int32_t TAVORO_CALL UHFSetANTWorkTime(int32_t antenna, int32_t highNibble, int32_t workTime);
/* workTime receives 0 to 65535 for the antenna asked for. */
TAVORO_API int32_t TAVORO_CALL UHFGetANTWorkTime(int32_t antenna, int32_t* workTime);
/* RF link setting: sent as 0, option, rfLink; UHFGetRFLink returns the
 * reader's third reply byte (rfLink[1]), the value that stands where rfLink
 * was sent. Which link profile (modulation, data rate) a value selects is
 * the reader's. */
TAVORO_API int32_t TAVORO_CALL UHFSetRFLink(int32_t option, int32_t rfLink);
TAVORO_API int32_t TAVORO_CALL UHFGetRFLink(uint8_t* rfLink);
/* Dwell values: two 32-bit values, set only. */
TAVORO_API int32_t TAVORO_CALL UHFDwell(int32_t first, int32_t second);

/* ---- Inventory behaviour modes ------------------------------------------
 * Setters send their values as bytes; getters write one byte. */

TAVORO_API int32_t TAVORO_CALL UHFSetFastID(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetFastID(uint8_t* value);
TAVORO_API int32_t TAVORO_CALL UHFSetTagfocus(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTagfocus(uint8_t* value);
/* Asks the reader for a soft reset, which also ends a continuous inventory
 * on the reader's side: call UHFStopGet first. */
TAVORO_API int32_t TAVORO_CALL UHFSetSoftReset(void);
/* Dual or single mode: flag, then mode, each sent as a byte. */
TAVORO_API int32_t TAVORO_CALL UHFSetDualSingelMode(int32_t flag, int32_t mode);
TAVORO_API int32_t TAVORO_CALL UHFGetDualSingelMode(uint8_t* mode);
/* Inventory filter: leading byte, bank, start (bits, 16-bit field), length
 * in bits (16-bit field) and filterData[ceil(filterBits / 8)]. */
TAVORO_API int32_t TAVORO_CALL UHFSetFilter(int32_t leading, int32_t filterBank, int32_t filterStart,
                                            uint32_t filterBits, const uint8_t* filterData);
/* EPC and TID mode: flag, then mode, each sent as a byte. */
TAVORO_API int32_t TAVORO_CALL UHFSetEPCTIDMode(int32_t flag, int32_t mode);
TAVORO_API int32_t TAVORO_CALL UHFGetEPCTIDMode(uint8_t* mode);
/* Returns the reader's settings to their defaults. */
TAVORO_API int32_t TAVORO_CALL UHFSetDefaultMode(void);
TAVORO_API int32_t TAVORO_CALL UHFSetTemperatureProtect(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTemperatureProtect(uint8_t* value);
/* The same exchanges as UHFSetTemperatureProtect / UHFGetTemperatureProtect. */
TAVORO_API int32_t TAVORO_CALL UHFSetTempVal(int32_t value);
TAVORO_API int32_t TAVORO_CALL UHFGetTempVal(uint8_t* value);
/* Protocol type 0, 1 or 2; the getter accepts no other value. */
TAVORO_API int32_t TAVORO_CALL UHFSetProtocolType(int32_t type);
TAVORO_API int32_t TAVORO_CALL UHFGetProtocolType(uint8_t* type);

/* ---- Network, work mode and I/O -----------------------------------------
 * Addresses and ports are raw bytes in wire order: address4[4] as the four
 * numbers in order, port2[2] high byte first (6000 is 17 70). Nothing is
 * parsed or swapped. Other setters send bytes; getters write one byte. */

TAVORO_API int32_t TAVORO_CALL UHFSetIp(const uint8_t* address4, const uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFGetIp(uint8_t* address4, uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFSetDestIp(const uint8_t* address4, const uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFGetDestIp(uint8_t* address4, uint8_t* port2);
TAVORO_API int32_t TAVORO_CALL UHFSetWorkMode(int32_t mode);
TAVORO_API int32_t TAVORO_CALL UHFGetWorkMode(uint8_t* mode);
TAVORO_API int32_t TAVORO_CALL UHFSetBeep(int32_t beep);
TAVORO_API int32_t TAVORO_CALL UHFGetBeep(uint8_t* beep);
/* Three I/O control bytes, in argument order. */
TAVORO_API int32_t TAVORO_CALL UHFSetIOControl(int32_t first, int32_t second, int32_t third);
/* Returns 2 (TAVORO_IO_CONTROL_OK) on success, not 0; -1 on failure.
 * io2[2] receives two bytes. */
TAVORO_API int32_t TAVORO_CALL UHFGetIOControl(uint8_t* io2);

/* ---- Tag memory access ---------------------------------------------------
 * Every call starts with the access selector: the 4 password bytes in wire
 * order, the filter bank, the filter start, the filter length in bits and
 * ceil(bits / 8) filter bytes (filterData may be null when bits is 0).
 *
 * Banks: 0 reserved, 1 EPC, 2 TID, 3 user. The filter start counts bits from
 * the start of filterBank (the EPC starts at bit 32 of the EPC bank); only
 * the low 16 bits of start, length and word addresses are sent. Word
 * addresses (start) and counts (wordCount) are in 16-bit words; data is
 * 2 * wordCount bytes in wire order. Success needs the reader's status 1 and
 * the tag's error code 0; the result does not say which refusal it was,
 * TavoroGetLastCallDetail does (accessError: TAVORO_TAG_ERROR_*). A command
 * must fit one request: with F filter bytes, UHFWriteData takes
 * (86 - F) / 2 words at most, UHFBlockWriteData (2026 - F) / 2. */

/* Reads wordCount words from bank at word start. outData[2 * wordCount]
 * receives the words; outLength the number of bytes written. */
TAVORO_API int32_t TAVORO_CALL UHFReadData(const uint8_t* accessPassword, uint8_t filterBank,
                                           uint32_t filterStart, uint32_t filterBits,
                                           const uint8_t* filterData, uint8_t bank, uint32_t start,
                                           uint32_t wordCount, uint8_t* outData,
                                           uint32_t* outLength);
/* Writes wordCount (0 to 255, see the limit above) words from
 * writeData[2 * wordCount] to bank at word start. */
TAVORO_API int32_t TAVORO_CALL UHFWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                            uint32_t filterStart, uint32_t filterBits,
                                            const uint8_t* filterData, uint8_t bank, uint32_t start,
                                            uint8_t wordCount, const uint8_t* writeData);
/* Returns 0 on success and 1 (TAVORO_LOCK_FAILED) on failure, an unsigned
 * byte.
 * lockCode3[3]: the lock code, sent unchanged. */
TAVORO_API uint8_t TAVORO_CALL UHFLockTag(const uint8_t* accessPassword, uint8_t filterBank,
                                          uint32_t filterStart, uint32_t filterBits,
                                          const uint8_t* filterData, const uint8_t* lockCode3);
/* Kills the tag; killPassword[4] takes the place of the access password. */
TAVORO_API int32_t TAVORO_CALL UHFKillTag(const uint8_t* killPassword, uint8_t filterBank,
                                          uint32_t filterStart, uint32_t filterBits,
                                          const uint8_t* filterData);
/* Writes wordCount words (16-bit field) in one command, with a shorter wait
 * for the reply (about 40 ms over TCP, 250 ms over serial). */
TAVORO_API int32_t TAVORO_CALL UHFBlockWriteData(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t bank,
                                                 uint32_t start, uint32_t wordCount,
                                                 const uint8_t* writeData);
/* Erases wordCount (0 to 255) words of bank from word start. */
TAVORO_API int32_t TAVORO_CALL UHFBlockEraseData(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t bank,
                                                 uint32_t start, uint8_t wordCount);
/* Block permalock: permalockMode, bank, blockStart, blockRange mask words.
 * mask[2 * blockRange] is sent, and on success overwritten with the mask the
 * reader returns. At most 42 mask words without a filter. */
TAVORO_API int32_t TAVORO_CALL UHFBlockPermalock(const uint8_t* accessPassword, uint8_t filterBank,
                                                 uint32_t filterStart, uint32_t filterBits,
                                                 const uint8_t* filterData, uint8_t permalockMode,
                                                 uint8_t bank, uint32_t blockStart,
                                                 uint8_t blockRange, uint8_t* mask);
/* QT setting of the tag: UHFSetQT sends qtValue, UHFGetQT writes one byte. */
TAVORO_API int32_t TAVORO_CALL UHFSetQT(const uint8_t* accessPassword, uint8_t filterBank,
                                        uint32_t filterStart, uint32_t filterBits,
                                        const uint8_t* filterData, uint8_t qtValue);
TAVORO_API int32_t TAVORO_CALL UHFGetQT(const uint8_t* accessPassword, uint8_t filterBank,
                                        uint32_t filterStart, uint32_t filterBits,
                                        const uint8_t* filterData, uint8_t* qtValue);
/* Reads or writes memory under QT mode qtMode; otherwise as UHFReadData
 * (outData[2 * wordCount], outLength in bytes, one byte) and UHFWriteData
 * (at most (85 - F) / 2 words). */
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
/* Deactivates the tag; deactivateCode (16 bits) comes before the selector. */
TAVORO_API int32_t TAVORO_CALL UHFDeactivate(uint32_t deactivateCode, const uint8_t* accessPassword,
                                             uint8_t filterBank, uint32_t filterStart,
                                             uint32_t filterBits, const uint8_t* filterData);
/* GB-standard tag lock with three lock bytes. */
TAVORO_API int32_t TAVORO_CALL UHFGBTagLock(const uint8_t* accessPassword, uint8_t filterBank,
                                            uint32_t filterStart, uint32_t filterBits,
                                            const uint8_t* filterData, uint8_t gbParam1,
                                            uint8_t gbParam2, uint8_t gbParam3);

/* ---- Named results -------------------------------------------------------
 * The results that are not 0 / -1, by name. */

/* ComOpen (and ComOpenPath). */
enum TavoroComOpenResult {
    TAVORO_COM_OPEN_OK = 0,
    TAVORO_COM_OPEN_FAILED = -1,        /* the port could not be opened (it does not exist,
                                           another program holds it, or access is denied:
                                           TavoroGetLastOsError tells which), or
                                           GetCommTimeouts or SetCommMask failed */
    TAVORO_COM_OPEN_NULL_HANDLE = -2,
    TAVORO_COM_OPEN_SET_TIMEOUTS_FAILED = -3,
    TAVORO_COM_OPEN_GET_STATE_FAILED = -4,  /* on Linux: the device is not a terminal */
    TAVORO_COM_OPEN_SET_STATE_FAILED = -5,  /* 115200 8N1 could not be set */
    TAVORO_COM_OPEN_SETUP_FAILED = -6
};
/* TCPConnect: 0 or this. */
enum { TAVORO_TCP_CONNECT_FAILED = 1 };
/* UHFLockTag: 0 or this (an unsigned byte). */
enum { TAVORO_LOCK_FAILED = 1 };
/* UHFGetIOControl: this or -1. */
enum { TAVORO_IO_CONTROL_OK = 2 };

/* ---- Diagnostics (an addition for tools; not part of the reader's API) ----
 * What the calling thread's last call met on the wire. Ask right after the
 * call whose failure you want explained, on the same thread. */

/* TavoroCallDetail.result: the outcome of the last request/reply exchange. */
enum TavoroTransactionResult {
    TAVORO_RESULT_OK = 0,
    TAVORO_RESULT_WRITE_FAILED = -1,      /* the link took no byte of the request */
    TAVORO_RESULT_NO_REPLY = -2,          /* not one byte came back while polling */
    TAVORO_RESULT_NO_VALID_FRAME = -3,    /* bytes came, but no complete valid frame */
    TAVORO_RESULT_WRONG_REPLY_CODE = -4,  /* the first frame answered another command */
    TAVORO_RESULT_REQUEST_TOO_LONG = -5,  /* the request does not fit a frame: not sent */
    TAVORO_RESULT_REPLY_TOO_LONG = -6     /* the reply does not fit the call's buffer */
};

/* TavoroCallDetail.refusal: why the call failed. */
enum TavoroRefusal {
    TAVORO_REFUSAL_NONE = 0,               /* it succeeded (or the ring was empty) */
    TAVORO_REFUSAL_TRANSACTION = 1,        /* the exchange failed: see result */
    TAVORO_REFUSAL_REPLY_TEST = 2,         /* the reader or tag said no: see status,
                                              accessError */
    TAVORO_REFUSAL_REPLY_TOO_SHORT = 3,    /* the reply lacks bytes the call decodes */
    TAVORO_REFUSAL_REPLY_INCONSISTENT = 4, /* a count in the reply exceeds the reply or
                                              the caller's buffer */
    TAVORO_REFUSAL_REQUEST_TOO_LONG = 5,   /* the arguments do not fit one request:
                                              nothing was sent */
    TAVORO_REFUSAL_ARGUMENT_INVALID = 6,   /* an argument the call cannot send (or a null
                                              pointer): nothing was sent */
    TAVORO_REFUSAL_WORKER_FAILED = 7,      /* the inventory receive thread did not start */
    TAVORO_REFUSAL_NOT_ACKNOWLEDGED = 8,   /* the reader did not confirm the inventory stop */
    TAVORO_REFUSAL_LINK_LOST = 9           /* UHF_GetReceived_EX: the ring is empty and the
                                              receive thread's link was lost, closed or
                                              replaced: no report comes until UHFInventory
                                              (see TavoroGetLinkState) */
};

/* TavoroCallDetail.accessError: the tag's error code, the second reply byte
 * of a tag-access command. These are the codes the reader family uses;
 * others are passed on as the reader sent them. */
enum TavoroTagError {
    TAVORO_TAG_ERROR_NONE = 0x00,
    TAVORO_TAG_ERROR_MEMORY_OVERRUN = 0x03,  /* the words lie past the end of the bank,
                                                or there is no such bank */
    TAVORO_TAG_ERROR_MEMORY_LOCKED = 0x04,   /* the field or block is locked or
                                                permalocked */
    TAVORO_TAG_ERROR_NO_TAG = 0x09,          /* no tag matches the filter (or none is in
                                                the field) */
    TAVORO_TAG_ERROR_WRONG_PASSWORD = 0x0A,  /* the password is not the tag's; for kill
                                                also an all-zero kill password */
    TAVORO_TAG_ERROR_NON_SPECIFIC = 0x0F     /* the tag gave no particular reason (also a
                                                malformed request) */
};

typedef struct TavoroCallDetail {
    int32_t command;       /* request code of the last exchange; 0x83 after
                              UHF_GetReceived_EX */
    int32_t result;        /* TAVORO_RESULT_*: 0 Ok, -1 write failed, -2 no reply,
                              -3 no valid frame, -4 wrong reply code, -5 request too
                              long, -6 reply too long */
    int32_t refusal;       /* TAVORO_REFUSAL_*: 0 none, 1 transaction, 2 reply test,
                              3 reply too short, 4 reply inconsistent, 5 request too
                              long, 6 argument invalid, 7 worker failed, 8 not
                              acknowledged, 9 link lost */
    int32_t replyCode;     /* code of the first complete reply frame, or -1 */
    int32_t replyLength;   /* its payload length (after a pop: the report's), or -1 */
    int32_t status;        /* reply byte 0, or -1 */
    int32_t accessError;   /* reply byte 1 (TAVORO_TAG_ERROR_* for tag access), or -1 */
    uint32_t bytesReceived;
    uint32_t polls;
} TavoroCallDetail;
TAVORO_API void TAVORO_CALL TavoroGetLastCallDetail(TavoroCallDetail* detail);
/* The operating system's error behind the calling thread's last failed
 * ComOpen, ComOpenPath or TCPConnect: errno on Linux (ENOENT no such port,
 * EBUSY in use, EACCES access denied), GetLastError on Windows
 * (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED also for a port in use),
 * WSAGetLastError or WSAStartup's result for TCP. 0 after success and when
 * no system call failed (address text refused). */
TAVORO_API int32_t TAVORO_CALL TavoroGetLastOsError(void);
/* Why the calling thread's last call refused an argument, in English words
 * (TCPConnect's address text, a null pointer and which one); "" when it
 * refused none. Static text, valid while the library is loaded. */
TAVORO_API const char* TAVORO_CALL TavoroGetLastCallReason(void);

/* ---- The library itself (an addition; not part of the reader's API) ----- */

/* The library's version as zero-terminated text, "MAJOR.MINOR.PATCH" (for
 * example "1.0.0"): the version of the release it came with, which its
 * version resource (Tavoro.dll) and the tools' --version also give. The text
 * is the library's own and stays valid while the library is loaded. */
TAVORO_API const char* TAVORO_CALL TavoroGetLibraryVersion(void);

/* ---- Link state (an addition; not part of the reader's API) -------------
 * Whether the link the commands use is open, closed or lost, and what the
 * continuous inventory's receive thread is doing. Asks the link first
 * without taking any byte from it, so a reader that went away while the
 * host was idle shows as lost. Safe from any thread at any time; changes
 * nothing.
 *
 * A link is found lost when the reader closes or resets the TCP connection,
 * when the serial device hangs up or goes away, or when a read or write on
 * it fails in a way that ends it. The receive thread ends at its next read
 * once its link is lost, closed (ClosePort, TCPDisconnect) or replaced; its
 * reports stay in the ring, and UHF_GetReceived_EX then reports an empty
 * ring with refusal 9 (link lost) in TavoroGetLastCallDetail.
 *
 * Recovery after a lost link, in this order:
 *  1. TCPDisconnect (TCP) or ClosePort (serial). The receive thread, if one
 *     ran, has ended or ends now; its reports can still be popped.
 *  2. TCPConnect or ComOpen again until it returns 0 (the reader may take a
 *     while to come back). The next command is answered as usual: no other
 *     call is needed first.
 *  3. If an inventory ran: UHFInventory to start a new one (0). Or
 *     UHFStopGet, which sends its stop frames on the new link, watches for
 *     the reader's acknowledgement itself and returns 0 when it comes.
 *     Reports a reader still streaming sends on the new link before the
 *     next UHFInventory are not collected.
 *  TavoroGetLinkState says "open" from step 2 on. */

/* TavoroLinkState.state */
enum TavoroLinkCondition {
    TAVORO_LINK_CLOSED = 0,  /* closed, or never opened */
    TAVORO_LINK_OPEN = 1,
    TAVORO_LINK_LOST = 2
};

/* TavoroLinkState.kind: the link the commands use. */
enum TavoroLinkKind {
    TAVORO_LINK_SERIAL = 0,
    TAVORO_LINK_TCP = 1
};

/* TavoroLinkState.cause: why the link is lost. */
enum TavoroLossCause {
    TAVORO_LOSS_NONE = 0,
    TAVORO_LOSS_PEER_CLOSED = 1,   /* the reader closed the connection */
    TAVORO_LOSS_PEER_RESET = 2,    /* the connection was reset or broke */
    TAVORO_LOSS_DEVICE_GONE = 3,   /* the serial device hung up or went away */
    TAVORO_LOSS_READ_FAILED = 4,   /* a read failed */
    TAVORO_LOSS_WRITE_FAILED = 5,  /* a write failed */
    TAVORO_LOSS_SET_UP_FAILED = 6  /* with state closed: ComOpen opened the
                                      port but could not set it up (its
                                      result says which step); the port is
                                      kept until ClosePort */
};

/* TavoroLinkState.inventory: the continuous inventory's receive thread. */
enum TavoroInventoryState {
    TAVORO_INVENTORY_IDLE = 0,
    TAVORO_INVENTORY_RUNNING = 1,
    TAVORO_INVENTORY_INTERRUPTED = 2  /* started, but its link was lost, closed
                                         or replaced since */
};

typedef struct TavoroLinkState {
    int32_t state;        /* TAVORO_LINK_*: 0 closed (or never opened), 1 open, 2 lost */
    int32_t kind;         /* TAVORO_LINK_SERIAL 0, TAVORO_LINK_TCP 1 */
    int32_t cause;        /* TAVORO_LOSS_*: why it is lost: 0 none, 1 the reader
                             closed the connection, 2 the connection was reset or
                             broke, 3 the serial device hung up or went away, 4 a
                             read failed, 5 a write failed; with state 0: 6 the
                             last ComOpen could not set the port up */
    int32_t systemError;  /* errno (Linux) or GetLastError / WSAGetLastError
                             (Windows) of the loss; 0 when none was given */
    int32_t inventory;    /* TAVORO_INVENTORY_*: 0 idle, 1 running, 2 interrupted:
                             started, but its link was lost, closed or replaced since,
                             or is not open */
    uint32_t losses;      /* links found lost since the library was loaded */
} TavoroLinkState;
TAVORO_API void TAVORO_CALL TavoroGetLinkState(TavoroLinkState* state);

/* The frame trace: every frame the library writes and reads, one line each,
 * with the time in seconds since the trace began, the direction
 * ("host>reader", "reader>host"), the command's name (the function that
 * sends it) and the bytes in hex; after each request/reply exchange a
 * "library" line with its result (TAVORO_RESULT_*, by name). Tag passwords
 * and the data of writes to the reserved bank show as "**". The format is
 * the virtual reader's. It is off by default and costs nothing measurable
 * while off. It starts when the library loads if the environment variable
 * TAVORO_TRACE holds a file path, and whenever this is called with one:
 * the file is appended to. NULL or "" ends the trace and closes the file.
 * 0, or -1 when the file cannot be opened (the trace then stays as it was).
 * Any thread may call it, also during continuous inventory. */
TAVORO_API int32_t TAVORO_CALL TavoroSetTrace(const char* path);

/* ---- Reply schedule (an addition; not part of the reader's API) ---------
 * How every request/reply command waits for the reader's reply.
 *
 * TAVORO_SCHEDULE_PACED, the default, is the reader's documented schedule,
 * kept to the byte and the millisecond: the library polls the link with a
 * fixed sleep after each poll (15 ms over serial, 25 ms for
 * UHFBlockWriteData; 3 ms over TCP) and stops at the first empty poll
 * after data. A prompt reply therefore costs 30 ms over serial (50 ms for a
 * block write) and 4 ms over TCP, and over TCP a reply longer than 1920
 * bytes (UHFReadData of more than 954 words) is cut off. It stays the
 * default because readers and hosts may rely on its pauses: a reader that
 * needs time between commands gets it, and a host tuned to these timings
 * keeps them.
 *
 * TAVORO_SCHEDULE_RESPONSIVE waits in steps of about 1 ms and looks at the
 * bytes after every step: a command returns as soon as its reply is
 * complete, in about the reply's wire time over serial (2 ms for a short
 * command at 115200 baud) and well under 1 ms over TCP on a local network,
 * and a reply of any length that fits a frame is taken. Results, outputs
 * and TavoroCallDetail mean what they mean with the paced schedule (polls
 * counts the short polls). A silent reader is given up after the paced
 * schedule's bound (450 ms serial, about 120 ms TCP; UHFBlockWriteData 250
 * and 40 ms), bytes that stop short of a frame after as long a silence as a
 * paced sleep; a link found lost (the reader closed the connection) at
 * once. Choose it for hosts that issue many commands in a row (an
 * encoding station writing and verifying tags) once you know that the
 * reader takes its commands back to back. Continuous inventory is the same
 * under both.
 *
 * deadlineMs (1 to 60000; 0: the bounds above) sets the responsive
 * schedule's whole wait for a reply: longer for readers behind Wi-Fi or a
 * VPN that answer late, shorter to give up on a silent reader sooner. The
 * paced schedule keeps its fixed bounds and ignores it.
 *
 * 0, or -1 (and nothing changes) for a schedule other than these two or a
 * deadline outside 0 to 60000. The choice holds for every command after
 * it, on whichever link is open, until it is changed. Hosts that cannot
 * call this get the same from the environment variables TAVORO_SCHEDULE
 * ("responsive" or "paced") and TAVORO_DEADLINE_MS (milliseconds), read
 * once when the library loads; other values are ignored. */
#define TAVORO_SCHEDULE_PACED 0
#define TAVORO_SCHEDULE_RESPONSIVE 1
TAVORO_API int32_t TAVORO_CALL TavoroSetReplySchedule(int32_t schedule, int32_t deadlineMs);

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
