// The reply schedule through the real library (libtavoro.so, or Tavoro.dll
// under Wine), loaded the way a host loads it: after the test has set the
// environment, since the library reads TAVORO_SCHEDULE and
// TAVORO_DEADLINE_MS as it loads. Every case runs in a process of its own,
// against the virtual reader of the CTest fixture over TCP.
//
// Two effects tell the schedules apart without timing anything:
//  - a 1000-word read: its 2012-byte reply frame is more than the paced
//    schedule's 30 polls of 64 bytes take in over TCP (NoValidFrame); the
//    responsive schedule reads it whole;
//  - a reply the reader sends 300 ms late: past the responsive schedule's
//    own bound over TCP (120 ms, NoReply), within a deadline of 1000 ms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "reader/capi/tavoro.h"
#include "sim_control.h"
#include "support/eventually.h"
#include "support/host_library.h"

namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;

constexpr uint32_t kLongReadWords = 1000;
constexpr int kLateReplyMs = 300;

void setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
#else
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

struct Library {
    decltype(&TCPConnect) tcpConnect = nullptr;
    decltype(&TCPDisconnect) tcpDisconnect = nullptr;
    decltype(&UHFGetTemperature) getTemperature = nullptr;
    decltype(&UHFReadData) readData = nullptr;
    decltype(&TavoroGetLastCallDetail) lastCallDetail = nullptr;
    decltype(&TavoroSetReplySchedule) setReplySchedule = nullptr;
};

template <typename Function>
bool resolve(tavoro::test::HostLibrary module, Function& function, const char* name) {
    function = tavoro::test::hostFunction<Function>(module, name);
    return function != nullptr;
}

// Loads the library once per process; its statics, the environment's choice
// among them, are set up now.
std::optional<Library> loadLibrary() {
    const tavoro::test::HostLibrary module = tavoro::test::loadHostLibrary(TAVORO_LIBRARY_PATH);
    if (module == nullptr) return std::nullopt;
    Library l;
    if (!resolve(module, l.tcpConnect, "TCPConnect") || !resolve(module, l.tcpDisconnect, "TCPDisconnect") ||
        !resolve(module, l.getTemperature, "UHFGetTemperature") ||
        !resolve(module, l.readData, "UHFReadData") ||
        !resolve(module, l.lastCallDetail, "TavoroGetLastCallDetail") ||
        !resolve(module, l.setReplySchedule, "TavoroSetReplySchedule"))
        return std::nullopt;
    return l;
}

class ReplySchedule : public testing::Test {
protected:
    // Sets (or, for null, removes) the two variables, then loads the library.
    void load(const char* schedule, const char* deadlineMs) {
        setEnvironment("TAVORO_SCHEDULE", schedule);
        setEnvironment("TAVORO_DEADLINE_MS", deadlineMs);
        library = loadLibrary();
        ASSERT_TRUE(library) << "cannot load " << TAVORO_LIBRARY_PATH;
        const std::optional<SimEndpoints> at = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(at) << "no simulator: $TAVORO_SIM_READY names no ready file";
        endpoints = *at;
        ASSERT_TRUE(control.connect(endpoints.controlPort));
        ASSERT_EQ(control.command("reset"), "ok");
        ASSERT_EQ(control.command("tags clear"), "ok");
        ASSERT_EQ(control.command("tags add E2000017220A0123456789A0 -500 1 " +
                                  std::to_string(kLongReadWords))
                      .compare(0, 2, "ok"),
                  0);
        connect();
    }
    void TearDown() override {
        if (!library) return;
        library->tcpDisconnect();
        control.command("set reply-delay 0");  // kept across reset
        control.command("reset");
    }
    void connect() { ASSERT_EQ(library->tcpConnect("127.0.0.1", endpoints.tcpPort), 0); }
    void reconnect() {
        library->tcpDisconnect();
        connect();
    }

    // The exchange's TransactionResult (0 Ok). The link is connected afresh
    // after it: a reply cut off leaves its rest in the socket.
    int32_t longRead() {
        const uint8_t password[4] = {0, 0, 0, 0};
        std::vector<uint8_t> words(2 * kLongReadWords);
        uint32_t length = 0;
        const int32_t result =
            library->readData(password, 0, 0, 0, nullptr, 3, 0, kLongReadWords, words.data(), &length);
        const int32_t transaction = detail().result;
        if (result == 0) {
            EXPECT_EQ(length, words.size());
        }
        EXPECT_EQ(result == 0, transaction == TAVORO_RESULT_OK);
        reconnect();
        return transaction;
    }
    // The reader answers this one late. Once the reader has sent the reply
    // the link is connected afresh, so that a reply that came after the call
    // ended meets no later call.
    int32_t lateReply() {
        EXPECT_EQ(control.command("set reply-delay " + std::to_string(kLateReplyMs)), "ok");
        const uint64_t repliesBefore = repliesSent();
        int32_t temperature = 0;
        library->getTemperature(&temperature);
        const int32_t transaction = detail().result;
        EXPECT_TRUE(tavoro::test::eventually([&] { return repliesSent() > repliesBefore; }));
        EXPECT_EQ(control.command("set reply-delay 0"), "ok");
        reconnect();
        return transaction;
    }
    uint64_t repliesSent() { return tavoro::test::statValue(control.command("stats"), "frames-out"); }
    TavoroCallDetail detail() {
        TavoroCallDetail d{};
        library->lastCallDetail(&d);
        return d;
    }

    std::optional<Library> library;
    SimEndpoints endpoints;
    SimControl control;
};

struct EnvironmentCase {
    const char* name;
    const char* schedule;  // TAVORO_SCHEDULE, null: unset
    const char* deadline;  // TAVORO_DEADLINE_MS, null: unset
    bool responsive;       // which schedule the library takes at load
    int32_t lateReply;     // responsive only: the late reply's result (the paced one
                           // depends on how long its sleeps last on a busy machine)
};

class ReplyScheduleAtLoad : public ReplySchedule, public testing::WithParamInterface<EnvironmentCase> {};

TEST_P(ReplyScheduleAtLoad, TheEnvironmentChoosesOnceAsTheLibraryLoads) {
    const EnvironmentCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(load(c.schedule, c.deadline));
    EXPECT_EQ(longRead(), c.responsive ? TAVORO_RESULT_OK : TAVORO_RESULT_NO_VALID_FRAME);
    if (c.responsive) {
        EXPECT_EQ(lateReply(), c.lateReply);
    }
    // Read at load only: changing the variables afterwards changes nothing.
    setEnvironment("TAVORO_SCHEDULE", c.responsive ? "paced" : "responsive");
    EXPECT_EQ(longRead(), c.responsive ? TAVORO_RESULT_OK : TAVORO_RESULT_NO_VALID_FRAME);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ReplyScheduleAtLoad,
    testing::Values(EnvironmentCase{"Unset", nullptr, nullptr, false, 0},
                    EnvironmentCase{"Paced", "paced", "1000", false, 0},
                    EnvironmentCase{"Responsive", "responsive", nullptr, true, TAVORO_RESULT_NO_REPLY},
                    EnvironmentCase{"ResponsiveWithDeadline", "responsive", "1000", true, TAVORO_RESULT_OK},
                    // Values the library does not know are ignored (the unit
                    // tests hold the whole table).
                    EnvironmentCase{"UnknownSchedule", "Responsive", "1000", false, 0},
                    EnvironmentCase{"UnreadableDeadline", "responsive", "1000ms", true, TAVORO_RESULT_NO_REPLY}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReplySchedule, TheExportChoosesForTheCommandsAfterIt) {
    ASSERT_NO_FATAL_FAILURE(load(nullptr, nullptr));
    EXPECT_EQ(longRead(), TAVORO_RESULT_NO_VALID_FRAME) << "paced by default";

    ASSERT_EQ(library->setReplySchedule(TAVORO_SCHEDULE_RESPONSIVE, 0), 0);
    EXPECT_EQ(longRead(), TAVORO_RESULT_OK);
    EXPECT_EQ(lateReply(), TAVORO_RESULT_NO_REPLY);

    ASSERT_EQ(library->setReplySchedule(TAVORO_SCHEDULE_RESPONSIVE, 1000), 0);
    EXPECT_EQ(lateReply(), TAVORO_RESULT_OK);

    // Refused arguments change nothing: still responsive with 1000 ms.
    const int32_t refused[][2] = {{2, 0}, {-1, 0}, {TAVORO_SCHEDULE_PACED, -1},
                                  {TAVORO_SCHEDULE_RESPONSIVE, 60001}};
    for (const auto& args : refused) EXPECT_EQ(library->setReplySchedule(args[0], args[1]), -1);
    EXPECT_EQ(lateReply(), TAVORO_RESULT_OK);

    ASSERT_EQ(library->setReplySchedule(TAVORO_SCHEDULE_PACED, 0), 0);
    EXPECT_EQ(longRead(), TAVORO_RESULT_NO_VALID_FRAME);
}

}  // namespace
