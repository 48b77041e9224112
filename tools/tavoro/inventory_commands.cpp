// inventory (continuous, with a live table of unique tags) and single.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
// A -1 from UHF_GetReceived_EX may be one refused report, not an empty ring.
constexpr int kEmptyPopsAfterStop = 3;
constexpr size_t kRecordCapacity = 256;

std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int) { g_interrupted = true; }

// In-place redraw needs a terminal that understands cursor movement.
bool canRedrawInPlace(std::FILE* stream) {
#if defined(_WIN32)
    if (!_isatty(_fileno(stream))) return false;
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) &&
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(fileno(stream)) != 0;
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

    // Lines printed, so that the next redraw can move back over them.
    int printTable(const Printer& printer) const {
        if (printer.json()) {
            for (const SeenTag& tag : m_tags) printer.print(tagRow(tag));
            return 0;
        }
        printer.printRow(tableHeader(), kTableWidths);
        for (const SeenTag& tag : m_tags) {
            Record row = tagRow(tag);
            Record cells;
            for (size_t i = 1; i < row.fields().size(); ++i)
                cells.text(row.fields()[i].key, row.fields()[i].shown);
            printer.printRow(cells, kTableWidths);
        }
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
        .number("rssi", read.rssi, "RSSI " + std::to_string(read.rssi))
        .number("antenna", read.antenna, "antenna " + std::to_string(read.antenna));
}

struct InventoryCounts {
    uint64_t reads = 0;
    uint64_t undecodable = 0;
};

// Pops one record; false when the library gave none.
bool popRecord(TagTable& table, InventoryCounts& counts, const Printer& printer, bool live,
               Clock::time_point started) {
    int32_t length = 0;
    uint8_t record[kRecordCapacity] = {};
    if (UHF_GetReceived_EX(&length, record) != 0) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::optional<TagRead> read = decodeTagRecord(record, length);
    if (!read) {
        ++counts.undecodable;
        return true;
    }
    ++counts.reads;
    table.add(*read, seconds);
    if (!live) printer.printRow(readLine(*read, seconds), {});
    return true;
}

void inventory(Session& session, const Args& args) {
    expectArgs(args, 0, 0, "inventory [--seconds N]");
    const Printer& printer = session.printer();
    const bool live = !printer.json() && canRedrawInPlace(printer.stream());
    const auto duration = std::chrono::seconds(session.options().seconds);

    g_interrupted = false;
    auto previousHandler = std::signal(SIGINT, onInterrupt);
    session.require("UHFInventory", UHFInventory() == 0);
    const Clock::time_point started = Clock::now();
    TagTable table;
    InventoryCounts counts;
    int drawnLines = 0;
    Clock::time_point nextRedraw = started;
    while (!g_interrupted && Clock::now() - started < duration) {
        if (!popRecord(table, counts, printer, live, started)) std::this_thread::sleep_for(kIdlePause);
        if (live && Clock::now() >= nextRedraw) {
            if (drawnLines > 0) std::fprintf(printer.stream(), "\x1b[%dA\x1b[J", drawnLines);
            drawnLines = table.printTable(printer);
            nextRedraw = Clock::now() + kRedrawInterval;
        }
    }
    const bool stopped = UHFStopGet() == 0;
    std::optional<StepFailed> stopFailure;
    if (!stopped) stopFailure = session.failureOf("UHFStopGet");
    std::signal(SIGINT, previousHandler);
    for (int emptyPops = 0; emptyPops < kEmptyPopsAfterStop;)
        emptyPops = popRecord(table, counts, printer, live, started) ? 0 : emptyPops + 1;

    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (live && drawnLines > 0) std::fprintf(printer.stream(), "\x1b[%dA\x1b[J", drawnLines);
    if (!printer.json() && !live) std::fprintf(printer.stream(), "\n");
    table.printTable(printer);
    if (!printer.json()) std::fprintf(printer.stream(), "\n");
    Record summary;
    summary.text("event", "summary")
        .number("tags", static_cast<int64_t>(table.tags().size()))
        .number("reads", static_cast<int64_t>(counts.reads))
        .decimal("seconds", elapsed, 3)
        .decimal("reads_per_s", elapsed > 0 ? counts.reads / elapsed : 0.0, 1)
        .boolean("interrupted", g_interrupted);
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
        {"inventory", "[--seconds N]",
         "continuous inventory: live table of unique tags, summary at the end", inventory},
        {"single", "", "one single inventory: PC, EPC and extra data of one tag", single},
    };
}

}  // namespace tavoro::cli
