/*
 * Opens an RFID reader over a serial port or TCP, collects the tags it reports into a table and
 * rewrites their EPCs. The reader's callbacks reach only the Shared block, through weak pointers,
 * while the calls that use the reader go through Device under callLock_. Opening goes in a fixed
 * order: endpoint, connection, power, then the inventory when events are wanted. A download runs a
 * short inventory if none is running; an upload stops a running one and starts it again
 * afterwards. testDevice stays apart from this, with a short connection of its own.
 */
#include "driver/device/device.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "reader/platform/host_name.h"

namespace orvalis::driver {

namespace {

using namespace std::chrono_literals;

constexpr auto connectTimeout = 3000ms;
constexpr uint32_t ringCapacity = 4096;
// The tag whose EPC a filter names did not answer.
constexpr int32_t noMatchingTag = 0x09;

// On failure the result is none and why holds the cause; on success why is left untouched. The
// serial branch needs no host: port number 3 becomes "COM3".
std::optional<tavoro::Endpoint> endpointOf(const DriverParameters& parameters, DriverError& why) {
    if (parameters.transport == Transport::Com)
        return tavoro::Endpoint::serial("COM" + std::to_string(parameters.comPort));
    if (parameters.host.empty()) {
        why = {ErrorCode::ConnectFailed, "no reader address: set the parameter Host first",
               "не задан адрес считывателя: сначала установите параметр Host"};
        return std::nullopt;
    }
    // Looked up once, here: the open device keeps to that address through
    // the reader's reconnects. A dotted address comes back as it is.
    const tavoro::link::HostLookup lookup = tavoro::link::lookUpIPv4(parameters.host);
    if (!lookup.found) {
        const std::string words = "the name " + parameters.host +
                                  " does not resolve to an IPv4 address (resolver error " +
                                  std::to_string(lookup.resolverError) + ")";
        // A failed lookup carries the same ConnectFailed code as a reader that cannot be reached;
        // only the words tell the two apart.
        why = {ErrorCode::ConnectFailed, "cannot connect to " + endpointText(parameters) + ": " + words,
               "нет связи с " + endpointText(parameters) + ": " + words};
        return std::nullopt;
    }
    return tavoro::Endpoint::tcp(lookup.address, parameters.tcpPort);
}

// Both connections start from these settings. Device::open adds the reconnect policy and the link
// callback; testDevice takes them as they are, since it asks one question and closes.
tavoro::ReaderOptions baseOptions() {
    tavoro::ReaderOptions options;
    options.connectTimeout = connectTimeout;
    options.ringCapacity = ringCapacity;
    return options;
}

}  // namespace

// The reader's own message follows the given words unchanged in both texts, so "the inventory did
// not start" becomes "the inventory did not start: " and then that message.
DriverError readerError(ErrorCode code, const std::string& whatEnglish, const std::string& whatRussian,
                        const tavoro::Error& error) {
    const std::string detail = error.message();
    return {code, whatEnglish + ": " + detail, whatRussian + ": " + detail};
}

// What the reader's threads reach: the tag table, the event sink and the
// link's story, alive as long as the longest of them.
struct Device::Shared {
    std::string id;
    std::shared_ptr<EventSink> events;
    DeviceCodecs codecs;
    TagTable table;
    // Written by the opening thread and read in onTag, hence atomic. It stays false for a device
    // opened without events, whose inventories still fill the table.
    std::atomic<bool> raiseTagEvents{false};
    std::atomic<bool> closing{false};
    // Guards wasOnline and lostReported, so that testing and changing them is one step when link
    // changes arrive close together.
    std::mutex linkLock;
    bool wasOnline = false;
    bool lostReported = false;

    // Posts one event per change, not one per status. Online, then two other states, then Online
    // again gives one LinkLost and one LinkRestored: lostReported silences the second state until
    // the link is back. States before the first Online post nothing, and Closed does not count as
    // a loss.
    void onLink(const tavoro::LinkStatus& status) {
        if (closing) return;
        std::lock_guard<std::mutex> guard(linkLock);
        if (status.state == tavoro::LinkState::Online) {
            wasOnline = true;
            if (lostReported) {
                lostReported = false;
                if (events) events->post({"LinkRestored", id});
            }
        } else if (wasOnline && !lostReported && status.state != tavoro::LinkState::Closed) {
            lostReported = true;
            if (events) events->post({"LinkLost", id});
        }
    }

    // The tag goes into the table before its event is posted, so whoever handles TagRead can
    // already find it there. The time is this computer's clock at the callback. Repeat sightings
    // update the table through record but post nothing.
    void onTag(const tavoro::TagRead& tag) {
        TagSighting sighting;
        sighting.pc = tag.pc;
        sighting.epc = tag.epc;
        sighting.antenna = tag.antenna;
        sighting.rssi = tag.rssi;
        sighting.when = WallClock::now();
        const bool first = table.record(sighting);
        if (first && raiseTagEvents && events) events->post({"TagRead", hexText(tag.epc)});
    }
};

std::unique_ptr<Device> Device::open(const DriverParameters& parameters, std::string id,
                                     std::shared_ptr<EventSink> events, DeviceCodecs codecs,
                                     DriverError& why) {
    const std::optional<tavoro::Endpoint> endpoint = endpointOf(parameters, why);
    if (!endpoint) return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->id = id;
    shared->events = std::move(events);
    shared->codecs = std::move(codecs);
    tavoro::ReaderOptions options = baseOptions();
    options.reconnect = tavoro::ReconnectPolicy{250ms, 2000ms, 2.0, 0, true};
    // The callbacks hold the block weakly: one that arrives after the device has gone finds
    // nothing to lock and does nothing, while one already running keeps the block alive until it
    // returns.
    std::weak_ptr<Shared> weak = shared;
    options.onLinkChange = [weak](const tavoro::LinkStatus& status) {
        if (auto alive = weak.lock()) alive->onLink(status);
    };
    auto reader = tavoro::Reader::connect(*endpoint, std::move(options));
    if (!reader) {
        // The reader's words name the address already.
        why = readerError(ErrorCode::ConnectFailed, "cannot reach the reader", "нет связи со считывателем",
                          reader.error());
        return nullptr;
    }
    // Comes before any inventory, so the first tags are already read at the requested power. When
    // the parameter is not set, no power command is sent.
    if (parameters.powerDbm) {
        const auto set = reader->setPower(*parameters.powerDbm);
        if (!set) {
            why = readerError(ErrorCode::DeviceFailed, "the reader refused the power " +
                                                           std::to_string(*parameters.powerDbm) + " dBm",
                              "считыватель не принял мощность " + std::to_string(*parameters.powerDbm) + " дБм",
                              set.error());
            return nullptr;
        }
    }
    std::unique_ptr<Device> device(
        new Device(std::move(id), shared, std::move(reader.value()), parameters.readTimeMs));
    if (parameters.events) {
        // Set before the inventory starts; the other way round, the first tags could enter the
        // table without their events, and later sightings would not make up for it.
        shared->raiseTagEvents = true;
        // On failure the new device is destroyed on the way out, and its destructor closes the
        // reader.
        if (!device->startInventory(why)) return nullptr;
    }
    return device;
}

Device::Device(std::string id, std::shared_ptr<Shared> shared, tavoro::Reader reader, int readTimeMs)
    : id_(std::move(id)), shared_(std::move(shared)), reader_(std::move(reader)), readTimeMs_(readTimeMs) {}

Device::~Device() {
    // Goes first, before waiting for the lock, so that link changes caused by the shutdown post no
    // events.
    shared_->closing = true;
    std::lock_guard<std::mutex> guard(callLock_);
    // The inventory was started from reader_, so it is let go before the reader is closed.
    inventory_.reset();
    reader_.close();
}

// The caller must hold callLock_. The mutex is not recursive, so downloadTable and uploadTable,
// which already hold it, have to call this and not startInventory. A running inventory counts as
// success; one that has ended by itself is dropped and replaced.
bool Device::startInventoryLocked(DriverError& why) {
    if (inventory_ && inventory_->running()) return true;
    inventory_.reset();
    tavoro::InventoryOptions options;
    std::weak_ptr<Shared> weak = shared_;
    options.onTag = [weak](const tavoro::TagRead& tag) {
        if (auto alive = weak.lock()) alive->onTag(tag);
    };
    auto started = reader_.startInventory(std::move(options));
    if (!started) {
        why = readerError(ErrorCode::DeviceFailed, "the inventory did not start",
                          "инвентаризация не запустилась", started.error());
        return false;
    }
    inventory_ = std::move(started.value());
    return true;
}

bool Device::startInventory(DriverError& why) {
    std::lock_guard<std::mutex> guard(callLock_);
    return startInventoryLocked(why);
}

// Stopping when there is no inventory succeeds. The object is dropped even if the stop is not
// confirmed, so the next start makes a new one.
bool Device::stopInventory(DriverError& why) {
    std::lock_guard<std::mutex> guard(callLock_);
    if (!inventory_) return true;
    const auto stopped = inventory_->stop();
    inventory_.reset();
    if (!stopped) {
        why = readerError(ErrorCode::DeviceFailed, "the reader did not confirm the inventory stop",
                          "считыватель не подтвердил остановку инвентаризации", stopped.error());
        return false;
    }
    return true;
}

bool Device::inventoryRunning() const {
    std::lock_guard<std::mutex> guard(callLock_);
    return inventory_ && inventory_->running();
}

// With an inventory running, the table is returned at once and the inventory goes on. Otherwise
// one runs for readTimeMs_ and is stopped. The table is not emptied first, so tags from earlier
// reads are in the answer too.
bool Device::downloadTable(std::string& xml, DriverError& why) {
    std::lock_guard<std::mutex> guard(callLock_);
    if (!(inventory_ && inventory_->running())) {
        if (!startInventoryLocked(why)) return false;
        // The lock stays held through the wait: with a read time of 1000 ms, another thread's
        // start, stop or upload waits that second.
        std::this_thread::sleep_for(std::chrono::milliseconds(readTimeMs_));
        const auto stopped = inventory_->stop();
        inventory_.reset();
        // A stop the reader did not confirm still ended the worker; the tags
        // it delivered are in the table.
        (void)stopped;
    }
    xml = tagsXml(shared_->table.entries(), shared_->codecs.decode);
    return true;
}

void Device::clearTable() { shared_->table.clear(); }

// Changes one tag's EPC in three steps: read its PC word, write PC and new EPC together, read both
// back and compare. The caller must hold callLock_ and have stopped the inventory.
RowOutcome Device::writeRow(const UploadRow& row, bool russian) {
    const std::string epc = hexText(row.epc);
    // Builds the outcome for a reader error at any of the steps. The code for an unanswered filter
    // gets plainer words naming the EPC, with the reader's message in brackets.
    auto failed = [&](const std::string& english, const std::string& russianText,
                      const tavoro::Error& error) {
        std::string detail;
        if (error.tagError == noMatchingTag) {
            detail = russian ? "метки с EPC " + epc + " нет в поле" : "no tag with EPC " + epc + " in the field";
            detail += " (" + error.message() + ")";
        } else {
            detail = (russian ? russianText : english) + ": " + error.message();
        }
        return RowOutcome{false, detail};
    };
    tavoro::TagAccess current;
    current.password = row.password;
    current.filter = tavoro::TagFilter::epc(row.epc);
    // In a Gen2 tag's EPC bank, word 0 is the CRC, word 1 the PC and the EPC starts at word 2,
    // hence start 1 and length 1.
    const auto pcWord = reader_.readMemory(tavoro::MemoryBank::Epc, 1, 1, current);
    if (!pcWord || pcWord->size() != 2)
        return failed("reading the PC word of " + epc + " failed", "не прочитано слово PC метки " + epc,
                      pcWord.error());
    // The bytes come high first: 0x34 and 0x00 make 0x3400. The PC's top five bits hold the EPC
    // length in words, so the PC has to fit the new EPC's size.
    const uint16_t pc = pcForEpc(static_cast<uint16_t>((*pcWord)[0] << 8 | (*pcWord)[1]), row.newEpc.size());
    std::vector<uint8_t> words;
    // Two PC bytes, then the EPC: a 12-byte EPC gives 14 bytes, that is 7 words written from word
    // 1.
    words.reserve(2 + row.newEpc.size());
    words.push_back(static_cast<uint8_t>(pc >> 8));
    words.push_back(static_cast<uint8_t>(pc & 0xFF));
    for (uint8_t byte : row.newEpc) words.push_back(byte);
    const auto written = reader_.writeMemory(tavoro::MemoryBank::Epc, 1, words, current);
    if (!written)
        return failed("writing the EPC bank of " + epc + " failed", "не записан банк EPC метки " + epc,
                      written.error());
    // After the write the tag answers to its new EPC, so the old filter would no longer select it.
    tavoro::TagAccess renamed;
    renamed.password = row.password;
    renamed.filter = tavoro::TagFilter::epc(row.newEpc);
    const auto back = reader_.readMemory(tavoro::MemoryBank::Epc, 1,
                                         static_cast<uint16_t>(words.size() / 2), renamed);
    if (!back)
        return failed("reading back the new EPC failed", "не прочитан записанный EPC", back.error());
    if (*back != words) {
        return {false, russian ? "записанный EPC читается иначе: " + hexText(*back)
                               : "the EPC bank reads back otherwise: " + hexText(*back)};
    }
    // The old EPC no longer exists on this tag, so it must not appear in the next download. The
    // new one enters the table when an inventory sees it.
    shared_->table.forget(row.epc);
    return {true, {}};
}

// Gives exactly one outcome per row, in row order, so the caller can match the two lists by
// position. One failed row does not stop the rest.
void Device::uploadTable(const std::vector<UploadRow>& rows, bool russian, std::vector<RowOutcome>& outcomes) {
    std::lock_guard<std::mutex> guard(callLock_);
    outcomes.clear();
    // Tag access and a running inventory cannot share the reader's replies.
    const bool resume = inventory_ && inventory_->running();
    if (resume) {
        (void)inventory_->stop();
        inventory_.reset();
    }
    for (const UploadRow& row : rows) {
        // A row that failed parsing never reaches the reader, but its error still takes its place
        // in the list.
        if (row.error) {
            outcomes.push_back({false, row.error->text(russian)});
            continue;
        }
        outcomes.push_back(writeRow(row, russian));
    }
    // The stopped inventory was dropped, so this starts a new one. The row outcomes are settled by
    // now and do not depend on it.
    if (resume) {
        DriverError ignored;
        startInventoryLocked(ignored);
    }
}

bool testDevice(const DriverParameters& parameters, std::string& english, std::string& russian,
                DriverError& why) {
    const std::optional<tavoro::Endpoint> endpoint = endpointOf(parameters, why);
    if (!endpoint) return false;
    auto reader = tavoro::Reader::connect(*endpoint, baseOptions());
    const std::string where = endpointText(parameters);
    if (!reader) {
        why = readerError(ErrorCode::ConnectFailed, "cannot reach the reader", "нет связи со считывателем",
                          reader.error());
        return false;
    }
    const auto info = reader->info();
    // Closed before the answer is examined, so both the failure and the success path leave the
    // connection closed.
    reader->close();
    if (!info) {
        why = readerError(ErrorCode::DeviceFailed, "the reader at " + where + " did not answer its identity",
                          "считыватель " + where + " не сообщил свои данные", info.error());
        return false;
    }
    // "0x", eight digits and the terminator take 11 of the 16 characters; an id of 0x12AB shows as
    // 0x000012AB.
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(info->deviceId));
    const std::string facts = info->hardwareVersion + " / " + info->softwareVersion + ", id " + id + ", " +
                              std::to_string(info->temperatureC) + " °C";
    english = "Reader " + facts + " at " + where;
    russian = "Считыватель " + facts + ", " + where;
    return true;
}

}  // namespace orvalis::driver
