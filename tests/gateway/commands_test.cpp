// Commands as data: every malformed command is refused in words before it
// reaches the reader (inventory is never paused for it); good ones run
// between a stop and a start of inventory and answer with their id.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "commands.h"
#include "json_input.h"
#include "fake_reader.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using nlohmann::json;
using ::testing::HasSubstr;
using test::FakeReader;

// The pipeline cannot be built without a sink, but these tests look at commands and replies only,
// so its records are dropped.
class NullSink : public RecordSink {
public:
    void append(QueueRecord) override {}
};

// gtest builds this fixture anew for each test, so calls counted on the fake begin at zero and
// include those of the first connect.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReaderConfig config;
        // The tests address their commands to this name. If it changes here alone, commands meant
        // to run are refused as sent to an unknown reader.
        config.name = "door-1";
        config.silentMs = 60000;
        // Later checks lean on 27: the "get" of power answers with it, and the reconnect test
        // expects exactly one "setPower 27".
        config.settings = {{"power", 27}};
        pipeline = std::make_unique<ReadPipeline>(PipelineOptions{"dock", "door-1", "t/reads"}, 0, sink, nullptr);
        supervisor = std::make_unique<ReaderSupervisor>(
            ReaderSupervisor::Options{config, milliseconds(20), milliseconds(50)}, fake.link(), *pipeline, nullptr);
        supervisor->start();
        // Inventory must be running before a test sends a command, or the first connect would race
        // with the calls being counted. If this wait fails, gtest skips the test body but still
        // runs TearDown, which is why TearDown uses nothing that is built after this line.
        ASSERT_TRUE(fake.waitForCall("start", 1, 5000));
        // The dispatcher gets a plain pointer; the fixture keeps ownership of the supervisor and
        // must outlive every use of the dispatcher.
        dispatcher = std::make_unique<CommandDispatcher>(std::vector<ReaderSupervisor*>{supervisor.get()});
    }
    void TearDown() override {
        supervisor->requestStop();
        // Joining before the check below matters: until the supervisor has ended it may still call
        // the fake, and violations from its last calls would be missed.
        supervisor->join();
        EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
    }

    // Declaration order is part of the setup. Members are destroyed in reverse, so the dispatcher
    // goes before the supervisor it points to, the supervisor before the pipeline it was given,
    // and the fake and the sink go last.
    FakeReader fake;
    NullSink sink;
    std::unique_ptr<ReadPipeline> pipeline;
    std::unique_ptr<ReaderSupervisor> supervisor;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

struct Refused {
    // Printed when a check fails, since all cases share the same expectations in one loop.
    const char* what;
    const char* command;  // JSON text, sent for reader door-1 unless it names one
    // Looked for as a part of the reply's error, so a case may pin just the words that matter to
    // it.
    const char* error;
};

TEST_F(CommandsTest, MalformedCommandsAreRefusedInWordsWithoutTouchingTheReader) {
    // Some rows belong together. "CAF" is not whole bytes and "CA" is one byte, half a 16-bit
    // word, yet both get the same message: data comes in groups of four hex digits. "any_tag":
    // false counts as no answer at all, so the EPC is still reported missing, while giving both
    // "epc" and a true "any_tag" is refused as contradictory.
    const Refused cases[] = {
        {"not JSON", "{\"id\": 1, \"command\": ", "not JSON"},
        {"not an object", "[1, 2]", "must be a JSON object"},
        {"no id", R"({"command": "info"})", "\"id\" is missing"},
        {"id as object", R"({"id": {}, "command": "info"})", "\"id\" must be a string or a number"},
        {"no command", R"({"id": 1})", "\"command\" is missing (one of info, get, set, read, write, inventory, lock, kill)"},
        {"unknown command", R"({"id": 1, "command": "format"})", "unknown command \"format\""},
        {"unknown field", R"({"id": 1, "command": "info", "force": true})", "unknown field \"force\""},
        {"other reader", R"({"id": 1, "reader": "door-9", "command": "info"})", "\"reader\" says door-9 but"},
        {"unknown setting", R"({"id": 1, "command": "get", "setting": "volume"})",
         "unknown setting \"volume\" (known: power, region, hopping"},
        {"set without value", R"({"id": 1, "command": "set", "setting": "power"})", "\"value\" is missing"},
        {"power out of range", R"({"id": 1, "command": "set", "setting": "power", "value": 300})",
         "\"value\" of power must be an integer from 0 to 255 (got 300)"},
        {"bank", R"({"id": 1, "command": "read", "bank": "flash", "start": 0, "count": 2})",
         "\"bank\" must be \"reserved\", \"epc\", \"tid\" or \"user\""},
        {"count zero", R"({"id": 1, "command": "read", "bank": "user", "start": 0, "count": 0})",
         "\"count\" must be an integer from 1 to 1000 (got 0)"},
        {"start as text", R"({"id": 1, "command": "read", "bank": "user", "start": "0", "count": 1})",
         "\"start\" must be an integer"},
        {"odd hex", R"({"id": 1, "command": "write", "bank": "user", "start": 0, "data": "CAF"})",
         "\"data\" must be whole 16-bit words in hex"},
        {"half a word", R"({"id": 1, "command": "write", "bank": "user", "start": 0, "data": "CA"})",
         "\"data\" must be whole 16-bit words"},
        {"bad password", R"({"id": 1, "command": "read", "bank": "user", "start": 0, "count": 1, "password": "00"})",
         "\"password\" must be 8 hex digits"},
        {"bad epc", R"({"id": 1, "command": "read", "bank": "user", "start": 0, "count": 1, "epc": "XYZ1"})",
         "\"epc\" must be the tag's EPC in hex"},
        {"action", R"({"id": 1, "command": "inventory", "action": "pause"})", "\"action\" must be \"start\" or \"stop\""},
        {"lock without epc", R"({"id": 1, "command": "lock", "target": "user", "mode": "lock"})", "\"epc\" is missing"},
        {"lock target", R"({"id": 1, "command": "lock", "target": "bank3", "mode": "lock", "epc": "E200"})",
         "\"target\" must be \"kill_password\", \"access_password\", \"epc\", \"tid\" or \"user\" (got \"bank3\")"},
        {"lock mode", R"({"id": 1, "command": "lock", "target": "user", "mode": "seal", "epc": "E200"})",
         "\"mode\" must be \"lock\", \"unlock\", \"permalock\" or \"permaunlock\""},
        {"kill without epc", R"({"id": 1, "command": "kill", "kill_password": "12345678"})", "\"epc\" is missing"},
        {"kill password", R"({"id": 1, "command": "kill", "kill_password": "1234", "epc": "E200"})",
         "\"kill_password\" must be 8 hex digits"},
        {"kill with access password", R"({"id": 1, "command": "kill", "kill_password": "12345678", "epc": "E200", "password": "00000000"})",
         "unknown field \"password\""},
        // Whatever cannot be taken back names its tag, or says that any tag will do.
        {"reserved write without epc", R"({"id": 1, "command": "write", "bank": "reserved", "start": 2, "data": "12345678"})",
         "\"epc\" is missing: a write to the reserved bank changes a tag's passwords; name the tag's EPC, or send \"any_tag\": true"},
        {"epc write without epc", R"({"id": 1, "command": "write", "bank": "epc", "start": 2, "data": "E200"})",
         "\"epc\" is missing: a write to the EPC bank"},
        {"any_tag false", R"({"id": 1, "command": "write", "bank": "epc", "start": 2, "data": "E200", "any_tag": false})",
         "\"epc\" is missing"},
        {"any_tag as text", R"({"id": 1, "command": "kill", "kill_password": "12345678", "any_tag": "yes"})",
         "\"any_tag\" must be true or false"},
        {"epc and any_tag", R"({"id": 1, "command": "lock", "target": "user", "mode": "lock", "epc": "E200", "any_tag": true})",
         "give \"epc\" or \"any_tag\": true, not both"},
    };
    for (const auto& c : cases) {
        // A fresh null value for each case: if the callback were not called, the checks below
        // would fail instead of seeing the previous reply.
        json reply;
        dispatcher->dispatchText(c.command, "door-1", [&](const json& r) { reply = r; });
        // This check has to come before the next one. Indexing a null json turns it into an
        // object, whereas value() throws when called on anything but an object.
        EXPECT_EQ(reply["ok"], false) << c.what;
        EXPECT_THAT(reply.value("error", std::string()), HasSubstr(c.error)) << c.what;
    }
    // Running a command begins with a "stop" on the reader, so a count of zero after the whole
    // table shows that no case got that far.
    EXPECT_EQ(fake.count("stop"), 0u);

    json reply;
    // One byte over the limit, and nothing but spaces. That is not JSON either, so getting the
    // size message shows that the length is judged before the text is parsed.
    dispatcher->dispatchText(std::string(kMaxCommandBytes + 1, ' '), "door-1", [&](const json& r) { reply = r; });
    EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("at most 65536 are taken"));
    // Here the command is already parsed and the name comes from the caller, not from a "reader"
    // field. The refusal still carries the id, so the sender can match it.
    dispatcher->dispatch(json{{"id", "x"}, {"command", "info"}}, "door-9", [&](const json& r) { reply = r; });
    EXPECT_EQ(reply["error"], "unknown reader \"door-9\"");
    EXPECT_EQ(reply["id"], "x");
    // With no name from the caller and none in the command there is no default, even though the
    // dispatcher knows just one reader.
    dispatcher->dispatch(json{{"id", 5}, {"command", "info"}}, "", [&](const json& r) { reply = r; });
    EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("no reader named"));
}

// Every text a refusal quotes is cut to a few dozen bytes: where the cut
// falls inside a two-byte character, the reply must still be JSON text.
TEST_F(CommandsTest, RefusalsQuoteNonAsciiTextCutAtACharacterBoundary) {
    // The single "a" shifts the two-byte characters to odd offsets: 1-2, 3-4 and so on up to
    // 79-80, 81 bytes in all. A cut after 40 bytes keeps offsets 0 to 39, and 39 is the first half
    // of a character; the same happens at 64. Without the "a", both cuts would fall cleanly
    // between characters and the test would prove nothing.
    std::string wide = "a";
    for (int i = 0; i < 40; ++i) wide += "\u00e9";  // é: the cut at byte 40 or 64 falls in one
    const json quoted = wide;
    struct Case {
        const char* what;
        json command;
        const char* reader;  // the topic's
        const char* error;
    };
    const Case cases[] = {
        {"unknown command", {{"id", 1}, {"command", quoted}}, "door-1", "unknown command \"a\u00e9"},
        {"unknown setting", {{"id", 1}, {"command", "get"}, {"setting", quoted}}, "door-1", "unknown setting \"a\u00e9"},
        {"unknown reader", {{"id", 1}, {"command", "info"}}, nullptr, "unknown reader \"a\u00e9"},
        {"other reader", {{"id", 1}, {"command", "info"}, {"reader", quoted}}, "door-1", "\"reader\" says a\u00e9"},
        {"bank", {{"id", 1}, {"command", "read"}, {"bank", quoted}, {"start", 0}, {"count", 1}}, "door-1", "(got \"a\u00e9"},
        {"lock target", {{"id", 1}, {"command", "lock"}, {"target", quoted}, {"mode", "lock"}, {"epc", "E200"}}, "door-1", "(got \"a\u00e9"},
        {"action", {{"id", 1}, {"command", "inventory"}, {"action", quoted}}, "door-1", "(got \"a\u00e9"},
        {"hex", {{"id", 1}, {"command", "write"}, {"bank", "user"}, {"start", 0}, {"data", quoted}}, "door-1", "(got \"a\u00e9"},
        {"value", {{"id", 1}, {"command", "set"}, {"setting", "power"}, {"value", quoted}}, "door-1", "(got \"a\u00e9"},
    };
    for (const auto& c : cases) {
        json reply;
        // A case with a null reader sends the wide text as the topic's name, which puts it into
        // the "unknown reader" message.
        dispatcher->dispatchText(c.command.dump(), c.reader ? c.reader : wide, [&](const json& r) { reply = r; });
        std::string text;
        // By default nlohmann's dump() throws on a string that is not valid UTF-8, so half a
        // character left in the error could surface here as an exception.
        ASSERT_NO_THROW(text = CommandDispatcher::replyText(reply)) << c.what;
        // The last argument turns exceptions off: bad text gives a discarded value, which the next
        // line reports under the name of the case.
        const json back = json::parse(text, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << c.what;
        EXPECT_EQ(back["ok"], false) << c.what;
        const std::string error = back["error"];
        EXPECT_THAT(error, HasSubstr(c.error)) << c.what;
        // The dots prove that the text was cut. The length limit below could not, because the
        // uncut 81 bytes would also fit into it.
        EXPECT_THAT(error, HasSubstr("...")) << c.what;
        EXPECT_LT(error.size(), 400u) << c.what;
    }
    EXPECT_EQ(fake.count("stop"), 0u);
}

// Copying, comparing and writing JSON recurse once per level: a command
// nested thousands deep is refused before anything is built of it.
TEST_F(CommandsTest, DeeplyNestedCommandsAreRefusedBeforeTheyAreBuilt) {
    // Each level costs two bytes, one bracket at each end. With the limit of 65536 this gives
    // 32704 levels and 65408 bytes, leaving 128 for the rest of the command. The payload must stay
    // under the limit, or it would be refused for its size and the depth would go untested.
    const size_t levels = kMaxCommandBytes / 2 - 64;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    const std::string shallow = "[[[1]]]";
    // The percent sign marks where the nested value goes: once as the id, once as a setting's
    // value.
    const char* const shapes[] = {R"({"id": %, "command": "info"})", R"({"id": 1, "command": "set", "setting": "power", "value": %})"};
    for (const char* shape : shapes) {
        std::string payload = shape;
        payload.replace(payload.find('%'), 1, deep);
        json reply;
        dispatcher->dispatchText(payload, "door-1", [&](const json& r) { reply = r; });
        EXPECT_EQ(reply["error"], "the command is JSON that nests deeper than 32 levels") << shape;
        payload = shape;
        payload.replace(payload.find('%'), 1, shallow);
        // The shallow form is still refused, as neither an id nor a power may be an array, so
        // there is an error to read. It just must not be the one about nesting.
        dispatcher->dispatchText(payload, "door-1", [&](const json& r) { reply = r; });
        EXPECT_THAT(reply["error"].get<std::string>(), ::testing::Not(HasSubstr("nests"))) << shape;
    }
}

// The cases share one fake reader and run in order, so earlier ones set up later ones: power is
// read as 27 before it is set to 20, and the words written to the user bank are what the later
// read returns.
TEST_F(CommandsTest, CommandsRunWithInventoryPausedAndAnswerWithTheirId) {
    struct Case {
        json command;
        // Compared whole, so an extra or missing field fails. A command sent with "any_tag"
        // answers with a null "epc" and repeats the flag.
        json result;
        std::vector<std::string> calls;  // between the pause and the resume
    };
    // The lock codes can be checked by hand. The upper digits select a pair of bits by target, and
    // that pair shifted right by ten holds the mode: both bits for permalock, the higher for lock,
    // the lower for permaunlock. For the EPC bank the pair is 00C000, which shifts to 30, so
    // permalock gives 00C030 and lock gives 00C020. For the kill password 0C0000 shifts to 300,
    // and permaunlock keeps 100, giving 0C0100.
    const Case cases[] = {
        {{{"id", "i1"}, {"command", "info"}},
         {{"hardware_version", "V1.2.3"}, {"software_version", "V2.10.5"}, {"device_id", "12345678"},
          {"temperature_c", 26}, {"inventory", "running"}},
         {"info"}},
        {{{"id", 2}, {"command", "get"}, {"setting", "power"}}, {{"power", 27}}, {"power"}},
        {{{"id", 3}, {"command", "set"}, {"setting", "power"}, {"value", 20}}, {{"power", 20}}, {"setPower 20"}},
        {{{"id", 4}, {"command", "set"}, {"setting", "antenna_work_time"}, {"value", {{"2", 300}}}},
         {{"antenna_work_time", {{"2", 300}}}},
         {"setWorkTime 2 300"}},
        {{{"id", 5}, {"command", "write"}, {"bank", "user"}, {"start", 1}, {"data", "CAFE0001"}, {"epc", "E200AB"}},
         {{"words", 2}, {"epc", "E200AB"}},
         {"write"}},
        {{{"id", 51}, {"command", "write"}, {"bank", "reserved"}, {"start", 20}, {"data", "12345678"}, {"any_tag", true}},
         {{"words", 2}, {"epc", nullptr}, {"any_tag", true}},
         {"write"}},
        {{{"id", 6}, {"command", "read"}, {"bank", "user"}, {"start", 1}, {"count", 2}, {"password", "0A0B0C0D"}},
         {{"data", "CAFE0001"}, {"words", 2}},
         {"read"}},
        {{{"id", 7}, {"command", "lock"}, {"target", "user"}, {"mode", "lock"}, {"epc", "E200AB"}},
         {{"epc", "E200AB"}, {"lock_code", "000C02"}},
         {"lock 000C02"}},
        {{{"id", 8}, {"command", "lock"}, {"target", "epc"}, {"mode", "permalock"}, {"epc", "E200AB"}},
         {{"epc", "E200AB"}, {"lock_code", "00C030"}},
         {"lock 00C030"}},
        {{{"id", 9}, {"command", "lock"}, {"target", "kill_password"}, {"mode", "permaunlock"}, {"epc", "E200AB"}},
         {{"epc", "E200AB"}, {"lock_code", "0C0100"}},
         {"lock 0C0100"}},
        {{{"id", 91}, {"command", "lock"}, {"target", "epc"}, {"mode", "lock"}, {"any_tag", true}},
         {{"epc", nullptr}, {"any_tag", true}, {"lock_code", "00C020"}},
         {"lock 00C020"}},
        {{{"id", 10}, {"command", "kill"}, {"kill_password", "C0FFEE01"}, {"epc", "E200AB"}},
         {{"killed", "E200AB"}, {"epc", "E200AB"}},
         {"kill"}},
    };
    MemoryRequest read;
    for (const auto& c : cases) {
        // Marks where this case's calls begin in the fake's running list; it must be taken before
        // the command runs.
        const size_t before = fake.calls().size();
        const size_t starts = fake.count("start");
        const json reply = dispatcher->run(c.command, "door-1");
        // Answered as soon as it is done; inventory resumes right after.
        ASSERT_TRUE(fake.waitForCall("start", starts + 1, 5000));
        // Kept now because the later lock and kill cases replace the fake's last request.
        if (c.command["command"] == "read") read = fake.lastMemoryRequest();
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["id"], c.command["id"]);
        EXPECT_EQ(reply["reader"], "door-1");
        EXPECT_EQ(reply["command"], c.command["command"]);
        EXPECT_EQ(reply["result"], c.result) << c.command.dump();
        // One copy serves both ends of the range below; iterators taken from two separate copies
        // could not be combined.
        auto calls = fake.calls();
        std::vector<std::string> expected = {"stop"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        expected.push_back("start");
        // Exact equality also rules out a second pause or a stray call between the stop and the
        // start.
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), expected)
            << c.command.dump();
    }
    EXPECT_EQ(read.password, (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(read.bank, MemoryBank::User);
    // The kill password goes where the access password would.
    const MemoryRequest kill = fake.lastMemoryRequest();
    // This relies on the kill being the last row of the table; a memory command added after it
    // would be seen here instead.
    EXPECT_EQ(kill.password, (Bytes{0xC0, 0xFF, 0xEE, 0x01}));
    EXPECT_EQ(kill.epcFilter, (Bytes{0xE2, 0x00, 0xAB}));
    // The table holds one read and it succeeds, so another read row changes this number.
    EXPECT_EQ(dispatcher->counts().at({"read", true}), 1u);
    // Kept out of the table because the loop waits for a "start" after each command, and this one
    // leaves inventory stopped. The exact text also pins the field order: a plain json object
    // would be written with its keys sorted, starting with "command".
    EXPECT_EQ(CommandDispatcher::replyText(dispatcher->run({{"id", 7}, {"command", "inventory"}, {"action", "stop"}},
                                                           "door-1")),
              R"({"id":7,"reader":"door-1","command":"inventory","ok":true,"result":{"inventory":"stopped"}})");
}

TEST_F(CommandsTest, ASetIsWhatTheNextConnectApplies) {
    ASSERT_EQ(dispatcher->run({{"id", 1}, {"command", "set"}, {"setting", "power"}, {"value", 18}}, "door-1")["ok"], true);
    fake.loseLink();
    ASSERT_TRUE(fake.waitForCall("start", 3, 5000));  // first connect, after the set, after the reconnect
    // 27 was applied by the first connect only. 18 appears twice, once for the command and once
    // for the reconnect; had the reconnect used the original configuration, the counts would be
    // the other way round.
    EXPECT_EQ(fake.count("setPower 27"), 1u);
    EXPECT_EQ(fake.count("setPower 18"), 2u);
}

TEST_F(CommandsTest, AReaderErrorComesBackInTheReply) {
    // The reader falls silent after SetUp has seen it start, so the first request left unanswered
    // is the stop before the command. That is why the error speaks of inventory and not of "info",
    // and why run() must return a reply instead of waiting on.
    fake.setSilent(true);
    const json reply = dispatcher->run({{"id", 1}, {"command", "info"}}, "door-1");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("inventory did not stop for a command"));
}

}  // namespace
}  // namespace tavoro::gateway
