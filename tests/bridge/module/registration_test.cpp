// Registration as an installer runs it: regsvr32 (per machine, and per user
// through DllInstall "user") or DllInstall called directly, each in a process
// of its own; the keys are read back from the 64-bit registry view.
#include "module_test_support.h"
#include "support/com_expect.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <ostream>
#include <vector>

namespace {

using namespace module_test;

struct ExpectedValue {
    std::wstring key;  // below Software\Classes
    const wchar_t* name;  // nullptr: the default value
    std::wstring data;
};

// The class script's keys and values, for a module at `path`.
std::vector<ExpectedValue> classTable(const std::wstring& path) {
    const std::wstring clsid = clsidKeyPath();
    wchar_t libid[40] = {};
    StringFromGUID2(orvalis::LIBID_OrvalisTagPortLib, libid, 40);
    wchar_t clsidText[40] = {};
    StringFromGUID2(orvalis::CLSID_OrvalisTagPort, clsidText, 40);
    // ThreadingModel shares its key with the module path, one as a named value and the other as
    // the default. CurVer points back to the same ProgID, since the table has no versioned one.
    return {
        {kProgId, nullptr, L"OrvalisTagPort Class"},
        {std::wstring(kProgId) + L"\\CLSID", nullptr, clsidText},
        {std::wstring(kProgId) + L"\\CurVer", nullptr, kProgId},
        {clsid, nullptr, L"OrvalisTagPort Class"},
        {clsid + L"\\InprocServer32", nullptr, path},
        {clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {clsid + L"\\TypeLib", nullptr, libid},
        {clsid + L"\\Version", nullptr, L"1.0"},
    };
}

void expectClassKeys(Scope scope, const std::wstring& path) {
    const HKEY root = scopeRoot(scope);
    for (const ExpectedValue& expected : classTable(path)) {
        // A missing value arrives as an empty optional, which is unequal to every string, so it is
        // reported as a failure and the remaining rows are still checked.
        EXPECT_EQ(stringValue(root, classesPath(expected.key), expected.name), expected.data)
            << "key " << testing::PrintToString(expected.key) << " value "
            << testing::PrintToString(expected.name ? expected.name : L"(default)");
    }
    EXPECT_TRUE(keyExists(root, classesPath(clsidKeyPath() + L"\\Programmable")));
    // The class does not point back to its ProgID.
    EXPECT_FALSE(keyExists(root, classesPath(clsidKeyPath() + L"\\ProgID")));
    EXPECT_FALSE(keyExists(root, classesPath(clsidKeyPath() + L"\\VersionIndependentProgID")));
}

void expectNoClassKeys(Scope scope) {
    const HKEY root = scopeRoot(scope);
    // A registry key cannot exist without its parent, so the absence of these two covers all the
    // subkeys in the table.
    EXPECT_FALSE(keyExists(root, classesPath(kProgId)));
    EXPECT_FALSE(keyExists(root, classesPath(clsidKeyPath())));
}

// Registration state lives in the real registry and outlasts the test process, so it is cleared on
// both sides of each test: before for leftovers of an aborted run, after for the next test. The
// per-machine cases need the right to write to HKEY_LOCAL_MACHINE.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { removeBridgeRegistrations(); }
    void TearDown() override { removeBridgeRegistrations(); }
};

TEST_F(RegistrationTest, MachineRegistrationRoundTrip) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    expectClassKeys(Scope::Machine, bridgePath());
    EXPECT_FALSE(keyExists(scopeRoot(Scope::User), classesPath(kProgId)));
    wchar_t appId[40] = {};
    StringFromGUID2(orvalis::APPID_OrvalisTagPort, appId, 40);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppID\\" + std::wstring(appId)))
        << "the AppID script writes nothing";

    ASSERT_HR(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CLSID clsid{};
    EXPECT_HR(CLSIDFromProgID(kProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, orvalis::CLSID_OrvalisTagPort);

    // The subkeys stand for version 1.0, locale 0 and platform win32. HKEY_CLASSES_ROOT shows the
    // merged machine and user entries, so the check does not depend on which scope holds the
    // library.
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, typeLibKeyPath() + L"\\1.0\\0\\win32"), bridgePath());
    ITypeLib* library = nullptr;
    EXPECT_HR(LoadRegTypeLib(orvalis::LIBID_OrvalisTagPortLib, 1, 0, LOCALE_NEUTRAL, &library),
              S_OK);
    if (library) library->Release();
    CoUninitialize();

    ASSERT_EQ(regsvr32(L"/u", bridgePath()), 0u);
    expectNoClassKeys(Scope::Machine);
    // Unregistration may delete only the class's own subkey: the CLSID parent is shared with the
    // other classes on the machine.
    EXPECT_TRUE(keyExists(scopeRoot(Scope::Machine), classesPath(L"CLSID")));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, typeLibKeyPath()));
}

// Wine 8 registers the type library machine-wide even per user (and removes
// it so), so only the class keys tell the two scopes apart here.
TEST_F(RegistrationTest, PerUserRegistrationLeavesTheMachineRegistrationAlone) {
    ASSERT_EQ(regsvr32(L"", bridgePath()), 0u);
    // With /n regsvr32 skips DllRegisterServer, and /i:user makes it call DllInstall with the text
    // user. The machine registration made first is what must survive this and the matching /u
    // call.
    ASSERT_EQ(regsvr32(L"/n /i:user", bridgePath()), 0u);
    expectClassKeys(Scope::User, bridgePath());

    ASSERT_EQ(regsvr32(L"/u /n /i:user", bridgePath()), 0u);
    expectNoClassKeys(Scope::User);
    EXPECT_TRUE(keyExists(scopeRoot(Scope::User), classesPath(L"CLSID")));
    expectClassKeys(Scope::Machine, bridgePath());
}

struct CommandLineCase {
    const char* name;
    const wchar_t* commandLine;  // nullptr: no command line
    Scope scope;
};

// Googletest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class DllInstallCommandLineTest : public RegistrationTest,
                                  public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(DllInstallCommandLineTest, ChoosesTheScope) {
    const CommandLineCase& c = GetParam();
    const Scope other = c.scope == Scope::Machine ? Scope::User : Scope::Machine;
    ASSERT_HR(dllCall(bridgePath(), L"install", c.commandLine), S_OK);
    expectClassKeys(c.scope, bridgePath());
    expectNoClassKeys(other);

    ASSERT_HR(dllCall(bridgePath(), L"uninstall", c.commandLine), S_OK);
    expectNoClassKeys(c.scope);
}

// Only the whole word user, in whatever case, selects the user scope; users, use and the word with
// a trailing blank go to the machine, as do an empty and a null command line. The lambda takes
// test names from the cases, so those names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, DllInstallCommandLineTest,
    ::testing::Values(CommandLineCase{"user", L"user", Scope::User},
                      CommandLineCase{"upper_case", L"USER", Scope::User},
                      CommandLineCase{"mixed_case", L"uSeR", Scope::User},
                      CommandLineCase{"longer_word", L"users", Scope::Machine},
                      CommandLineCase{"trailing_blank", L"user ", Scope::Machine},
                      CommandLineCase{"prefix", L"use", Scope::Machine},
                      CommandLineCase{"empty", L"", Scope::Machine},
                      CommandLineCase{"none", nullptr, Scope::Machine}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

// The same module built without its type library: registration fails at its
// last step, after the class script has written its keys.
TEST_F(RegistrationTest, DllInstallUndoesAFailedRegistration) {
    const std::wstring broken = besideTest(L"without-typelib\\Orvalis.TagPort.dll");
    // No command line means machine scope. DllInstall reports the failure and takes back the keys
    // it wrote, whereas DllRegisterServer below returns the same code and leaves them, so removing
    // them falls to TearDown.
    const HRESULT failure = dllCall(broken, L"install");
    EXPECT_TRUE(FAILED(failure)) << com_expect::hresultText(failure);
    expectNoClassKeys(Scope::Machine);

    EXPECT_HR(dllCall(broken, L"register"), failure);
    expectClassKeys(Scope::Machine, broken);
}

// A copy of the module in a directory of its own, removed again.
class ModuleCopy {
public:
    explicit ModuleCopy(const std::wstring& directory)
        : m_directory(directory), m_path(directory + L"\\Orvalis.TagPort.dll") {
        CreateDirectoryW(m_directory.c_str(), nullptr);
        // The FALSE lets the copy overwrite a file left by an earlier run. A directory that
        // already exists is no error either; only the copy's result decides whether the object is
        // usable.
        m_copied = CopyFileW(bridgePath().c_str(), m_path.c_str(), FALSE) != FALSE;
    }
    ModuleCopy(const ModuleCopy&) = delete;
    ModuleCopy& operator=(const ModuleCopy&) = delete;
    ~ModuleCopy() {
        // RemoveDirectoryW takes empty directories only, so the file goes first. The module is
        // loaded from here by child processes, which have ended by then and no longer keep the
        // file in use.
        DeleteFileW(m_path.c_str());
        RemoveDirectoryW(m_directory.c_str());
    }
    bool copied() const { return m_copied; }
    const std::wstring& path() const { return m_path; }

private:
    std::wstring m_directory;
    std::wstring m_path;
    bool m_copied = false;
};

// The scripts quote the module path: its own quotes must come out as they are.
TEST_F(RegistrationTest, ModulePathWithQuotesIsWrittenAsItIs) {
    const ModuleCopy copy(besideTest(L"it's O'Brien's"));
    ASSERT_TRUE(copy.copied());

    ASSERT_EQ(regsvr32(L"", copy.path()), 0u);
    expectClassKeys(Scope::Machine, copy.path());
    EXPECT_EQ(stringValue(HKEY_CLASSES_ROOT, typeLibKeyPath() + L"\\1.0\\0\\win32"), copy.path());

    ASSERT_EQ(regsvr32(L"/u", copy.path()), 0u);
    expectNoClassKeys(Scope::Machine);
}

// The host's thread keeps its own locale however registration ends.
TEST_F(RegistrationTest, RegistrationRestoresTheThreadLocale) {
    constexpr LCID russian = MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT);
    // The locale belongs to a thread, so registration has to run on this one, in process; a child
    // would not show a change.
    HMODULE module = LoadLibraryW(bridgePath().c_str());
    ASSERT_NE(module, nullptr);
    using ServerFunction = HRESULT(STDAPICALLTYPE*)();
    auto exported = [module](const char* name) {
        return reinterpret_cast<ServerFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, name)));
    };
    ASSERT_TRUE(SetThreadLocale(russian));
    EXPECT_HR(exported("DllRegisterServer")(), S_OK);
    EXPECT_EQ(GetThreadLocale(), russian);
    EXPECT_HR(exported("DllUnregisterServer")(), S_OK);
    EXPECT_EQ(GetThreadLocale(), russian);
    // The second unregistration fails on purpose, so that the error path is also checked for
    // restoring the locale.
    EXPECT_TRUE(FAILED(exported("DllUnregisterServer")())) << "nothing left to unregister";
    EXPECT_EQ(GetThreadLocale(), russian);
    FreeLibrary(module);
}

}  // namespace
