// systemd's notifications: which environment turns them and the watchdog
// on, and the datagram as it arrives at a socket standing in for systemd's.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <map>

#include "notify_socket.h"
#include "service_notify.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;

// Builds a ServiceNotifier from a lookup function and a pid instead of the process's own
// environment, and checks what it makes of them. The first test walks a table of variable sets and
// compares whether notifying is on and how often the watchdog is to be pinged. The second binds a
// receiving socket, sends through the notifier and compares the text that arrives, then covers an
// address where nobody receives and an environment without a socket.
struct Setting {
    const char* what;
    std::map<std::string, std::string> environment;
    bool enabled;
    std::optional<microseconds> period;
};

TEST(ServiceNotifier, TheEnvironmentSaysWhetherToNotifyAndHowOftenToPing) {
    // Passed in rather than read from the process, so that the WATCHDOG_PID rows can match it
    // ("4242") or miss it ("4243") on every run.
    const int pid = 4242;
    // The expected period is half of WATCHDOG_USEC: 3000 gives 1500 microseconds. A watchdog value
    // that is zero, negative, malformed or meant for another pid costs only the period; notifying
    // stays on. Without a usable socket both are off.
    const Setting settings[] = {
        {"not under systemd", {}, false, std::nullopt},
        {"a socket, no watchdog", {{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, std::nullopt},
        {"an abstract socket", {{"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/1"}}, true, std::nullopt},
        {"a relative path is no socket", {{"NOTIFY_SOCKET", "run/notify"}}, false, std::nullopt},
        {"too long for an address", {{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}}, false, std::nullopt},
        {"watchdog, half of it", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "20000000"}}, true, microseconds(10000000)},
        {"watchdog for this pid", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "3000"}, {"WATCHDOG_PID", "4242"}}, true,
         microseconds(1500)},
        {"watchdog for another pid", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "3000"}, {"WATCHDOG_PID", "4243"}},
         true, std::nullopt},
        {"a pid that is no number", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "3000"}, {"WATCHDOG_PID", "42x"}}, true,
         std::nullopt},
        {"watchdog 0", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
        {"watchdog not a number", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "20s"}}, true, std::nullopt},
        {"watchdog negative", {{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "-5"}}, true, std::nullopt},
        {"watchdog without a socket", {{"WATCHDOG_USEC", "20000000"}}, false, std::nullopt},
    };
    for (const auto& setting : settings) {
        const auto notifier = ServiceNotifier::fromEnvironment(
            [&](const char* name) -> const char* {
                // Null stands for an unset variable, as with getenv. The pointer returned for a
                // set one belongs to the table's map, which outlives the notifier.
                auto found = setting.environment.find(name);
                return found == setting.environment.end() ? nullptr : found->second.c_str();
            },
            pid);
        EXPECT_EQ(notifier.enabled(), setting.enabled) << setting.what;
        EXPECT_EQ(notifier.watchdogPeriod(), setting.period) << setting.what;
    }
}

TEST(ServiceNotifier, ANotificationIsOneDatagramAtTheSocket) {
    const std::string path = ::testing::TempDir() + "/notify-" + std::to_string(::getpid());
    // The leading @ marks an abstract address, which has no file behind it. The pid in both names
    // keeps test processes running side by side apart.
    const std::string abstract = "@tavoro-notify-test-" + std::to_string(::getpid());
    for (const std::string& address : {path, abstract}) {
        test::NotifySocket systemd(address);
        ASSERT_TRUE(systemd.ok()) << address;
        const auto notifier = ServiceNotifier::fromEnvironment(
            [&](const char* name) { return std::string(name) == "NOTIFY_SOCKET" ? address.c_str() : nullptr; }, 1);
        // Two assignments in one call must arrive as one text with the newline between them, not
        // as two messages.
        ASSERT_TRUE(notifier.notify("READY=1\nSTATUS=serving"));
        const auto got = systemd.next(seconds(2));
        ASSERT_TRUE(got) << address;
        EXPECT_EQ(got->text, "READY=1\nSTATUS=serving");
    }
    // Nobody listening: the failure names the socket.
    const auto gone = ServiceNotifier::fromEnvironment(
        [&](const char* name) { return std::string(name) == "NOTIFY_SOCKET" ? path.c_str() : nullptr; }, 1);
    // The receiver bound to this path went out of scope with the first pass of the loop, so the
    // send has no one to reach.
    const Outcome told = gone.notify("WATCHDOG=1");
    ASSERT_FALSE(told);
    EXPECT_THAT(told.error(), ::testing::HasSubstr(path));
    // A notifier without a socket reports success, so callers need not ask enabled() before they
    // notify.
    EXPECT_TRUE(ServiceNotifier::fromEnvironment([](const char*) { return nullptr; }, 1).notify("READY=1"));
}

}  // namespace
}  // namespace tavoro::gateway
