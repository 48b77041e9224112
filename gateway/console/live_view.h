// What the console shows of each reader, kept by the gateway while it runs:
// the reader's state with its history (since, last error, reconnects), its
// reads per second over the last minutes and one row per tag seen (count,
// RSSI last/max, antenna, first/last seen, counts per antenna, and the EPC's
// GS1 identifier when it has one).
//
// The gateway records every read it takes from a reader and every state
// change; a console stream takes a snapshot once and then only what changed
// since its cursor (the readers that changed, and of those only the tag rows
// that changed), so a page's traffic depends on how many tags changed, not on
// the read rate or the size of the fleet. Each reader has a lock of its own:
// readers streaming on many threads do not wait for one another. The list of
// readers follows the gateway's configuration (setReaders() at a reload): a
// stream gets a reader new to it in full and the names of those that left.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tavoro::gateway::console {

using Clock = std::chrono::system_clock;

struct TagSighting {
    std::string epc;  // upper-case hex, as published
    std::string pc;
    int antenna = 0;
    double rssiDbm = 0;
    Clock::time_point time;
    uint64_t count = 1;  // reports the gateway folded into this read
    // The EPC's GS1 identifier (the reads' "gs1" object, null when the EPC is
    // no GS1 EPC), asked for only when the tag gets its row: the same for
    // every later read of it.
    std::function<nlohmann::json()> gs1 = nullptr;
};

struct ReaderState {
    std::string state;  // "connecting", "online", "offline"
    Clock::time_point since;
    std::string error;  // empty when the last change had none
    uint64_t reconnects = 0;
};

struct LiveViewLimits {
    size_t tagsPerReader = 2000;  // rows kept; reads of further tags are only counted
    static constexpr int kRateSeconds = 300;  // the chart's window
};

// Where one stream stands in each reader's history.
struct StreamCursor {
    struct Reader {
        uint64_t generation = 0;  // changes when the reader's tag table is cleared, or it is replaced
        uint64_t tagVersion = 0;  // rows changed after this are sent
        int64_t rateSecond = 0;   // completed seconds up to this one were sent
        uint64_t stateVersion = 0;  // state, errors and clears seen up to this one
        uint64_t reads = 0;
        double readsPerSecond = 0;
    };
    std::map<std::string, Reader> readers;
};

class LiveView {
public:
    explicit LiveView(const std::vector<std::string>& readerNames, LiveViewLimits limits = {});

    // Both return false for a reader name the view was not built with.
    bool recordRead(const std::string& reader, const TagSighting& read);
    bool recordState(const std::string& reader, const ReaderState& state);
    bool clearTags(const std::string& reader);

    std::vector<std::string> readerNames() const;
    // The readers from now on, in this order: the ones kept keep their
    // history, new ones start empty, the others are dropped.
    void setReaders(const std::vector<std::string>& readerNames);

    // Every reader in full; sets the cursor to now.
    nlohmann::json snapshot(StreamCursor& cursor, Clock::time_point now) const;
    // The readers that changed since the cursor, each with its state and the
    // tag rows and completed rate seconds that changed (all rows again, with
    // "reset", after a clear; a reader new to the cursor in full); moves the
    // cursor on. A row the cursor has had before comes without first_seen and
    // gs1, and without pc unless it changed. Readers the cursor had that the
    // view no longer has are named in "removed" (absent when none).
    nlohmann::json changes(StreamCursor& cursor, Clock::time_point now) const;

private:
    struct TagRow {
        std::string epc, pc;
        nlohmann::json gs1;  // of the EPC, so the same for every read of the row
        uint64_t count = 0;
        double rssiLast = 0, rssiMax = 0;
        int antenna = 0;
        std::map<int, uint64_t> perAntenna;
        Clock::time_point firstSeen, lastSeen;
        uint64_t version = 0;
        uint64_t created = 0;    // the reader's version when the row was added
        uint64_t pcChanged = 0;  // and when its PC last changed
    };
    struct Reader {
        std::string name;
        mutable std::mutex lock;
        ReaderState state{"connecting", {}, {}, 0};
        // The latest error, kept after the reader is back, so a short loss
        // between two refreshes still shows.
        std::string lastError;
        Clock::time_point lastErrorTime;
        uint64_t errors = 0;  // state changes that came with an error
        uint64_t stateVersion = 1;
        Clock::time_point lastRead;
        uint64_t reads = 0;
        uint64_t untrackedReads = 0;  // reads of tags beyond the row limit
        uint64_t generation = 1;
        uint64_t version = 0;
        std::map<std::string, TagRow> tags;
        std::map<int, uint64_t> perAntenna;
        std::array<int64_t, LiveViewLimits::kRateSeconds> rateSecond{};
        std::array<uint32_t, LiveViewLimits::kRateSeconds> rateCount{};
    };

    // What one event tells of a reader, copied under its lock.
    struct Picture {
        std::string name;
        ReaderState state;
        std::string lastError;
        Clock::time_point lastErrorTime;
        uint64_t errors = 0;
        Clock::time_point lastRead;
        uint64_t reads = 0, untrackedReads = 0;
        size_t tagCount = 0;
        std::map<int, uint64_t> perAntenna;
        double readsPerSecond = 0;
        int64_t rateFrom = 0;
        std::vector<uint32_t> rates;
        bool reset = false;
        bool changed = false;  // anything the stream has not had yet
        std::vector<TagRow> tags;
        uint64_t rowsNewAfter = 0;  // rows created after this version go out whole
    };

    // Under readersLock_, shared.
    Reader* find(const std::string& name) const;
    std::unique_ptr<Reader> makeReader(const std::string& name);
    Picture take(const Reader& reader, StreamCursor::Reader& at, bool full, int64_t nowSecond) const;
    static nlohmann::json toJson(const Picture& picture);
    uint32_t readsIn(const Reader& reader, int64_t second) const;

    LiveViewLimits limits_;
    // Shared by every record and stream; exclusive only while the list changes.
    mutable std::shared_mutex readersLock_;
    std::vector<std::unique_ptr<Reader>> readers_;
    // Generations are unique across readers, so a reader removed and added
    // again between two refreshes still reaches a stream anew.
    std::atomic<uint64_t> nextGeneration_{1};
};

// Milliseconds since the Unix epoch, the console's time notation.
int64_t epochMillis(Clock::time_point time);

}  // namespace tavoro::gateway::console
