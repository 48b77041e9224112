// The Windows export table (tavoro.def) against the header (tavoro.h): a
// function declared and not exported would be missing from Tavoro.dll for
// the hosts that look it up by name (the DLL still links), and a line in the
// table without its declaration exports what no host is told about. Every
// command of reader/commands/command_list.h has its export in both.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "reader/commands/command_list.h"

namespace tavoro::test {
namespace {

std::string fileText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string withoutComments(std::string text) {
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    return std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
}

// The C functions tavoro.h declares for Windows (ComOpenPath is Linux only).
std::set<std::string> declaredFunctions() {
    std::string header = withoutComments(fileText(TAVORO_HEADER_PATH));
    header = std::regex_replace(header, std::regex(R"(#if !defined\(_WIN32\)[\s\S]*?#endif)"), " ");
    std::set<std::string> names;
    const std::regex declaration(R"(TAVORO_API\s+[\w\s\*]+?\s+TAVORO_CALL\s+(\w+)\s*\()");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The three items without behaviour, declared as C++ (TAVORO_API without
// TAVORO_CALL), and the names the table exports them under: GCC's, and the
// MSVC names hosts built with MSVC import. The MSVC constructor is a thiscall
// shim of exports_misc.cpp.
const std::map<std::string, std::set<std::string>> kDecoratedItems = {
    {"CTavoro", {"_ZN7CTavoroC1Ev", "_ZN7CTavoroC2Ev", "??0CTavoro@@QAE@XZ", "_ZN7CTavoroaSERKS_",
                 "??4CTavoro@@QAEAAV0@ABV0@@Z"}},
    {"fnTavoro", {"_Z8fnTavorov", "?fnTavoro@@YAHXZ"}},
    {"nTavoro", {"nTavoro", "?nTavoro@@3HA"}},
};
const std::set<std::string> kAliasTargets = {"_Z8fnTavorov", "nTavoro", "TavoroConstructForMsvcHosts",
                                             "_ZN7CTavoroaSERKS_"};

struct ExportTable {
    std::set<std::string> names;                 // every exported name
    std::map<std::string, std::string> aliases;  // exported name = what it stands for
};

ExportTable exportTable() {
    ExportTable table;
    std::stringstream def(fileText(TAVORO_DEF_PATH));
    bool inExports = false;
    const std::regex line(R"(\s+([^\s=;]+)(?:\s*=\s*(\S+))?(?:\s+DATA)?\s*)");
    for (std::string text; std::getline(def, text);) {
        if (text.rfind("EXPORTS", 0) == 0) inExports = true;
        std::smatch match;
        if (!inExports || !std::regex_match(text, match, line)) continue;
        EXPECT_TRUE(table.names.insert(match[1]).second) << match[1] << " is in tavoro.def twice";
        if (match[2].matched) table.aliases[match[1]] = match[2];
    }
    return table;
}

TEST(ExportTable, ExportsExactlyWhatTavoroHDeclares) {
    const std::set<std::string> declared = declaredFunctions();
    ASSERT_GT(declared.size(), 70u) << TAVORO_HEADER_PATH << " was not read";
    const ExportTable table = exportTable();
    ASSERT_GT(table.names.size(), 70u) << TAVORO_DEF_PATH << " was not read";

    std::set<std::string> expected = declared;
    const std::string header = withoutComments(fileText(TAVORO_HEADER_PATH));
    for (const auto& [item, names] : kDecoratedItems) {
        EXPECT_TRUE(std::regex_search(header, std::regex("TAVORO_API\\s+(int\\s+)?" + item + "\\b")))
            << item << " is in the export table's list of decorated items but not declared in tavoro.h";
        expected.insert(names.begin(), names.end());
    }
    for (const std::string& name : expected)
        EXPECT_TRUE(table.names.count(name)) << name << " is declared in tavoro.h but not in tavoro.def";
    for (const std::string& name : table.names)
        EXPECT_TRUE(expected.count(name)) << name << " is in tavoro.def but tavoro.h declares no such export";
    for (const auto& [name, target] : table.aliases)
        EXPECT_TRUE(kAliasTargets.count(target)) << name << " = " << target << ": not a known alias target";
}

TEST(ExportTable, HasEveryCommandOfTheCommandList) {
    const std::set<std::string> declared = declaredFunctions();
    const ExportTable table = exportTable();
    std::vector<std::string> names;
    for (const commands::Identity& identity : commands::kSettingIdentities) names.push_back(identity.exportName);
    for (const commands::Identity& identity : commands::kTagIdentities) names.push_back(identity.exportName);
    for (const std::string& name : names) {
        EXPECT_TRUE(declared.count(name)) << name << " (reader/commands/command_list.h) is not declared in tavoro.h";
        EXPECT_TRUE(table.names.count(name)) << name << " (reader/commands/command_list.h) is not in tavoro.def";
    }
}

}  // namespace
}  // namespace tavoro::test
