// What a reload finds between the running configuration and a new file: a
// table of new files against one running configuration, each with the
// readers added, removed, changed and unchanged and the keys that need a
// restart; and the new file checked as a start checks it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "config_diff.h"

namespace tavoro::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// A configuration file by tables; a case changes some of them.
struct Tables {
    // Each string is the body of one table without its header. It ends in a newline because text()
    // joins the pieces with nothing in between.
    std::string gateway = "id = \"dock\"\nstop_timeout_ms = 3000\n";
    std::string mqtt = "url = \"mqtt://127.0.0.1:1883\"\nqos = 1\n";
    std::string queue = "dir = \"/tmp/tavoro-diff-queue\"\n";
    std::string http = "listen = \"127.0.0.1:8080\"\n";
    // Left empty, [console] and [log] are absent from the file altogether, so a case that fills
    // one of them adds a whole table.
    std::string console;
    std::string log;
    std::string defaults = "dedup_ms = 500\n";
    // Only c sets dedup_ms itself, so the 500 of [defaults] reaches a and b, and a change of that
    // default must show on those two alone.
    std::string readers =
        "[[reader]]\nname = \"a\"\ntcp = \"127.0.0.1:6001\"\n"
        "[[reader]]\nname = \"b\"\ntcp = \"127.0.0.1:6002\"\npower = 20\n"
        "[[reader]]\nname = \"c\"\nserial = \"/dev/ttyUSB0\"\ndedup_ms = 0\n";

    // The readers come last so that a case can append to them: a further [[reader]] table added to
    // the string lands at the end of the file and cannot cut another table in two.
    std::string text() const {
        std::string out = "[gateway]\n" + gateway + "[mqtt]\n" + mqtt + "[queue]\n" + queue + "[http]\n" + http;
        if (!console.empty()) out += "[console]\n" + console;
        if (!log.empty()) out += "[log]\n" + log;
        return out + "[defaults]\n" + defaults + readers;
    }
};

// Keeps the text beside the configuration read from it, as diffConfigs takes the two together.
// Text that does not parse marks the test as failed, with the errors and the whole file in the
// message, and yields a default configuration so that the remaining cases still run.
ConfigFile parsed(const std::string& text) {
    ConfigResult result = parseConfig(text, "test.toml");
    std::string errors;
    for (const auto& error : result.errors) errors += error + "\n";
    EXPECT_TRUE(result.config) << errors << text;
    return ConfigFile{result.config.value_or(GatewayConfig{}), text};
}

// Changes the first match only, and in a copy, so the caller has to assign the result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // A pattern that is not found fails the test; otherwise a case whose edit did nothing would
    // quietly compare two equal files. It is EXPECT because gtest allows ASSERT only in functions
    // that return void.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct DiffCase {
    const char* what;
    std::function<void(Tables&)> change;
    // The order of the names counts, as the lists are compared element by element. The reconnect
    // case writes the min key first and still expects gateway.reconnect_max_ms before
    // gateway.reconnect_min_ms.
    Names added, removed, changed, needsRestart;
};

const Names kAll = {"a", "b", "c"};

TEST(ConfigDiff, EachKindOfChangeIsFoundAndTheRestIsUnchanged) {
    // Readers are expected to be compared by their values after [defaults] is applied: dedup_ms =
    // 500 written into reader a changes nothing. For the restart keys, writing a key is itself a
    // change: prefix = "tavoro" is reported although it equals the default.
    const std::vector<DiffCase> cases = {
        {"nothing", [](Tables&) {}, {}, {}, {}, {}},
        {"comments, spacing and the readers' order",
         [](Tables& t) {
             // The same three readers as c, b, a, with a comment, wider spacing and b's two keys
             // swapped. No list may name any of them.
             t.readers = "# the dock\n[[reader]]\nname = \"c\"\nserial  =  \"/dev/ttyUSB0\"\ndedup_ms = 0\n"
                         "[[reader]]\nname = \"b\"\npower = 20\ntcp = \"127.0.0.1:6002\"\n"
                         "[[reader]]\nname = \"a\"\ntcp = \"127.0.0.1:6001\"\n";
         },
         {}, {}, {}, {}},
        {"a reader added", [](Tables& t) { t.readers += "[[reader]]\nname = \"d\"\ntcp = \"127.0.0.1:6004\"\n"; },
         {"d"}, {}, {}, {}},
        {"a reader removed",
         [](Tables& t) { t.readers = replaced(t.readers, "[[reader]]\nname = \"a\"\ntcp = \"127.0.0.1:6001\"\n", ""); },
         {}, {"a"}, {}, {}},
        {"a reader renamed: the old one goes, the new one comes",
         [](Tables& t) { t.readers = replaced(t.readers, "name = \"a\"", "name = \"a2\""); }, {"a2"}, {"a"}, {}, {}},
        {"a reader's address (port)", [](Tables& t) { t.readers = replaced(t.readers, ":6001", ":7001"); }, {}, {},
         {"a"}, {}},
        {"a reader's address (tcp to serial)",
         [](Tables& t) { t.readers = replaced(t.readers, "tcp = \"127.0.0.1:6001\"", "serial = \"/dev/ttyUSB1\""); },
         {}, {}, {"a"}, {}},
        {"a reader's serial device", [](Tables& t) { t.readers = replaced(t.readers, "ttyUSB0", "ttyUSB3"); }, {},
         {}, {"c"}, {}},
        {"a setting applied on connect", [](Tables& t) { t.readers = replaced(t.readers, "power = 20", "power = 21"); },
         {}, {}, {"b"}, {}},
        {"a setting added", [](Tables& t) { t.readers = replaced(t.readers, "power = 20", "power = 20\nregion = 1"); },
         {}, {}, {"b"}, {}},
        {"dedup_ms of one reader", [](Tables& t) { t.readers = replaced(t.readers, "dedup_ms = 0", "dedup_ms = 1"); },
         {}, {}, {"c"}, {}},
        {"batching, silence, connect timeout and inventory of one reader each",
         [](Tables& t) {
             // Each edit hangs on text that occurs in one reader only, so a, b and c each get
             // different keys and all three must be listed.
             t.readers = replaced(t.readers, "name = \"a\"", "name = \"a\"\nbatch_max = 10\nbatch_ms = 50");
             t.readers = replaced(t.readers, "power = 20", "power = 20\nsilent_ms = 2000\nconnect_timeout_ms = 900");
             t.readers = replaced(t.readers, "dedup_ms = 0", "dedup_ms = 0\ninventory = false");
         },
         {}, {}, {"a", "b", "c"}, {}},
        {"[defaults]: the readers that do not set the key themselves",
         [](Tables& t) { t.defaults = "dedup_ms = 800\n"; }, {}, {}, {"a", "b"}, {}},
        {"[defaults] written out as its own values: nothing",
         [](Tables& t) { t.readers = replaced(t.readers, "name = \"a\"", "name = \"a\"\ndedup_ms = 500"); }, {}, {},
         {}, {}},
        {"stop_timeout_ms: taken without a restart",
         [](Tables& t) { t.gateway = "id = \"dock\"\nstop_timeout_ms = 1000\n"; }, {}, {}, {}, {}},
        {"the log level: taken at once", [](Tables& t) { t.log = "level = \"debug\"\n"; }, {}, {}, {}, {}},
        {"the gateway id", [](Tables& t) { t.gateway = "id = \"yard\"\nstop_timeout_ms = 3000\n"; }, {}, {}, {},
         {"gateway.id"}},
        {"reconnect times (the broker's and the readers')",
         [](Tables& t) { t.gateway += "reconnect_min_ms = 100\nreconnect_max_ms = 900\n"; }, {}, {}, {},
         {"gateway.reconnect_max_ms", "gateway.reconnect_min_ms"}},
        {"the broker, and a key written with its default value",
         [](Tables& t) { t.mqtt = "url = \"mqtt://127.0.0.1:1884\"\nqos = 1\nprefix = \"tavoro\"\n"; }, {}, {}, {},
         {"mqtt.prefix", "mqtt.url"}},
        {"the queue", [](Tables& t) { t.queue = "dir = \"/tmp/elsewhere\"\nmax_bytes = 1048576\n"; }, {}, {}, {},
         {"queue.dir", "queue.max_bytes"}},
        {"the HTTP listener", [](Tables& t) { t.http = "listen = \"\"\n"; }, {}, {}, {}, {"http.listen"}},
        {"the console", [](Tables& t) { t.console = "refresh_ms = 1000\n"; }, {}, {}, {}, {"console.refresh_ms"}},
        {"readers and restart keys at once: the readers apply, the keys are named",
         [](Tables& t) {
             t.mqtt = "url = \"mqtt://127.0.0.1:1884\"\nqos = 1\n";
             // Port 6002 belongs to b, so b is changed while e is added. The broker's new URL must
             // not hide either of them.
             t.readers = replaced(t.readers, ":6002", ":7002") + "[[reader]]\nname = \"e\"\ntcp = \"127.0.0.1:6005\"\n";
         },
         {"e"}, {}, {"b"}, {"mqtt.url"}},
    };
    // One running configuration serves all cases. It is not modified, so no case depends on the
    // one before.
    const ConfigFile running = parsed(Tables{}.text());
    for (const auto& c : cases) {
        // A fresh set of tables for each case, so that edits do not add up.
        Tables tables;
        c.change(tables);
        const ConfigFile next = parsed(tables.text());
        const ConfigDiff diff = diffConfigs(running, next);
        EXPECT_THAT(diff.added, ElementsAreArray(c.added)) << c.what;
        EXPECT_THAT(diff.removed, ElementsAreArray(c.removed)) << c.what;
        EXPECT_THAT(diff.changed, ElementsAreArray(c.changed)) << c.what;
        EXPECT_THAT(diff.needsRestart, ElementsAreArray(c.needsRestart)) << c.what;
        // The expected unchanged readers are worked out, not listed: those of the new file that
        // are neither added nor changed, in that file's order. Removed readers are not in the new
        // file and need no filter. For the rename, the new file has a2, b and c; a2 is added,
        // which leaves b and c.
        Names unchanged;
        for (const auto& reader : next.config.readers)
            if (std::count(c.added.begin(), c.added.end(), reader.name) == 0 &&
                std::count(c.changed.begin(), c.changed.end(), reader.name) == 0)
                unchanged.push_back(reader.name);
        EXPECT_THAT(diff.unchanged, ElementsAreArray(unchanged)) << c.what;
        // Keys that need a restart do not count here: with only a new gateway id, readersChange()
        // must be false.
        EXPECT_EQ(diff.readersChange(), !c.added.empty() || !c.removed.empty() || !c.changed.empty()) << c.what;
    }
}

// The readers compared are those running: after a reload applied a change,
// the same file again finds nothing.
TEST(ConfigDiff, AReloadOfTheFileAlreadyAppliedFindsNothing) {
    Tables tables;
    const ConfigFile started = parsed(tables.text());
    tables.readers = replaced(tables.readers, ":6001", ":7001");
    const ConfigFile next = parsed(tables.text());
    // Only the readers are taken over, so this has the new port 7001 in its configuration while
    // its text still says 6001. Finding nothing therefore shows that the readers are compared by
    // configuration and not by text.
    ConfigFile running = started;
    running.config.readers = next.config.readers;  // what the gateway applied
    const ConfigDiff diff = diffConfigs(running, next);
    EXPECT_FALSE(diff.readersChange());
    EXPECT_THAT(diff.unchanged, ElementsAre("a", "b", "c"));
}

// The checks of a start: the keys, and the password the file points to.
TEST(ConfigDiff, ANewFileIsCheckedAsAStartChecksIt) {
    // The process id keeps test processes that run at the same time from writing to one file.
    const std::string path = ::testing::TempDir() + "/diff-" + std::to_string(::getpid()) + ".toml";
    Tables tables;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // loadConfigFile opens it. Each later write truncates the file first.
    std::ofstream(path) << tables.text();
    CheckedConfigFile good = loadConfigFile(path);
    ASSERT_TRUE(good.file);
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.file->text, tables.text());

    ::unsetenv("TAVORO_DIFF_TEST_PASSWORD");
    // Two problems at once: a password variable that is not set and, below, a second reader named
    // a.
    tables.mqtt += "username = \"gw\"\npassword_env = \"TAVORO_DIFF_TEST_PASSWORD\"\n";
    tables.readers += "[[reader]]\nname = \"a\"\ntcp = \"127.0.0.1:6009\"\n";
    std::ofstream(path) << tables.text();
    CheckedConfigFile duplicate = loadConfigFile(path);
    EXPECT_FALSE(duplicate.file);
    // Only the duplicate name is reported; the unset variable is not mentioned as long as the keys
    // themselves are wrong.
    ASSERT_EQ(duplicate.errors.size(), 1u);
    EXPECT_THAT(duplicate.errors[0], HasSubstr("is used by an earlier reader"));

    // Starting again from the plain tables drops the duplicate reader and leaves the unset
    // variable as the only problem.
    tables = Tables{};
    tables.mqtt += "username = \"gw\"\npassword_env = \"TAVORO_DIFF_TEST_PASSWORD\"\n";
    std::ofstream(path) << tables.text();
    CheckedConfigFile noPassword = loadConfigFile(path);
    EXPECT_FALSE(noPassword.file);
    ASSERT_EQ(noPassword.errors.size(), 1u);
    EXPECT_THAT(noPassword.errors[0], HasSubstr("$TAVORO_DIFF_TEST_PASSWORD is not set"));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace tavoro::gateway
