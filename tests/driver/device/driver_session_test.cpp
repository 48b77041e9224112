/*
 * Runs DriverSession against simulated readers over TCP on the local machine. A test sets
 * parameters, opens a device to get its id and works with that id, while events arrive in a
 * RecordingSink from other threads and the test's thread waits there for a given number of them.
 * The cases cover tag and link events, writing during an inventory, additional actions, an open
 * that fails for want of an address, and two devices at once.
 */
#include "driver/device/driver_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/core/gs1_columns.h"
#include "driver/core/xml.h"
#include "simulator/simulator.h"

namespace {

using namespace std::chrono_literals;
using orvalis::driver::DriverEvent;
using orvalis::driver::DriverSession;

// Collects what the reader's threads post, for the test's thread to wait on.
class RecordingSink final : public orvalis::driver::EventSink {
public:
    void post(DriverEvent event) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits until `count` events named `message` have come.
    bool waitFor(const std::string& message, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate also counts events that came before the call, so none is missed. The count
        // runs from the last clear(), not from the start of the wait: after four TagRead events,
        // waiting for one more means asking for 5.
        return changed_.wait_for(guard, timeout, [&] { return countLocked(message) >= count; });
    }
    std::size_t count(const std::string& message) {
        std::lock_guard<std::mutex> guard(lock_);
        return countLocked(message);
    }
    std::vector<DriverEvent> events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
    }

private:
    // The caller must hold lock_; a std::mutex must not be locked twice by one thread, so this
    // method cannot take it itself.
    std::size_t countLocked(const std::string& message) const {
        std::size_t n = 0;
        for (const DriverEvent& event : events_) n += event.message == message;
        return n;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DriverEvent> events_;
};

struct VirtualReader {
    VirtualReader() : sim([] {
          tavoro::sim::SimulatorOptions options;
          // Port 0 lets the system pick a free port, so several readers can run side by side;
          // sim.tcpPort() then gives the actual one.
          options.tcpPort = 0;
          return options;
      }()) {
        std::string error;
        started = sim.start(&error);
        EXPECT_TRUE(started) << error;
    }
    tavoro::sim::Simulator sim;
    bool started = false;
};

std::size_t rowsOf(const std::string& xml) {
    const auto document = orvalis::driver::parseXml(xml);
    EXPECT_TRUE(document.root) << document.error;
    // The failed parse is already recorded above; returning 0 keeps the helper from reading a root
    // that is not there.
    return document.root ? document.root->children.size() : 0;
}

class DriverSessionTest : public ::testing::Test {
protected:
    // Only sets parameters and leaves open to the test, which can still override some of them
    // first. A failed ASSERT here returns from this helper, not from the calling test.
    void connectTo(DriverSession& session, const VirtualReader& reader, bool events) {
        ASSERT_TRUE(session.setParameter("Host", "127.0.0.1"));
        ASSERT_TRUE(session.setParameter("TcpPort", std::to_string(reader.sim.tcpPort())));
        ASSERT_TRUE(session.setParameter("ReadTimeMs", "200"));
        ASSERT_TRUE(session.setParameter("Events", events ? "true" : "false"));
    }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(DriverSessionTest, TagEventsComeOncePerTagAndTheLinkStoryWhenTheReaderDropsIt) {
    VirtualReader reader;
    ASSERT_TRUE(reader.started);
    // Declared after the reader, so it is destroyed first, while the simulator still exists.
    DriverSession session(sink, {orvalis::driver::gs1Decoder(), orvalis::driver::sgtin96Encoder()});
    connectTo(session, reader, true);
    std::string id;
    ASSERT_TRUE(session.open(id)) << session.lastErrorText();
    ASSERT_TRUE(sink->waitFor("TagRead", 4, 5s));
    // The inventory keeps seeing the same four tags; the pause gives a repeated event time to show
    // before the exact count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->count("TagRead"), 4u);

    ASSERT_EQ(reader.sim.control("disconnect"), "ok");
    ASSERT_TRUE(sink->waitFor("LinkRestored", 1, 8s));
    std::vector<std::string> story;
    for (const DriverEvent& event : sink->events())
        if (event.message != "TagRead") story.push_back(event.message + " " + event.data);
    EXPECT_EQ(story, (std::vector<std::string>{"LinkLost " + id, "LinkRestored " + id}));

    // The sink is emptied before the table: the other way round, a TagRead posted in between would
    // be lost and the wait for four could fail.
    sink->clear();
    ASSERT_TRUE(session.clearTable(id));
    EXPECT_TRUE(sink->waitFor("TagRead", 4, 5s)) << "the inventory resumed on the new link";
    EXPECT_TRUE(session.close(id));
}

TEST_F(DriverSessionTest, WritesPauseARunningInventoryAndItsEventsGoOn) {
    VirtualReader reader;
    ASSERT_TRUE(reader.started);
    DriverSession session(sink, {orvalis::driver::gs1Decoder(), orvalis::driver::sgtin96Encoder()});
    connectTo(session, reader, true);
    std::string id;
    ASSERT_TRUE(session.open(id)) << session.lastErrorText();
    ASSERT_TRUE(sink->waitFor("TagRead", 4, 5s));
    std::string result;
    ASSERT_TRUE(session.uploadTable(
        id, "<Tags><Tag EPC='E2000017220A012345678903' GTIN='80614141123458' Serial='7'/></Tags>", result))
        << session.lastErrorText() << "\n" << result;
    EXPECT_TRUE(sink->waitFor("TagRead", 5, 5s)) << "the written tag is new to the table";
    // After the header 0x30, the byte 0x14 starts with 000 for filter 0 and 101 for partition 5,
    // which means a seven-digit prefix; the EPC ends in serial 7.
    EXPECT_EQ(sink->events().back().data, "3014257BF7194E4000000007") << "filter 0, prefix length 7";
    std::string table;
    ASSERT_TRUE(session.downloadTable(id, table));
    EXPECT_NE(table.find("GTIN=\"80614141123458\" Serial=\"7\""), std::string::npos) << table;
}

TEST_F(DriverSessionTest, AdditionalActionsStartAndStopTheInventoryOfTheDeviceOpenedLast) {
    VirtualReader reader;
    ASSERT_TRUE(reader.started);
    DriverSession session(sink, {});
    const auto actions = orvalis::driver::parseXml(session.additionalActions());
    ASSERT_TRUE(actions.root) << actions.error;
    ASSERT_EQ(actions.root->children.size(), 2u);
    EXPECT_EQ(*actions.root->children[0].attribute("Name"), "StartInventory");
    EXPECT_EQ(*actions.root->children[1].attribute("Name"), "StopInventory");
    EXPECT_FALSE(session.doAdditionalAction("StartInventory"));
    EXPECT_EQ(session.lastError().code, orvalis::driver::ErrorCode::NoDevice);

    connectTo(session, reader, false);
    // Must follow connectTo, which sets 200. At 60 seconds, a download that waited out the read
    // time would clearly miss the one-second limit below.
    ASSERT_TRUE(session.setParameter("ReadTimeMs", "60000"));
    std::string id;
    ASSERT_TRUE(session.open(id)) << session.lastErrorText();
    ASSERT_TRUE(session.doAdditionalAction("StartInventory")) << session.lastErrorText();
    // Leaves the inventory time to find all four tags, since the download is expected to return at
    // once with what has been gathered.
    std::this_thread::sleep_for(300ms);
    // A running inventory: the table comes at once, not after the read time.
    const auto start = std::chrono::steady_clock::now();
    std::string table;
    ASSERT_TRUE(session.downloadTable(id, table));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(rowsOf(table), 4u);
    EXPECT_TRUE(sink->events().empty()) << "no TagRead: the device was opened without Events";
    ASSERT_TRUE(session.doAdditionalAction("StopInventory")) << session.lastErrorText();
    EXPECT_FALSE(session.doAdditionalAction("Dance"));
    EXPECT_EQ(session.lastError().code, orvalis::driver::ErrorCode::UnknownAction);
    EXPECT_NE(session.lastErrorText().find("unknown action \"Dance\""), std::string::npos);
}

TEST_F(DriverSessionTest, OpenOfAHostNameThatDoesNotResolveGivesTheResolversAnswer) {
    DriverSession session(sink, {});
    // The .invalid top-level domain is reserved, so no real host can have this name.
    ASSERT_TRUE(session.setParameter("Host", "no-such-reader.invalid"));
    ASSERT_TRUE(session.setParameter("TcpPort", "6000"));
    std::string id;
    EXPECT_FALSE(session.open(id));
    EXPECT_EQ(session.lastError().code, orvalis::driver::ErrorCode::ConnectFailed);
    const std::string words = session.lastErrorText();
    // rfind with position 0 matches only at the start of the text. The resolver's error number can
    // differ between systems, so the test checks the words before it and the closing bracket after
    // it.
    EXPECT_EQ(words.rfind("cannot connect to no-such-reader.invalid:6000: the name no-such-reader.invalid "
                          "does not resolve to an IPv4 address (resolver error ",
                          0),
              0u)
        << words;
    EXPECT_EQ(words.back(), ')') << words;
}

TEST_F(DriverSessionTest, SeveralDevicesAtOnceEachWithItsOwnTable) {
    VirtualReader first;
    VirtualReader second;
    ASSERT_TRUE(first.started && second.started);
    // This reader gets one tag instead of four, so a mixed-up table shows in the row count.
    ASSERT_EQ(second.sim.control("tags clear"), "ok");
    ASSERT_EQ(second.sim.control("tags add ABCD1234 -500 1"), "ok 0");
    DriverSession session(sink, {});
    connectTo(session, first, false);
    ASSERT_TRUE(session.setParameter("Host", "localhost")) << "a host name, resolved at Open";
    std::string one;
    ASSERT_TRUE(session.open(one)) << session.lastErrorText();
    // Parameters belong to the session, not to a device: pointing them at the second reader must
    // not disturb the first device, which is already open.
    connectTo(session, second, false);
    std::string two;
    ASSERT_TRUE(session.open(two)) << session.lastErrorText();
    EXPECT_NE(one, two);
    std::string table;
    ASSERT_TRUE(session.downloadTable(one, table));
    EXPECT_EQ(rowsOf(table), 4u);
    ASSERT_TRUE(session.downloadTable(two, table));
    EXPECT_EQ(rowsOf(table), 1u);
    EXPECT_TRUE(sink->events().empty()) << "no events without the Events parameter";
    session.closeAll();
    // closeAll has already closed this device, so its id is no longer valid and a second close
    // reports failure.
    EXPECT_FALSE(session.close(one));
}

}  // namespace
