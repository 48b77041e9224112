// A reader command lives in several places: its line in
// reader/commands/command_list.h (which gives the library's tables and the
// trace their codes and names), its export in tavoro.h and tavoro.def, a
// handler in the virtual reader, a command of the tavoro tool, its rows in
// the tests and the fuzz targets, and its method in the C++ API. These checks
// take every command of the library's tables and find it in each of the
// others, so that a command added in one place and forgotten in another fails
// here, naming what is missing. The steps are in docs/contributing.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "reader/access/tag_access.h"
#include "reader/frame/command_frame.h"
#include "reader/settings/settings_table.h"
#include "reader/trace/frame_trace.h"
#include "reader/trace/library_trace.h"
#include "every_command_cases.h"
#include "reader_setting_cases.h"
#include "sim_control.h"
#include "simulator/handler_table.h"
#include "support/scripted_link.h"
#include "tool_process.h"

namespace tavoro::test {
namespace {

struct Request {
    uint8_t code;
    Bytes payload;  // as far as it tells the command apart: the sub-command byte
    bool tagAccess;
    std::string row;  // where it comes from, for the messages
};

std::string codeText(uint8_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

// What each settings row sends, taken from the frame it writes with ordinary
// arguments (a sub-command may come from the row's own payload builder).
std::vector<Request> settingsRequests() {
    const settings::SettingTable table = settings::settingCommandTable();
    std::vector<Request> requests;
    static const uint8_t kZeros[16] = {};
    static const int32_t kFrequencies[1] = {920125};
    settings::Inputs inputs;
    for (int32_t& value : inputs.values) value = 1;
    inputs.buffers[0] = inputs.buffers[1] = kZeros;
    inputs.frequencies = kFrequencies;
    for (size_t i = 0; i < table.count; ++i) {
        ScriptedLink link;
        settings::runSetting(link, table.rows[i], inputs, settings::Outputs{});
        const std::string row = "settings row " + std::to_string(i) + " (" + codeText(table.rows[i].code) + ")";
        const std::vector<Bytes> writes = link.writes();
        if (writes.size() != 1 || writes[0].size() < tavoro::kFrameOverhead) {
            ADD_FAILURE() << row << " sent no request with the check's arguments";
            continue;
        }
        const Bytes& frame = writes[0];
        requests.push_back({frame[4], Bytes(frame.begin() + 5, frame.end() - 3), false, row});
    }
    return requests;
}

std::vector<Request> accessRequests() {
    const access::AccessCommandTable table = access::accessCommandTable();
    std::vector<Request> requests;
    for (size_t i = 0; i < table.count; ++i) {
        const access::AccessCommand& command = *table.rows[i];
        Bytes payload;
        if (command.subCommand >= 0) payload.push_back(uint8_t(command.subCommand));
        requests.push_back({command.code, payload, true, "access row " + std::to_string(i) + " (" + codeText(command.code) + ")"});
    }
    return requests;
}

// Tool invocations that between them send every request the library has.
// A command added to the library needs its tool command and a line here.
const char* const kFilter = "epc:32:E2000017220A012345678901";
const std::vector<std::vector<std::string>> kToolInvocations = {
    {"info"},
    {"power"}, {"power", "30"},
    {"hopping"}, {"hopping", "920125"},
    {"gen2", "field1=1"},  // reads the fields, then sets them
    {"cw"}, {"cw", "1"},
    {"antennas"}, {"antennas", "1", "0100"},
    {"region"}, {"region", "1", "3"},
    {"worktime", "1"}, {"worktime", "1", "0", "300"},
    {"rflink"}, {"rflink", "1", "2"},
    {"dwell", "1", "2"},
    {"fastid"}, {"fastid", "1"},
    {"tagfocus"}, {"tagfocus", "1"},
    {"reset"},
    {"dualmode"}, {"dualmode", "1", "1"},
    {"filter", "0", kFilter},
    {"epctid"}, {"epctid", "1", "1"},
    {"defaults"},
    {"tempprotect"}, {"tempprotect", "1"},
    {"protocol"}, {"protocol", "1"},
    {"net"}, {"net", "own", "10.0.0.5:6001"}, {"net", "dest", "10.0.0.6:6002"},
    {"workmode"}, {"workmode", "1"},
    {"beep"}, {"beep", "0"},
    {"io"}, {"io", "1", "2", "3"},
    {"--filter", kFilter, "read", "user", "0", "2"},
    {"--filter", kFilter, "write", "user", "0", "1234"},
    {"--filter", kFilter, "--block", "write", "user", "0", "1234"},
    {"--filter", kFilter, "lock", "000802"},
    {"--filter", kFilter, "kill", "AABBCCDD"},
    {"--filter", kFilter, "erase", "user", "0", "1"},
    {"--filter", kFilter, "permalock", "0", "user", "0", "1"},
    {"--filter", kFilter, "qt", "1"},
    {"--filter", kFilter, "qt"},
    {"--filter", kFilter, "qt", "read", "0", "user", "0", "1"},
    {"--filter", kFilter, "qt", "write", "0", "user", "0", "1234"},
    {"--filter", kFilter, "deactivate", "1"},
    {"--filter", kFilter, "gblock", "1", "2", "3"},
};

// Request trace lines of the tool's embedded reader, each with the line after
// it, the reader's answer if it gave one.
struct Exchange {
    std::string request;
    std::string answer;
    std::string invocation;
};

std::vector<Exchange> traceTheTool() {
    std::vector<Exchange> exchanges;
    for (const std::vector<std::string>& invocation : kToolInvocations) {
        std::vector<std::string> args = {"--sim", "--trace"};
        args.insert(args.end(), invocation.begin(), invocation.end());
        const ToolRun run = runTool(TAVORO_TOOL_PATH, args);
        std::string shown = "tavoro";
        for (const std::string& arg : invocation) shown += " " + arg;
        std::vector<std::string> lines;
        std::istringstream in(run.err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(" host>sim ") == std::string::npos) continue;
            std::string answer;
            for (size_t j = i + 1; j < lines.size() && answer.empty(); ++j)
                if (lines[j].find(" sim>host ") != std::string::npos) answer = lines[j];
            exchanges.push_back({lines[i], answer, shown});
        }
    }
    return exchanges;
}

TEST(CommandTables, EveryLibraryRequestHasItsVirtualReaderHandlerAndToolCommand) {
    std::vector<Request> requests = settingsRequests();
    for (Request& request : accessRequests()) requests.push_back(std::move(request));
    ASSERT_FALSE(requests.empty());

    const sim::HandlerTable handlers = sim::standardHandlers();
    const std::vector<Exchange> exchanges = traceTheTool();
    std::set<std::string> seen;
    for (const Request& request : requests) {
        SCOPED_TRACE(request.row);
        const std::string name = handlers.name(request.code, request.payload);
        EXPECT_TRUE(seen.insert(name).second) << name << " is sent by two rows";
        if (!handlers.find(request.code, request.payload)) {
            ADD_FAILURE() << "the virtual reader has no handler for " << name
                          << " (simulator/*_handlers.cpp or simulator/access/)";
            continue;
        }
        EXPECT_EQ(trace::requestName(request.code, request.payload.data(), request.payload.size()), name)
            << "the traces name it otherwise than its handler: UHF and its name in reader/commands/command_list.h";
        // Trace label of the request: its name and code; the answer is code + 1.
        const std::string label = " " + name + " (" + codeText(request.code) + ") ";
        const std::string reply = "reply (" + codeText(uint8_t(request.code + 1)) + ")";
        const Exchange* found = nullptr;
        for (const Exchange& exchange : exchanges)
            if (exchange.request.find(label) != std::string::npos) found = &exchange;
        if (!found) {
            ADD_FAILURE() << "no tavoro command sends " << name
                          << ": add one (tools/tavoro/) and its invocation to kToolInvocations";
            continue;
        }
        EXPECT_NE(found->answer.find(reply), std::string::npos)
            << found->invocation << ": the virtual reader did not answer " << name << "\n"
            << found->request << "\n" << found->answer;
        if (request.tagAccess) {
            EXPECT_NE(found->request.find("** ** ** **"), std::string::npos)
                << name << " shows its password in the trace: its passwordAt in reader/commands/command_list.h\n"
                << found->request;
        }
    }
}

std::string sourceText(const std::string& path) {
    std::ifstream in(std::string(TAVORO_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << path << " could not be read";
    return text.str();
}

std::string missingText(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// EveryGetter's rows stand for the getters, EverySetter's for the setters
// whose reply is the plain status test (UHFSetProtocolType's is not: its
// own cases are in mode_settings_test.cpp).
TEST(CommandTables, EveryGetterAndEverySetterHaveARowForEachSettingOfTheirKind) {
    std::map<settings::Setting, int> getterRows;
    std::map<settings::Setting, int> setterRows;
    for (const GetterCase& row : kGetters) ++getterRows[row.setting];
    for (const SetterCase& row : kSetters) ++setterRows[row.setting];
    const settings::SettingTable table = settings::settingCommandTable();
    std::vector<std::string> noGetterRow, noSetterRow;
    for (size_t i = 0; i < table.count; ++i) {
        const settings::SettingCommand& row = table.rows[i];
        const commands::Identity& identity = settings::identityOf(row.id);
        if (identity.kind == commands::Kind::Getter) {
            if (getterRows[row.id] != 1) noGetterRow.push_back(identity.exportName);
            EXPECT_EQ(setterRows.count(row.id), 0u) << identity.exportName << " is a getter with an EverySetter row";
        } else if (row.test == ReplyTest::Status) {
            if (setterRows[row.id] != 1) noSetterRow.push_back(identity.exportName);
        }
    }
    EXPECT_TRUE(noGetterRow.empty()) << "not one EveryGetter row (tests/settings/every_command_cases.h): "
                                     << missingText(noGetterRow);
    EXPECT_TRUE(noSetterRow.empty()) << "not one EverySetter row (tests/settings/every_command_cases.h): "
                                     << missingText(noSetterRow);
}

// The fuzz targets' expectations are written from the protocol, not taken
// from the library's tables, so they are read here as their source says
// them: a settings Case opens with the request code and the sub-command, an
// access expectation with the request code.
TEST(CommandTables, TheFuzzTargetsHaveACaseForEverySettingAndTagCommand) {
    const std::string settingsFuzz = sourceText("fuzz/settings_replies_fuzz.cpp");
    std::map<std::string, std::string> constants;
    const std::regex constant(R"(constexpr\s+(?:uint8_t|int)\s+(k\w+)\s*=\s*(-?\w+);)");
    for (std::sregex_iterator it(settingsFuzz.begin(), settingsFuzz.end(), constant), end; it != end; ++it)
        constants[(*it)[1]] = (*it)[2];
    const auto number = [&](std::string word) {
        if (constants.count(word)) word = constants[word];
        return std::stoi(word, nullptr, 0);
    };
    std::set<std::pair<int, int>> settingCases;
    const std::regex settingCase(R"(\{\s*(0x[0-9A-Fa-f]+|k\w+),\s*(0x[0-9A-Fa-f]+|k\w+),\s*Test::)");
    for (std::sregex_iterator it(settingsFuzz.begin(), settingsFuzz.end(), settingCase), end; it != end; ++it)
        settingCases.insert({number((*it)[1]), number((*it)[2])});
    ASSERT_GT(settingCases.size(), 10u) << "fuzz/settings_replies_fuzz.cpp was not understood";

    const std::string accessFuzz = sourceText("fuzz/access_replies_fuzz.cpp");
    std::set<int> accessCases;
    const std::regex accessCase(R"(case Op::\w+:\s*return\s*\{\s*(0x[0-9A-Fa-f]+),)");
    for (std::sregex_iterator it(accessFuzz.begin(), accessFuzz.end(), accessCase), end; it != end; ++it)
        accessCases.insert(std::stoi((*it)[1], nullptr, 16));
    ASSERT_GT(accessCases.size(), 5u) << "fuzz/access_replies_fuzz.cpp was not understood";

    std::vector<std::string> noSettingCase, noAccessCase;
    for (const commands::Identity& identity : commands::kSettingIdentities)
        if (!settingCases.count({identity.code, identity.subCommand})) noSettingCase.push_back(identity.exportName);
    for (const commands::Identity& identity : commands::kTagIdentities)
        if (!accessCases.count(identity.code)) noAccessCase.push_back(identity.exportName);
    EXPECT_TRUE(noSettingCase.empty()) << "no Case in fuzz/settings_replies_fuzz.cpp for "
                                       << missingText(noSettingCase);
    EXPECT_TRUE(noAccessCase.empty()) << "no Op in fuzz/access_replies_fuzz.cpp for " << missingText(noAccessCase);
}

// Every case of the C++ API's settings table against a virtual reader, under
// the library's trace: each settings command must be among the requests.
TEST(CommandTables, TheCppApiSendsEverySetting) {
    SimProcess sim;
    SimControl control;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    ASSERT_TRUE(control.connect(sim.endpoints().controlPort));
    const std::string tracePath = testing::TempDir() + "cpp_api_settings_trace.txt";
    std::remove(tracePath.c_str());
    {
        Result<Reader> reader = Reader::connect(Endpoint::tcp("127.0.0.1", sim.endpoints().tcpPort));
        ASSERT_TRUE(reader) << reader.error().message();
        ASSERT_TRUE(trace::startLibraryTrace(tracePath.c_str(), "command tables test"));
        for (const ReaderSettingCase& c : readerSettingCases()) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(control.ok("reset"));
            EXPECT_EQ(runCase(c, *reader, control), c.read);
        }
        trace::stopLibraryTrace();
    }
    const std::string traced = [&] {
        std::ifstream in(tracePath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    std::vector<std::string> notSent;
    for (const commands::Identity& identity : commands::kSettingIdentities)
        if (traced.find(std::string(" ") + identity.exportName + " (0x") == std::string::npos)
            notSent.push_back(identity.exportName);
    EXPECT_TRUE(notSent.empty()) << "the C++ API (tavoro::Reader, reader/cpp/) does not send "
                                 << missingText(notSent)
                                 << ": add the method and its row in tests/sessions/reader_setting_cases.h";
}

}  // namespace
}  // namespace tavoro::test
