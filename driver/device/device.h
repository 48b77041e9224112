// One open reader of the driver: what Open made and Close ends. It holds
// the reader session (which mends a lost link by itself), the tags seen
// since the last ClearTable and, while one runs, the continuous inventory
// that collects them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/driver_error.h"
#include "driver/core/parameters.h"
#include "driver/core/tag_table.h"
#include "driver/core/upload.h"
#include "driver/device/event_sink.h"
#include "reader/cpp/tavoro_reader.h"

namespace orvalis::driver {

struct DeviceCodecs {
    Gs1Decoder decode;    // GTIN/Serial columns of DownloadTable; may be empty
};

class Device {
public:
    // Connects (one attempt, bounded by the connect time-out), applies the
    // power when set and, with events, starts the inventory. None, with the
    // cause, when any of it fails.
    static std::unique_ptr<Device> open(const DriverParameters& parameters, std::string id,
                                        std::shared_ptr<EventSink> events, DeviceCodecs codecs,
                                        DriverError& why);
    ~Device();  // stops the inventory, closes the link, ends the reader's threads
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& id() const { return id_; }

    // The table as XML; without a running inventory, one runs for the read
    // time first.
    bool downloadTable(std::string& xml, DriverError& why);
    // Each row on the tag its EPC selects; outcomes in the caller's language.
    // A running inventory is paused around the writes.
    void uploadTable(const std::vector<UploadRow>& rows, bool russian, std::vector<RowOutcome>& outcomes);
    void clearTable();

    bool startInventory(DriverError& why);
    bool stopInventory(DriverError& why);
    bool inventoryRunning() const;

    // Set up for the connection's lifetime; shared with the reader's callbacks.
    struct Shared;

private:
    Device(std::string id, std::shared_ptr<Shared> shared, tavoro::Reader reader, int readTimeMs);
    bool startInventoryLocked(DriverError& why);
    RowOutcome writeRow(const UploadRow& row, bool russian);

    std::string id_;
    std::shared_ptr<Shared> shared_;
    tavoro::Reader reader_;
    int readTimeMs_;
    std::optional<tavoro::Inventory> inventory_;
    // The platform calls one method at a time; the lock keeps that true
    // should a host call from two threads.
    mutable std::mutex callLock_;
};

// The reader's failure in both languages, after what was being done.
DriverError readerError(ErrorCode code, const std::string& whatEnglish, const std::string& whatRussian,
                        const tavoro::Error& error);

// Hardware and software version, id, temperature and where: one line each
// language ("Reader V1.2.3 / V2.10.5, id 0x12345678, 26 °C at 127.0.0.1:6000").
bool testDevice(const DriverParameters& parameters, std::string& english, std::string& russian,
                DriverError& why);

}  // namespace orvalis::driver
