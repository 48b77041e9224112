// The console's updates as the streams get them: one encoding shared by every
// stream, a late stream caught up by a snapshot, a reload's reader list, and a
// page that applies the updates over its snapshot ending with what the view holds.
#include "live_feed.h"
#include "sse_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavoro::gateway::console {
namespace {

using namespace std::chrono_literals;

TagSighting read(const std::string& epc, double rssi = -48) { return {epc, "3000", 1, rssi, Clock::now()}; }

std::string nameOf(const LiveFeed::Event& event) { return event->substr(7, event->find('\n') - 7); }

test::Events parsed(const std::vector<LiveFeed::Event>& events) {
    test::Events out;
    for (const auto& event : events)
        out.emplace_back(nameOf(event), nlohmann::json::parse(event->substr(event->find("data: ") + 6)));
    return out;
}

TEST(LiveFeed, EveryStreamSendsTheSameEncodingOfEachUpdate) {
    LiveView view({"door-1", "door-2"});
    LiveFeed feed(view, 1ms);
    uint64_t positions[3];
    std::vector<LiveFeed::Event> first;
    for (auto& position : positions) first.push_back(feed.open(position));
    const uint64_t before = feed.updatesMade();
    for (int round = 0; round < 5; ++round) {
        view.recordRead(round % 2 ? "door-1" : "door-2", read("E20" + std::to_string(round)));
        const auto update = feed.next(positions[0]);
        ASSERT_TRUE(update);
        EXPECT_EQ(nameOf(update), "changes");
        for (int stream = 1; stream < 3; ++stream) EXPECT_EQ(feed.next(positions[stream]).get(), update.get());
    }
    EXPECT_EQ(feed.updatesMade() - before, 5u) << "one encoding per update, not per stream";
}

TEST(LiveFeed, AStreamBehindTheKeptUpdatesStartsAgainFromASnapshot) {
    LiveView view({"door-1"});
    LiveFeed feed(view, 1ms, 2);
    uint64_t fast = 0, slow = 0;
    std::vector<LiveFeed::Event> slowEvents{feed.open(slow)};
    feed.open(fast);
    for (int round = 0; round < 6; ++round) {
        view.recordRead("door-1", read("E20" + std::to_string(round % 3), -40 - round));
        feed.next(fast);
    }
    slowEvents.push_back(feed.next(slow));
    EXPECT_EQ(nameOf(slowEvents.back()), "snapshot");
    view.recordRead("door-1", read("E209"));
    slowEvents.push_back(feed.next(fast) ? feed.next(slow) : nullptr);
    ASSERT_TRUE(slowEvents.back());
    EXPECT_EQ(nameOf(slowEvents.back()), "changes");

    // What the slow page holds is what the view holds.
    StreamCursor own;
    const auto folded = test::foldReaders(parsed(slowEvents));
    const auto truth = test::foldReaders({{"snapshot", view.snapshot(own, Clock::now())}});
    EXPECT_EQ(folded.at("door-1")["tags"], truth.at("door-1")["tags"]);
    EXPECT_EQ(folded.at("door-1")["reads"], 7);
}

// A reload's reader list, as every stream gets it: added readers in full,
// removed ones named once, a kept one with its table as it was; a reader
// removed and added again within one refresh starts afresh.
TEST(LiveFeed, StreamsFollowTheReaderListOfAReload) {
    LiveView view({"door-1", "door-2", "door-3"});
    LiveFeed feed(view, 1ms);
    uint64_t position = 0;
    std::vector<LiveFeed::Event> events{feed.open(position)};
    for (const char* reader : {"door-1", "door-2", "door-3"}) view.recordRead(reader, read("E201"));
    events.push_back(feed.next(position));

    view.setReaders({"dock-9", "door-1", "door-3"});
    view.setReaders({"dock-9", "door-1"});
    view.setReaders({"dock-9", "door-1", "door-3"});
    view.recordRead("dock-9", read("E2F0"));
    events.push_back(feed.next(position));
    const auto update = parsed({events.back()}).front().second;
    EXPECT_EQ(update["removed"], nlohmann::json::array({"door-2"}));
    std::map<std::string, bool> sent;
    for (const auto& reader : update["readers"]) sent[reader["name"]] = reader["reset"];
    EXPECT_EQ(sent, (std::map<std::string, bool>{{"dock-9", true}, {"door-3", true}}))
        << "door-1 did not change; door-3 came back as a new reader";

    // Removals are told once; a late stream's snapshot has only the readers there are.
    view.recordRead("door-1", read("E202"));
    events.push_back(feed.next(position));
    EXPECT_FALSE(parsed({events.back()}).front().second.contains("removed"));
    const auto folded = test::foldReaders(parsed(events));
    StreamCursor own;
    const auto truth = test::foldReaders({{"snapshot", view.snapshot(own, Clock::now())}});
    ASSERT_EQ(folded.size(), 3u);
    for (const char* reader : {"dock-9", "door-1", "door-3"}) {
        EXPECT_EQ(folded.at(reader)["tags"], truth.at(reader)["tags"]) << reader;
        EXPECT_EQ(folded.at(reader)["reads"], truth.at(reader)["reads"]) << reader;
    }
    EXPECT_EQ(folded.at("door-1")["reads"], 2);
    EXPECT_EQ(folded.at("door-3")["reads"], 0);
    EXPECT_EQ(view.readerNames(), (std::vector<std::string>{"dock-9", "door-1", "door-3"}));
    EXPECT_FALSE(view.recordRead("door-2", read("E203"))) << "a removed reader's late read is not recorded";
}

TEST(LiveFeed, StopWakesAWaitingStream) {
    LiveView view({"door-1"});
    LiveFeed feed(view, 10s);
    uint64_t position = 0;
    feed.open(position);
    feed.next(position);  // the first update is due at once; the next in 10 s
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        feed.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(feed.next(position), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
}

}  // namespace
}  // namespace tavoro::gateway::console
