/*
 * Implements the ReaderLink interface over memory: FakeLink takes the gateway's calls and applies
 * them to the FakeReader it refers to, which keeps the call log, the settings and the handlers
 * under one mutex. Commands hold that mutex for their whole length, and a refused one is logged
 * but changes no setting. Traffic the other way starts in the test: emit and loseLink copy a
 * stored handler under the lock and call it after release, so a handler may call back into the
 * link.
 */
#include "fake_reader.h"

#include "read_format.h"

#include <chrono>

namespace tavoro::gateway::test {

class FakeLink : public ReaderLink {
public:
    explicit FakeLink(FakeReader& reader) : m_reader(reader) {}

    Outcome open(std::chrono::milliseconds, LossHandler onLost) override {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record("open");
        if (m_reader.m_open) m_reader.violation("open while open");
        // After failOpens(2, ...) two opens fail and the third succeeds. A failed open returns
        // before the flags and the loss handler are touched.
        if (m_reader.m_failOpens > 0) {
            --m_reader.m_failOpens;
            return Outcome::failure(m_reader.m_openFailure);
        }
        m_reader.m_open = true;
        // A successful open is what ends a loss. Silence outlives it, as m_silent is not reset
        // here.
        m_reader.m_lost = false;
        m_reader.m_onLost = std::move(onLost);
        return Outcome::success();
    }
    void close() override {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record("close");
        m_reader.m_open = false;
        m_reader.m_inventoryRunning = false;
    }
    Outcome startInventory(ReportHandler onReport) override {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record("start");
        if (auto refused = usable("start")) return *refused;
        if (m_reader.m_inventoryRunning) m_reader.violation("inventory started twice");
        m_reader.m_onReport = std::move(onReport);
        m_reader.m_inventoryRunning = true;
        return Outcome::success();
    }
    Outcome stopInventory() override {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record("stop");
        if (!m_reader.m_open) m_reader.violation("stop while closed");
        if (!m_reader.m_inventoryRunning) m_reader.violation("stop without inventory");
        // Cleared before the failures below, so an unacknowledged stop still ends the inventory
        // here and later commands are no violation.
        m_reader.m_inventoryRunning = false;
        if (m_reader.m_lost) return Outcome::failure("link lost");
        if (m_reader.m_silent) return Outcome::failure("the reader did not acknowledge the stop");
        return Outcome::success();
    }

    uint64_t overruns() const override { return 0; }

    Result<ReaderInfo> info() override {
        return command<ReaderInfo>("info", [](FakeReader&) { return ReaderInfo{"V1.2.3", "V2.10.5", 0x12345678, 26}; });
    }
    Result<int> power() override {
        return command<int>("power", [](FakeReader& r) { return r.m_power; });
    }
    Outcome setPower(int dbm) override {
        return done("setPower " + std::to_string(dbm), [dbm](FakeReader& r) { r.m_power = dbm; });
    }
    Result<int> region() override {
        return command<int>("region", [](FakeReader& r) { return r.m_region; });
    }
    Outcome setRegion(int region) override {
        return done("setRegion " + std::to_string(region), [region](FakeReader& r) { r.m_region = region; });
    }
    Result<std::vector<uint32_t>> hopping() override {
        return command<std::vector<uint32_t>>("hopping", [](FakeReader& r) { return r.m_hopping; });
    }
    Outcome setHopping(const std::vector<uint32_t>& table) override {
        return done("setHopping " + std::to_string(table.size()), [table](FakeReader& r) { r.m_hopping = table; });
    }
    Result<int> antennaWorkTime(int antenna) override {
        return command<int>("workTime " + std::to_string(antenna), [antenna](FakeReader& r) {
            auto it = r.m_workTimes.find(antenna);
            // An antenna not set yet reads as 200; find adds no entry, so workTimes() lists just
            // the antennas that were set.
            return it == r.m_workTimes.end() ? 200 : it->second;
        });
    }
    Outcome setAntennaWorkTime(int antenna, int time) override {
        return done("setWorkTime " + std::to_string(antenna) + " " + std::to_string(time),
                    [antenna, time](FakeReader& r) { r.m_workTimes[antenna] = time; });
    }
    Result<int> inventoryMode(InventoryMode mode) override {
        const int m = static_cast<int>(mode);
        return command<int>("mode " + std::to_string(m), [m](FakeReader& r) { return r.m_modes[m]; });
    }
    Outcome setInventoryMode(InventoryMode mode, int value) override {
        const int m = static_cast<int>(mode);
        return done("setMode " + std::to_string(m) + " " + std::to_string(value),
                    [m, value](FakeReader& r) { r.m_modes[m] = value; });
    }
    Result<Bytes> readMemory(const MemoryRequest& request) override {
        return command<Bytes>("read", [request](FakeReader& r) {
            r.m_lastMemory = request;
            // Start and count are in units of two bytes, clamped to the 64 bytes of m_user: start
            // 30 with count 4 gives bytes 60 to 63, and start 40 gives an empty but successful
            // read.
            const size_t from = std::min<size_t>(2 * request.start, r.m_user.size());
            const size_t to = std::min<size_t>(from + 2 * request.count, r.m_user.size());
            return Bytes(r.m_user.begin() + static_cast<long>(from), r.m_user.begin() + static_cast<long>(to));
        });
    }
    Outcome writeMemory(const MemoryRequest& request) override {
        return done("write", [request](FakeReader& r) {
            r.m_lastMemory = request;
            // Bytes past the end are dropped and the write still succeeds: four bytes at start 31
            // store two, at 62 and 63.
            for (size_t i = 0; i < request.data.size() && 2 * request.start + i < r.m_user.size(); ++i)
                r.m_user[2 * request.start + i] = request.data[i];
        });
    }
    Outcome lockTag(const MemoryRequest& request, const std::array<uint8_t, 3>& lockCode) override {
        return done("lock " + upperHex(Bytes(lockCode.begin(), lockCode.end())),
                    [request](FakeReader& r) { r.m_lastMemory = request; });
    }
    Outcome killTag(const MemoryRequest& request) override {
        return done("kill", [request](FakeReader& r) { r.m_lastMemory = request; });
    }

private:
    // Gives the failure to return, or nullopt when the call may go on. The caller holds m_mutex.
    // Closed is tested first and is the one case recorded as a violation, since loss and silence
    // are brought about by the test.
    std::optional<Outcome> usable(const std::string& what) {
        if (!m_reader.m_open) {
            m_reader.violation(what + " while closed");
            return Outcome::failure("not open");
        }
        if (m_reader.m_lost) return Outcome::failure("link lost");
        if (m_reader.m_silent) return Outcome::failure("no reply from the reader");
        return std::nullopt;
    }
    // A command during inventory is recorded as a violation but still carried out. The body runs
    // with m_mutex held, so it must use the fields directly: a public getter such as power() would
    // lock the mutex again.
    template <typename T, typename F>
    Result<T> command(const std::string& name, F body) {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record(name);
        if (m_reader.m_inventoryRunning) m_reader.violation(name + " while inventory runs");
        if (auto refused = usable(name)) return *refused;
        return body(m_reader);
    }
    template <typename F>
    Outcome done(const std::string& name, F body) {
        std::lock_guard<std::mutex> lock(m_reader.m_mutex);
        m_reader.record(name);
        if (m_reader.m_inventoryRunning) m_reader.violation(name + " while inventory runs");
        if (auto refused = usable(name)) return *refused;
        body(m_reader);
        return Outcome::success();
    }

    // Not owned: the FakeReader must outlive its links.
    FakeReader& m_reader;
};

std::unique_ptr<ReaderLink> FakeReader::link() { return std::make_unique<FakeLink>(*this); }

// Called with m_mutex held, as is violation(). The link's methods keep the lock until they return,
// so a waiter woken here sees the finished call: after waitForCall("start", 1, ...) an accepted
// start has already set the running flag.
void FakeReader::record(const std::string& call) {
    m_calls.push_back(call);
    m_changed.notify_all();
}
void FakeReader::violation(const std::string& what) { m_violations.push_back(what); }

std::vector<std::string> FakeReader::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}
size_t FakeReader::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // Whole strings are compared: "setPower" does not match a logged "setPower 27".
    for (const auto& c : m_calls) n += c == call;
    return n;
}
std::vector<std::string> FakeReader::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}
bool FakeReader::waitForCall(const std::string& call, size_t times, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts from the start of the log, so calls made before the wait count too; false means the
    // time ran out first.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& c : m_calls) n += c == call;
        return n >= times;
    });
}

size_t FakeReader::emit(int count, int antenna) {
    size_t delivered = 0;
    for (int i = 0; i < count; ++i) {
        ReaderLink::ReportHandler onReport;
        TagReport report;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked anew for each report, since the gateway may stop inventory in between. If
            // that happens after 3 of 5, the result is 3, and the dropped reports use up no EPC
            // number.
            if (!m_inventoryRunning || m_lost || m_silent) continue;
            onReport = m_onReport;
            const uint32_t n = m_nextEpc++;
            report.time = std::chrono::system_clock::now();
            report.pc = 0x3000;
            // The counter fills the last four bytes, high byte first, so successive reports look
            // like different tags: n = 258 ends in 00 00 01 02.
            report.epc = {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23,
                          static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
            // Runs from -480 down to -529 and starts over: n = 49 gives -529, n = 50 gives -480.
            report.rssiTenths = -480 - static_cast<int>(n % 50);
            report.antenna = antenna;
        }
        onReport(&report, 1);  // as the reader's thread would: outside the fake's lock
        ++delivered;
    }
    return delivered;
}

// m_open stays set, so opening again without a close is a violation. On a closed link no handler
// is called, though m_lost stays until the next successful open.
void FakeReader::loseLink(const std::string& reason) {
    std::function<void(const std::string&)> onLost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost = true;
        if (m_open) onLost = m_onLost;
    }
    if (onLost) onLost(reason);
}

// Replaces what is left of an earlier count; 0 lets opens succeed again.
void FakeReader::failOpens(int count, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failOpens = count;
    m_openFailure = reason;
}

void FakeReader::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

bool FakeReader::inventoryRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inventoryRunning;
}
int FakeReader::power() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power;
}
std::map<int, int> FakeReader::workTimes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workTimes;
}
Bytes FakeReader::userMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_user;
}
MemoryRequest FakeReader::lastMemoryRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastMemory;
}

}  // namespace tavoro::gateway::test
