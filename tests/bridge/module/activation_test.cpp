// Activation by ProgID after per-machine registration, by the clients an
// integrator has: tagport-probe (the platform's sequence of calls) and a
// script host's CreateObject; and COM freeing the module again.
#include "module_test_support.h"
#include "support/com_expect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

using namespace module_test;

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override { removeBridgeRegistrations(); }
    void TearDown() override {
        regsvr32(L"/u", standInPath());
        removeBridgeRegistrations();
    }

    static std::wstring standInPath() { return besideTest(L"fake_rfid_driver.dll"); }

    static ProcessResult probe(const std::wstring& arguments = L"") {
        return run(quoted(besideTest(L"tagport-probe.exe")) + L" " + arguments);
    }
};

void expectLines(const std::string& output, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n"
                                                               << output;
    }
}

TEST_F(ActivationTest, ProbeSeesTheBuiltInAnswersWithoutTheComponent) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);

    const ProcessResult english = probe();
    EXPECT_EQ(english.exitCode, 0u) << english.errors;
    expectLines(english.output,
                {"ProgID:         AddIn.Orvalis.TagPort -> {BE88F576-DC1F-40AD-91CB-E589149DCCEE}",
                 "Extension:      Orvalis.TagPort", "GetInfo:        2000", "Methods:        13",
                 "   0  params 0  function   GetVersion / ПолучитьНомерВерсии",
                 "  12  params 1  function   ClearTable / ОчиститьТаблицу",
                 "GetVersion:     \"1.2.33\"", "  [0] \"Orvalis: RFID readers\"",
                 "  [3] 1006", "Result:         all steps succeeded"});

    const ProcessResult russian = probe(L"--locale rus");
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
    expectLines(result.output, {"Extension:      Orvalis.TagPort", "GetInfo:        2000",
                                "Methods:        42", "GetVersion:     42"});
}

TEST_F(ActivationTest, ProbeNamesTheFailingStep) {
    const ProcessResult result = probe();
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.errors, "tagport-probe: CLSIDFromProgID failed: HRESULT 0x800401F3\n");

    EXPECT_EQ(probe(L"--locale").exitCode, 2u) << "a switch without its value";
}

// COM asks DllCanUnloadNow before it frees an in-process server.
TEST_F(ActivationTest, ComUnloadsTheModuleOnceTheLastObjectIsGone) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    ASSERT_HR(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CLSID clsid{};
    ASSERT_HR(CLSIDFromProgID(kProgId, &clsid), S_OK);
    IUnknown* object = nullptr;
    ASSERT_HR(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    const auto loaded = [] { return GetModuleHandleW(L"Orvalis.TagPort.dll") != nullptr; };
    EXPECT_TRUE(loaded());
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(loaded()) << "unloaded under a live object";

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
        std::ofstream file(script.c_str());
        file << "Set tagPort = CreateObject(\"AddIn.Orvalis.TagPort\")\r\n"
                "WScript.Echo \"created \" & TypeName(tagPort)\r\n";
    }
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // Script errors print nothing and exit 0: only the echoed line tells.
    const ProcessResult result =
        run(quoted(std::wstring(system) + L"\\cscript.exe") + L" //nologo " + quoted(script));
    DeleteFileW(script.c_str());
    EXPECT_NE(result.output.find("created IOrvalisTagPort"), std::string::npos)
        << result.output << result.errors;
}

}  // namespace
