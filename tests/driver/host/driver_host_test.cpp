// The driver component through the real bridge, as 1C:Enterprise drives it,
// against the virtual reader.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "com_expect.h"
#include "driver/core/xml.h"
#include "platform_host.h"
#include "sim_control.h"
#include "tavoro_version.h"

namespace {

using driver_test::AddInHost;
using driver_test::Call;
using driver_test::pumpUntil;
using driver_test::Value;
using orvalis::driver::parseXml;
using orvalis::driver::XmlElement;

// The first call only measures: it returns the UTF-8 size in bytes, and the second fills a string
// of exactly that size. The length is passed explicitly, so no terminator is counted into the
// result. Empty text gives size 0 and comes back as an empty string.
std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// The reverse of narrow, with the same measure-then-fill pair of calls; here the size is counted
// in UTF-16 units.
std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// 24 hex digits, that is 96 bits, plus the terminator make the 25 elements. Tests expect these
// four tags after a reset, so the counts of 4 below depend on this list.
constexpr wchar_t defaultTags[4][25] = {L"E2000017220A012345678901", L"E2000017220A012345678902",
                                        L"E2000017220A012345678903", L"E2000017220A012345678904"};

// Fixture for a test against the running simulator. It holds a control connection, separate from
// the driver's own link, for changing what the reader does; the helpers take the host as an
// argument because each test creates its own with the locale it needs.
class DriverTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, yet TearDown still runs. CoInitialize
    // has to be balanced even when it returns S_FALSE, which is what TearDown does.
    void SetUp() override {
        // The environment's apartment is this thread's already: S_FALSE.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        const auto endpoints = tavoro::test::SimEndpoints::fromEnvironment();
        ASSERT_TRUE(endpoints) << "no simulator ($TAVORO_SIM_READY)";
        tcpPort = endpoints->tcpPort;
        ASSERT_TRUE(control.connect(endpoints->controlPort));
        // Tests add tags, rewrite EPCs and drop the link, so each one starts by putting the
        // simulator back to its initial state.
        ASSERT_TRUE(control.ok("reset"));
    }
    void TearDown() override { CoUninitialize(); }

    // SetParameter for the virtual reader's address and the given extras.
    void configure(AddInHost& host, std::vector<std::pair<std::wstring, Value>> extra = {}) {
        // The defaults go in front, so an extra with the same name is set later and wins:
        // {TcpPort, 6000.0} in extra is applied after the default TcpPort. A failed ASSERT in this
        // helper ends only the helper, not the test that called it.
        extra.insert(extra.begin(), {{L"Host", Value(L"127.0.0.1")}, {L"TcpPort", Value(static_cast<long>(tcpPort))},
                                     {L"ReadTimeMs", Value(300L)}});
        for (auto& [name, value] : extra) {
            const Call set = host.call(L"SetParameter", {Value(name), value});
            ASSERT_HR(set.hr, S_OK);
            ASSERT_TRUE(set.result.boolean()) << narrow(name) << ": " << narrow(lastError(host).second);
        }
    }

    // Returns the device id from Open's out parameter; the other device methods take it as their
    // first argument. The checks are EXPECT because gtest's ASSERT cannot be used in a function
    // that returns a value.
    std::wstring open(AddInHost& host) {
        const Call opened = host.call(L"Open", {Value()});
        EXPECT_HR(opened.hr, S_OK);
        EXPECT_TRUE(opened.result.boolean()) << narrow(lastError(host).second);
        return opened.params.at(0).text();
    }

    // The code is the return value and the words are the out parameter, in the locale set at the
    // time. A result that is not VT_I4 reads as -1, so it cannot pass for one of the expected
    // codes.
    static std::pair<long, std::wstring> lastError(AddInHost& host) {
        const Call error = host.call(L"GetLastError", {Value()});
        return {error.result.number(), error.params.at(0).text()};
    }

    // The <Tag> rows of a DownloadTable, by EPC.
    static std::map<std::string, XmlElement> download(AddInHost& host, const std::wstring& id) {
        const Call table = host.call(L"ЗагрузитьТаблицу", {Value(id), Value()});
        EXPECT_HR(table.hr, S_OK);
        EXPECT_TRUE(table.result.boolean()) << narrow(lastError(host).second);
        const auto document = parseXml(narrow(table.params.at(1).text()));
        EXPECT_TRUE(document.root) << document.error;
        std::map<std::string, XmlElement> rows;
        // Without a root there is nothing to walk. The failure is already recorded above, and the
        // empty map makes the caller's size check fail too.
        if (!document.root) return rows;
        EXPECT_EQ(document.root->name, "Tags");
        // Keyed by EPC, so two rows with the same EPC would collapse into one: rows.size() in the
        // tests counts distinct tags, not rows.
        for (const XmlElement& row : document.root->children) rows[*row.attribute("EPC")] = row;
        return rows;
    }

    // Counts what has been recorded since events was last cleared. It does not dispatch messages
    // itself, so a test that waits for events calls it from inside pumpUntil.
    size_t eventsNamed(AddInHost& host, const wchar_t* message) {
        return std::count_if(host.connection.events.begin(), host.connection.events.end(),
                             [&](const auto& event) { return event.message == message; });
    }

    uint16_t tcpPort = 0;
    tavoro::test::SimControl control;
};

// The driver answers the catalogue questions the bridge forwards with the
// names of the bridge's own string table.
TEST_F(DriverTest, CatalogueMatchesTheBridgesOwnAndEveryMethodReturnsAValue) {
    AddInHost host;
    ASSERT_HR(host.created(), S_OK);
    // Loaded as a data file, the module only serves its resources: no entry point runs, and the
    // live bridge created above is not affected.
    HMODULE bridge = LoadLibraryExW(L"Orvalis.TagPort.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(bridge, nullptr);
    // Expected parameter count by method index. The single 0 fits GetVersion, called below with no
    // arguments, and the single 7 fits GetDescription, called with seven.
    const long parameters[13] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 1};
    long count = 0;
    ASSERT_HR(host.extender()->GetNMethods(&count), S_OK);
    ASSERT_EQ(count, 13);
    for (long i = 0; i < 13; ++i) {
        const wchar_t* stored = nullptr;
        // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself
        // instead of copying it. That text is not null-terminated, so the returned length must be
        // used to build the string. Method i has string id 101 + i, giving 101 to 113.
        const int length = LoadStringW(bridge, 101 + i, reinterpret_cast<LPWSTR>(&stored), 0);
        const std::wstring names(stored, length);
        // One resource string holds both names, English first, split at the first comma. Both must
        // lead FindMethod to the same index.
        const std::wstring english = names.substr(0, names.find(L','));
        const std::wstring russian = names.substr(names.find(L',') + 1);
        EXPECT_EQ(host.find(english.c_str()), i) << narrow(english);
        EXPECT_EQ(host.find(russian.c_str()), i) << narrow(russian);
        // Alias 1 asks for the Russian name. The returned BSTR belongs to the caller, hence the
        // SysFreeString after the comparison.
        BSTR name = nullptr;
        ASSERT_HR(host.extender()->GetMethodName(i, 1, &name), S_OK);
        EXPECT_EQ(std::wstring(name, SysStringLen(name)), russian);
        SysFreeString(name);
        long params = -1;
        EXPECT_HR(host.extender()->GetNParams(i, &params), S_OK);
        EXPECT_EQ(params, parameters[i]) << narrow(english);
        BOOL returns = FALSE;
        EXPECT_HR(host.extender()->HasRetVal(i, &returns), S_OK);
        EXPECT_EQ(returns, TRUE);
    }
    FreeLibrary(bridge);
    // Lower case on purpose: the lookup tells letter case apart, so this spelling of GetVersion is
    // not found.
    EXPECT_EQ(host.find(L"getversion"), -1);

    const Call version = host.call(L"GetVersion", {});
    EXPECT_EQ(version.result.text(), wide(TAVORO_VERSION_TEXT));
    const Call description = host.call(L"ПолучитьОписание", std::vector<Value>(7));
    ASSERT_TRUE(description.result.boolean());
    EXPECT_EQ(description.params[0].text(), L"Orvalis: RFID readers");
    EXPECT_EQ(description.params[2].text(), L"СчитывательRFID");
    EXPECT_EQ(description.params[3].number(), 1006);
    EXPECT_EQ(description.params[4].type(), VT_BOOL);
    EXPECT_FALSE(description.params[4].boolean()) << "integration library";
    EXPECT_TRUE(description.params[5].boolean()) << "main driver installed";
    EXPECT_EQ(description.params[6].type(), VT_BSTR);
    // The same object is asked again after the switch, so the description has to follow the
    // current locale and not the one given at creation.
    ASSERT_HR(host.setLocale(L"rus"), S_OK);
    EXPECT_EQ(host.call(L"GetDescription", std::vector<Value>(7)).params[0].text(), L"Орвалис: RFID-считыватели");
}

// Parses the settings form the driver hands to the platform and compares it with the full list of
// names and defaults. A parameter added to the driver has to be added to the list here as well.
TEST_F(DriverTest, ParametersFormNamesEveryParameterWithItsDefault) {
    AddInHost host;
    const Call form = host.call(L"GetParameters", {Value()});
    ASSERT_TRUE(form.result.boolean());
    const auto document = parseXml(narrow(form.params[0].text()));
    ASSERT_TRUE(document.root) << document.error;
    EXPECT_EQ(document.root->name, "Settings");
    std::map<std::string, const XmlElement*> parameters;
    // The form nests as Settings, page, group, parameter. The map stores pointers into document,
    // which must therefore outlive it.
    for (const XmlElement& page : document.root->children)
        for (const XmlElement& group : page.children)
            for (const XmlElement& parameter : group.children) parameters[*parameter.attribute("Name")] = &parameter;
    const std::map<std::string, std::string> defaults = {
        {"Transport", "TCP"}, {"Host", ""},        {"TcpPort", "6000"}, {"ComPort", "1"},
        {"Power", ""},        {"ReadTimeMs", "1000"}, {"Events", "false"}, {"CompanyPrefixLength", "7"}};
    // Equal sizes together with the lookup of every expected name below prove that the two sets of
    // names are the same, with nothing extra in the form.
    ASSERT_EQ(parameters.size(), defaults.size());
    for (const auto& [name, value] : defaults) {
        ASSERT_TRUE(parameters.count(name)) << name;
        EXPECT_EQ(*parameters[name]->attribute("DefaultValue"), value) << name;
        EXPECT_TRUE(parameters[name]->attribute("Caption")) << name;
        EXPECT_TRUE(parameters[name]->attribute("TypeValue")) << name;
    }
    ASSERT_EQ(parameters["Transport"]->children.size(), 1u);
    EXPECT_EQ(parameters["Transport"]->children[0].name, "ChoiceList");
    EXPECT_EQ(parameters["Transport"]->children[0].children.size(), 2u);
}

// Refused values and ids must surface as a false result plus a code and a message, with the
// HRESULT still S_OK. The locale is Russian at first so the messages can be checked in that
// language, then English.
TEST_F(DriverTest, BadParametersAndUnknownDevicesFailWithWordsInTheLocalesLanguage) {
    AddInHost host(L"ru_RU");
    struct Case {
        const wchar_t* name;
        Value value;
        const wchar_t* words;  // a part of the Russian cause
    };
    // Each value breaks one rule: 70000 is above the largest port, 65535; 6000.5 is not whole; COM
    // ports count from 1; a GS1 company prefix has 6 to 12 digits, so 13 is too long. Colour
    // checks the name rather than the value.
    const Case cases[] = {
        {L"Transport", Value(L"USB"), L"не TCP и не COM"},
        {L"TcpPort", Value(70000L), L"номер порта"},
        {L"TcpPort", Value(6000.5), L"номер порта"},
        {L"ComPort", Value(0L), L"COM-порта"},
        {L"Host", Value(L"bad host!"), L"имя узла"},
        {L"Power", Value(L"lots"), L"мощность"},
        {L"ReadTimeMs", Value(L"-5"), L"время"},
        {L"Events", Value(L"perhaps"), L"булево"},
        {L"CompanyPrefixLength", Value(13L), L"префикса"},
        {L"Colour", Value(L"red"), L"неизвестный параметр"},
    };
    for (const Case& c : cases) {
        const Call set = host.call(L"УстановитьПараметр", {Value(c.name), c.value});
        EXPECT_HR(set.hr, S_OK);
        EXPECT_FALSE(set.result.boolean()) << narrow(c.name);
        const auto [code, words] = lastError(host);
        EXPECT_EQ(code, 1) << narrow(c.name);
        // Only a part of the message is compared, so the wording around it can change without
        // breaking the test.
        EXPECT_NE(words.find(c.words), std::wstring::npos) << narrow(c.name) << ": " << narrow(words);
    }
    // Nothing has been opened on this host, so a well-formed id such as RFID-77 fails with code 3
    // just as a made-up one would.
    for (const wchar_t* method : {L"Close", L"ClearTable"}) {
        const Call call = host.call(method, {Value(L"RFID-77")});
        EXPECT_FALSE(call.result.boolean()) << narrow(method);
        EXPECT_EQ(lastError(host).first, 3) << narrow(method);
    }
    EXPECT_FALSE(host.call(L"DownloadTable", {Value(L"nonsense"), Value()}).result.boolean());
    EXPECT_NE(lastError(host).second.find(L"нет подключенного устройства"), std::wstring::npos);
    EXPECT_FALSE(host.call(L"DoAdditionalAction", {Value(L"StartInventory")}).result.boolean());
    EXPECT_EQ(lastError(host).first, 8);
    // The next failure is also about a device that is not open, and its message must now come in
    // English: the language is taken from the current locale.
    ASSERT_HR(host.setLocale(L"eng"), S_OK);
    EXPECT_FALSE(host.call(L"UploadTable", {Value(L"RFID-1"), Value(L"<Tags/>"), Value()}).result.boolean());
    EXPECT_NE(lastError(host).second.find(L"no open device"), std::wstring::npos);
    // A call with fewer parameters than the method takes is the caller's fault: an HRESULT.
    EXPECT_HR(host.call(L"SetParameter", {Value(L"Host")}).hr, E_INVALIDARG);
}

// Checks the device test by IP address, by host name and against a dead port. No Open is made
// first: the settings alone are enough for it.
TEST_F(DriverTest, DeviceTestDescribesTheReaderAndNamesTheCauseOfAWrongAddress) {
    AddInHost host;
    // Sets TcpPort a second time, now as VT_R8. A whole number must be accepted in that type,
    // while the fractional 6000.5 is refused in the test above.
    configure(host, {{L"TcpPort", Value(static_cast<double>(tcpPort))}});
    const Call good = host.call(L"ТестУстройства", {Value(), Value()});
    ASSERT_TRUE(good.result.boolean()) << narrow(lastError(host).second);
    const std::wstring description = good.params[0].text();
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(description.rfind(L"Reader V", 0), 0u) << narrow(description);
    EXPECT_NE(description.find(L", id 0x"), std::wstring::npos) << narrow(description);
    EXPECT_NE(description.find(L"at 127.0.0.1:" + std::to_wstring(tcpPort)), std::wstring::npos);
    EXPECT_EQ(good.params[1].type(), VT_BOOL);
    EXPECT_FALSE(good.params[1].boolean()) << "demo mode";
    ASSERT_TRUE(host.call(L"SetParameter", {Value(L"Host"), Value(L"localhost")}).result.boolean());
    const Call named = host.call(L"DeviceTest", {Value(), Value()});
    EXPECT_TRUE(named.result.boolean()) << narrow(lastError(host).second);
    EXPECT_NE(named.params[0].text().find(L"at localhost:"), std::wstring::npos) << narrow(named.params[0].text());

    // Port 1 on the loopback: nothing listens there.
    ASSERT_TRUE(host.call(L"SetParameter", {Value(L"TcpPort"), Value(1L)}).result.boolean());
    const Call bad = host.call(L"DeviceTest", {Value(), Value()});
    EXPECT_HR(bad.hr, S_OK);
    EXPECT_FALSE(bad.result.boolean());
    const auto [code, words] = lastError(host);
    EXPECT_EQ(code, 2);
    EXPECT_NE(words.find(L"cannot reach the reader: connect to 127.0.0.1:1"), std::wstring::npos) << narrow(words);
    // The same words are given twice, in the description parameter and through GetLastError.
    EXPECT_EQ(bad.params[0].text(), words);
}

TEST_F(DriverTest, DownloadTableListsTheReadersTagsWithPlausibleCountsAndGs1Columns) {
    // Adds a fifth tag, the only one with a GS1 EPC. Its last digits, 1A85 in hex, are 6789 in
    // decimal, the Serial expected below. It has to be present before the table is downloaded.
    ASSERT_TRUE(control.ok("tags add 3074257BF7194E4000001A85 -550 1"));
    AddInHost host;
    configure(host);
    const std::wstring id = open(host);
    ASSERT_FALSE(id.empty());
    const auto rows = download(host, id);
    ASSERT_EQ(rows.size(), 5u);
    const XmlElement& sgtin = rows.at("3074257BF7194E4000001A85");
    EXPECT_EQ(*sgtin.attribute("Scheme"), "sgtin-96");
    EXPECT_EQ(*sgtin.attribute("GTIN"), "80614141123458");
    EXPECT_EQ(*sgtin.attribute("Serial"), "6789");
    for (const wchar_t* epc : defaultTags) {
        const auto row = rows.find(narrow(epc));
        ASSERT_NE(row, rows.end()) << narrow(epc);
        // 100 reports/s over four tags for 300 ms: some, not thousands.
        const long count = std::stol(*row->second.attribute("Count"));
        // About 30 reports in 300 ms shared by four or five tags come to six or seven each. The
        // bounds are wide so that timing on a slow machine does not fail the test.
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 100);
        EXPECT_EQ(row->second.attribute("GTIN"), nullptr) << "no GS1 identifier";
        // The top five bits of the PC word give the EPC length in 16-bit words: 0x3000 starts with
        // 00110, so 6 words or 96 bits.
        EXPECT_EQ(*row->second.attribute("PC"), "3000");
        const std::string& seen = *row->second.attribute("FirstSeen");
        EXPECT_EQ(seen.size(), 24u) << seen;
        EXPECT_EQ(seen.back(), 'Z');
        // This compares text, not times. It works because the stamps have a fixed width and both
        // end in Z.
        EXPECT_LE(seen, *row->second.attribute("LastSeen"));
    }
    EXPECT_EQ(*rows.at("E2000017220A012345678901").attribute("RSSI"), "-48.0");
    EXPECT_EQ(*rows.at("E2000017220A012345678902").attribute("Antenna"), "2");
    EXPECT_TRUE(host.call(L"Close", {Value(id)}).result.boolean());
    // Closing ends the life of the id, so a second Close is an ordinary failure and not a silent
    // success.
    EXPECT_FALSE(host.call(L"Close", {Value(id)}).result.boolean()) << "closed already";
}

// The fixture maps the simulator's pty as COM12 of the prefix.
TEST_F(DriverTest, AReaderOnAComPortAnswersLikeOneOverTcp) {
    AddInHost host;
    // Host and TcpPort are still set by configure; Transport decides which of the settings are
    // used, as the COM12 in the description shows.
    configure(host, {{L"Transport", Value(L"COM")}, {L"ComPort", Value(12L)}});
    const Call test = host.call(L"DeviceTest", {Value(), Value()});
    ASSERT_TRUE(test.result.boolean()) << narrow(lastError(host).second);
    EXPECT_NE(test.params[0].text().find(L" at COM12"), std::wstring::npos) << narrow(test.params[0].text());
    const std::wstring id = open(host);
    EXPECT_EQ(download(host, id).size(), 4u);
    EXPECT_TRUE(host.call(L"Close", {Value(id)}).result.boolean());
}

// With Events on, each tag must be announced once and stay quiet until the table is cleared.
TEST_F(DriverTest, EventsRaiseOneTagReadPerTagOnInitsThreadAndAgainAfterClearTable) {
    AddInHost host;
    configure(host, {{L"Events", Value(true)}});
    // A Connection starts with a depth of 1, so a larger value shows that SetEventBufferDepth was
    // called, and before any device was opened.
    EXPECT_GT(host.connection.bufferDepth, 1) << "the driver asks for room for a field of tags";
    const std::wstring id = open(host);
    // The events are expected on this very thread, so it has to keep dispatching messages while it
    // waits; a plain sleep would not do.
    ASSERT_TRUE(pumpUntil([&] { return eventsNamed(host, L"TagRead") >= 4; }, 5000));
    driver_test::pumpFor(300);  // a tag seen again is no new event
    // A multiset keeps repeats, so a tag announced twice makes the comparison fail, where a set
    // would hide it.
    std::multiset<std::wstring> epcs;
    for (const auto& event : host.connection.events) {
        EXPECT_EQ(event.source, L"Orvalis.TagPort");
        EXPECT_EQ(event.thread, GetCurrentThreadId()) << "raised on Init's thread only";
        if (event.message == L"TagRead") epcs.insert(event.data);
    }
    EXPECT_EQ(epcs, std::multiset<std::wstring>(std::begin(defaultTags), std::end(defaultTags)));
    // With events the table holds what the running inventory collected.
    EXPECT_EQ(download(host, id).size(), 4u);

    // Emptied before the clearing call, so that no event raised as a result of it can be lost.
    // After ClearTable the tags count as new, and four more events must come.
    host.connection.events.clear();
    ASSERT_TRUE(host.call(L"ОчиститьТаблицу", {Value(id)}).result.boolean());
    ASSERT_TRUE(pumpUntil([&] { return eventsNamed(host, L"TagRead") >= 4; }, 5000));
    driver_test::pumpFor(200);
    // The extra pumping above gives a repeated event time to arrive, so this checks exactly four
    // and not just at least four.
    EXPECT_EQ(eventsNamed(host, L"TagRead"), 4u);
}

// Writes five rows in one call, some good and some bad, then downloads the table again to see what
// is really on the tags.
TEST_F(DriverTest, UploadTableWritesNewEpcsAndGtinSerialRowsAndABadRowFailsAlone) {
    AddInHost host;
    configure(host);
    const std::wstring id = open(host);
    // In order: a plain rewrite; an EPC that no tag has; a short EPC of one word; an EPC to be
    // built from GTIN and serial; a GTIN with a wrong last digit. The check digit for
    // 8061414112345 is 8, so ...458 is valid and ...459 is not.
    const std::wstring table =
        L"<Tags>"
        L"<Tag EPC=\"E2000017220A012345678902\" NewEPC=\"3034257BF7194E4000001A85\"/>"
        L"<Tag EPC=\"AAAABBBBCCCCDDDDEEEEFFFF\" NewEPC=\"111122223333444455556666\"/>"
        L"<Tag EPC=\"E2000017220A012345678903\" NewEPC=\"ABCD\"/>"
        L"<Tag EPC=\"E2000017220A012345678904\" GTIN=\"80614141123458\" Serial=\"42\" Filter=\"3\"/>"
        L"<Tag EPC=\"E2000017220A012345678901\" GTIN=\"80614141123459\" Serial=\"1\"/>"
        L"</Tags>";
    const Call upload = host.call(L"ВыгрузитьТаблицу", {Value(id), Value(table), Value()});
    ASSERT_HR(upload.hr, S_OK);
    // The overall result is false as soon as a row fails, although the good rows have been
    // written; the outcome of each has to be read from the returned table.
    EXPECT_FALSE(upload.result.boolean()) << "one row failed";
    EXPECT_EQ(lastError(host).first, 6);
    const auto result = parseXml(narrow(upload.params[2].text()));
    ASSERT_TRUE(result.root) << result.error;
    // The result has one row for each uploaded row, in the same order, so the indexes below match
    // the table above.
    ASSERT_EQ(result.root->children.size(), 5u);
    const XmlElement& written = result.root->children[0];
    EXPECT_EQ(*written.attribute("Status"), "ok");
    EXPECT_EQ(*written.attribute("NewEPC"), "3034257BF7194E4000001A85");
    const XmlElement& absent = result.root->children[1];
    EXPECT_EQ(*absent.attribute("Status"), "error");
    EXPECT_NE(absent.attribute("Error")->find("no tag with EPC AAAABBBBCCCCDDDDEEEEFFFF"), std::string::npos)
        << *absent.attribute("Error");
    EXPECT_EQ(*result.root->children[2].attribute("Status"), "ok") << "a one-word EPC, PC length 1";
    EXPECT_EQ(*result.root->children[3].attribute("Status"), "ok");
    EXPECT_EQ(*result.root->children[3].attribute("GTIN"), "80614141123458");
    const XmlElement& badGtin = result.root->children[4];
    EXPECT_EQ(*badGtin.attribute("Status"), "error");
    EXPECT_NE(badGtin.attribute("Error")->find("check digit"), std::string::npos) << *badGtin.attribute("Error");

    // Drops the rows gathered so far, so that the download shows the tags under their present
    // EPCs.
    ASSERT_TRUE(host.call(L"ClearTable", {Value(id)}).result.boolean());
    const auto rows = download(host, id);
    EXPECT_TRUE(rows.count("3034257BF7194E4000001A85"));
    EXPECT_FALSE(rows.count("E2000017220A012345678902"));
    ASSERT_TRUE(rows.count("ABCD"));
    // The write has to change the PC word along with the EPC: 0x0800 starts with 00001, one word,
    // which matches the four hex digits of ABCD.
    EXPECT_EQ(*rows.at("ABCD").attribute("PC"), "0800");
    EXPECT_TRUE(rows.count("E2000017220A012345678901")) << "the other tags are untouched";
    // GTIN 80614141123458, serial 42, filter 3, the parameter's prefix length 7.
    ASSERT_TRUE(rows.count("3074257BF7194E400000002A"));
    // Traced through the EPC: header 30 is SGTIN-96; the next byte, 74, is 011 101 00 in bits, so
    // filter 3 and partition 5, which stands for a 7-digit company prefix; the final 2A is 42.
    EXPECT_EQ(*rows.at("3074257BF7194E400000002A").attribute("Serial"), "42");

    // Broken XML fails the call as a whole with code 5, unlike code 6 above, where the table was
    // read but rows in it failed.
    const Call notXml = host.call(L"UploadTable", {Value(id), Value(L"<Tags><Tag EPC='01'"), Value()});
    EXPECT_FALSE(notXml.result.boolean());
    EXPECT_EQ(lastError(host).first, 5);
}

TEST_F(DriverTest, AReaderThatDropsTheLinkRaisesLinkLostThenLinkRestoredAndReadsResume) {
    AddInHost host;
    configure(host, {{L"Events", Value(true)}});
    const std::wstring id = open(host);
    ASSERT_TRUE(pumpUntil([&] { return eventsNamed(host, L"TagRead") >= 4; }, 5000));
    ASSERT_TRUE(control.ok("disconnect"));
    ASSERT_TRUE(pumpUntil([&] { return eventsNamed(host, L"LinkRestored") >= 1; }, 8000));
    // Collects everything that is not a TagRead, so the exact comparison also rules out a second
    // LinkLost, a wrong order or some other event. Both must carry the device id.
    std::vector<std::wstring> link;
    for (const auto& event : host.connection.events)
        if (event.message != L"TagRead") link.push_back(event.message + L" " + event.data);
    EXPECT_EQ(link, (std::vector<std::wstring>{L"LinkLost " + id, L"LinkRestored " + id}));
    host.connection.events.clear();
    // Known tags raise no new event, so without this clearing the wait below could not show that
    // reading goes on over the restored link.
    ASSERT_TRUE(host.call(L"ClearTable", {Value(id)}).result.boolean());
    EXPECT_TRUE(pumpUntil([&] { return eventsNamed(host, L"TagRead") >= 4; }, 5000)) << "reads resume";
}

// Counts this process's threads. The thread snapshot covers the whole system whatever process id
// is passed, hence the comparison of the owner for each entry.
size_t threadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

// Ends the host without closing the device, as a platform that just shuts down would, and checks
// that references, module and threads are all given up.
TEST_F(DriverTest, DoneAndReleaseWithADeviceOpenEndItsThreadsAndTheModuleUnloads) {
    const size_t before = threadsOfThisProcess();
    {
        // The inner scope destroys the host before the unload is requested; a reference still held
        // would keep the modules loaded.
        AddInHost host;
        configure(host, {{L"Events", Value(true)}});
        open(host);
        // Waiting for a tag makes sure the inventory is really running when Done comes.
        ASSERT_TRUE(pumpUntil([&] { return eventsNamed(host, L"TagRead") >= 1; }, 5000));
        EXPECT_GT(threadsOfThisProcess(), before);
        // The test's own, the bridge's and the driver's (its IAsyncEvent).
        EXPECT_REF(static_cast<IDispatch*>(&host.connection), 3);
        ASSERT_HR(host.done(), S_OK);
        EXPECT_EQ(host.connection.m_refCount, 1u) << "the connection is given back";
    }
    // A delay of 0 asks COM to unload without its usual grace period. Only a module that reports
    // it can be unloaded goes, so an object left behind would show up in the check below.
    CoFreeUnusedLibrariesEx(0, 0);
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_EQ(GetModuleHandleW(L"Orvalis.RfidDriver.dll"), nullptr);
    // Threads may need a moment to finish, so the count is polled for up to two seconds instead of
    // being read once.
    EXPECT_TRUE(pumpUntil([&] { return threadsOfThisProcess() <= before; }, 2000))
        << threadsOfThisProcess() << " threads, " << before << " before";
}

}  // namespace
