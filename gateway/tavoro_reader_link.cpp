/*
 * Drives one reader through the tavoro library behind the ReaderLink interface. open() connects,
 * startInventory() starts a thread that pops batches of reads, converts them and hands them to the
 * report handler, and stopInventory() ends that thread once the remaining reads are delivered.
 * Settings and tag commands go straight to the library, or fail while the link is not open. The
 * delivery thread works on the inventory object through a plain pointer, so that object has to
 * outlive the thread.
 */
#include "tavoro_reader_link.h"

#include <atomic>
#include <optional>
#include <thread>

#include "reader/cpp/tavoro_reader.h"

namespace tavoro::gateway {
namespace {

using std::chrono::milliseconds;

// Reports wait this long in the session's ring at most: a gateway takes
// them at once, and 64 readers at the default ring would hold 328 MB.
constexpr uint32_t kRingCapacity = 4096;
// Reads taken from the ring at a time at most, and how long a pop waits:
// the delivery thread wakes for reports and for the end, this only to
// refresh the overrun count of a quiet reader.
constexpr size_t kDeliveryBatch = 256;
constexpr milliseconds kDeliveryWait{1000};
// Four full batches of 256 reach it.
constexpr uint64_t kOverrunsEvery = 1024;  // reads between two looks at the overrun count

// Keeps the error's message and drops its code, so a caller can tell failures apart by their text
// alone.
Outcome outcome(const tavoro::Result<void>& result) {
    if (result) return Outcome::success();
    return Outcome::failure(result.error().message());
}

template <typename T, typename U>
Result<T> convert(const tavoro::Result<U>& result) {
    if (!result) return Outcome::failure(result.error().message());
    return static_cast<T>(result.value());
}

// At most four password bytes are copied; a shorter password fills the front and leaves the rest
// as TagAccess sets them up. With an empty EPC filter, access.filter stays as it was created.
tavoro::TagAccess access(const MemoryRequest& request) {
    tavoro::TagAccess access;
    std::copy_n(request.password.begin(), std::min<size_t>(4, request.password.size()), access.password.begin());
    if (!request.epcFilter.empty()) access.filter = tavoro::TagFilter::epc(request.epcFilter);
    return access;
}

tavoro::InventoryMode modeOf(InventoryMode mode) {
    switch (mode) {
        case InventoryMode::FastId: return tavoro::InventoryMode::FastId;
        case InventoryMode::TagFocus: return tavoro::InventoryMode::TagFocus;
        case InventoryMode::DualSingle: return tavoro::InventoryMode::DualSingle;
        case InventoryMode::EpcTid: return tavoro::InventoryMode::EpcTid;
    }
    // A value that matches no case is treated as FastId.
    return tavoro::InventoryMode::FastId;
}

// Holds one connection at a time, with at most one inventory on it. The methods take no lock
// around m_reader, m_inventory and m_delivery, so calls that use them must not overlap; overruns()
// reads an atomic and can be called from another thread meanwhile.
class TavoroReaderLink : public ReaderLink {
public:
    explicit TavoroReaderLink(const ReaderAddress& address)
        : m_endpoint(address.kind == ReaderAddress::Kind::Tcp ? tavoro::Endpoint::tcp(address.host, address.port)
                                                              : tavoro::Endpoint::serial(address.device)) {}
    // Destroying a std::thread that is still joinable ends the process, so the delivery thread has
    // to be joined first.
    ~TavoroReaderLink() override { close(); }

    Outcome open(milliseconds timeout, LossHandler onLost) override {
        // Allows opening again after a loss: the old inventory, thread and connection are gone
        // before new ones are made.
        close();
        tavoro::ReaderOptions options;
        options.connectTimeout = timeout;
        options.ringCapacity = kRingCapacity;
        // Of the link's state changes just the loss is passed on, with its cause. It changes no
        // member here: m_reader stays set until close().
        options.onLinkChange = [onLost = std::move(onLost)](const tavoro::LinkStatus& status) {
            if (status.state == tavoro::LinkState::Lost) onLost(status.cause);
        };
        auto reader = tavoro::Reader::connect(m_endpoint, std::move(options));
        if (!reader) return Outcome::failure(reader.error().message());
        m_reader.emplace(std::move(reader.value()));
        return Outcome::success();
    }

    void close() override {
        // The inventory ends while its reader still exists, and its last reports are handed on
        // before the connection goes. A second close() finds nothing left to do.
        if (m_inventory) stopInventory();
        if (m_reader) m_reader->close();
        m_reader.reset();
    }

    // An earlier inventory must have been stopped, even one that ended by itself through a loss:
    // its thread stays joinable until stopInventory(), and assigning to a joinable std::thread
    // ends the process.
    Outcome startInventory(ReportHandler onReport) override {
        if (!isOpen()) return notOpen();
        auto inventory = m_reader->startInventory();
        if (!inventory) return Outcome::failure(inventory.error().message());
        m_inventory = std::make_unique<tavoro::Inventory>(std::move(inventory.value()));
        // pop() hands out every report, those left in the ring at a stop too.
        m_delivery = std::thread([this, inventory = m_inventory.get(), onReport = std::move(onReport)] {
            // The total up to this inventory, whose own count is added to this fixed figure and
            // not to m_overruns, which would count the same overruns again at each look. With 10
            // before and 3 now, each store writes 13.
            const uint64_t before = m_overruns.load();
            // What one wake-up brings is taken and handed on in one go, into
            // reads and reports whose storage is used again for the next.
            std::vector<tavoro::TagRead> reads(kDeliveryBatch);
            std::vector<TagReport> reports(kDeliveryBatch);
            uint64_t popped = 0;
            while (true) {
                auto taken = inventory->pop(reads, kDeliveryWait);
                // *taken may be read after a successful pop only, which the order of the ||
                // ensures. A failed pop refreshes the count too, so the last look comes just
                // before the thread ends.
                if (!taken || (popped += *taken) >= kOverrunsEvery) {
                    popped = 0;
                    m_overruns.store(before + inventory->stats().overruns);
                }
                if (!taken) {
                    if (taken.error().code == tavoro::Errc::TimedOut) continue;
                    return;  // stopped, lost or closed, and every report taken
                }
                // Taken together, the reads share the moment they were taken.
                const auto now = std::chrono::system_clock::now();
                // tag.seen is on the steady clock, so its age is taken there and subtracted from
                // the wall clock. A tag seen 200 ms before a wall time of 12:00:00.500 is reported
                // at 12:00:00.300.
                const auto steadyNow = std::chrono::steady_clock::now();
                for (size_t i = 0; i < *taken; ++i) {
                    const tavoro::TagRead& tag = reads[i];
                    TagReport& report = reports[i];
                    report.time = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            steadyNow - tag.seen);
                    report.pc = tag.pc;
                    report.epc.assign(tag.epc.begin(), tag.epc.end());
                    report.extra.assign(tag.extra.begin(), tag.extra.end());
                    report.rssiTenths = tag.rssi;
                    report.antenna = tag.antenna;
                }
                // The array is filled again on the next round, so the handler must take out what
                // it wants to keep. It runs on this thread, and the next pop waits for it.
                onReport(reports.data(), *taken);
            }
        });
        return Outcome::success();
    }

    Outcome stopInventory() override {
        if (!m_inventory) return Outcome::failure("no inventory runs");
        // stop() makes pop() fail once the ring is empty, the join waits for those last reports,
        // and then the object the thread points to can go. Never call this from the report
        // handler: the thread would join itself. A failed stop is returned after the cleanup.
        const auto stopped = m_inventory->stop();
        if (m_delivery.joinable()) m_delivery.join();
        m_inventory.reset();
        return outcome(stopped);
    }

    uint64_t overruns() const override { return m_overruns.load(); }

    Result<ReaderInfo> info() override {
        if (!isOpen()) return notOpen();
        auto info = m_reader->info();
        if (!info) return Outcome::failure(info.error().message());
        return ReaderInfo{info->hardwareVersion, info->softwareVersion, info->deviceId, info->temperatureC};
    }
    Result<int> power() override {
        if (!isOpen()) return notOpen();
        return convert<int>(m_reader->power());
    }
    Outcome setPower(int dbm) override {
        if (!isOpen()) return notOpen();
        return outcome(m_reader->setPower(dbm));
    }
    Result<int> region() override {
        if (!isOpen()) return notOpen();
        return convert<int>(m_reader->region());
    }
    Outcome setRegion(int region) override {
        if (!isOpen()) return notOpen();
        // The value must already be in range, as the cast keeps the low 8 bits: 256 would be sent
        // as 0. The antenna, time and memory arguments below are narrowed in the same way.
        return outcome(m_reader->setRegion(static_cast<uint8_t>(region)));
    }
    Result<std::vector<uint32_t>> hopping() override {
        if (!isOpen()) return notOpen();
        return convert<std::vector<uint32_t>>(m_reader->hoppingTable());
    }
    Outcome setHopping(const std::vector<uint32_t>& table) override {
        if (!isOpen()) return notOpen();
        return outcome(m_reader->setHoppingTable(table));
    }
    Result<int> antennaWorkTime(int antenna) override {
        if (!isOpen()) return notOpen();
        return convert<int>(m_reader->antennaWorkTime(static_cast<uint8_t>(antenna)));
    }
    Outcome setAntennaWorkTime(int antenna, int time) override {
        if (!isOpen()) return notOpen();
        return outcome(m_reader->setAntennaWorkTime(static_cast<uint8_t>(antenna), static_cast<uint16_t>(time)));
    }
    Result<int> inventoryMode(InventoryMode mode) override {
        if (!isOpen()) return notOpen();
        return convert<int>(m_reader->inventoryMode(modeOf(mode)));
    }
    Outcome setInventoryMode(InventoryMode mode, int value) override {
        if (!isOpen()) return notOpen();
        return outcome(m_reader->setInventoryMode(modeOf(mode), static_cast<uint8_t>(value)));
    }
    Result<Bytes> readMemory(const MemoryRequest& request) override {
        if (!isOpen()) return notOpen();
        return convert<Bytes>(m_reader->readMemory(static_cast<tavoro::MemoryBank>(request.bank),
                                                   static_cast<uint16_t>(request.start),
                                                   static_cast<uint16_t>(request.count), access(request)));
    }
    Outcome writeMemory(const MemoryRequest& request) override {
        if (!isOpen()) return notOpen();
        // The length written follows from request.data; request.count is not used here.
        return outcome(m_reader->writeMemory(static_cast<tavoro::MemoryBank>(request.bank),
                                             static_cast<uint16_t>(request.start), request.data, access(request)));
    }
    Outcome lockTag(const MemoryRequest& request, const std::array<uint8_t, 3>& lockCode) override {
        if (!isOpen()) return notOpen();
        return outcome(m_reader->lock(lockCode, access(request)));
    }
    Outcome killTag(const MemoryRequest& request) override {
        if (!isOpen()) return notOpen();
        // kill() takes the password and the filter separately, but both are prepared by access()
        // as for the other tag commands.
        const tavoro::TagAccess selected = access(request);
        return outcome(m_reader->kill(selected.password, selected.filter));
    }

private:
    // True from a successful open() until close(), whether or not the link is still alive: after a
    // loss, calls still go to the library.
    bool isOpen() const { return m_reader.has_value(); }
    static Outcome notOpen() { return Outcome::failure("the link is not open"); }

    // Kept so that open() can connect again to the same reader.
    tavoro::Endpoint m_endpoint;
    std::optional<tavoro::Reader> m_reader;
    std::unique_ptr<tavoro::Inventory> m_inventory;
    std::thread m_delivery;
    std::atomic<uint64_t> m_overruns{0};
};

}  // namespace

// Connects nothing yet; that is left to open().
std::unique_ptr<ReaderLink> makeTavoroReaderLink(const ReaderAddress& address) {
    return std::make_unique<TavoroReaderLink>(address);
}

}  // namespace tavoro::gateway
