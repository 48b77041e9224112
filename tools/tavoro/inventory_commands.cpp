// inventory (continuous, with a live table of unique tags) and single.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "tag_read.h"
#include "tavoro.h"

namespace tavoro::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr auto kIdlePause = std::chrono::milliseconds(2);
// How often the main thread looks at the clock, the interrupt and the redraw.
constexpr auto kWatchPause = std::chrono::milliseconds(20);
// A -1 from UHF_GetReceived_EX may be one refused report, not an empty ring.
constexpr int kEmptyPopsAfterStop = 3;
constexpr size_t kRecordCapacity = 256;

std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int) { g_interrupted = true; }

// In-place redraw needs a terminal (POSIX) or a console (Windows) to move back over.
bool canRedrawInPlace(std::FILE* stream) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    return _isatty(_fileno(stream)) &&
           GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// Moves the cursor back to the start of the last `lines` lines printed and
// clears from there down. Windows consoles (and Wine's) are driven through the
// console API, since not all of them interpret escape sequences.
void eraseLines(std::FILE* stream, int lines) {
#if defined(_WIN32)
    std::fflush(stream);
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return;
    const COORD top = {0, static_cast<SHORT>(std::max(0, info.dwCursorPosition.Y - lines))};
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y - top.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterA(console, ' ', cells, top, &written);
    FillConsoleOutputAttribute(console, info.wAttributes, cells, top, &written);
    SetConsoleCursorPosition(console, top);
#else
    std::fprintf(stream, "\x1b[%dA\x1b[J", lines);
#endif
}

struct SeenTag {
    std::string epc;
    uint64_t count = 0;
    int16_t rssi = 0;
    uint8_t antenna = 0;
    double firstSeen = 0;
    double lastSeen = 0;
};

const std::vector<int> kTableWidths = {28, 7, 6, 7, 9, 9};

Record tableHeader() {
    return Record()
        .text("epc", "EPC")
        .text("count", "COUNT")
        .text("rssi", "RSSI")
        .text("antenna", "ANTENNA")
        .text("first_s", "FIRST s")
        .text("last_s", "LAST s");
}

Record tagRow(const SeenTag& tag) {
    return Record()
        .text("event", "tag")
        .text("epc", tag.epc)
        .number("count", static_cast<int64_t>(tag.count))
        .number("rssi", tag.rssi)
        .number("antenna", tag.antenna)
        .decimal("first_s", tag.firstSeen, 3)
        .decimal("last_s", tag.lastSeen, 3);
}

class TagTable {
public:
    void add(const TagRead& read, double seconds) {
        const std::string epc = toHex(read.epc);
        auto [entry, isNew] = m_index.try_emplace(epc, m_tags.size());
        if (isNew) m_tags.push_back({epc, 0, 0, 0, seconds, seconds});
        SeenTag& tag = m_tags[entry->second];
        ++tag.count;
        tag.rssi = read.rssi;
        tag.antenna = read.antenna;
        tag.lastSeen = seconds;
    }
    const std::vector<SeenTag>& tags() const { return m_tags; }

    // Lines printed, so that the next redraw can move back over them. People's
    // table goes out in one write: consoles are slow per write.
    int printTable(const Printer& printer) const {
        if (printer.json()) {
            for (const SeenTag& tag : m_tags) printer.print(tagRow(tag));
            return 0;
        }
        std::string text = Printer::rowText(tableHeader(), kTableWidths);
        for (const SeenTag& tag : m_tags) {
            Record row = tagRow(tag);
            Record cells;
            for (size_t i = 1; i < row.fields().size(); ++i)
                cells.text(row.fields()[i].key, row.fields()[i].shown);
            text += Printer::rowText(cells, kTableWidths);
        }
        std::fputs(text.c_str(), printer.stream());
        std::fflush(printer.stream());
        return static_cast<int>(m_tags.size()) + 1;
    }

private:
    std::vector<SeenTag> m_tags;
    std::unordered_map<std::string, size_t> m_index;
};

Record readLine(const TagRead& read, double seconds) {
    return Record()
        .text("event", "read")
        .decimal("time_s", seconds, 3)
        .text("pc", toHex(read.pc))
        .text("epc", toHex(read.epc))
        .text("extra", toHex(read.extra))
        .number("rssi", read.rssi)
        .number("antenna", read.antenna);
}

struct InventoryCounts {
    uint64_t reads = 0;
    uint64_t undecodable = 0;
};

// Takes the records from the library on a thread of its own while the
// inventory runs, so that a slow terminal delays the table, not the time at
// which each read is seen. It is the only caller of the library meanwhile.
class Collector {
public:
    Collector(const Printer& printer, Clock::time_point started)
        : m_printer(printer), m_started(started) {}
    ~Collector() { stop(); }

    void start() {
        m_thread = std::thread([this] {
            while (!m_stopRequested) {
                if (popRecord()) continue;
                // Read lines go out in batches while records keep coming.
                if (m_printer.json()) std::fflush(m_printer.stream());
                std::this_thread::sleep_for(kIdlePause);
            }
        });
    }
    void stop() {
        m_stopRequested = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // After stop() and UHFStopGet: what is left in the library's ring.
    void drain() {
        for (int emptyPops = 0; emptyPops < kEmptyPopsAfterStop;)
            emptyPops = popRecord() ? 0 : emptyPops + 1;
    }

    TagTable table() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_table;
    }
    InventoryCounts counts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    // False when the library gave no record. Programs (--json) get every
    // read as a line of its own; people get the table.
    bool popRecord() {
        int32_t length = 0;
        uint8_t record[kRecordCapacity] = {};
        if (UHF_GetReceived_EX(&length, record) != 0) return false;
        const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
        const std::optional<TagRead> read = decodeTagRecord(record, length);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!read) {
            ++m_counts.undecodable;
            return true;
        }
        ++m_counts.reads;
        m_table.add(*read, seconds);
        if (m_printer.json()) m_printer.print(readLine(*read, seconds), false);
        return true;
    }

    const Printer& m_printer;
    const Clock::time_point m_started;
    mutable std::mutex m_mutex;
    TagTable m_table;
    InventoryCounts m_counts;
    std::atomic<bool> m_stopRequested{false};
    std::thread m_thread;
};

// Ctrl-C sets the flag while the inventory runs; the previous handler comes
// back whatever way the command ends.
class InterruptHandler {
public:
    InterruptHandler() : m_previous(std::signal(SIGINT, onInterrupt)) { g_interrupted = false; }
    ~InterruptHandler() { std::signal(SIGINT, m_previous); }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    void (*m_previous)(int);
};

TavoroLinkState linkState() {
    TavoroLinkState state{};
    TavoroGetLinkState(&state);
    return state;
}

// Lost: the library found the link gone, or the receive thread's link is gone.
bool linkGone(const TavoroLinkState& state) {
    return state.state == TAVORO_LINK_LOST || state.inventory == TAVORO_INVENTORY_INTERRUPTED;
}

constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::milliseconds(5000);

// One continuous inventory over the session's link, for as long as asked;
// with --reconnect it carries on through lost links.
class InventoryRun {
public:
    InventoryRun(Session& session, const Printer& printer, Clock::time_point started)
        : m_session(session), m_printer(printer), m_collector(printer, started) {}

    // UHFInventory; a failed start still stops the worker it may have left.
    void start() {
        if (UHFInventory() != 0) {
            const StepFailed failure = m_session.failureOf("UHFInventory");
            UHFStopGet();
            throw failure;
        }
    }
    void collect() { m_collector.start(); }
    Collector& collector() { return m_collector; }

    // After a loss: tells it, reopens the link until it answers (or the run
    // ends) and starts the inventory again. False when the run ended first.
    bool recover(const TavoroLinkState& lost, const std::function<bool()>& ended) {
        const Clock::time_point lostAt = Clock::now();
        ++m_losses;
        tell("lost", linkLossCause(lost), 0);
        // What the ended worker stored is taken before a new start empties the ring.
        m_collector.drain();
        auto delay = kFirstRetry;
        while (!ended()) {
            try {
                m_session.reopen();
                if (UHFInventory() == 0) {
                    ++m_reconnects;
                    tell("online", "inventory resumed",
                         std::chrono::duration<double>(Clock::now() - lostAt).count());
                    return true;
                }
            } catch (const ConnectFailed&) {
            }
            const Clock::time_point retryAt = Clock::now() + delay;
            while (!ended() && Clock::now() < retryAt) std::this_thread::sleep_for(kWatchPause);
            delay = std::min(delay * 2, kLongestRetry);
        }
        return false;
    }

    uint32_t losses() const { return m_losses; }
    uint32_t reconnects() const { return m_reconnects; }

private:
    // Each loss and recovery on stderr, and as a "link" line for programs.
    void tell(const char* state, const std::string& what, double downSeconds) {
        if (std::strcmp(state, "lost") == 0)
            std::fprintf(stderr, "tavoro: link lost: %s; reconnecting\n", what.c_str());
        else
            std::fprintf(stderr, "tavoro: link back after %.1f s: %s\n", downSeconds, what.c_str());
        std::fflush(stderr);
        if (!m_printer.json()) return;
        Record line;
        line.text("event", "link").text("state", state).text("detail", what);
        if (std::strcmp(state, "online") == 0) line.decimal("down_s", downSeconds, 3);
        m_printer.print(line);
    }

    Session& m_session;
    const Printer& m_printer;
    Collector m_collector;
    uint32_t m_losses = 0;
    uint32_t m_reconnects = 0;
};

void inventory(Session& session, const Args& args) {
    expectArgs(args, 0, 0, "inventory [--seconds N] [--reconnect]");
    const Printer& printer = session.printer();
    const bool live = !printer.json() && canRedrawInPlace(printer.stream());
    const std::optional<uint32_t> seconds = session.options().seconds;
    const bool reconnect = session.options().reconnect;

    InterruptHandler interrupts;
    const Clock::time_point started = Clock::now();
    InventoryRun run(session, printer, started);
    run.start();
    try {
        run.collect();
    } catch (...) {
        UHFStopGet();
        throw;
    }
    auto ended = [&] {
        return g_interrupted || (seconds && Clock::now() - started >= std::chrono::seconds(*seconds));
    };
    int drawnLines = 0;
    bool lostForGood = false;
    std::string lostCause;
    Clock::time_point nextRedraw = started;
    while (!ended()) {
        if (live && Clock::now() >= nextRedraw) {
            if (drawnLines > 0) eraseLines(printer.stream(), drawnLines);
            drawnLines = run.collector().table().printTable(printer);
            nextRedraw = Clock::now() + kRedrawInterval;
        }
        const TavoroLinkState state = linkState();
        if (linkGone(state)) {
            if (!reconnect) {
                lostForGood = true;
                lostCause = linkLossCause(state);
                break;
            }
            // The collector keeps taking what the ended worker left meanwhile.
            if (!run.recover(state, ended)) break;
        }
        std::this_thread::sleep_for(kWatchPause);
    }
    run.collector().stop();
    std::optional<StepFailed> stopFailure;
    if (lostForGood) {
        stopFailure = StepFailed("inventory", {"link lost: " + lostCause, kExitLinkLost});
    } else if (!linkGone(linkState()) && UHFStopGet() != 0) {
        stopFailure = session.failureOf("UHFStopGet");
    }
    run.collector().drain();
    const TagTable table = run.collector().table();
    const InventoryCounts counts = run.collector().counts();

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (live && drawnLines > 0) eraseLines(printer.stream(), drawnLines);
    table.printTable(printer);
    if (!printer.json()) std::fprintf(printer.stream(), "\n");
    Record summary;
    summary.text("event", "summary")
        .number("tags", static_cast<int64_t>(table.tags().size()))
        .number("reads", static_cast<int64_t>(counts.reads))
        .decimal("seconds", elapsed, 3)
        .decimal("reads_per_s", elapsed > 0 ? counts.reads / elapsed : 0.0, 1)
        .boolean("interrupted", g_interrupted);
    if (reconnect)
        summary.number("losses", run.losses()).number("reconnects", run.reconnects());
    if (lostForGood) summary.boolean("link_lost", true);
    if (counts.undecodable != 0)
        summary.number("undecodable_records", static_cast<int64_t>(counts.undecodable));
    if (printer.json()) {
        printer.print(summary);
    } else {
        Record people;
        for (size_t i = 1; i < summary.fields().size(); ++i)
            people.text(summary.fields()[i].key, summary.fields()[i].shown);
        printer.print(people);
    }
    if (stopFailure) throw *stopFailure;
}

void single(Session& session, const Args& args) {
    expectArgs(args, 0, 0, "single");
    uint8_t length = 0;
    uint8_t data[kRecordCapacity] = {};
    session.require("UHFInventorySingle", UHFInventorySingle(&length, data) == 0);
    const std::optional<TagRead> read = decodeSingleInventory(data, length);
    if (!read) {
        session.printer().print(Record().text("data", toHex(data, length, " ")).text(
            "note", "the PC announces more EPC bytes than the reply holds"));
        throw StepFailed("UHFInventorySingle", {"reply inconsistent", kExitRefused});
    }
    session.printer().print(
        Record().text("pc", toHex(read->pc)).text("epc", toHex(read->epc)).text("extra", toHex(read->extra)));
}

}  // namespace

std::vector<Command> inventoryCommands() {
    return {
        {"inventory", "[--seconds N] [--reconnect]",
         "continuous inventory until Ctrl-C (or N s): live table of unique tags, summary at the end",
         inventory},
        {"single", "", "one single inventory: PC, EPC and extra data of one tag", single},
    };
}

}  // namespace tavoro::cli
