// Properties every settings command shares: short replies, failed
// transactions and refused statuses leave the caller's outputs untouched.
#include "settings_cases.h"

#include "reader/link/transaction.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// One getter with its arguments bound. The call puts its outputs into a Sink, so one test body can
// check getters with different output types.
struct GetterCase {
    const char* name;
    Call call;
    const char* shortestReply;  // the shortest reply the getter accepts
    // Not 0 for every getter: IOControl is expected to return 2.
    int32_t success;
};
// Lets GoogleTest print the case by name in its messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const GetterCase& c) { return os << c.name; }

// getGen2 takes fourteen separate output pointers. Pointing them at consecutive bytes of the sink
// lets untouched() notice a write through any of them.
int32_t gen2(LinkPort& l, Sink& s) {
    uint8_t* const f[14] = {s.bytes + 0, s.bytes + 1, s.bytes + 2,  s.bytes + 3,  s.bytes + 4,
                            s.bytes + 5, s.bytes + 6, s.bytes + 7,  s.bytes + 8,  s.bytes + 9,
                            s.bytes + 10, s.bytes + 11, s.bytes + 12, s.bytes + 13};
    return getGen2(l, f);
}

// A row added here runs through both getter tests. Its reply must decode to something that differs
// from a fresh Sink, or the check that outputs were written fails. Ip and DestIp have two outputs,
// so the second starts four bytes further on.
const GetterCase kGetters[] = {
    {"HardwareVersion", [](LinkPort& l, Sink& s) { return getHardwareVersion(l, s.bytes); }, "01 02 03", 0},
    {"SoftwareVersion", [](LinkPort& l, Sink& s) { return getSoftwareVersion(l, s.bytes); }, "01 02 03", 0},
    {"DeviceID", [](LinkPort& l, Sink& s) { return getDeviceID(l, reinterpret_cast<uint32_t*>(s.integers)); },
     "00 00 01 02", 0},
    {"Temperature", [](LinkPort& l, Sink& s) { return getTemperature(l, s.integers); }, "01 0A 28", 0},
    {"Power", [](LinkPort& l, Sink& s) { return getPower(l, s.bytes); }, "01 01 0B B8", 0},
    {"JumpFrequency", [](LinkPort& l, Sink& s) { return getJumpFrequency(l, s.integers); }, "01 0E 0A 3D", 0},
    {"Gen2", gen2, "A5 3C 5A C3", 0},
    {"CW", [](LinkPort& l, Sink& s) { return getCW(l, s.bytes); }, "05", 0},
    {"ANT", [](LinkPort& l, Sink& s) { return getANT(l, s.bytes); }, "03 01", 0},
    {"Region", [](LinkPort& l, Sink& s) { return getRegion(l, s.bytes); }, "01 02", 0},
    {"ANTWorkTime", [](LinkPort& l, Sink& s) { return getANTWorkTime(l, 1, s.integers); }, "01 00 01 2C", 0},
    {"RFLink", [](LinkPort& l, Sink& s) { return getRFLink(l, s.bytes); }, "01 07 03", 0},
    {"FastID", [](LinkPort& l, Sink& s) { return getFastID(l, s.bytes); }, "01 01", 0},
    {"Tagfocus", [](LinkPort& l, Sink& s) { return getTagfocus(l, s.bytes); }, "01 01", 0},
    {"DualSingelMode", [](LinkPort& l, Sink& s) { return getDualSingelMode(l, s.bytes); }, "01 01", 0},
    {"EPCTIDMode", [](LinkPort& l, Sink& s) { return getEPCTIDMode(l, s.bytes); }, "01 01", 0},
    {"TemperatureProtect", [](LinkPort& l, Sink& s) { return getTemperatureProtect(l, s.bytes); }, "01 01", 0},
    {"ProtocolType", [](LinkPort& l, Sink& s) { return getProtocolType(l, s.bytes); }, "01 02", 0},
    {"Ip", [](LinkPort& l, Sink& s) { return getIp(l, s.bytes, s.bytes + 4); }, "02 0A 00 00 05 17 70", 0},
    {"DestIp", [](LinkPort& l, Sink& s) { return getDestIp(l, s.bytes, s.bytes + 4); }, "04 0A 00 00 05 17 70", 0},
    {"WorkMode", [](LinkPort& l, Sink& s) { return getWorkMode(l, s.bytes); }, "06 01", 0},
    {"Beep", [](LinkPort& l, Sink& s) { return getBeep(l, s.bytes); }, "08 01", 0},
    {"IOControl", [](LinkPort& l, Sink& s) { return getIOControl(l, s.bytes); }, "0A 01 00", 2},
};

// Compares with a newly built Sink, so the fill values need not be known here. An output that
// happens to equal the fill counts as untouched.
bool untouched(const Sink& sink) {
    const Sink fresh;
    return std::memcmp(sink.bytes, fresh.bytes, sizeof sink.bytes) == 0 &&
           std::memcmp(sink.integers, fresh.integers, sizeof sink.integers) == 0;
}

class EveryGetter : public testing::TestWithParam<GetterCase> {};

TEST_P(EveryGetter, AcceptsItsShortestReplyAndRefusesEveryShorterOne) {
    // The same bytes serve both halves: whole they must be accepted, cut short they must be
    // refused.
    const Bytes reply = hex(GetParam().shortestReply);
    {
        ScriptedLink link;
        answerWith(link, reply);
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), GetParam().success);
        EXPECT_FALSE(untouched(sink));
    }
    // Tries every length from 0 to one less than the full reply. For 01 02 03 these are 0, 1 and 2
    // bytes; for the one-byte reply of CW it is the empty reply alone. Link and sink are new each
    // time, so nothing carries over from one length to the next.
    for (size_t length = 0; length < reply.size(); ++length) {
        ScriptedLink link;
        answerWith(link, Bytes(reply.begin(), reply.begin() + long(length)));
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), -1) << length << " bytes";
        EXPECT_TRUE(untouched(sink)) << length << " bytes";
        // Which check refuses may depend on where the reply was cut, so any refusal will do. The
        // detail describes the latest call and has to be read before the next one.
        EXPECT_NE(lastCallDetail().refusal, Refusal::None);
    }
}

TEST_P(EveryGetter, FailedTransactionWritesNothing) {
    struct Failure {
        std::function<void(ScriptedLink&)> script;
        TransactionResult result;
    };
    // This payload is acceptable in itself, so in the first failure below it is the reply code
    // that must cause the refusal.
    const Bytes reply = hex(GetParam().shortestReply);
    // The first script answers the request with a code derived from the request's own byte 4, so
    // it is wrong for whichever command was sent. The inner callback copies reply and refers to
    // the link, which must outlive the call. The second script queues nothing, and the third fails
    // from the first write on.
    const Failure failures[] = {
        {[&](ScriptedLink& l) { l.onWrite([&l, reply](const Bytes& r) { l.queueRead(replyFrame(uint8_t(r[4] + 3), reply)); }); },
         TransactionResult::WrongReplyCode},
        {[](ScriptedLink&) {}, TransactionResult::NoReply},
        {[](ScriptedLink& l) { l.failWritesAfter(0); }, TransactionResult::WriteFailed},
    };
    for (const Failure& failure : failures) {
        ScriptedLink link;
        failure.script(link);
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), -1);
        EXPECT_TRUE(untouched(sink));
        // Refusal names the stage that failed and result the exact cause, so the three failures
        // share the first and differ in the second.
        EXPECT_EQ(lastCallDetail().refusal, Refusal::Transaction);
        EXPECT_EQ(lastCallDetail().result, static_cast<int32_t>(failure.result));
    }
}

INSTANTIATE_TEST_SUITE_P(Getters, EveryGetter, testing::ValuesIn(kGetters),
                         [](const testing::TestParamInfo<GetterCase>& info) { return std::string(info.param.name); });

// Has no success value, unlike GetterCase: every setter is expected to return 0.
struct SetterCase {
    const char* name;
    Call call;
};
std::ostream& operator<<(std::ostream& os, const SetterCase& c) { return os << c.name; }

// Shared arguments. Ip and DestIp take their second one from kBytes + 4, so the array must stay
// longer than that. The two frequencies are 920125 and 924875 in decimal, and their number must
// match the count of 2 passed to setJumpFrequency.
const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const int32_t kFrequencies[2] = {0x0E0A3D, 0x0E1CCB};

// The arguments must be ones the setter accepts, or it could not return 0 for the reply 01.
// Setters have no outputs; they take the Sink to share the Call type with the getters.
const SetterCase kSetters[] = {
    {"Power", [](LinkPort& l, Sink&) { return setPower(l, 1, 30); }},
    {"JumpFrequency", [](LinkPort& l, Sink&) { return setJumpFrequency(l, 2, kFrequencies); }},
    {"Gen2", [](LinkPort& l, Sink&) { return setGen2(l, {1, 2, 1, 0, 4, 5, 6, 1, 2, 0, 1, 2, 1, 4}); }},
    {"CW", [](LinkPort& l, Sink&) { return setCW(l, 1); }},
    {"ANT", [](LinkPort& l, Sink&) { return setANT(l, 1, kBytes); }},
    {"Region", [](LinkPort& l, Sink&) { return setRegion(l, 1, 2); }},
    {"ANTWorkTime", [](LinkPort& l, Sink&) { return setANTWorkTime(l, 1, 0, 300); }},
    {"RFLink", [](LinkPort& l, Sink&) { return setRFLink(l, 1, 2); }},
    {"Dwell", [](LinkPort& l, Sink&) { return dwell(l, 100, 1000); }},
    {"FastID", [](LinkPort& l, Sink&) { return setFastID(l, 1); }},
    {"Tagfocus", [](LinkPort& l, Sink&) { return setTagfocus(l, 1); }},
    {"SoftReset", [](LinkPort& l, Sink&) { return setSoftReset(l); }},
    {"DualSingelMode", [](LinkPort& l, Sink&) { return setDualSingelMode(l, 1, 0); }},
    {"Filter", [](LinkPort& l, Sink&) { return setFilter(l, 0, 1, 32, 16, kBytes); }},
    {"EPCTIDMode", [](LinkPort& l, Sink&) { return setEPCTIDMode(l, 1, 0); }},
    {"DefaultMode", [](LinkPort& l, Sink&) { return setDefaultMode(l); }},
    {"TemperatureProtect", [](LinkPort& l, Sink&) { return setTemperatureProtect(l, 1); }},
    {"Ip", [](LinkPort& l, Sink&) { return setIp(l, kBytes, kBytes + 4); }},
    {"DestIp", [](LinkPort& l, Sink&) { return setDestIp(l, kBytes, kBytes + 4); }},
    {"WorkMode", [](LinkPort& l, Sink&) { return setWorkMode(l, 1); }},
    {"Beep", [](LinkPort& l, Sink&) { return setBeep(l, 1); }},
    {"IOControl", [](LinkPort& l, Sink&) { return setIOControl(l, 1, 1, 0); }},
};

class EverySetter : public testing::TestWithParam<SetterCase> {};

TEST_P(EverySetter, AcceptsOnlyStatusOne) {
    struct Judgement {
        const char* reply;
        int32_t result;
        Refusal refusal;
    };
    // The first byte decides. 01 succeeds with or without bytes after it, while 02 01 shows that
    // neither another nonzero status nor a 1 further on is enough. An empty reply has no status to
    // test and is refused for its length.
    const Judgement judgements[] = {
        {"01", 0, Refusal::None},
        {"01 00 00", 0, Refusal::None},
        {"00", -1, Refusal::ReplyTest},
        {"02 01", -1, Refusal::ReplyTest},
        {"", -1, Refusal::ReplyTooShort},
    };
    for (const Judgement& j : judgements) {
        ScriptedLink link;
        answerWith(link, hex(j.reply));
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), j.result) << "reply " << j.reply;
        // Checked after successes too: an accepted reply must leave None in the detail.
        EXPECT_EQ(lastCallDetail().refusal, j.refusal) << "reply " << j.reply;
    }
}

INSTANTIATE_TEST_SUITE_P(Setters, EverySetter, testing::ValuesIn(kSetters),
                         [](const testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

TEST(RefusedStatus, ReachesTheCallDetail) {
    ScriptedLink link;
    // The reply the getter table accepts for Temperature, with its first byte changed from 01 to
    // 00. The length is therefore sufficient, and the status alone causes the refusal.
    answerWith(link, hex("00 0A 28"));
    int32_t temperature = 0;
    EXPECT_EQ(getTemperature(link, &temperature), -1);
    EXPECT_EQ(lastCallDetail().command, 0x34);
    // Result and status are both 0 although the call returned -1, so a caller has to look at
    // refusal to learn that the reader said no.
    EXPECT_EQ(lastCallDetail().result, 0);
    EXPECT_EQ(lastCallDetail().status, 0);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::ReplyTest);
}

}  // namespace
}  // namespace tavoro::test
