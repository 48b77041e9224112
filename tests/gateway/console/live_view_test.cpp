// The console's picture of the readers: tag rows folded from reads, the
// reads/s window, and streams that get only what changed since their cursor.
#include "live_view.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavoro::gateway::console {
namespace {

using namespace std::chrono_literals;

// Puts sightings and reader states straight into a view and checks the JSON that comes out, with
// no server, thread or waiting. Times are given as offsets from this fixed instant, which lies on
// a whole second, so the results do not depend on the clock and it is plain which second a read
// falls in. A cursor stands for one stream: snapshot() fills it and each changes() moves it on, so
// the order of calls in a test is part of what is tested.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The count is left at its default, which the view adds up as one report.
TagSighting read(const std::string& epc, int antenna, double rssi, Clock::time_point time) {
    return {epc, "3000", antenna, rssi, time};
}

// Null is often the wanted answer here: a reader with nothing new is left out of the message.
const nlohmann::json* findReader(const nlohmann::json& message, const std::string& name) {
    for (const auto& reader : message["readers"])
        if (reader["name"] == name) return &reader;
    return nullptr;
}

// For readers that must be there: a missing one throws with the whole message in the text. The
// result refers into message, so callers that pass a temporary, such as the result of changes(),
// must keep a copy and not a reference.
const nlohmann::json& readerIn(const nlohmann::json& message, const std::string& name) {
    if (const auto* reader = findReader(message, name)) return *reader;
    throw std::runtime_error("no reader " + name + " in " + message.dump());
}

// Points into reader, which must outlive the result; null means that the tag has no row.
const nlohmann::json* tagIn(const nlohmann::json& reader, const std::string& epc) {
    for (const auto& tag : reader["tags"])
        if (tag["epc"] == epc) return &tag;
    return nullptr;
}

TEST(LiveView, FoldsReadsIntoOneRowPerTag) {
    LiveView view({"door-1", "door-2"});
    ASSERT_TRUE(view.recordRead("door-1", read("E201", 1, -48.0, t0)));
    ASSERT_TRUE(view.recordRead("door-1", read("E201", 2, -45.5, t0 + 100ms)));
    ASSERT_TRUE(view.recordRead("door-1", read("E201", 2, -52.0, t0 + 200ms)));
    auto folded = read("E202", 3, -60.0, t0 + 300ms);
    folded.count = 3;  // a deduplicated read stands for several reports
    ASSERT_TRUE(view.recordRead("door-1", folded));
    // A read for a reader the view does not know is refused, not used to add that reader.
    EXPECT_FALSE(view.recordRead("door-9", read("E201", 1, -48.0, t0)));

    StreamCursor cursor;
    const auto snapshot = view.snapshot(cursor, t0 + 1s);
    const auto& door1 = readerIn(snapshot, "door-1");
    // Three single reads and one that counts for three make 6, while the tags stay at 2. The
    // antenna counts add up to the same 6.
    EXPECT_EQ(door1["reads"], 6);
    EXPECT_EQ(door1["tag_count"], 2);
    EXPECT_EQ(door1["antennas"], (nlohmann::json{{"1", 1}, {"2", 2}, {"3", 3}}));
    EXPECT_EQ((*tagIn(door1, "E202"))["count"], 3);
    const auto* tag = tagIn(door1, "E201");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ((*tag)["count"], 3);
    // The last value is that of the newest read, -52.0, and the maximum is the strongest seen,
    // -45.5 from the read before it.
    EXPECT_EQ((*tag)["rssi_last"], -52.0);
    EXPECT_EQ((*tag)["rssi_max"], -45.5);
    EXPECT_EQ((*tag)["antenna"], 2);
    EXPECT_EQ((*tag)["antennas"], (nlohmann::json{{"1", 1}, {"2", 2}}));
    EXPECT_EQ((*tag)["first_seen"], epochMillis(t0));
    EXPECT_EQ((*tag)["last_seen"], epochMillis(t0 + 200ms));
    EXPECT_EQ(readerIn(snapshot, "door-2")["tags"].size(), 0u);
}

TEST(LiveView, ChangesCarryOnlyRowsTouchedSinceTheCursor) {
    LiveView view({"door-1"});
    view.recordRead("door-1", read("E201", 1, -48, t0));
    const nlohmann::json gs1 = {{"scheme", "sgtin-96"}, {"gtin", "80614141123458"}, {"serial", "6789"}};
    auto sgtin = read("E202", 1, -48, t0);
    // gs1 is a function the view can call for the decoded value, not the value itself. It captures
    // the local JSON by reference, so that must stay alive as long as the view may call it.
    sgtin.gs1 = [&gs1] { return gs1; };
    view.recordRead("door-1", sgtin);
    StreamCursor cursor;
    const auto first = view.snapshot(cursor, t0 + 1s);
    EXPECT_EQ((*tagIn(readerIn(first, "door-1"), "E202"))["gs1"], gs1);
    EXPECT_EQ((*tagIn(readerIn(first, "door-1"), "E202"))["pc"], "3000");

    // Besides no new read, no further second has completed between 1 s and 1.5 s, so there is no
    // rate to send either.
    EXPECT_EQ(findReader(view.changes(cursor, t0 + 1500ms), "door-1"), nullptr) << "nothing changed";
    view.recordRead("door-1", read("E202", 1, -47, t0 + 1600ms));
    const auto changed = readerIn(view.changes(cursor, t0 + 2s), "door-1");
    ASSERT_EQ(changed["tags"].size(), 1u);
    EXPECT_EQ(changed["tags"][0]["epc"], "E202");
    EXPECT_EQ(changed["tags"][0]["count"], 2);
    // These fields went out with the row in the snapshot. Leaving them out later keeps updates
    // small, but a page has to merge a row into the one it holds, not replace it.
    for (const char* fixed : {"first_seen", "gs1", "pc"})
        EXPECT_FALSE(changed["tags"][0].contains(fixed)) << fixed << ": the stream has had it";
    EXPECT_FALSE(changed["reset"]);

    // A PC that changes goes out again.
    auto longer = read("E202", 1, -47, t0 + 1700ms);
    longer.pc = "3400";
    view.recordRead("door-1", longer);
    EXPECT_EQ(readerIn(view.changes(cursor, t0 + 2s), "door-1")["tags"][0]["pc"], "3400");

    // A second stream has its own cursor and starts from everything.
    StreamCursor other;
    // A new cursor has seen nothing, so changes() gives it every row with the fixed fields, just
    // as a snapshot would.
    const auto whole = readerIn(view.changes(other, t0 + 2s), "door-1");
    ASSERT_EQ(whole["tags"].size(), 2u);
    EXPECT_EQ((*tagIn(whole, "E202"))["gs1"]["gtin"], "80614141123458");

    // After a clear every stream starts the table again.
    view.clearTags("door-1");
    view.recordRead("door-1", read("E203", 1, -48, t0 + 2100ms));
    const auto cleared = readerIn(view.changes(cursor, t0 + 3s), "door-1");
    EXPECT_TRUE(cleared["reset"]);
    ASSERT_EQ(cleared["tags"].size(), 1u);
    EXPECT_EQ(cleared["tags"][0]["epc"], "E203");
}

TEST(LiveView, RatesCoverCompletedSecondsOnceEach) {
    LiveView view({"door-1"});
    // 10 reads in each of seconds 0..9, 20 in second 10 (still filling at 10.5 s).
    for (int second = 0; second <= 10; ++second)
        for (int i = 0; i < (second == 10 ? 20 : 10); ++i)
            view.recordRead("door-1", read("E201", 1, -48, t0 + std::chrono::seconds(second) + i * 10ms));

    StreamCursor cursor;
    const auto first = readerIn(view.snapshot(cursor, t0 + 10500ms), "door-1");
    const auto& rates = first["rates"];
    ASSERT_EQ(rates.size(), static_cast<size_t>(LiveViewLimits::kRateSeconds));
    // rate_from is the second of the first entry, so adding the length less one gives the second
    // of the last entry. That is second 9, because second 10 is still filling at 10.5 s.
    EXPECT_EQ(first["rate_from"].get<int64_t>() + LiveViewLimits::kRateSeconds - 1,
              std::chrono::duration_cast<std::chrono::seconds>((t0 + 9s).time_since_epoch()).count());
    EXPECT_EQ(rates.back(), 10);
    // The 20 reads of the unfinished second are not counted, or the figure would be too high.
    EXPECT_EQ(first["reads_per_s"], 10.0);

    const auto next = readerIn(view.changes(cursor, t0 + 11200ms), "door-1");
    // At 11.2 s second 10 is complete, so its 20 is sent, and it alone: the cursor has had the
    // earlier seconds.
    EXPECT_EQ(next["rates"], (nlohmann::json{20}));
    EXPECT_EQ(findReader(view.changes(cursor, t0 + 11700ms), "door-1"), nullptr) << "no second completed";
    // A stream that fell behind the window gets the window, not more.
    const auto late = readerIn(view.changes(cursor, t0 + 1000s), "door-1");
    EXPECT_EQ(late["rates"].size(), static_cast<size_t>(LiveViewLimits::kRateSeconds));
    EXPECT_EQ(late["reads_per_s"], 0.0);
}

TEST(LiveView, ChangesListOnlyTheReadersThatChanged) {
    LiveView view({"door-1", "door-2", "door-3"});
    view.recordRead("door-1", read("E201", 1, -48, t0));
    StreamCursor cursor;
    view.snapshot(cursor, t0 + 10s);  // long after the read: its rate is back to 0
    const auto names = [](const nlohmann::json& message) {
        std::vector<std::string> names;
        for (const auto& reader : message["readers"]) names.push_back(reader["name"]);
        return names;
    };
    // Half a second on, nothing has been recorded and no second has completed, so the list is
    // empty.
    EXPECT_TRUE(view.changes(cursor, t0 + 10500ms)["readers"].empty());

    struct Step {
        std::function<void()> change;
        std::chrono::milliseconds at;  // after t0
        std::vector<std::string> listed;
    };
    // The steps share one view and one cursor, so their order matters. At 11000 ms another second
    // completes, yet only door-2 is listed: a quiet second does not list a reader whose rate is
    // already 0. The read at 11 s lists door-3 twice, first for its row at 11300 ms and again at
    // 12200 ms, when second 11 is complete and its rate is known.
    const Step steps[] = {
        {[&] { view.recordState("door-2", {"offline", t0 + 11s, "no reply within 2 s", 1}); }, 11000ms, {"door-2"}},
        {[&] { view.recordRead("door-3", read("E301", 1, -48, t0 + 11s)); }, 11300ms, {"door-3"}},
        {[&] { view.clearTags("door-1"); }, 11600ms, {"door-1"}},
        {[] {}, 11900ms, {}},
        {[] {}, 12200ms, {"door-3"}},  // its second is complete: a rate and reads/s
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].change();
        EXPECT_EQ(names(view.changes(cursor, t0 + steps[i].at)), steps[i].listed) << "step " << i;
    }
    const auto door2 = readerIn(view.snapshot(cursor, t0 + 20s), "door-2");
    // The number comes from the last field of the recorded state.
    EXPECT_EQ(door2["errors"], 1);
    EXPECT_EQ(door2["last_read"], 0) << "no read yet";
    EXPECT_EQ(readerIn(view.snapshot(cursor, t0 + 20s), "door-3")["last_read"], epochMillis(t0 + 11s));
}

TEST(LiveView, KeepsTheLatestErrorAfterTheReaderIsBack) {
    LiveView view({"door-1"});
    struct Step {
        const char* state;
        const char* error;
        int atSecond;
        const char* lastError;
        // -1 stands for no error so far, which the view reports as time 0.
        int lastErrorSecond;
    };
    const Step steps[] = {
        {"connecting", "", 0, "", -1},
        {"online", "", 1, "", -1},
        {"offline", "the reader closed the connection", 5, "the reader closed the connection", 5},
        {"online", "", 6, "the reader closed the connection", 5},
        {"offline", "no reply within 2 s", 9, "no reply within 2 s", 9},
        {"connecting", "", 10, "no reply within 2 s", 9},
    };
    for (const auto& step : steps) {
        // One view goes through all the steps, so the latest error has to survive the states that
        // follow it. At second 6 the reader is online with an empty error, while last_error still
        // holds the text and time of second 5.
        view.recordState("door-1", {step.state, t0 + std::chrono::seconds(step.atSecond), step.error, 0});
        // The cursor is new each time because only the view's state is under test, not what a
        // stream has already had.
        StreamCursor cursor;
        const auto reader = readerIn(view.snapshot(cursor, t0 + 20s), "door-1");
        EXPECT_EQ(reader["state"], step.state);
        EXPECT_EQ(reader["error"], step.error);
        EXPECT_EQ(reader["last_error"], step.lastError) << step.state << " at " << step.atSecond;
        EXPECT_EQ(reader["last_error_at"], step.lastErrorSecond < 0 ? 0 : epochMillis(t0 + std::chrono::seconds(step.lastErrorSecond)));
    }
}

TEST(LiveView, ReadsBeyondTheRowLimitAreCountedNotListed) {
    LiveView view({"door-1"}, LiveViewLimits{2});
    // E201 and E202 fill both rows, so the two reads of E203 get none and count as untracked. The
    // final E201 still reaches its row although the table is full. That makes 2 + 1 + 2 = 5 reads.
    for (const char* epc : {"E201", "E202", "E203", "E203", "E201"}) view.recordRead("door-1", read(epc, 1, -48, t0));
    StreamCursor cursor;
    const auto reader = readerIn(view.snapshot(cursor, t0 + 1s), "door-1");
    EXPECT_EQ(reader["reads"], 5);
    EXPECT_EQ(reader["tag_count"], 2);
    EXPECT_EQ(reader["untracked_reads"], 2);
    EXPECT_EQ((*tagIn(reader, "E201"))["count"], 2);
    EXPECT_EQ(tagIn(reader, "E203"), nullptr);
}

}  // namespace
}  // namespace tavoro::gateway::console
