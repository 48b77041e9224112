// tavoro::Reader against one virtual reader: endpoints, what an Error
// carries and says, tag memory through the API, commands refused while an
// inventory runs, and one Reader called from several threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reader/cpp/tavoro_reader.h"
#include "ipv6_relay.h"
#include "sim_control.h"

namespace tavoro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// ---- Endpoint::parse -----------------------------------------------------------

struct ParseCase {
    const char* text;
    Endpoint::Kind kind;
    const char* host;  // Tcp: host; Serial: device
    // Serial rows carry 0 here, because the parsed port is compared for both kinds: "COM5" must
    // come back with port 0.
    uint16_t port;
};

TEST(EndpointParse, TakesAddressesHostNamesAndDevicePaths) {
    // Colons alone do not make a Tcp endpoint: the by-path device holds several and must stay
    // Serial. The name "dock-3.example.com." keeps its trailing dot in the host, and the IPv6 rows
    // lose their brackets there, "[::1]:6000" giving host "::1".
    const ParseCase cases[] = {
        {"192.168.1.200:6000", Endpoint::Kind::Tcp, "192.168.1.200", 6000},
        {"127.0.0.1:1", Endpoint::Kind::Tcp, "127.0.0.1", 1},
        {"10.0.0.5:65535", Endpoint::Kind::Tcp, "10.0.0.5", 65535},
        {"reader.local:6000", Endpoint::Kind::Tcp, "reader.local", 6000},
        {"localhost:4001", Endpoint::Kind::Tcp, "localhost", 4001},
        {"dock-3.example.com.:6000", Endpoint::Kind::Tcp, "dock-3.example.com.", 6000},
        {"[::1]:6000", Endpoint::Kind::Tcp, "::1", 6000},
        {"[fd00::5]:4001", Endpoint::Kind::Tcp, "fd00::5", 4001},
        {"/dev/ttyUSB0", Endpoint::Kind::Serial, "/dev/ttyUSB0", 0},
        {"COM5", Endpoint::Kind::Serial, "COM5", 0},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0", Endpoint::Kind::Serial,
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0", 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const Result<Endpoint> parsed = Endpoint::parse(c.text);
        // Fatal, because the checks below reach into the parsed value. The error text is streamed
        // only when the check fails, so error() is not asked of a good result.
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(c.kind == Endpoint::Kind::Tcp ? parsed->host : parsed->device, c.host);
        EXPECT_EQ(parsed->port, c.port);
        // For an IPv6 row the host is stored as "::1", so text() has to put the brackets back to
        // give "[::1]:6000" again.
        EXPECT_EQ(parsed->text(), c.text) << "text() is what parse() takes back";
    }
}

// Each row pins both the error code and the wording, since the wording is what tells a user which
// part of the text to mend.
TEST(EndpointParse, RefusesTextSayingWhichPartIsWrong) {
    struct Refused {
        const char* text;
        const char* message;  // all of message()
    };
    const Refused cases[] = {
        {"192.168.1.200:0", "endpoint \"192.168.1.200:0\": port out of range (1 to 65535)"},
        {"192.168.1.200:65536", "endpoint \"192.168.1.200:65536\": port out of range (1 to 65535)"},
        {"192.168.1.200:1234567", "endpoint \"192.168.1.200:1234567\": port out of range (1 to 65535)"},
        {"192.168.1.200:", "endpoint \"192.168.1.200:\": no port after the colon"},
        {"192.168.1.200:60a0", "endpoint \"192.168.1.200:60a0\": the port \"60a0\" is not a number"},
        {"192.168.1.200:-1", "endpoint \"192.168.1.200:-1\": the port \"-1\" is not a number"},
        {"300.1.1.1:6000", "endpoint \"300.1.1.1:6000\": not an IPv4 address: a part of the address is above 255"},
        {"1.2.3:6000",
         "endpoint \"1.2.3:6000\": not an IPv4 address: the address is not four numbers 0 to 255 separated by dots"},
        {"10.0.0.010:6000", "endpoint \"10.0.0.010:6000\": not an IPv4 address: a part with leading zeros"},
        {"reader_1:6000", "endpoint \"reader_1:6000\": \"reader_1\" is not an IPv4 address or a host name"},
        {"-reader:6000", "endpoint \"-reader:6000\": \"-reader\" is not an IPv4 address or a host name"},
        {":6000", "endpoint \":6000\": no host before the port"},
        {"::1:6000", "endpoint \"::1:6000\": an IPv6 address is written in brackets: [::1]:PORT"},
        {"[::g]:6000", "endpoint \"[::g]:6000\": \"::g\" is not an IPv6 address"},
        {"[::1:6000", "endpoint \"[::1:6000\": an IPv6 address is written in brackets: [[::1]:PORT"},
        {"[::1]:", "endpoint \"[::1]:\": no port after the colon"},
        {"", "endpoint \"\": empty: give HOST:PORT or a serial device"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const Result<Endpoint> parsed = Endpoint::parse(c.text);
        ASSERT_FALSE(parsed) << parsed->text();
        EXPECT_EQ(parsed.error().code, Errc::InvalidArgument);
        // rfind with position 0 can match only at the very start, so the message has to begin with
        // the expected words; anything after them is not compared.
        EXPECT_EQ(parsed.error().message().rfind(c.message, 0), 0u) << parsed.error().message();
    }
    // A device path cut at a NUL byte would name another device.
    {
        // The length is given by hand: 12 characters of path, the NUL, and 2 more make 15. Built
        // from the bare literal, the view would end at the NUL and hold a valid device path.
        const Result<Endpoint> parsed = Endpoint::parse(std::string_view("/dev/ttyUSB0\0/x", 15));
        ASSERT_FALSE(parsed) << parsed->text();
        EXPECT_EQ(parsed.error().code, Errc::InvalidArgument);
        EXPECT_NE(parsed.error().message().find("NUL byte"), std::string::npos) << parsed.error().message();
    }
}

// ---- One virtual reader for the cases below ---------------------------------------

// The default tags: E2 00 00 17 22 0A 01 23 45 67 89 0N, N = 1..4; user
// banks of 32 zero words, passwords zero.
Bytes defaultEpc(int n) {
    // The tags differ in the last byte alone, so a filter must compare all 12 bytes to single one
    // out.
    return {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89, uint8_t(n)};
}
// Aims a command at one default tag by its whole EPC. Several tags are in the field, so a test
// that changes or checks a particular tag goes through this filter. Without a password argument
// the access carries a value-initialised Password.
TagAccess onTag(int n, Password password = {}) {
    TagAccess access;
    access.password = password;
    access.filter = TagFilter::epc(defaultEpc(n));
    return access;
}

// Polls about once a millisecond on the calling thread. The condition is tested before the clock,
// so one that already holds succeeds whatever the bound; a false return means it was still false
// at a check after which the bound had passed. A slow condition, such as one that asks the control
// channel, can overrun the bound by its own duration.
template <typename Condition>
bool eventually(Condition&& condition, milliseconds bound = milliseconds(10000)) {
    const auto end = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// One simulator process and one control channel serve the whole suite, while each test gets a
// fresh fixture object and with it a fresh Reader. State in the simulator therefore outlives a
// test, and SetUp has to reset it; the Reader goes with the fixture when the optional is
// destroyed.
class ReaderApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new test::SimProcess;
        control_ = new test::SimControl;
        std::string error;
        // FAIL returns from this function, so the ports are asked for only once the process has
        // started.
        if (!sim_->start({}, &error)) FAIL() << error;
        if (!control_->connect(sim_->endpoints().controlPort)) FAIL() << "no control channel";
    }
    static void TearDownTestSuite() {
        // The control client goes before the process it is connected to.
        delete control_;
        delete sim_;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->running());
        // Reset before connecting: an earlier test may have locked a bank, killed a tag or set a
        // stream rate, and frame counts start from the reset as well.
        ASSERT_TRUE(control_->ok("reset"));
        connect();
    }
    // Returns void because ASSERT_TRUE needs that. As the last step of SetUp, a fatal failure here
    // keeps the test body from running.
    void connect(ReaderOptions options = {}) {
        // The new link is made while reader_ still holds the old one, which emplace destroys
        // afterwards. A test that wants the old link gone first must reset reader_ before calling
        // this.
        Result<Reader> connected =
            Reader::connect(Endpoint::tcp("127.0.0.1", sim_->endpoints().tcpPort), std::move(options));
        ASSERT_TRUE(connected) << connected.error().message();
        reader_.emplace(std::move(connected).value());
    }

    static test::SimControl& control() { return *control_; }
    // Request frames the virtual reader has taken since the last reset.
    static uint64_t framesIn() {
        const std::string stats = control_->command("stats");
        // The leading space keeps the key from matching the tail of a longer one, and 11 is the
        // length of " frames-in=". stoull then stops at the first character that is no digit. A
        // missing key gives the largest uint64_t, which no real count reaches.
        const size_t at = stats.find(" frames-in=");
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(stats.substr(at + 11));
    }
    // Needs a connected reader_: after reader_.reset() a test must call connect() before using
    // this.
    Reader& reader() { return *reader_; }

    static test::SimProcess* sim_;
    static test::SimControl* control_;
    std::optional<Reader> reader_;
};
test::SimProcess* ReaderApi::sim_ = nullptr;
test::SimControl* ReaderApi::control_ = nullptr;

// ---- Errors ----------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    const char* fault;  // a fault rule for the next exchange, or null
    // Wrapped in std::function so that rows with differently typed results fit one table; errorOf
    // brings them all to an Error.
    std::function<Error(Reader&)> call;
    Errc code;
    // The command byte of the exchange, or 0 when the arguments were turned down before anything
    // was sent.
    uint8_t command;
    // 0 when an exchange took place, even if its reply was a refusal or unusable; -2 for no reply
    // and -4 for a reply to another command.
    int32_t transactionResult;
    // -1 when no status byte was received. A reply can fail and still carry one: the rows with a
    // wrong command code or a short reply expect 1.
    int32_t status;
    // -1 where the command has no tag error to give. A tag command that the reader itself refuses
    // expects 0, which keeps it apart from a refusal by the tag, such as 0x03.
    int32_t tagError;
    const char* words;  // part of message()
};

// Reduces any Result to its Error, dropping the value. Success becomes a default Error, whose code
// is Errc::Ok; the test with two stopping threads relies on that.
template <typename T>
Error errorOf(const Result<T>& result) {
    return result.ok() ? Error{} : result.error();
}

TEST_F(ReaderApi, ErrorsCarryStatusByteTagErrorAndSayWhatHappened) {
    // In the first row the bank has 32 words, 0 to 31, and a read of 4 from word 30 would need
    // words 30 to 33, so the tag answers 0x03. The rows with a fault rule produce what the default
    // tags cannot: silence, a foreign command code, a cut reply or a refusing reader.
    const ErrorCase cases[] = {
        {"read past the end of the bank", nullptr,
         [](Reader& r) { return errorOf(r.readMemory(MemoryBank::User, 30, 4)); }, Errc::ReplyRefused, 0x84, 0,
         0, 0x03, "read tag memory (0x84): the tag answered tag error 0x03 (past the end of the bank"},
        {"filter matching no tag", nullptr,
         [](Reader& r) {
             TagAccess access;
             access.filter = TagFilter::epc({0xDE, 0xAD, 0xBE, 0xEF});
             return errorOf(r.readMemory(MemoryBank::Epc, 2, 6, access));
         },
         Errc::ReplyRefused, 0x84, 0, 0, 0x09, "tag error 0x09 (no tag matches the filter)"},
        {"kill with an all-zero password", nullptr,
         [](Reader& r) { return errorOf(r.kill(Password{}, TagFilter::epc(defaultEpc(1)))); },
         Errc::ReplyRefused, 0x8A, 0, 0, 0x0A, "kill tag (0x8A): the tag answered tag error 0x0A (wrong password"},
        {"reader refuses", "cmd=34 next=1 status=00", [](Reader& r) { return errorOf(r.temperature()); },
         Errc::ReplyRefused, 0x34, 0, 0, -1, "temperature (0x34): the reader refused the command (status 0x00)"},
        {"tag command refused by the reader", "cmd=84 next=1 status=00",
         [](Reader& r) { return errorOf(r.readMemory(MemoryBank::Tid, 0, 2)); }, Errc::ReplyRefused, 0x84, 0, 0,
         0, "the reader refused the command (status 0x00)"},
        {"no reply", "cmd=34 next=1 silent", [](Reader& r) { return errorOf(r.temperature()); },
         Errc::Transaction, 0x34, -2, -1, -1, "temperature (0x34): no reply came"},
        {"reply to another command", "cmd=34 next=1 code=22", [](Reader& r) { return errorOf(r.temperature()); },
         Errc::Transaction, 0x34, -4, 1, -1, "the reply answered another command"},
        {"reply too short", "cmd=34 next=1 short=1", [](Reader& r) { return errorOf(r.temperature()); },
         Errc::ReplyUnusable, 0x34, 0, 1, -1, "too short"},
        {"odd byte count", nullptr,
         [](Reader& r) { return errorOf(r.writeMemory(MemoryBank::User, 0, {1, 2, 3})); }, Errc::InvalidArgument,
         0, 0, -1, -1, "write tag memory: the arguments cannot be sent; nothing was sent"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rules say next=1, so the row's own command uses the rule up. The temperature request
        // that follows in the same row, itself command 34, then meets no fault.
        if (c.fault) {
            ASSERT_TRUE(control().ok(std::string("fault ") + c.fault));
        }
        const Error error = c.call(reader());
        EXPECT_EQ(error.code, c.code) << error.message();
        EXPECT_EQ(error.command, c.command);
        EXPECT_EQ(error.transactionResult, c.transactionResult);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.tagError, c.tagError);
        EXPECT_NE(error.message().find(c.words), std::string::npos) << error.message();
        // A failed command leaves the link as it was: the next one is answered.
        EXPECT_TRUE(reader().temperature()) << "after " << c.name;
        EXPECT_EQ(reader().linkStatus().state, LinkState::Online);
    }
}

// ---- Tag memory -----------------------------------------------------------------------

struct MemoryCase {
    MemoryBank bank;
    // Counted in 16-bit words, not bytes, so data must hold an even number of bytes.
    uint16_t startWord;
    Bytes data;
};

// "localhost" comes from the hosts file: no name server is asked.
TEST_F(ReaderApi, AHostNameIsLookedUpAndConnectedTo) {
    // Drops the link SetUp made, so that the link under test is the only one this test holds to
    // the virtual reader.
    reader_.reset();
    const auto endpoint = Endpoint::parse("localhost:" + std::to_string(sim_->endpoints().tcpPort));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    Result<Reader> byName = Reader::connect(*endpoint);
    ASSERT_TRUE(byName) << byName.error().message();
    const Result<int32_t> degrees = byName->temperature();
    ASSERT_TRUE(degrees) << degrees.error().message();
    EXPECT_EQ(*degrees, 26);
    // The endpoint keeps the name it was given, not the address the lookup found.
    EXPECT_EQ(byName->endpoint().text(), endpoint->text());
}

// An IPv6 address (the virtual reader reached at [::1] through a relay), and
// a host name whose lookup finds nothing, named with the resolver's answer.
TEST_F(ReaderApi, AnIPv6AddressIsConnectedToAndANameNotFoundIsNamed) {
    reader_.reset();
    test::Ipv6Relay relay;
    std::string error;
    // The skip leaves the whole test, so the lookup failure further down is not checked on such a
    // machine either.
    if (!relay.start(sim_->endpoints().tcpPort, &error)) GTEST_SKIP() << "this machine has no IPv6 loopback: " << error;
    const auto endpoint = Endpoint::parse("[::1]:" + std::to_string(relay.port()));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    Result<Reader> overIPv6 = Reader::connect(*endpoint);
    ASSERT_TRUE(overIPv6) << overIPv6.error().message();
    const Result<int32_t> degrees = overIPv6->temperature();
    ASSERT_TRUE(degrees) << degrees.error().message();
    EXPECT_EQ(*degrees, 26);
    // Shows that the exchange went through the relay, and that one connection was enough.
    EXPECT_EQ(relay.connections(), 1u);
    EXPECT_EQ(overIPv6->endpoint().text(), "[::1]:" + std::to_string(relay.port()));

    ReaderOptions quick;
    quick.connectTimeout = std::chrono::milliseconds(500);
    // The top-level domain .invalid is reserved and never registered, so the lookup cannot succeed
    // by chance. The shortened time-out keeps the failure quick.
    const Result<Reader> nowhere = Reader::connect(Endpoint::tcp("no-such-reader.invalid", 6000), quick);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, Errc::ConnectFailed);
    EXPECT_NE(nowhere.error().message().find("no address found for no-such-reader.invalid"), std::string::npos)
        << nowhere.error().message();
}

// Tag 2 is written and tag 1 is the witness: it is read before and after, and the two readings are
// compared with each other, so the test need not know what the bank held.
TEST_F(ReaderApi, WrittenMemoryReadsBackOnTheChosenTagOnly) {
    const MemoryCase cases[] = {
        {MemoryBank::User, 0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
        {MemoryBank::User, 28, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},  // the bank's last words
        {MemoryBank::Reserved, 0, {0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE("bank " + std::to_string(int(c.bank)) + " word " + std::to_string(c.startWord));
        // Eight bytes make 4 words; in the second row, words 28 to 31 end exactly at the end of
        // the 32-word bank.
        const auto words = static_cast<uint16_t>(c.data.size() / 2);
        const Result<Bytes> before = reader().readMemory(c.bank, c.startWord, words, onTag(1));
        ASSERT_TRUE(before) << before.error().message();
        Result<void> written = reader().writeMemory(c.bank, c.startWord, c.data, onTag(2));
        ASSERT_TRUE(written) << written.error().message();
        const Result<Bytes> back = reader().readMemory(c.bank, c.startWord, words, onTag(2));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(hex(*back), hex(c.data));
        const Result<Bytes> other = reader().readMemory(c.bank, c.startWord, words, onTag(1));
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_EQ(hex(*other), hex(*before)) << "another tag changed";
    }
}

TEST_F(ReaderApi, LockedUserBankRefusesAnOpenWriteAndTakesASecuredOne) {
    const Password access = {0x11, 0x22, 0x33, 0x44};
    // The access password lies in words 2 and 3 of the reserved bank. It must be stored before the
    // lock, which is sent with that password, and before the secured write below can succeed.
    ASSERT_TRUE(reader().writeMemory(MemoryBank::Reserved, 2, Bytes(access.begin(), access.end()), onTag(1)));
    ASSERT_TRUE(reader().lock({0x00, 0x08, 0x02}, onTag(1, access)));  // user bank locked

    // The two refusals differ on purpose. Without a password the tag is reached but the locked
    // bank turns the write down, 0x04; a password that is wrong by one bit, 0x45 for 0x44, fails
    // as a password, 0x0A. The accepted write comes last.
    struct Case {
        const char* name;
        Password password;
        int32_t tagError;  // -1: written
    } cases[] = {
        {"open (zero password)", Password{}, 0x04},
        {"wrong password", Password{0x11, 0x22, 0x33, 0x45}, 0x0A},
        {"secured", access, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<void> written = reader().writeMemory(MemoryBank::User, 0, {0xCA, 0xFE}, onTag(1, c.password));
        if (c.tagError < 0) {
            EXPECT_TRUE(written) << written.error().message();
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().tagError, c.tagError) << written.error().message();
        }
    }
    // Read with no password: the lock holds back writes, not reads.
    const Result<Bytes> user = reader().readMemory(MemoryBank::User, 0, 1, onTag(1));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(hex(*user), "CAFE");
    // Changing the lock needs the access password too, and a wrong one gives the same 0x0A as a
    // wrong password on a write.
    const Result<void> wrongLock = reader().lock({0x00, 0x08, 0x00}, onTag(1, {9, 9, 9, 9}));
    ASSERT_FALSE(wrongLock);
    EXPECT_EQ(wrongLock.error().tagError, 0x0A);
}

TEST_F(ReaderApi, KillNeedsTheTagsKillPasswordAndTheKilledTagIsGone) {
    const Password kill = {0xAA, 0xBB, 0xCC, 0xDD};
    // The kill password takes words 0 and 1 of the reserved bank, ahead of the access password.
    // The wrong attempt below differs from it in the last byte only.
    ASSERT_TRUE(reader().writeMemory(MemoryBank::Reserved, 0, Bytes(kill.begin(), kill.end()), onTag(3)));
    const Result<void> wrong = reader().kill({0xAA, 0xBB, 0xCC, 0xDE}, TagFilter::epc(defaultEpc(3)));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().tagError, 0x0A);

    // Its success also shows that the refused attempt left the tag alive and findable.
    const Result<void> killed = reader().kill(kill, TagFilter::epc(defaultEpc(3)));
    ASSERT_TRUE(killed) << killed.error().message();
    // The simulator keeps a killed tag in its list, marked as such, while commands over the air no
    // longer find it. Both sides are checked, the second by the read below.
    EXPECT_NE(control().command("tags list").find(hex(defaultEpc(3)) + "/-575/3/killed"), std::string::npos)
        << control().command("tags list");
    // Words 0 and 1 of the EPC bank hold the CRC and the protocol control word, so the 12-byte EPC
    // is words 2 to 7. The filter finds no tag now, hence 0x09.
    const Result<Bytes> gone = reader().readMemory(MemoryBank::Epc, 2, 6, onTag(3));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().tagError, 0x09) << gone.error().message();
    EXPECT_TRUE(reader().readMemory(MemoryBank::Epc, 2, 6, onTag(4))) << "another tag was killed too";
}

// ---- While an inventory runs --------------------------------------------------------------

TEST_F(ReaderApi, CommandsAreRefusedWithoutASendWhileAnInventoryRuns) {
    // The arguments are well formed, for instance an even two bytes for the write, so that a
    // refusal is due to the inventory and not to the argument check.
    const struct {
        const char* name;
        std::function<Error(Reader&)> call;
    } cases[] = {
        {"power", [](Reader& r) { return errorOf(r.power()); }},
        {"set power", [](Reader& r) { return errorOf(r.setPower(20)); }},
        {"info", [](Reader& r) { return errorOf(r.info()); }},
        {"single inventory", [](Reader& r) { return errorOf(r.inventoryOnce()); }},
        {"read", [](Reader& r) { return errorOf(r.readMemory(MemoryBank::User, 0, 2)); }},
        {"write", [](Reader& r) { return errorOf(r.writeMemory(MemoryBank::User, 0, {1, 2})); }},
        {"lock", [](Reader& r) { return errorOf(r.lock({0, 8, 2}, {})); }},
        {"kill", [](Reader& r) { return errorOf(r.kill({1, 2, 3, 4}, std::nullopt)); }},
        {"second inventory", [](Reader& r) { return errorOf(r.startInventory()); }},
    };
    Result<Inventory> inventory = reader().startInventory();
    ASSERT_TRUE(inventory) << inventory.error().message();
    // Waiting for a first report makes sure that the start request has been taken before the frame
    // count is read; otherwise it could be counted as a refused command that got through.
    ASSERT_TRUE(inventory->pop(milliseconds(10000))) << "the inventory runs";
    // Asked over the control channel, which is a connection of its own, so the question does not
    // add to the count.
    const uint64_t frames = framesIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error error = c.call(reader());
        EXPECT_EQ(error.code, Errc::InventoryRunning) << error.message();
        EXPECT_NE(error.message().find("stop it first"), std::string::npos) << error.message();
    }
    EXPECT_EQ(framesIn(), frames) << "a refused command reached the reader";
    EXPECT_TRUE(inventory->running());
    ASSERT_TRUE(inventory->stop());
    const Result<int32_t> power = reader().power();
    EXPECT_TRUE(power) << "after the stop: " << power.error().message();
}

// ---- One Reader, several threads -------------------------------------------------------

// A close while a command waits for its (late) reply lets the command end
// first: the reply is taken, then the link closes.
// A close does not wait out a command's reply wait (here up to 10 s for an
// answer held back 20 s): the command ends at once, Closed, with no reply.
TEST_F(ReaderApi, CloseDuringACommandEndsItsReplyWait) {
    const struct {
        const char* name;
        const char* fault;
        std::function<Error(Reader&)> call;
    } cases[] = {
        {"temperature", "cmd=34 next=1 late=20000", [](Reader& r) { return errorOf(r.temperature()); }},
        {"read tag memory", "cmd=84 next=1 late=20000",
         [](Reader& r) { return errorOf(r.readMemory(MemoryBank::Tid, 0, 2)); }},
    };
    // The three times are kept far apart: the answer is due after 20 s, the command would give up
    // after 10 s, and the close must end both within 1 s. A pass can therefore come neither from
    // the answer nor from the deadline.
    ReaderOptions patient;
    patient.replySchedule = ReplySchedule::Responsive;
    patient.replyDeadline = milliseconds(10000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.reset();
        connect(patient);
        ASSERT_TRUE(control().ok(std::string("fault ") + c.fault));
        const uint64_t frames = framesIn();
        Error commandError;
        std::thread command([&] { commandError = c.call(reader()); });
        // The close must meet a command that is already waiting for its reply. A frame count above
        // the one taken before the thread began shows that the request has arrived.
        ASSERT_TRUE(eventually([&] { return framesIn() > frames; })) << "the request never came";
        const auto closing = Clock::now();
        reader().close();
        const auto closeTook = Clock::now() - closing;
        // The join comes before commandError is read, since the other thread writes it without a
        // lock.
        command.join();
        EXPECT_LT(closeTook, milliseconds(1000));
        EXPECT_LT(Clock::now() - closing, milliseconds(1000)) << "the command ended late";
        EXPECT_EQ(commandError.code, Errc::Closed) << commandError.message();
        // The transaction still reports -2, no reply, while the code names the cause, Closed.
        EXPECT_EQ(commandError.transactionResult, -2);
        EXPECT_EQ(reader().linkStatus().state, LinkState::Closed);
        // A closed Reader refuses further commands and does not reconnect by itself.
        EXPECT_EQ(errorOf(reader().temperature()).code, Errc::Closed);
        // The virtual reader keeps a client that left while an answer is due.
        ASSERT_TRUE(control().ok("disconnect"));
        ASSERT_TRUE(control().ok("clear"));
        reader_.reset();
    }
}

// Two threads stop one inventory at once: one stop goes to the reader and
// both get its result.
TEST_F(ReaderApi, TwoThreadsStoppingOneInventoryStopItOnce) {
    const struct {
        const char* name;
        const char* fault;
        Errc result;
        // Stop frames expected from both threads together, not from each.
        uint64_t stopFrames;
    } cases[] = {
        {"acknowledged", nullptr, Errc::Ok, 1},
        {"not acknowledged", "cmd=8C silent", Errc::NotAcknowledged, 2},  // asked twice, then given up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The silent rule has no next=1, so it applies to the repeated stop as well; clearing at
        // the start of a row keeps rules from one row out of the next.
        ASSERT_TRUE(control().ok("clear"));
        if (c.fault) {
            ASSERT_TRUE(control().ok(std::string("fault ") + c.fault));
        }
        Result<Inventory> inventory = reader().startInventory();
        ASSERT_TRUE(inventory) << inventory.error().message();
        ASSERT_TRUE(inventory->pop(milliseconds(10000))) << "the inventory runs";
        const uint64_t frames = framesIn();

        // Each thread counts itself in and spins until both are there, so that the two stop()
        // calls overlap as closely as the scheduler allows.
        std::atomic<int> ready{0};
        Error results[2];
        std::vector<std::thread> stoppers;
        for (Error& result : results) {
            // The captured result refers to the array element, not to the loop variable, so it
            // stays valid after the iteration ends. The threads write separate elements, which are
            // read only after the joins.
            stoppers.emplace_back([&] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                result = errorOf(inventory->stop());
            });
        }
        for (std::thread& stopper : stoppers) stopper.join();
        for (const Error& result : results) {
            EXPECT_EQ(result.code, c.result) << result.message();
            EXPECT_EQ(result.command, results[0].command);
            EXPECT_EQ(result.transactionResult, results[0].transactionResult);
        }
        // Holds in both rows: a stop the reader never acknowledges ends the inventory on this side
        // too.
        EXPECT_FALSE(inventory->running());
        // One exchange after the stops: the reader has taken every frame before it.
        const Result<int32_t> degrees = reader().temperature();
        ASSERT_TRUE(degrees) << degrees.error().message();
        // Acknowledged gives 1 + 1 = 2 frames, not acknowledged 2 + 1 = 3. Had each thread sent
        // its own stop, the counts would be higher.
        EXPECT_EQ(framesIn() - frames, c.stopFrames + 1) << "stop frames sent, and the temperature request";
    }
}

// A pop waiting on one thread ends with the inventory, stopped or closed on
// another, not at its own time-out.
TEST_F(ReaderApi, APopWaitingOnAnotherThreadEndsWhenTheInventoryDoes) {
    const struct {
        const char* name;
        std::function<void(Reader&, Inventory&)> end;
        Errc popResult;
    } cases[] = {
        {"stop", [](Reader&, Inventory& inventory) { EXPECT_TRUE(inventory.stop()); }, Errc::Stopped},
        {"close", [](Reader& reader, Inventory&) { reader.close(); }, Errc::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row drops the reader at its end, because the close row leaves it unusable. The
        // first row uses the one from SetUp.
        if (!reader_) connect();
        ASSERT_TRUE(control().ok("set stream-rate 0"));  // no report comes: the pop waits
        Result<Inventory> inventory = reader().startInventory();
        ASSERT_TRUE(inventory) << inventory.error().message();
        std::atomic<bool> popEnded{false};
        Error popError;
        std::thread popper([&] {
            // The pop's 60 s is twice the 30 s allowed below, so a pop that ends only by its own
            // time-out is caught as a failure.
            popError = errorOf(inventory->pop(milliseconds(60000)));
            popEnded = true;
        });
        c.end(reader(), *inventory);
        const bool ended = eventually([&] { return popEnded.load(); }, milliseconds(30000));
        // Joined before the checks and whatever the outcome, because destroying a joinable
        // std::thread terminates the program. popError may be read from here on.
        popper.join();  // at its time-out at the latest
        EXPECT_TRUE(ended) << "the pop waited on after the end";
        EXPECT_EQ(popError.code, c.popResult) << popError.message();
        // The inventory is still in scope here, so it is destroyed after the Reader it came from.
        reader_.reset();
    }
}

}  // namespace
}  // namespace tavoro
