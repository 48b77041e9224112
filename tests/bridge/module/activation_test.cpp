// Activation by ProgID after per-machine registration, by the clients an
// integrator has: tagport-probe (the platform's sequence of calls, and what
// the registry names for the bridge and the driver implementation component)
// and a script host's CreateObject; and COM freeing the module again.
#include "module_test_support.h"
#include "support/com_expect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace module_test;

// Converts in two passes, first to measure and then to fill. The length is passed explicitly, so
// no terminator is counted and the string has exactly the bytes of the text.
std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    return bytes;
}

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override { removeBridgeRegistrations(); }
    void TearDown() override {
        regsvr32(L"/u", standInPath());
        removeBridgeRegistrations();
        // Files go first, as RemoveDirectoryW only removes an empty folder. Copies the test has
        // already deleted simply fail here unnoticed.
        for (const std::wstring& file : m_copies) DeleteFileW(file.c_str());
        RemoveDirectoryW(movedFolder().c_str());
    }

    static std::wstring standInPath() { return besideTest(L"fake_rfid_driver.dll"); }
    // One for each case: the cases run side by side, each in a Wine prefix of
    // its own but all beside the same test program.
    static std::wstring movedFolder() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return besideTest(L"moved-" + std::wstring(name.begin(), name.end()));
    }

    static ProcessResult probe(const std::wstring& arguments = L"") {
        return run(quoted(besideTest(L"tagport-probe.exe")) + L" " + arguments);
    }

    // A copy of a file of the test directory in the moved folder, removed
    // again after the test.
    std::wstring copyToMovedFolder(const std::wstring& original) {
        // Fails without effect when the folder already exists, as it does from the second copy on.
        CreateDirectoryW(movedFolder().c_str(), nullptr);
        // The substring starts at the last backslash and keeps it: for C:\t\a.dll, "\a.dll" is
        // appended to the folder.
        const std::wstring copy = movedFolder() + original.substr(original.find_last_of(L'\\'));
        EXPECT_TRUE(CopyFileW(original.c_str(), copy.c_str(), FALSE)) << utf8(copy);
        m_copies.push_back(copy);
        return copy;
    }

private:
    std::vector<std::wstring> m_copies;
};

// The added newline pins the end of each line but not its start, and the order of the lines is not
// checked. EXPECT lets one run report every missing line.
void expectLines(const std::string& output, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n"
                                                               << output;
    }
}

// Only the common beginning: the probe adds the reason in brackets, and each test appends the part
// it expects.
constexpr char kUnboundLine[] = "Binding:        unbound: only the built-in catalogue answers";

TEST_F(ActivationTest, ProbeSeesTheBuiltInAnswersWithoutTheComponent) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    // Used for both the strict and the allowed run, which shows that the switch changes the result
    // line and exit code but not these answers. HRESULT 0x800401F3 is what CLSIDFromProgID gives
    // for an unregistered ProgID.
    const std::vector<std::string> unbound = {
        "ProgID:         AddIn.Orvalis.TagPort -> {BE88F576-DC1F-40AD-91CB-E589149DCCEE}",
        "Bridge file:    " + utf8(bridgePath()) + " (present)",
        "Component:      AddIn.Orvalis.RfidDriver_Impl is not registered",
        std::string(kUnboundLine) + " (CLSIDFromProgID: HRESULT 0x800401F3)",
        "Extension:      Orvalis.TagPort", "GetInfo:        2000", "Methods:        13",
        "   0  params 0  function   GetVersion / ПолучитьНомерВерсии",
        "  12  params 1  function   ClearTable / ОчиститьТаблицу",
        "GetVersion:     \"1.2.33\"", "  [0] \"Orvalis: RFID readers\"", "  [3] 1006"};

    const ProcessResult strict = probe();
    EXPECT_EQ(strict.exitCode, 3u) << "unbound is an exit code of its own";
    expectLines(strict.output, unbound);
    expectLines(strict.output, {"Result:         all steps succeeded, but unbound: only the "
                                "built-in catalogue answers (exit code 3; --allow-unbound "
                                "accepts this)"});

    const ProcessResult allowed = probe(L"--allow-unbound");
    EXPECT_EQ(allowed.exitCode, 0u) << allowed.errors;
    expectLines(allowed.output, unbound);
    expectLines(allowed.output, {"Result:         all steps succeeded; unbound: only the "
                                 "built-in catalogue answers, as --allow-unbound accepts"});

    // The locale changes the language of the GetInfo texts, so these lines differ from the English
    // ones in the first run.
    const ProcessResult russian = probe(L"--locale rus --allow-unbound");
    EXPECT_EQ(russian.exitCode, 0u) << russian.errors;
    expectLines(russian.output, {"Locale:         rus", "  [0] \"Орвалис: RFID-считыватели\"",
                                 "  [2] \"СчитывательRFID\""});
}

TEST_F(ActivationTest, ProbeReachesTheComponentWhenItIsInstalled) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    ASSERT_EQ(regsvr32(L"", standInPath()), 0u);

    // The stand-in answers every count and every function result with 42.
    const ProcessResult result = probe();
    EXPECT_EQ(result.exitCode, 0u) << result.errors;
    expectLines(result.output,
                {"Component:      AddIn.Orvalis.RfidDriver_Impl -> "
                 "{6F1D2C3A-8B4E-4F7A-9C51-2E7B0D4A9F13}",
                 "Component file: " + utf8(standInPath()) + " (present, loads)",
                 "Binding:        bound: the bridge forwards to the component",
                 "Extension:      Orvalis.TagPort", "GetInfo:        2000", "Methods:        42",
                 "GetVersion:     42", "Result:         all steps succeeded"});
}

// Files that the registry names but that are gone or broken: the probe says
// which, and how the bridge then fares.
struct BrokenFileCase {
    const char* name;
    bool bridgeMoved;     // the bridge registered from the moved folder, then deleted there
    bool componentMoved;  // the same for the stand-in component
    bool componentGarbled;  // the stand-in's registered file overwritten with text
    DWORD exitCode;
    // Placeholders are needed because the real paths depend on where the test directory is and are
    // known only at run time.
    std::vector<std::string> lines;  // with %BRIDGE% and %COMPONENT% for the paths
    std::string errors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BrokenFileCase& row, std::ostream* out) { *out << row.name; }

// The CoCreateInstance lines stop after "HRESULT " and leave the code open. The first two rows
// lose the component and still exit with 3, as unbound does; the third loses the bridge itself and
// exits with 1.
const BrokenFileCase brokenFileCases[] = {
    {"ComponentFileMissing", false, true, false, 3,
     {"Component file: %COMPONENT% (missing: no such file, Win32 error 2)",
      std::string(kUnboundLine) + " (CoCreateInstance: HRESULT "},
     ""},
    {"ComponentFileDoesNotLoad", false, false, true, 3,
     {"Component file: %COMPONENT% (present, does not load: not a valid 64-bit DLL, Win32 "
      "error 193)",
      std::string(kUnboundLine) + " (CoCreateInstance: HRESULT "},
     ""},
    {"BridgeFolderMoved", true, false, false, 1,
     {"Bridge file:    %BRIDGE% (missing: no such file, Win32 error 2)",
      "Binding:        bound: the bridge forwards to the component"},
     "tagport-probe: the registered Orvalis.TagPort.dll is not there: its folder was moved or "
     "deleted; register it again from where it is now\n"},
};

class ProbeBrokenFileTest : public ActivationTest,
                            public ::testing::WithParamInterface<BrokenFileCase> {};

TEST_P(ProbeBrokenFileTest, SaysWhichRegisteredFileIsGoneOrBroken) {
    const BrokenFileCase& row = GetParam();
    const std::wstring bridge = row.bridgeMoved ? copyToMovedFolder(bridgePath()) : bridgePath();
    const std::wstring component = row.componentMoved || row.componentGarbled
                                       ? copyToMovedFolder(standInPath())
                                       : standInPath();
    // Registration has to come before the damage, as regsvr32 loads the DLL to call its
    // DllRegisterServer.
    ASSERT_EQ(regsvr32(L"", bridge), 0u);
    ASSERT_EQ(regsvr32(L"", component), 0u);
    if (row.bridgeMoved) ASSERT_TRUE(DeleteFileW(bridge.c_str()));
    if (row.componentMoved) ASSERT_TRUE(DeleteFileW(component.c_str()));
    if (row.componentGarbled) {
        // Truncates the registered copy, so the file is present but is no executable image, which
        // Windows reports as error 193. The stream closes at the end of this block, before the
        // probe opens the file.
        std::ofstream file(component.c_str(), std::ios::binary | std::ios::trunc);
        file << "not a DLL\r\n";
    }

    const ProcessResult result = probe();
    EXPECT_EQ(result.exitCode, row.exitCode) << result.output << result.errors;
    // Taken by value because the markers are replaced in the line, while the table row stays
    // constant.
    for (std::string line : row.lines) {
        for (const auto& [marker, path] : {std::pair<std::string, std::wstring>{"%BRIDGE%", bridge},
                                           {"%COMPONENT%", component}}) {
            // Replaces the first occurrence only, so a line may use each marker once.
            if (const auto at = line.find(marker); at != std::string::npos)
                line.replace(at, marker.size(), utf8(path));
        }
        // No newline is added here, unlike in expectLines, because some expected lines are
        // deliberately cut off before the HRESULT.
        EXPECT_NE(result.output.find(line), std::string::npos) << "missing: " << line << "\nin:\n"
                                                               << result.output;
    }
    EXPECT_NE(result.errors.find(row.errors), std::string::npos) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Files, ProbeBrokenFileTest, ::testing::ValuesIn(brokenFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivationTest, ProbeNamesTheFailingStepAndItsUsualCause) {
    // Nothing is registered at this point, as SetUp has removed the bridge, so the first lookup by
    // ProgID already fails.
    const ProcessResult result = probe();
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.errors,
              "tagport-probe: CLSIDFromProgID failed: HRESULT 0x800401F3\n"
              "tagport-probe: AddIn.Orvalis.TagPort is not registered for this account: run "
              "register-machine.cmd as administrator, or register-user.cmd\n");

    // Exit code 2 stands for a wrong command line, apart from 1 for a failed step and 3 for
    // unbound. The second call gives a value to a switch that takes none.
    EXPECT_EQ(probe(L"--locale").exitCode, 2u) << "a switch without its value";
    EXPECT_EQ(probe(L"--allow-unbound=yes").exitCode, 2u);
}

// COM asks DllCanUnloadNow before it frees an in-process server.
TEST_F(ActivationTest, ComUnloadsTheModuleOnceTheLastObjectIsGone) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    // Expects exactly S_OK; S_FALSE would mean that COM was already initialised on this thread,
    // and CoUninitialize below would then not end it.
    ASSERT_HR(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CLSID clsid{};
    ASSERT_HR(CLSIDFromProgID(kProgId, &clsid), S_OK);
    IUnknown* object = nullptr;
    ASSERT_HR(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    // GetModuleHandleW adds no reference, so asking does not itself keep the module loaded.
    const auto loaded = [] { return GetModuleHandleW(L"Orvalis.TagPort.dll") != nullptr; };
    EXPECT_TRUE(loaded());
    // Called twice with no delay, since COM may only mark a module as unused on the first pass and
    // free it on a later one. With an object alive, neither pass may unload it.
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(loaded()) << "unloaded under a live object";

    // Drops the only reference the test holds. The same two passes must now unload the module, so
    // it is the object that made the difference.
    object->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(loaded());
    CoUninitialize();
}

TEST_F(ActivationTest, ScriptHostCreatesTheObjectByProgId) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    const std::wstring script = besideTest(L"create_tag_port.vbs");
    {
        // The inner block closes the stream, so the script is fully written before the script host
        // opens it.
        std::ofstream file(script.c_str());
        file << "Set tagPort = CreateObject(\"AddIn.Orvalis.TagPort\")\r\n"
                "WScript.Echo \"created \" & TypeName(tagPort)\r\n";
    }
    // The full path picks the system's own cscript and does not depend on the search path.
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // Script errors print nothing and exit 0: only the echoed line tells.
    const ProcessResult result =
        run(quoted(std::wstring(system) + L"\\cscript.exe") + L" //nologo " + quoted(script));
    DeleteFileW(script.c_str());
    // TypeName gives the interface name from the object's type information, so this one line shows
    // both that the object was created and that a script can see its type.
    EXPECT_NE(result.output.find("created IOrvalisTagPort"), std::string::npos)
        << result.output << result.errors;
}

}  // namespace
