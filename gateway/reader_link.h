// The reader as the gateway sees it: open a link, run continuous inventory
// with reports and link loss delivered by callback, and run request/reply
// commands while inventory is stopped. One ReaderLink per configured reader;
// the supervisor (reader_supervisor.h) is its only caller and never calls
// two methods at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavoro::gateway {

using Bytes = std::vector<uint8_t>;

// An operation that either worked or failed for a reason a person can read.
class Outcome {
public:
    static Outcome success() { return Outcome(); }
    static Outcome failure(std::string reason) { return Outcome(std::move(reason)); }
    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *m_error; }

private:
    Outcome() = default;
    explicit Outcome(std::string reason) : m_error(std::move(reason)) {}
    std::optional<std::string> m_error;
};

template <typename T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit on purpose
    static Result failure(std::string reason) { return Result(Outcome::failure(std::move(reason))); }
    Result(Outcome failed) : m_failure(std::move(failed)) {}  // NOLINT
    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    const std::string& error() const { return m_failure.error(); }

private:
    std::optional<T> m_value;
    Outcome m_failure = Outcome::failure("no value");
};

// One tag report as the reader sent it, stamped when the gateway took it.
struct TagReport {
    std::chrono::system_clock::time_point time;
    uint16_t pc = 0;
    Bytes epc;
    Bytes extra;       // empty when the report carries none
    int rssiTenths = 0;  // the report's signed value, tenths of a dBm
    int antenna = 0;     // as the reader numbers it
};

// Where a reader is: TCP "host:port" or a serial device path.
struct ReaderAddress {
    enum class Kind { Tcp, Serial };
    Kind kind = Kind::Tcp;
    std::string host;  // dotted IPv4, IPv6 without brackets, or a host name
    uint16_t port = 0;
    std::string device;
    std::string text() const;  // "10.0.0.5:6000", "[fd00::5]:6000", "reader-3:6000" or the device
};

struct ReaderInfo {
    std::string hardwareVersion;
    std::string softwareVersion;
    uint32_t deviceId = 0;
    int temperatureC = 0;
};

enum class MemoryBank { Reserved = 0, Epc = 1, Tid = 2, User = 3 };

// The reader's inventory behaviour switches, one byte each.
enum class InventoryMode { FastId, TagFocus, DualSingle, EpcTid };

// Tag memory access; an empty EPC filter means "the first tag that answers".
struct MemoryRequest {
    Bytes password = Bytes(4, 0);
    Bytes epcFilter;
    MemoryBank bank = MemoryBank::User;
    uint32_t start = 0;  // words
    uint32_t count = 0;  // words (read)
    Bytes data;          // write
};

class ReaderLink {
public:
    // The reports taken from the reader in one go (count at least 1).
    using ReportHandler = std::function<void(const TagReport* reports, size_t count)>;
    using LossHandler = std::function<void(const std::string& reason)>;

    virtual ~ReaderLink() = default;

    // Opens the link. `onLost` is called, on any thread, when the open link
    // is found lost (closed or reset by the reader, device gone).
    virtual Outcome open(std::chrono::milliseconds timeout, LossHandler onLost) = 0;
    // Closes the link; stops a running inventory first. Safe when closed.
    virtual void close() = 0;

    // `onReport` is called on a thread of the link for every report, in
    // order, with as many at a time as were waiting.
    virtual Outcome startInventory(ReportHandler onReport) = 0;
    // Stops inventory; every report taken from the reader has been handed
    // to `onReport` when this returns.
    virtual Outcome stopInventory() = 0;
    // Times the link's report buffer overflowed, its reports lost because
    // they were not taken in time, since the link object was made. Any thread.
    virtual uint64_t overruns() const = 0;

    // Request/reply commands, only while inventory is stopped.
    virtual Result<ReaderInfo> info() = 0;
    virtual Result<int> power() = 0;
    virtual Outcome setPower(int dbm) = 0;
    virtual Result<int> region() = 0;
    virtual Outcome setRegion(int region) = 0;
    virtual Result<std::vector<uint32_t>> hopping() = 0;
    virtual Outcome setHopping(const std::vector<uint32_t>& kilohertz) = 0;
    virtual Result<int> antennaWorkTime(int antenna) = 0;  // antenna 0 to 15
    virtual Outcome setAntennaWorkTime(int antenna, int workTime) = 0;
    virtual Result<int> inventoryMode(InventoryMode mode) = 0;
    virtual Outcome setInventoryMode(InventoryMode mode, int value) = 0;
    virtual Result<Bytes> readMemory(const MemoryRequest& request) = 0;
    virtual Outcome writeMemory(const MemoryRequest& request) = 0;
    // Gen2 lock of the selected tag: lockCode is the 20-bit mask and action
    // in the low bits of three bytes.
    virtual Outcome lockTag(const MemoryRequest& request, const std::array<uint8_t, 3>& lockCode) = 0;
    // Kills the selected tag; request.password is the kill password.
    virtual Outcome killTag(const MemoryRequest& request) = 0;
};

using ReaderLinkFactory = std::function<std::unique_ptr<ReaderLink>(const ReaderAddress&)>;

}  // namespace tavoro::gateway
