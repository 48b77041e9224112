// Every exported function that takes a pointer, called with each of its
// pointers null in turn, against the virtual reader over 127.0.0.1 TCP: the
// call returns its own failure result, says refusal 6 and names the
// argument, sends nothing to the reader and writes nothing. The same call
// with every pointer given reaches the reader, so the table's calls are real.
// Where a null means something (a pointer to no bytes, the end of the trace)
// the call still does what the header says.
//
// The table is held against tavoro.h (every export with a pointer argument
// has its row, listing those arguments by the header's names) and against
// the Windows export table, so a new export cannot pass by it. Runs natively
// over libtavoro.so and under Wine over Tavoro.dll.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exported_text.h"
#include "sim_control.h"
#include "tavoro.h"

namespace {

using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;
using tavoro::test::statValue;
using Names = std::vector<std::string>;

// Runs one table of calls in two ways: once with real buffers for each pointer, then once per
// pointer with that one replaced by null. A row's call never holds pointers itself; it asks an
// Args for them by name, and Args decides which name yields null and remembers what was asked for.
// The fixture resets the virtual reader and connects for each test, and its count of received
// bytes, read before and after a call, tells whether anything was sent. Two further tests compare
// the table and the parsed header with each other and with the module definition text.
constexpr uint8_t kUnwritten = 0xEE;
constexpr int32_t kArgumentInvalid = TAVORO_REFUSAL_ARGUMENT_INVALID;

// The pointer arguments of one call. Each has a buffer of its own: inputs
// hold zeros (an all-zero password opens every tag of the virtual reader),
// outputs a sentinel that shows any write. The one named `nullName` is
// passed as null.
class Args {
public:
    // The name has to be spelled as the row's call asks for it; a name that is never asked for
    // leaves all the pointers real.
    explicit Args(std::string nullName = "") : null_(std::move(nullName)) {}

    // The pointer stays valid as long as this Args lives. The buffer is filled afresh with the
    // sentinel at each request, so ask before the call under test, not after it.
    template <typename T>
    T* out(const std::string& name) {
        return static_cast<T*>(slot(name, true));
    }
    template <typename T = uint8_t>
    const T* in(const std::string& name) {
        return static_cast<const T*>(slot(name, false));
    }
    // A filter length that makes the call read its filter bytes only when
    // they are the null argument; otherwise the filter is empty and any tag
    // answers, so that the call goes as far as its outputs.
    uint32_t filterBits() const { return null_ == "filterData" ? 8 : 0; }

    // The names asked for, sorted: a call's arguments are evaluated in no set order.
    Names used() const {
        // Sorts a copy, so order_ keeps the order of the requests. A name asked for twice stays in
        // twice and makes the comparison with the row fail.
        Names names = order_;
        std::sort(names.begin(), names.end());
        return names;
    }
    // Looks at whole buffers, so a write past the expected length, but within the 2048 bytes, is
    // seen too. Input buffers hold zeros and are skipped. The nulled output's own buffer was never
    // passed on and still holds the sentinel.
    bool outputsUnwritten() const {
        for (const auto& [name, buffer] : buffers_)
            if (buffer.output && std::any_of(buffer.bytes.begin(), buffer.bytes.end(),
                                             [](uint8_t b) { return b != kUnwritten; }))
                return false;
        return true;
    }

private:
    struct Buffer {
        // The alignment lets the same bytes serve as uint8_t, int32_t or uint32_t, whichever type
        // out() or in() casts them to.
        alignas(8) std::array<uint8_t, 2048> bytes;
        bool output;
    };
    // Does the work of both out() and in(). The name is recorded even when null is returned, so
    // used() gives the same list whichever pointer is missing.
    void* slot(const std::string& name, bool output) {
        order_.push_back(name);
        // A std::map never moves its elements, so pointers handed out earlier in the same call
        // survive the insertion of later names.
        Buffer& buffer = buffers_[name];
        buffer.output = output;
        buffer.bytes.fill(output ? kUnwritten : 0);
        return name == null_ ? nullptr : buffer.bytes.data();
    }
    std::string null_;
    std::map<std::string, Buffer> buffers_;
    Names order_;
};

// One export and how to call it. The call must take each pointer from Args exactly once, under the
// names in `pointers`, and must hand its export otherwise acceptable values, so that the null is
// the one thing there is to refuse.
struct Row {
    const char* name;
    int32_t failure;   // the export's own failure result
    Names pointers;    // its pointer arguments, in the header's order and names
    std::function<int32_t(Args&)> call;
    // Set to false where a complete call is not expected to raise the reader's byte count: the two
    // that open a link, and UHF_GetReceived_EX. For the other rows the count has to grow.
    bool sendsToReader = true;  // with every pointer given
};

// googletest prints a failing parameter with this; without it the message would show the raw bytes
// of the Row.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

// Shorthand for the argument most tag calls share. It still goes through Args, so it is recorded
// and can be nulled like the others.
const uint8_t* password(Args& a) { return a.in("accessPassword"); }

// Built on first use inside the function, so it is ready whenever googletest asks for the
// parameters, whatever the order of static initialisation.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Link
        {"TCPConnect", TAVORO_TCP_CONNECT_FAILED, {"address"},
         [](Args& a) {
             // The slot's zeros would read as an empty address, so the buffer only decides between
             // the real address and null.
             const char* address = a.in<char>("address") ? "127.0.0.1" : nullptr;
             // The endpoints are dereferenced without a check here; the fixture's SetUp has
             // already stopped the test if there are none.
             return TCPConnect(address, SimEndpoints::fromEnvironment()->tcpPort);
         },
         false},
#if !defined(_WIN32)
        {"ComOpenPath", -1, {"devicePath"},
         [](Args& a) { return ComOpenPath(a.in<char>("devicePath") ? "/nonexistent/tty" : nullptr); },
         false},
#endif
        // Inventory
        {"UHFInventorySingle", -1, {"length", "data"},
         [](Args& a) { return UHFInventorySingle(a.out<uint8_t>("length"), a.out<uint8_t>("data")); }},
        {"UHF_GetReceived_EX", -1, {"length", "record"},
         [](Args& a) { return UHF_GetReceived_EX(a.out<int32_t>("length"), a.out<uint8_t>("record")); },
         false},
        // Identity and status
        {"UHFGetHardwareVersion", -1, {"text7"},
         [](Args& a) { return UHFGetHardwareVersion(a.out<uint8_t>("text7")); }},
        {"UHFGetSoftwareVersion", -1, {"text10"},
         [](Args& a) { return UHFGetSoftwareVersion(a.out<uint8_t>("text10")); }},
        {"UHFGetDeviceID", -1, {"deviceId"}, [](Args& a) { return UHFGetDeviceID(a.out<uint32_t>("deviceId")); }},
        {"UHFGetTemperature", -1, {"temperature"},
         [](Args& a) { return UHFGetTemperature(a.out<int32_t>("temperature")); }},
        // RF and air interface
        {"UHFGetPower", -1, {"power"}, [](Args& a) { return UHFGetPower(a.out<uint8_t>("power")); }},
        {"UHFSetJumpFrequency", -1, {"frequencies"},
         [](Args& a) { return UHFSetJumpFrequency(2, a.in<int32_t>("frequencies")); }},
        {"UHFGetJumpFrequency", -1, {"frequencies"},
         [](Args& a) { return UHFGetJumpFrequency(a.out<int32_t>("frequencies")); }},
        {"UHFGetGen2", -1,
         {"field1", "field2", "field3", "field4", "field5", "field6", "field7", "field8", "field9", "field10",
          "field11", "field12", "field13", "field14"},
         [](Args& a) {
             uint8_t* f[14];
             // Index 0 asks for field1 and index 13 for field14, the names the row lists. Filling
             // an array first keeps the fourteen requests out of the argument list.
             for (int i = 0; i < 14; ++i) f[i] = a.out<uint8_t>("field" + std::to_string(i + 1));
             return UHFGetGen2(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12],
                               f[13]);
         }},
        {"UHFGetCW", -1, {"cw"}, [](Args& a) { return UHFGetCW(a.out<uint8_t>("cw")); }},
        {"UHFSetANT", -1, {"antennas2"}, [](Args& a) { return UHFSetANT(1, a.in("antennas2")); }},
        {"UHFGetANT", -1, {"antennas2"}, [](Args& a) { return UHFGetANT(a.out<uint8_t>("antennas2")); }},
        {"UHFGetRegion", -1, {"region"}, [](Args& a) { return UHFGetRegion(a.out<uint8_t>("region")); }},
        {"UHFGetANTWorkTime", -1, {"workTime"},
         [](Args& a) { return UHFGetANTWorkTime(1, a.out<int32_t>("workTime")); }},
        {"UHFGetRFLink", -1, {"rfLink"}, [](Args& a) { return UHFGetRFLink(a.out<uint8_t>("rfLink")); }},
        // Inventory behaviour modes
        {"UHFGetFastID", -1, {"value"}, [](Args& a) { return UHFGetFastID(a.out<uint8_t>("value")); }},
        {"UHFGetTagfocus", -1, {"value"}, [](Args& a) { return UHFGetTagfocus(a.out<uint8_t>("value")); }},
        {"UHFGetDualSingelMode", -1, {"mode"},
         [](Args& a) { return UHFGetDualSingelMode(a.out<uint8_t>("mode")); }},
        {"UHFSetFilter", -1, {"filterData"},
         [](Args& a) { return UHFSetFilter(0, 1, 32, 8, a.in("filterData")); }},
        {"UHFGetEPCTIDMode", -1, {"mode"}, [](Args& a) { return UHFGetEPCTIDMode(a.out<uint8_t>("mode")); }},
        {"UHFGetTemperatureProtect", -1, {"value"},
         [](Args& a) { return UHFGetTemperatureProtect(a.out<uint8_t>("value")); }},
        {"UHFGetTempVal", -1, {"value"}, [](Args& a) { return UHFGetTempVal(a.out<uint8_t>("value")); }},
        {"UHFGetProtocolType", -1, {"type"}, [](Args& a) { return UHFGetProtocolType(a.out<uint8_t>("type")); }},
        // Network, work mode and I/O
        {"UHFSetIp", -1, {"address4", "port2"}, [](Args& a) { return UHFSetIp(a.in("address4"), a.in("port2")); }},
        {"UHFGetIp", -1, {"address4", "port2"},
         [](Args& a) { return UHFGetIp(a.out<uint8_t>("address4"), a.out<uint8_t>("port2")); }},
        {"UHFSetDestIp", -1, {"address4", "port2"},
         [](Args& a) { return UHFSetDestIp(a.in("address4"), a.in("port2")); }},
        {"UHFGetDestIp", -1, {"address4", "port2"},
         [](Args& a) { return UHFGetDestIp(a.out<uint8_t>("address4"), a.out<uint8_t>("port2")); }},
        {"UHFGetWorkMode", -1, {"mode"}, [](Args& a) { return UHFGetWorkMode(a.out<uint8_t>("mode")); }},
        {"UHFGetBeep", -1, {"beep"}, [](Args& a) { return UHFGetBeep(a.out<uint8_t>("beep")); }},
        {"UHFGetIOControl", -1, {"io2"}, [](Args& a) { return UHFGetIOControl(a.out<uint8_t>("io2")); }},
        // Tag memory access: the first tag in the field, EPC bank (the user
        // bank for writes), two words.
        {"UHFReadData", -1, {"accessPassword", "filterData", "outData", "outLength"},
         [](Args& a) {
             // With filterData null the filter is 8 bits long and its bytes are needed, so the
             // null must be refused. With another pointer null it is 0 bits long and cannot be the
             // cause of the refusal. filterBits() makes no request of its own and does not show up
             // in used().
             return UHFReadData(password(a), 1, 32, a.filterBits(), a.in("filterData"), 1, 2, 2,
                                a.out<uint8_t>("outData"), a.out<uint32_t>("outLength"));
         }},
        {"UHFWriteData", -1, {"accessPassword", "filterData", "writeData"},
         [](Args& a) {
             return UHFWriteData(password(a), 1, 32, a.filterBits(), a.in("filterData"), 3, 0, 2,
                                 a.in("writeData"));
         }},
        {"UHFLockTag", TAVORO_LOCK_FAILED, {"accessPassword", "filterData", "lockCode3"},
         [](Args& a) {
             // The braces make the conversion to the row's int32_t a compile error should the
             // export's return type ever be one that could lose values.
             return int32_t{UHFLockTag(password(a), 1, 32, a.filterBits(), a.in("filterData"), a.in("lockCode3"))};
         }},
        {"UHFKillTag", -1, {"killPassword", "filterData"},
         [](Args& a) { return UHFKillTag(a.in("killPassword"), 1, 32, a.filterBits(), a.in("filterData")); }},
        {"UHFBlockWriteData", -1, {"accessPassword", "filterData", "writeData"},
         [](Args& a) {
             return UHFBlockWriteData(password(a), 1, 32, a.filterBits(), a.in("filterData"), 3, 0, 2,
                                      a.in("writeData"));
         }},
        {"UHFBlockEraseData", -1, {"accessPassword", "filterData"},
         [](Args& a) { return UHFBlockEraseData(password(a), 1, 32, a.filterBits(), a.in("filterData"), 3, 0, 2); }},
        {"UHFBlockPermalock", -1, {"accessPassword", "filterData", "mask"},
         [](Args& a) {
             // The mask is asked for as an output, so it starts as the sentinel and is also
             // checked for writes when another pointer is null.
             return UHFBlockPermalock(password(a), 1, 32, a.filterBits(), a.in("filterData"), 0, 3, 0, 1,
                                      a.out<uint8_t>("mask"));
         }},
        {"UHFSetQT", -1, {"accessPassword", "filterData"},
         [](Args& a) { return UHFSetQT(password(a), 1, 32, a.filterBits(), a.in("filterData"), 1); }},
        {"UHFGetQT", -1, {"accessPassword", "filterData", "qtValue"},
         [](Args& a) {
             return UHFGetQT(password(a), 1, 32, a.filterBits(), a.in("filterData"), a.out<uint8_t>("qtValue"));
         }},
        {"UHFReadQT", -1, {"accessPassword", "filterData", "outData", "outLength"},
         [](Args& a) {
             // The length is a single byte here, while UHFReadData above takes a uint32_t; the
             // type given to out() has to follow the export.
             return UHFReadQT(password(a), 1, 32, a.filterBits(), a.in("filterData"), 0, 1, 2, 2,
                              a.out<uint8_t>("outData"), a.out<uint8_t>("outLength"));
         }},
        {"UHFWriteQT", -1, {"accessPassword", "filterData", "writeData"},
         [](Args& a) {
             return UHFWriteQT(password(a), 1, 32, a.filterBits(), a.in("filterData"), 0, 3, 0, 2,
                               a.in("writeData"));
         }},
        {"UHFDeactivate", -1, {"accessPassword", "filterData"},
         [](Args& a) { return UHFDeactivate(1, password(a), 1, 32, a.filterBits(), a.in("filterData")); }},
        {"UHFGBTagLock", -1, {"accessPassword", "filterData"},
         [](Args& a) { return UHFGBTagLock(password(a), 1, 32, a.filterBits(), a.in("filterData"), 1, 2, 3); }},
    };
    return table;
}

// Exports whose null pointer has a meaning of its own; each has its case below.
const std::set<std::string> kNullHasAMeaning = {"TavoroSetTrace", "TavoroGetLastCallDetail",
                                                "TavoroGetLinkState"};

// ---- The table against the header and the export table ----------------------

std::string withoutComments(const std::string& text) {
    // Comments go first because a comma, star or parenthesis inside one would upset the splitting
    // of arguments later. Each becomes a space, so the words on either side do not run together.
    // Block comments need [\s\S], as a dot does not match a line break.
    return std::regex_replace(std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " "),
                              std::regex(R"(//[^\n]*)"), " ");
}

// Every function tavoro.h declares (without the Linux-only ones under Wine),
// with the names of its pointer arguments.
std::map<std::string, Names> declaredExports() {
    std::string header = withoutComments(tavoro::test::kTavoroHeaderText);
#if defined(_WIN32)
    // The header is read as plain text, so the preprocessor has not dropped this part. The match
    // ends at the first #endif, so such a block must not contain another conditional. The table
    // leaves out ComOpenPath on the same condition, which keeps both sides equal.
    header = std::regex_replace(header, std::regex(R"(#if !defined\(_WIN32\)[\s\S]*?#endif)"), " ");
#endif
    std::map<std::string, Names> exports;
    // Group 1 is the name and group 2 the arguments. From "TAVORO_API int32_t TAVORO_CALL
    // UHFGetPower(uint8_t* power)" they are "UHFGetPower" and "uint8_t* power". Group 2 ends at
    // the first closing parenthesis, so an argument with parentheses of its own is read only up to
    // there.
    const std::regex declaration(R"(TAVORO_API\s+[\w\s\*]+?\s+TAVORO_CALL\s+(\w+)\s*\(([^)]*)\))");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
        Names pointers;
        std::stringstream arguments((*it)[2].str());
        for (std::string argument; std::getline(arguments, argument, ',');) {
            // A star is what marks a pointer; one behind a typedef has none and counts as a plain
            // value.
            if (argument.find('*') == std::string::npos) continue;
            std::smatch name;
            // The last word is the name: "const uint8_t* filterData" gives "filterData". An
            // unnamed argument gives an empty name, which then differs from the row's.
            std::regex_search(argument, name, std::regex(R"((\w+)\s*$)"));
            pointers.push_back(name[1]);
        }
        // Functions without pointers are entered too, with an empty list, because the check
        // against the export table needs every name.
        exports[(*it)[1]] = pointers;
    }
    return exports;
}

// Compares in both directions: rows are struck off as their declarations are met, and what is left
// over at the end has no declaration.
TEST(NullPointerTable, HasARowForEveryExportWithAPointerListingItsPointersByName) {
    const std::map<std::string, Names> exports = declaredExports();
    // If the pattern stopped matching, every row would be reported as undeclared; stopping here
    // gives the real cause once.
    ASSERT_GT(exports.size(), 70u) << "tavoro.h was not read";
    std::map<std::string, Names> table;
    for (const Row& row : rows()) table[row.name] = row.pointers;
    for (const auto& [name, pointers] : exports) {
        if (pointers.empty() || kNullHasAMeaning.count(name)) continue;
        auto row = table.find(name);
        if (row == table.end()) {
            ADD_FAILURE() << name << " takes pointers and has no row in the null-pointer table";
            continue;
        }
        // The vectors are compared in order, so a row that lists the right names in another order
        // fails as well.
        EXPECT_EQ(row->second, pointers) << name << ": the row's pointers are not the header's";
        // Struck off even after a mismatch, so that one wrong row is not reported a second time
        // below. The loop runs over exports, so erasing from table is harmless to it.
        table.erase(row);
    }
    for (const auto& [name, pointers] : table) ADD_FAILURE() << name << " has a row but no declaration";
}

// Checks one direction only: a name in the definition text that the header does not declare is not
// reported.
TEST(NullPointerTable, CoversTheWindowsExportTableToo) {
    std::set<std::string> defined;
    std::stringstream def(tavoro::test::kTavoroDefText);
    bool inExports = false;
    for (std::string line; std::getline(def, line);) {
        // Lines ahead of EXPORTS are ignored. The keyword itself is not taken for an export,
        // because the pattern below wants leading white space.
        if (line.rfind("EXPORTS", 0) == 0) inExports = true;
        std::smatch name;
        // The whole line must be one indented word, so an entry with an ordinal or an alias would
        // not be collected. The trailing white space allowed for includes a carriage return.
        if (inExports && std::regex_match(line, name, std::regex(R"(\s+(\w+)\s*)"))) defined.insert(name[1]);
    }
    for (const auto& [name, pointers] : declaredExports()) {
        // Needed in the native run, where the declaration is kept; under Wine declaredExports()
        // has already dropped it.
        if (name == "ComOpenPath") continue;  // Linux only
        EXPECT_TRUE(defined.count(name)) << name << " is declared but not in tavoro.def";
    }
}

// ---- Against the virtual reader ----------------------------------------------

class NullPointer : public testing::TestWithParam<Row> {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may count on both the
    // control channel and the reader link.
    void SetUp() override {
        const auto at = SimEndpoints::fromEnvironment();
        ASSERT_TRUE(at) << "no virtual reader ($TAVORO_SIM_READY)";
        ASSERT_TRUE(control_.connect(at->controlPort)) << "no control channel";
        // Rows write, lock and kill tags, so the reset comes before each test's connection to keep
        // one row's effects from the next.
        ASSERT_EQ(control_.command("reset"), "ok");
        ASSERT_EQ(TCPConnect("127.0.0.1", at->tcpPort), 0);
    }
    // Runs even when SetUp gave up early, so the disconnect can come without a connection.
    void TearDown() override { TCPDisconnect(); }

    // Asked over the control channel, apart from the link under test. The equality checks depend
    // on such questions not being counted themselves.
    uint64_t bytesIn() { return statValue(control_.command("stats"), "bytes-in"); }

    SimControl control_;
};

// Tells of the latest library call, so read it before making another one that could replace the
// record.
TavoroCallDetail lastDetail() {
    TavoroCallDetail detail;
    TavoroGetLastCallDetail(&detail);
    return detail;
}

TEST_P(NullPointer, IsRefusedBeforeAnythingIsSentAndNothingIsWritten) {
    const Row& row = GetParam();
    {
        Args given;
        const uint64_t before = bytesIn();
        // The result is ignored on purpose: opening /nonexistent/tty, for one, is not meant to
        // succeed. Only the pointers used and the bytes sent matter in this part.
        row.call(given);
        Names listed = row.pointers;
        // Sorted as text, like used(), so "field10" comes before "field2" on both sides.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(given.used(), listed) << "the row's call does not pass each of its pointers once";
        if (row.sendsToReader) {
            EXPECT_GT(bytesIn(), before) << "with every pointer given the call sends nothing";
        }
    }
    for (const std::string& pointer : row.pointers) {
        SCOPED_TRACE(pointer + " null");
        // Fresh buffers for each pointer, so neither the complete call's outputs nor an earlier
        // round's can be mistaken for writes of this one.
        Args args(pointer);
        const uint64_t before = bytesIn();
        EXPECT_EQ(row.call(args), row.failure);
        const TavoroCallDetail detail = lastDetail();
        EXPECT_EQ(detail.refusal, kArgumentInvalid);
        // rfind from position 0 tests the beginning only: with filterData null the text must start
        // "filterData is a null pointer" and may go on freely. This also proves that the right
        // argument was blamed.
        EXPECT_EQ(std::string(TavoroGetLastCallReason()).rfind(pointer + " is a null pointer", 0), 0u)
            << TavoroGetLastCallReason();
        EXPECT_EQ(bytesIn(), before) << "sent to the reader";
        // For UHFReadData with outLength null, for example, outData must still be all sentinel:
        // the check has to come before the first write, not between two.
        EXPECT_TRUE(args.outputsUnwritten()) << "an output was written";
    }
}

// The export's name becomes the end of the test's name, so a single row can be picked with a
// filter. googletest wants these names unique and made of letters, digits and underscores, so an
// export can have just one row.
INSTANTIATE_TEST_SUITE_P(EveryExport, NullPointer, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- Where a null means something --------------------------------------------

class NullWithAMeaning : public NullPointer {};

// A call with its nulls written out, and the result it must return. No Args is involved, since
// nothing is swapped here; the calls capture the test's locals by reference and must not outlive
// them.
struct MeaningfulNull {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
};

// Uses TEST_F on a parameterised fixture, which works as long as GetParam() is not called. Each
// null goes with a count of zero, so there is nothing to read or write through it.
TEST_F(NullWithAMeaning, PointersToNoBytesMayBeNullAndTheCallIsSent) {
    const uint8_t zeros[4] = {};
    // Both lengths start at 0xEE, so the zeros expected at the end can only have been written by
    // the two read calls.
    uint32_t length32 = kUnwritten;
    uint8_t length8 = kUnwritten;
    const MeaningfulNull cases[] = {
        {"UHFSetFilter without filter bits", [] { return UHFSetFilter(0, 1, 32, 0, nullptr); }, 0},
        {"UHFSetJumpFrequency of no entries", [] { return UHFSetJumpFrequency(0, nullptr); }, 0},
        {"UHFGetQT without a filter", [&] { uint8_t v; return UHFGetQT(zeros, 1, 32, 0, nullptr, &v); }, 0},
        {"UHFReadData of no words",
         [&] { return UHFReadData(zeros, 1, 32, 0, nullptr, 1, 2, 0, nullptr, &length32); }, 0},
        {"UHFReadQT of no words",
         [&] { return UHFReadQT(zeros, 1, 32, 0, nullptr, 0, 1, 2, 0, nullptr, &length8); }, 0},
        {"UHFWriteData of no words", [&] { return UHFWriteData(zeros, 1, 32, 0, nullptr, 3, 0, 0, nullptr); }, 0},
        {"UHFBlockWriteData of no words",
         [&] { return UHFBlockWriteData(zeros, 1, 32, 0, nullptr, 3, 0, 0, nullptr); }, 0},
        {"UHFWriteQT of no words", [&] { return UHFWriteQT(zeros, 1, 32, 0, nullptr, 0, 3, 0, 0, nullptr); }, 0},
        {"UHFBlockPermalock of no mask words",
         [&] { return UHFBlockPermalock(zeros, 1, 32, 0, nullptr, 0, 3, 0, 0, nullptr); }, 0},
    };
    for (const MeaningfulNull& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = bytesIn();
        EXPECT_EQ(c.call(), c.result);
        // A result of 0 alone would not show that the record of the call is free of an argument
        // refusal too.
        EXPECT_NE(lastDetail().refusal, kArgumentInvalid);
        // Zero words must not be answered inside the library: the request still has to go out to
        // the reader.
        EXPECT_GT(bytesIn(), before) << "not sent";
    }
    EXPECT_EQ(length32, 0u);
    EXPECT_EQ(length8, 0u);
}

TEST_F(NullWithAMeaning, TheDiagnosticsIgnoreANullAndTheTraceEndsOnIt) {
    uint8_t value;
    // Leaves a known refusal on record for the two null queries below to preserve. It is an ASSERT
    // because the later check means nothing without it.
    ASSERT_EQ(UHFGetTemperatureProtect(nullptr), -1);
    TavoroGetLastCallDetail(nullptr);
    TavoroGetLinkState(nullptr);
    // The refusal is still there to be read: the null asks changed nothing.
    EXPECT_EQ(lastDetail().refusal, kArgumentInvalid);
    EXPECT_EQ(TavoroSetTrace(nullptr), 0);
    // The same export that was refused above succeeds with a real pointer, so neither the refusal
    // nor the null trace has left the link unusable.
    EXPECT_EQ(UHFGetTemperatureProtect(&value), 0);
}

}  // namespace
