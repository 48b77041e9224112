// tavoro::Reader: one UHF RFID reader as a C++ object, for native programs
// that watch several readers at once (portals, dock doors, gateways).
//
// Each Reader owns its own session: its link (TCP or serial), its report
// ring and its inventory worker thread. Readers share nothing on their hot
// paths, so a program runs as many as it has readers, each at full rate.
// The C exports of tavoro.h keep their own process-default session and are
// not affected by any Reader.
//
//   tavoro::ReaderOptions options;
//   options.reconnect = tavoro::ReconnectPolicy{};   // keep going through reader restarts
//   auto reader = tavoro::Reader::connect(*tavoro::Endpoint::parse("192.168.1.200:6000"), options);
//   if (!reader) { std::cerr << reader.error().message() << "\n"; return 1; }
//   auto power = reader->power();                     // Result<int>, dBm
//   auto inventory = reader->startInventory();        // Result<Inventory>
//   while (auto tag = inventory->pop(std::chrono::milliseconds(500)))
//       std::cout << tavoro::hex(tag->epc) << " " << tag->rssiDbm() << " dBm\n";
//
// Errors are values (Result<T>), never exceptions, except for the misuse of
// reading value() from a failed Result (BadResultAccess). Every failure
// carries what the wire said: the request code, the transaction result, the
// reader's status byte, the tag's error code and, for link failures, the
// system's error number, with a message in words.
//
// Antenna numbers are the reader's, carried unchanged both ways: the byte a
// tag report ends with (TagRead::antenna) and the number antennaWorkTime
// and setAntennaWorkTime send (0..15: the set request has four bits for
// it). Whether the first port is 0 or 1, and whether reports and work-time
// requests count alike, is the reader's; the library adds and subtracts
// nothing.
//
// Thread-safety contract:
//  - Different Reader objects are independent: use them from any threads at
//    once; they take no lock in common.
//  - One Reader may be called from several threads. Its calls are
//    serialised by the reader (one exchange on the wire at a time, in the
//    order the threads get the reader's lock), never raced: a close during
//    a command ends that command's wait for its reply at once (the command
//    fails with Errc::Closed and the transaction result the silence gave,
//    -2 no reply when nothing had come) and then closes, and two threads
//    stopping one inventory stop it once.
//  - While a continuous inventory runs, request/reply commands are refused
//    with Errc::InventoryRunning instead of competing with the worker for
//    the reader's replies; stop the inventory first.
//  - Callbacks (ReaderOptions::onLinkChange, InventoryOptions::onTag) run on
//    a thread of the reader, one at a time (onTag also on the thread that
//    calls Inventory::stop, for the reports that came before the stop).
//    They may call any const member and Inventory::pop, but must not
//    destroy or close the Reader or the Inventory and should return
//    quickly: while one runs, the next event waits.
//  - A Reader and its Inventory objects are movable, not copyable. An
//    Inventory keeps its session alive; once its Reader is closed or
//    destroyed the inventory is stopped and pop() says Errc::Closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavoro {

// ---- Errors -----------------------------------------------------------------

enum class Errc : int32_t {
    Ok = 0,
    InvalidArgument,    // the call's own arguments cannot be sent; nothing was sent
    ConnectFailed,      // the link could not be opened (systemError says why)
    ConnectTimedOut,    // no connection within ReaderOptions::connectTimeout
    LinkDown,           // the reader is not online (connecting, lost or closed); nothing was sent
    LinkLost,           // the link broke during this call (peer closed or reset, device gone)
    Transaction,        // the exchange failed: see transactionResult (no reply, bad frame, ...)
    ReplyRefused,       // the reader (status) or the tag (tagError) said no
    ReplyUnusable,      // a reply arrived but is too short or inconsistent to decode
    NotAcknowledged,    // the reader did not acknowledge the inventory stop
    InventoryRunning,   // a request/reply command while continuous inventory runs
    WorkerFailed,       // the inventory thread could not be started
    TimedOut,           // Inventory::pop: no tag within the time given
    Stopped,            // Inventory::pop: the inventory was stopped and its reports are all taken
    Closed,             // the Reader was closed or destroyed
};

struct Error {
    Errc code = Errc::Ok;
    uint8_t command = 0;            // request code of the exchange, 0 when none was made
    int32_t transactionResult = 0;  // 0 Ok, -1 write failed, -2 no reply, -3 no valid frame,
                                    // -4 wrong reply code, -5 request too long, -6 reply too long
    int32_t status = -1;            // the reader's status byte (reply byte 0), -1 when none
    int32_t tagError = -1;          // the tag's error code (reply byte 1 of tag access), -1 when none
    int32_t systemError = 0;        // errno (Linux) or GetLastError / WSAGetLastError (Windows), 0 when none
    std::string context;            // what was being done, e.g. "connect to 192.168.1.200:6000"
    std::string cause;              // LinkDown, LinkLost: why the link is not online, in words

    // One line in words, e.g. "read tag memory (0x84): the tag answered error
    // 0x03 (read past the end of the bank)" or "connect to 10.0.0.5:6000:
    // Connection refused (errno 111)".
    std::string message() const;
};

// The words for a tag error code of the reader family ("no tag matches the
// filter" for 0x09), or "tag error 0xNN" for one it does not define.
std::string tagErrorText(int32_t tagError);

struct BadResultAccess : std::logic_error {
    explicit BadResultAccess(const Error& error)
        : std::logic_error("value() of a failed Result: " + error.message()), error(error) {}
    Error error;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return *m_value; }
    const T& value() const& { check(); return *m_value; }
    T&& value() && { check(); return std::move(*m_value); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T valueOr(T fallback) const& { return ok() ? *m_value : std::move(fallback); }

    // Errc::Ok with nothing else set when the call succeeded.
    const Error& error() const { return m_error; }

private:
    void check() const {
        if (!m_value) throw BadResultAccess(m_error);
    }
    std::optional<T> m_value;
    Error m_error;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return m_error.code == Errc::Ok; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (!ok()) throw BadResultAccess(m_error);
    }
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

// ---- Where the reader is ----------------------------------------------------

struct Endpoint {
    enum class Kind { Tcp, Serial };
    Kind kind = Kind::Tcp;
    std::string host;    // Tcp: dotted-decimal IPv4 ("192.168.1.200"), an IPv6 address without
                         // brackets ("fd00::5"), or a host name ("reader-3.dock.example"),
                         // looked up at each connect attempt and each of its IPv6 and IPv4
                         // addresses tried in turn, the connect time shared out among them
    uint16_t port = 0;   // Tcp
    std::string device;  // Serial: "/dev/ttyUSB0" on Linux, "COM5" (or "5") on Windows

    static Endpoint tcp(std::string host, uint16_t port);
    static Endpoint serial(std::string device);
    // "HOST:PORT" is TCP (HOST an IPv4 address, a host name or an IPv6
    // address in brackets: "[fd00::5]:6000"); text with a
    // '/' or '\\', or without a colon, is a serial device. InvalidArgument
    // otherwise, its message saying which part is wrong: "not an IPv4
    // address: a part of the address is above 255", "port out of range (1 to
    // 65535)", "the port \"60a0\" is not a number", "no port after the colon".
    static Result<Endpoint> parse(std::string_view text);
    // "192.168.1.200:6000", "[fd00::5]:6000" or the device path: what parse() takes back.
    std::string text() const;
};

// ---- Link health ------------------------------------------------------------

enum class LinkState {
    Connecting,  // opening the link, or waiting to try again after a loss
    Online,      // the link is open and has not failed
    Lost,        // the link failed and nothing tries to reopen it (no reconnect policy,
                 // or the policy gave up)
    Closed,      // close() was called or the Reader is gone
};
const char* toString(LinkState state);  // "connecting", "online", "lost", "closed"

struct LinkStatus {
    LinkState state = LinkState::Connecting;
    // Why the link is not online, in words ("the reader closed the
    // connection", "connection reset by the reader", "the serial device went
    // away", "connect timed out"); empty while Online.
    std::string cause;
    int32_t systemError = 0;                      // errno / GetLastError of the cause, 0 when none
    std::chrono::steady_clock::time_point since;  // when the state was entered
    uint32_t losses = 0;                          // times the link was lost since the Reader was made
    uint32_t reconnects = 0;                      // times it came back after a loss
    // Serial on Linux: the device the endpoint's path named when it was
    // last opened, every link resolved ("/dev/ttyUSB1" for a
    // /dev/serial/by-id/... name); empty for TCP and on Windows.
    std::string device;
    // The last reconnect opened another device than the one that was lost:
    // the path now names a different device (a by-id link follows its
    // adapter to a new node, as meant; a /dev/ttyUSBn or /dev/pts/N name
    // given to another device was taken from whoever needed it).
    bool deviceChanged = false;
};

// Reopening a lost link in the background, and resuming a running
// inventory on the new link. Delays grow from firstDelay by `factor` up to
// maxDelay; a successful reconnect starts again at firstDelay.
struct ReconnectPolicy {
    std::chrono::milliseconds firstDelay{250};
    std::chrono::milliseconds maxDelay{10000};
    double factor = 2.0;
    uint32_t maxAttempts = 0;     // attempts per loss before giving up (state Lost); 0: never give up
    // Restart a continuous inventory that the loss interrupted. A restart
    // that fails (the new link went too) counts as a failed attempt: the
    // link is reopened and the restart tried again, until maxAttempts.
    bool resumeInventory = true;
};

// ---- Opening ----------------------------------------------------------------

enum class ReplySchedule { Paced, Responsive };

struct ReaderOptions {
    // Bound on each connect attempt (TCP connect, serial open and set-up).
    std::chrono::milliseconds connectTimeout{3000};
    // Reports the ring holds between the worker and the host (256 bytes
    // each): the default 20000 is 5 MB per reader; a program watching many
    // readers that pops promptly can take far fewer (say 1024: 256 KB).
    uint32_t ringCapacity = 20000;
    std::optional<ReconnectPolicy> reconnect;
    // How each command waits for its reply (TavoroSetReplySchedule in
    // tavoro.h tells both schedules in full). Paced, the default, is the
    // reader's documented schedule: a prompt reply costs 30 ms over serial
    // and 4 ms over TCP, whatever the wire needs. Responsive returns as soon
    // as the reply is complete (about its wire time) with the same results;
    // choose it for many commands in a row once you know the reader takes
    // them back to back.
    ReplySchedule replySchedule = ReplySchedule::Paced;
    // Responsive only: the whole wait for a reply, longer for readers that
    // answer late (Wi-Fi, VPN); 0 keeps the paced bounds (450 ms serial,
    // about 120 ms TCP). Counted as 0 to 60000 ms.
    std::chrono::milliseconds replyDeadline{0};
    // Called on every change of LinkStatus::state (see the thread contract).
    std::function<void(const LinkStatus&)> onLinkChange;
};

// ---- What a tag looks like -------------------------------------------------

struct TagRead {
    uint16_t pc = 0;             // protocol control word; its top 5 bits give the EPC length in words
    std::vector<uint8_t> epc;    // 2 * (pc >> 11) bytes
    std::vector<uint8_t> extra;  // what the reader placed between EPC and RSSI (TID, ...), often empty
    int16_t rssi = 0;            // the report's signed value, tenths of a dBm (-480 is -48.0 dBm)
    uint8_t antenna = 0;         // the reader's antenna number, unchanged (see the top of this header)
    // When the reader handed the report out (pop or onTag); within a few
    // milliseconds of its arrival while the program keeps up.
    std::chrono::steady_clock::time_point seen;

    double rssiDbm() const { return rssi / 10.0; }
};

// Upper-case hex without separators ("E20000172...").
std::string hex(const std::vector<uint8_t>& bytes);

// ---- Settings types ---------------------------------------------------------

struct ReaderInfo {
    std::string hardwareVersion;  // "V1.2.3"
    std::string softwareVersion;  // "V2.10.5"
    uint32_t deviceId = 0;
    int32_t temperatureC = 0;     // whole degrees Celsius
};

enum class InventoryMode {
    FastId,      // UHFSetFastID / UHFGetFastID
    TagFocus,    // UHFSetTagfocus / UHFGetTagfocus
    DualSingle,  // UHFSetDualSingelMode / UHFGetDualSingelMode (flag, value)
    EpcTid,      // UHFSetEPCTIDMode / UHFGetEPCTIDMode (flag, value)
};

// The fourteen Gen2 air-interface fields in tavoro.h's order (field1 ..
// field14), each within its width there; what they set is the reader's.
using Gen2Fields = std::array<uint8_t, 14>;

// The reader's own address or the destination it reports to.
struct NetworkAddress {
    std::array<uint8_t, 4> ipv4{};  // 10.0.0.5 is {10, 0, 0, 5}
    uint16_t port = 0;
};

// ---- Tag memory -------------------------------------------------------------

enum class MemoryBank : uint8_t { Reserved = 0, Epc = 1, Tid = 2, User = 3 };

using Password = std::array<uint8_t, 4>;  // in wire order; all zero is "no password"

// Selects the tags an access command may act on: those whose bank holds
// `data` (bitCount bits) from bit startBit.
struct TagFilter {
    MemoryBank bank = MemoryBank::Epc;
    uint16_t startBit = 32;  // the EPC starts at bit 32 of the EPC bank
    uint16_t bitCount = 0;
    std::vector<uint8_t> data;  // (bitCount + 7) / 8 bytes

    // The tag whose EPC is exactly these bytes.
    static TagFilter epc(const std::vector<uint8_t>& epcBytes);
};

struct TagAccess {
    Password password{};              // access password
    std::optional<TagFilter> filter;  // none: whichever tag answers first
};

// ---- Continuous inventory ---------------------------------------------------

struct InventoryOptions {
    // When set, every tag is handed to onTag on the inventory's delivery
    // thread and pop() only reports the end (Stopped, LinkLost, Closed).
    std::function<void(const TagRead&)> onTag;
};

struct InventoryStats {
    uint64_t reads = 0;          // tag reports handed out
    uint64_t undecodable = 0;    // reports whose PC announces more EPC than they hold
    uint64_t overruns = 0;       // times the ring overflowed (its unread reports were dropped)
    uint32_t interruptions = 0;  // link losses while running
    uint32_t resumes = 0;        // restarts on a new link (ReconnectPolicy::resumeInventory)
};

class Reader;

// A running continuous inventory. Destroying it stops the inventory.
class Inventory {
public:
    Inventory();
    ~Inventory();
    Inventory(Inventory&&) noexcept;
    Inventory& operator=(Inventory&&) noexcept;
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    // The oldest tag not yet taken, waiting up to `timeout` for one.
    // TimedOut when none came; once the inventory has ended and every
    // report is taken: Stopped (stop() was called), LinkLost (the link
    // failed and no policy resumes it) or Closed.
    Result<TagRead> pop(std::chrono::milliseconds timeout);
    // The same for every tag waiting, up to reads.size() of them: they are
    // written to reads from the front (reusing the storage of its TagReads)
    // and their number returned, at least one; the same errors otherwise
    // (InvalidArgument for an empty vector). One call takes what a wake-up of
    // the reader's worker brought, where pop takes one tag a call.
    Result<size_t> pop(std::vector<TagRead>& reads, std::chrono::milliseconds timeout);

    // Tells the reader to stop and ends the worker; reports already
    // received can still be popped, or, with onTag, are handed to it (on
    // the calling thread) before stop returns. The reader's confirmation is
    // awaited until 250 ms pass with nothing arriving, up to 1 s while
    // reports keep coming, per stop frame (two at most): a busy reader sends
    // it behind its queued reports, which all arrive.
    // NotAcknowledged when it did not come (the worker is ended all the
    // same). A second stop returns the first one's result.
    Result<void> stop();

    bool running() const;
    InventoryStats stats() const;

    struct State;  // shared with the reader's session

private:
    friend class Reader;
    explicit Inventory(std::shared_ptr<State> state);
    Error stopLocked();
    Result<size_t> popInto(TagRead* into, size_t most, std::chrono::milliseconds timeout);
    std::shared_ptr<State> m_state;
};

// ---- The reader -------------------------------------------------------------

class Reader {
public:
    // Opens the link (one attempt, bounded by options.connectTimeout) and
    // returns the reader Online, or why it could not: ConnectFailed,
    // ConnectTimedOut. With a reconnect policy, later losses are mended in
    // the background.
    static Result<Reader> connect(const Endpoint& endpoint, ReaderOptions options = {});

    // Returns at once with the reader Connecting and opens the link in the
    // background: once, or, with a reconnect policy, until it succeeds (or
    // the policy gives up). Commands fail with LinkDown until it is Online.
    static Reader open(const Endpoint& endpoint, ReaderOptions options = {});

    ~Reader();  // stops an inventory, closes the link, ends the reader's threads
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const Endpoint& endpoint() const;
    LinkStatus linkStatus() const;
    // Waits until the reader is Online; the LinkDown error carries the last
    // cause when it is not Online within `timeout` or has become Lost/Closed.
    Result<void> waitOnline(std::chrono::milliseconds timeout);
    // Stops an inventory, closes the link and ends every background attempt.
    void close();

    // Identity and status
    Result<ReaderInfo> info();  // the four queries below, in one call
    Result<std::string> hardwareVersion();
    Result<std::string> softwareVersion();
    Result<uint32_t> deviceId();
    Result<int32_t> temperature();  // whole degrees Celsius

    // Output power in whole dBm (sent x 100 on the wire). `flag` is passed
    // through as UHFSetPower's flag (non-zero sends option byte 2, zero 0).
    Result<int32_t> power();
    Result<void> setPower(int32_t dBm, uint8_t flag = 1);

    // Region: the value UHFGetRegion returns; setRegion sends `flag`, then it.
    Result<uint8_t> region();
    Result<void> setRegion(uint8_t region, uint8_t flag = 1);

    // Work time of one antenna (0..15, the reader's numbering), 0..65535 in the reader's unit;
    // highNibble (0..15) goes above the antenna number in the request's first byte.
    Result<uint16_t> antennaWorkTime(uint8_t antenna);
    Result<void> setAntennaWorkTime(uint8_t antenna, uint16_t workTime, uint8_t highNibble = 0);

    // Hopping table: up to 84 entries set, up to 33 read back, each the
    // reader's 24-bit unit (usually kHz).
    Result<std::vector<uint32_t>> hoppingTable();
    Result<void> setHoppingTable(const std::vector<uint32_t>& frequencies);

    // Inventory behaviour: one byte each. `flag` goes before the value for
    // DualSingle and EpcTid and is not sent for FastId and TagFocus.
    Result<uint8_t> inventoryMode(InventoryMode mode);
    Result<void> setInventoryMode(InventoryMode mode, uint8_t value, uint8_t flag = 1);

    // Gen2 air interface (UHFSetGen2 / UHFGetGen2). Each field is sent in
    // its width only, as UHFSetGen2 sends it.
    Result<Gen2Fields> gen2();
    Result<void> setGen2(const Gen2Fields& fields);

    // Continuous wave (UHFSetCW / UHFGetCW): the reader's byte.
    Result<uint8_t> cw();
    Result<void> setCw(uint8_t cw);

    // Antenna selection (UHFSetANT / UHFGetANT): the two selection bytes;
    // `option` goes before them.
    Result<std::array<uint8_t, 2>> antennas();
    Result<void> setAntennas(const std::array<uint8_t, 2>& selection, uint8_t option);

    // RF link profile (UHFSetRFLink / UHFGetRFLink): sent 0, option, rfLink;
    // rfLink() reads back the value that stands where rfLink went.
    Result<uint8_t> rfLink();
    Result<void> setRfLink(uint8_t rfLink, uint8_t option);

    // The two 32-bit dwell values (UHFDwell), set only.
    Result<void> setDwell(uint32_t first, uint32_t second);

    // The inventory filter (UHFSetFilter): the tags an inventory reports.
    // filter.data must hold (bitCount + 7) / 8 bytes, at most 94.
    Result<void> setInventoryFilter(const TagFilter& filter, uint8_t leading = 0);

    // Soft reset (UHFSetSoftReset; ends a continuous inventory on the
    // reader's side, so stop one first) and the reader's default inventory
    // mode (UHFSetDefaultMode).
    Result<void> softReset();
    Result<void> setDefaultMode();

    // Temperature protection (UHFSetTemperatureProtect / UHFGetTemperatureProtect).
    Result<uint8_t> temperatureProtection();
    Result<void> setTemperatureProtection(uint8_t value);

    // Air protocol (UHFSetProtocolType / UHFGetProtocolType): 0 to 2; others
    // are InvalidArgument, nothing sent.
    Result<uint8_t> protocolType();
    Result<void> setProtocolType(uint8_t type);

    // The reader's network address and the destination it sends to
    // (UHFSetIp / UHFGetIp, UHFSetDestIp / UHFGetDestIp).
    Result<NetworkAddress> ownAddress();
    Result<void> setOwnAddress(const NetworkAddress& address);
    Result<NetworkAddress> destinationAddress();
    Result<void> setDestinationAddress(const NetworkAddress& address);

    // Work mode and beeper (UHFSetWorkMode / UHFGetWorkMode, UHFSetBeep / UHFGetBeep).
    Result<uint8_t> workMode();
    Result<void> setWorkMode(uint8_t mode);
    Result<uint8_t> beep();
    Result<void> setBeep(uint8_t beep);

    // I/O control (UHFSetIOControl / UHFGetIOControl): three bytes set in
    // order; ioControl() returns the reader's two.
    Result<std::array<uint8_t, 2>> ioControl();
    Result<void> setIoControl(const std::array<uint8_t, 3>& control);

    // One single-shot inventory round: one tag (RSSI and antenna are not
    // in its reply: rssi and antenna read 0).
    Result<TagRead> inventoryOnce();

    // Tag memory: word addresses and counts in 16-bit words, data in wire
    // order (2 bytes per word). A failure from the tag carries tagError.
    Result<std::vector<uint8_t>> readMemory(MemoryBank bank, uint16_t startWord, uint16_t wordCount,
                                            const TagAccess& access = {});
    Result<void> writeMemory(MemoryBank bank, uint16_t startWord, const std::vector<uint8_t>& data,
                             const TagAccess& access = {});
    // lockCode: the three lock bytes, sent unchanged.
    Result<void> lock(const std::array<uint8_t, 3>& lockCode, const TagAccess& access);
    // The kill password takes the access password's place; without a filter
    // the first tag that answers is killed.
    Result<void> kill(const Password& killPassword, const std::optional<TagFilter>& filter);

    // Starts continuous inventory on this reader. InventoryRunning when one
    // already runs, LinkDown when not online, Transaction when the start
    // could not be written.
    Result<Inventory> startInventory(InventoryOptions options = {});

    struct Session;  // the reader's session and threads

private:
    explicit Reader(std::shared_ptr<Session> session);
    std::shared_ptr<Session> m_session;
};

}  // namespace tavoro
