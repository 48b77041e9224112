/*
 * Keeps running totals, a tag table and per-second read counts for each reader, and turns them
 * into JSON for streams. The record functions write; snapshot() and changes() copy what a cursor
 * has not seen under the reader's lock, then encode the copy. Version numbers on rows and state
 * tell what is new, and a generation number tells when a stream must drop its rows. The list lock
 * is taken before a reader's lock: shared for normal work, exclusive to replace the list.
 */
#include "live_view.h"

#include <algorithm>

namespace tavoro::gateway::console {

namespace {

// The reads/s figure: the mean of the last few completed seconds, steady
// enough to read at a glance, quick enough to show a stopped reader.
constexpr int kRateMeanSeconds = 5;

int64_t epochSecond(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// C++ keeps the sign in %, so n is added for times before the epoch: if n were 60, second -1 would
// give 59 and not -1.
size_t slotOf(int64_t second) {
    constexpr int64_t n = LiveViewLimits::kRateSeconds;
    return static_cast<size_t>(((second % n) + n) % n);
}

nlohmann::json countsJson(const std::map<int, uint64_t>& perAntenna) {
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [antenna, count] : perAntenna) counts[std::to_string(antenna)] = count;
    return counts;
}

}  // namespace

int64_t epochMillis(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

LiveView::LiveView(const std::vector<std::string>& readerNames, LiveViewLimits limits)
    : limits_(limits) {
    for (const auto& name : readerNames) readers_.push_back(makeReader(name));
}

std::unique_ptr<LiveView::Reader> LiveView::makeReader(const std::string& name) {
    auto reader = std::make_unique<Reader>();
    reader->name = name;
    reader->generation = nextGeneration_++;
    // Marks the slots as holding no second yet, so readsIn() finds no match for a current time.
    reader->rateSecond.fill(-1);
    return reader;
}

void LiveView::setReaders(const std::vector<std::string>& readerNames) {
    // Exclusive, because the other functions use raw Reader pointers while they hold this lock
    // shared.
    std::unique_lock<std::shared_mutex> hold(readersLock_);
    std::vector<std::unique_ptr<Reader>> next;
    for (const auto& name : readerNames) {
        // Readers moved to the new list leave null pointers behind, hence the null test; a name
        // given twice gets a fresh reader the second time.
        auto kept = std::find_if(readers_.begin(), readers_.end(),
                                 [&](const auto& reader) { return reader && reader->name == name; });
        // A reader that stays keeps its counts, tags and generation, so open streams go on without
        // a reset.
        next.push_back(kept != readers_.end() ? std::move(*kept) : makeReader(name));
    }
    readers_.swap(next);
}

// The caller must hold readersLock_, and may use the pointer only as long as it does.
LiveView::Reader* LiveView::find(const std::string& name) const {
    for (const auto& reader : readers_)
        if (reader->name == name) return reader.get();
    return nullptr;
}

std::vector<std::string> LiveView::readerNames() const {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    std::vector<std::string> names;
    for (const auto& reader : readers_) names.push_back(reader->name);
    return names;
}

bool LiveView::recordRead(const std::string& name, const TagSighting& read) {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    Reader* reader = find(name);
    if (!reader) return false;
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->reads += read.count;
    // Reads may arrive out of time order; the latest time is kept.
    reader->lastRead = std::max(reader->lastRead, read.time);
    const int64_t second = epochSecond(read.time);
    const size_t slot = slotOf(second);
    // The slots form a ring: one that still holds a second from an earlier round is emptied before
    // it counts this one.
    if (reader->rateSecond[slot] != second) {
        reader->rateSecond[slot] = second;
        reader->rateCount[slot] = 0;
    }
    reader->rateCount[slot] += static_cast<uint32_t>(read.count);
    reader->perAntenna[read.antenna] += read.count;

    auto row = reader->tags.find(read.epc);
    if (row == reader->tags.end()) {
        // A full table takes no new EPCs, but tags already in it are still updated. The read has
        // been added to the totals above, so only its row is missing.
        if (reader->tags.size() >= limits_.tagsPerReader) {
            reader->untrackedReads += read.count;
            return true;
        }
        row = reader->tags.emplace(read.epc, TagRow{}).first;
        row->second.epc = read.epc;
        // The version this read is about to get below: at reader version 7, both created and
        // version become 8.
        row->second.created = reader->version + 1;
        // Called only for a tag's first read, so the decoding is not repeated at every sighting.
        if (read.gs1) row->second.gs1 = read.gs1();
        row->second.firstSeen = read.time;
        row->second.rssiMax = read.rssiDbm;
    }
    TagRow& tag = row->second;
    // In a new row this compares with the default value, which does no harm: toJson() sends the PC
    // of a new row anyway.
    const bool newPc = tag.pc != read.pc;
    tag.pc = read.pc;
    tag.count += read.count;
    tag.rssiLast = read.rssiDbm;
    tag.rssiMax = std::max(tag.rssiMax, read.rssiDbm);
    tag.antenna = read.antenna;
    tag.perAntenna[read.antenna] += read.count;
    tag.lastSeen = read.time;
    tag.version = ++reader->version;
    if (newPc) tag.pcChanged = tag.version;
    return true;
}

bool LiveView::recordState(const std::string& name, const ReaderState& state) {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    Reader* reader = find(name);
    if (!reader) return false;
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->state = state;
    // The last error stays after the reader recovers, since a state without an error does not
    // touch it.
    if (!state.error.empty()) {
        reader->lastError = state.error;
        reader->lastErrorTime = state.since;
        ++reader->errors;
    }
    ++reader->stateVersion;
    return true;
}

bool LiveView::clearTags(const std::string& name) {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    Reader* reader = find(name);
    if (!reader) return false;
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->tags.clear();
    reader->perAntenna.clear();
    reader->untrackedReads = 0;
    // A new generation makes take() send a reset to every cursor, so pages drop their old rows.
    // The reader's total of reads and its rates are kept.
    reader->generation = nextGeneration_++;
    ++reader->stateVersion;
    return true;
}

// Needs the reader's lock. A slot that holds another second means there were no reads in the one
// asked for.
uint32_t LiveView::readsIn(const Reader& reader, int64_t second) const {
    const size_t slot = slotOf(second);
    return reader.rateSecond[slot] == second ? reader.rateCount[slot] : 0;
}

// Copies what the cursor has not seen and moves the cursor on, both under one lock, so no read
// falls between two pictures.
LiveView::Picture LiveView::take(const Reader& reader, StreamCursor::Reader& at, bool full, int64_t nowSecond) const {
    std::lock_guard<std::mutex> hold(reader.lock);
    Picture picture;
    picture.name = reader.name;
    picture.state = reader.state;
    picture.lastError = reader.lastError;
    picture.lastErrorTime = reader.lastErrorTime;
    picture.errors = reader.errors;
    picture.lastRead = reader.lastRead;
    picture.reads = reader.reads;
    picture.untrackedReads = reader.untrackedReads;
    picture.tagCount = reader.tags.size();
    picture.perAntenna = reader.perAntenna;
    picture.reset = full || at.generation != reader.generation;
    uint64_t recent = 0;
    // The five seconds before the current one: 12 reads in them give 2.4 reads/s.
    for (int back = 1; back <= kRateMeanSeconds; ++back) recent += readsIn(reader, nowSecond - back);
    picture.readsPerSecond = static_cast<double>(recent) / kRateMeanSeconds;

    // Completed seconds only: the current one is still filling.
    const int64_t lastComplete = nowSecond - 1;
    const int64_t windowStart = lastComplete - LiveViewLimits::kRateSeconds + 1;
    // At second 1000 the last complete one is 999. A cursor at 997 gets 998 and 999; one that fell
    // too far behind starts at the window's first second.
    picture.rateFrom = std::max(picture.reset ? windowStart : at.rateSecond + 1, windowStart);
    for (int64_t second = picture.rateFrom; second <= lastComplete; ++second)
        picture.rates.push_back(readsIn(reader, second));

    // Rows are created with version 1 or higher, so after a reset each of them counts as new.
    picture.rowsNewAfter = picture.reset ? 0 : at.tagVersion;
    for (const auto& [epc, tag] : reader.tags)
        if (picture.reset || tag.version > at.tagVersion) picture.tags.push_back(tag);

    const bool newReads = std::any_of(picture.rates.begin(), picture.rates.end(), [](uint32_t n) { return n > 0; });
    // The rate is compared too, because it keeps falling for some seconds after the last read, and
    // the page has to follow it to zero.
    picture.changed = picture.reset || !picture.tags.empty() || newReads || at.stateVersion != reader.stateVersion ||
                      at.reads != reader.reads || at.readsPerSecond != picture.readsPerSecond;
    at.generation = reader.generation;
    at.tagVersion = reader.version;
    // Does not go back when the clock does, so seconds already covered are not sent again. The
    // cursor also moves past quiet seconds whose picture is dropped; the next rate_from shows
    // where the figures resume.
    at.rateSecond = std::max(at.rateSecond, lastComplete);
    at.stateVersion = reader.stateVersion;
    at.reads = reader.reads;
    at.readsPerSecond = picture.readsPerSecond;
    return picture;
}

// Built outside the reader's lock: the reader's thread only waits for a copy.
nlohmann::json LiveView::toJson(const Picture& picture) {
    nlohmann::json tags = nlohmann::json::array();
    for (const TagRow& tag : picture.tags) {
        nlohmann::json row = {
            {"epc", tag.epc},
            {"count", tag.count},
            {"rssi_last", tag.rssiLast},
            {"rssi_max", tag.rssiMax},
            {"antenna", tag.antenna},
            {"antennas", countsJson(tag.perAntenna)},
            {"last_seen", epochMillis(tag.lastSeen)},
        };
        // What the first read fixed (the EPC's GS1 identity too) is sent once
        // per stream, the PC again only when it changed: at 2,000 reads/s most
        // rows go out every refresh.
        const bool rowIsNew = tag.created > picture.rowsNewAfter;
        if (rowIsNew || tag.pcChanged > picture.rowsNewAfter) row["pc"] = tag.pc;
        if (rowIsNew) row["first_seen"] = epochMillis(tag.firstSeen);
        if (rowIsNew && !tag.gs1.is_null()) row["gs1"] = tag.gs1;
        tags.push_back(std::move(row));
    }
    // Times that have no event behind them yet are sent as 0.
    return {
        {"name", picture.name},
        {"state", picture.state.state},
        {"since", epochMillis(picture.state.since)},
        {"error", picture.state.error},
        {"last_error", picture.lastError},
        {"last_error_at", picture.lastError.empty() ? 0 : epochMillis(picture.lastErrorTime)},
        {"reconnects", picture.state.reconnects},
        {"errors", picture.errors},
        {"last_read", picture.reads == 0 ? 0 : epochMillis(picture.lastRead)},
        {"reads", picture.reads},
        {"untracked_reads", picture.untrackedReads},
        {"tag_count", picture.tagCount},
        {"antennas", countsJson(picture.perAntenna)},
        {"reads_per_s", picture.readsPerSecond},
        {"rate_from", picture.rateFrom},
        {"rates", picture.rates},
        {"reset", picture.reset},
        {"tags", std::move(tags)},
    };
}

nlohmann::json LiveView::snapshot(StreamCursor& cursor, Clock::time_point now) const {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    // Whatever the cursor held before is forgotten; afterwards it stands where this snapshot does,
    // ready for changes().
    cursor.readers.clear();
    nlohmann::json readers = nlohmann::json::array();
    for (const auto& reader : readers_) {
        auto& at = cursor.readers[reader->name];
        at = {};
        readers.push_back(toJson(take(*reader, at, true, epochSecond(now))));
    }
    return {{"time", epochMillis(now)}, {"readers", std::move(readers)}};
}

nlohmann::json LiveView::changes(StreamCursor& cursor, Clock::time_point now) const {
    std::shared_lock<std::shared_mutex> list(readersLock_);
    nlohmann::json readers = nlohmann::json::array();
    for (const auto& reader : readers_) {
        // Must be asked before operator[] below, which creates the missing entry.
        const bool known = cursor.readers.count(reader->name) > 0;
        auto& at = cursor.readers[reader->name];
        const Picture picture = take(*reader, at, !known, epochSecond(now));
        // The cursor has moved on even if the picture is left out, as it differs in nothing a page
        // needs.
        if (picture.changed) readers.push_back(toJson(picture));
    }
    nlohmann::json removed = nlohmann::json::array();
    // Erasing the entry makes a reader that later returns under this name start with a full
    // picture. erase() gives the next valid iterator, so the loop does not advance by itself
    // there.
    for (auto at = cursor.readers.begin(); at != cursor.readers.end();) {
        if (find(at->first)) {
            ++at;
            continue;
        }
        removed.push_back(at->first);
        at = cursor.readers.erase(at);
    }
    nlohmann::json update = {{"time", epochMillis(now)}, {"readers", std::move(readers)}};
    if (!removed.empty()) update["removed"] = std::move(removed);
    return update;
}

}  // namespace tavoro::gateway::console
