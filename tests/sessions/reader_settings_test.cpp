// Every setting through tavoro::Reader against one virtual reader: a setter
// reaches the reader (its state shows the value), a getter reads back what
// was set, each row after a reset. The rows are in reader_setting_cases.h.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "reader_setting_cases.h"
#include "sim_control.h"

namespace tavoro::test {
namespace {

// Runs each settings row, and a few calls whose arguments cannot be sent, through a Reader
// connected over TCP to a simulator process. The process and its control channel start once per
// suite, while the Reader is made anew for each test after a reset. A row goes through runCase,
// which checks the simulator's state over the control channel; the test then compares what the
// getter read. The refusal test instead compares the count of request frames before and after each
// call.
class ReaderOnSim : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SimProcess;
        control_ = new SimControl;
        std::string error;
        if (!sim_->start({}, &error)) FAIL() << error;
        if (!control_->connect(sim_->endpoints().controlPort)) FAIL() << "no control channel";
    }
    static void TearDownTestSuite() {
        delete control_;
        delete sim_;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->running());
        ASSERT_TRUE(control_->ok("reset"));
        Result<Reader> connected = Reader::connect(Endpoint::tcp("127.0.0.1", sim_->endpoints().tcpPort));
        ASSERT_TRUE(connected) << connected.error().message();
        reader_.emplace(std::move(connected).value());
    }

    // Request frames the virtual reader has taken since the last reset.
    static std::string framesIn() {
        const std::string stats = control_->command("stats");
        const size_t at = stats.find(" frames-in=");
        // The value starts 11 characters after the match, the length of " frames-in=", and ends at
        // the next space: " frames-in=12 " gives "12". Without the key the whole answer is
        // returned, so it shows in a failed comparison.
        return at == std::string::npos ? stats : stats.substr(at + 11, stats.find(' ', at + 1) - at - 11);
    }

    // ReaderOnSim and ReaderSettings are separate suites sharing these pointers, so each suite's
    // setup must assign both anew.
    static SimProcess* sim_;
    static SimControl* control_;
    std::optional<Reader> reader_;
};
SimProcess* ReaderOnSim::sim_ = nullptr;
SimControl* ReaderOnSim::control_ = nullptr;

class ReaderSettings : public ReaderOnSim, public testing::WithParamInterface<ReaderSettingCase> {};

TEST_P(ReaderSettings, SetReachesTheReaderAndGetReadsItBack) {
    EXPECT_EQ(runCase(GetParam(), *reader_, *control_), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReaderSettings, testing::ValuesIn(readerSettingCases()),
                         [](const testing::TestParamInfo<ReaderSettingCase>& info) { return info.param.name; });

TEST_F(ReaderOnSim, ArgumentsThatCannotBeSentAreRefusedWithNothingSent) {
    struct Refused {
        const char* name;
        std::function<Result<void>(Reader&)> call;
    };
    TagFilter cutShort = TagFilter::epc({0xE2, 0x00});
    cutShort.bitCount = 24;
    TagFilter tooLong;
    // The data does hold the 95 bytes its 760 bits need, so only the size is wrong here; cutShort
    // claims 24 bits with 16 present.
    tooLong.bitCount = 95 * 8;
    tooLong.data.assign(95, 0xAB);
    const Refused cases[] = {
        {"a filter shorter than its bit count", [&](Reader& r) { return r.setInventoryFilter(cutShort); }},
        {"a filter beyond the request", [&](Reader& r) { return r.setInventoryFilter(tooLong); }},
        {"a protocol type the reader does not know", [](Reader& r) { return r.setProtocolType(3); }},
        {"85 hopping frequencies", [](Reader& r) { return r.setHoppingTable(std::vector<uint32_t>(85, 920125)); }},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = framesIn();
        const Result<void> result = c.call(*reader_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, Errc::InvalidArgument) << result.error().message();
        EXPECT_EQ(framesIn(), before);
    }
}

}  // namespace
}  // namespace tavoro::test
