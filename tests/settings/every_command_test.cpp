// Properties every settings command shares: short replies, failed
// transactions and refused statuses leave the caller's outputs untouched.
#include "every_command_cases.h"

#include "reader/link/transaction.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// Runs each getter and setter row against a scripted link and checks the return code, the recorded
// refusal and, for getters, the caller's memory. Getters meet their shortest reply, its prefixes
// and three failing transactions; setters meet a fixed list of status replies. Each call gets a
// new link and Sink, and lastCallDetail is read right after the call it describes. The memory
// check compares with a fresh Sink, so it cannot see a write that equals the sentinel.
bool untouched(const Sink& sink) {
    const Sink fresh;
    return std::memcmp(sink.bytes, fresh.bytes, sizeof sink.bytes) == 0 &&
           std::memcmp(sink.integers, fresh.integers, sizeof sink.integers) == 0;
}

class EveryGetter : public testing::TestWithParam<GetterCase> {};

TEST_P(EveryGetter, AcceptsItsShortestReplyAndRefusesEveryShorterOne) {
    const Bytes reply = hex(GetParam().shortestReply);
    {
        ScriptedLink link;
        answerWith(link, reply);
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), GetParam().success);
        EXPECT_FALSE(untouched(sink));
    }
    // Starts at 0 to include a reply frame with an empty payload. For 01 0A 28 the payloads tried
    // are nothing, 01, and 01 0A.
    for (size_t length = 0; length < reply.size(); ++length) {
        ScriptedLink link;
        answerWith(link, Bytes(reply.begin(), reply.begin() + long(length)));
        Sink sink;
        EXPECT_EQ(GetParam().call(link, sink), -1) << length << " bytes";
        EXPECT_TRUE(untouched(sink)) << length << " bytes";
        EXPECT_NE(lastCallDetail().refusal, Refusal::None);
    }
}

TEST_P(EveryGetter, FailedTransactionWritesNothing) {
    struct Failure {
        std::function<void(ScriptedLink&)> script;
        TransactionResult result;
    };
    const Bytes reply = hex(GetParam().shortestReply);
    // The first script sends an otherwise acceptable payload under the request's code + 3 instead
    // of + 1, so only the code can cause the refusal.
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
        EXPECT_EQ(lastCallDetail().refusal, Refusal::Transaction);
        EXPECT_EQ(lastCallDetail().result, static_cast<int32_t>(failure.result));
    }
}

INSTANTIATE_TEST_SUITE_P(Getters, EveryGetter, testing::ValuesIn(kGetters),
                         [](const testing::TestParamInfo<GetterCase>& info) { return std::string(info.param.name); });

class EverySetter : public testing::TestWithParam<SetterCase> {};

TEST_P(EverySetter, AcceptsOnlyStatusOne) {
    struct Judgement {
        const char* reply;
        int32_t result;
        Refusal refusal;
    };
    // The first byte alone decides: 01 00 00 passes, while 02 01 fails although 01 follows. An
    // empty payload has no status to judge, hence the different refusal.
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
        EXPECT_EQ(lastCallDetail().refusal, j.refusal) << "reply " << j.reply;
    }
}

INSTANTIATE_TEST_SUITE_P(Setters, EverySetter, testing::ValuesIn(kSetters),
                         [](const testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

TEST(RefusedStatus, ReachesTheCallDetail) {
    ScriptedLink link;
    // Full length for a temperature reply, so the status byte 00 is what gets it refused.
    answerWith(link, hex("00 0A 28"));
    int32_t temperature = 0;
    EXPECT_EQ(getTemperature(link, &temperature), -1);
    EXPECT_EQ(lastCallDetail().command, 0x34);
    // The transaction itself succeeded, so its result is 0 even though the getter returned -1.
    EXPECT_EQ(lastCallDetail().result, 0);
    EXPECT_EQ(lastCallDetail().status, 0);
    EXPECT_EQ(lastCallDetail().refusal, Refusal::ReplyTest);
}

}  // namespace
}  // namespace tavoro::test
