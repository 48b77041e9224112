// The reader side of the frame (building replies, recognising requests in a
// byte stream) and the fault grammar.
#include <gtest/gtest.h>

#include "engine_helpers.h"
#include "simulator/faults.h"

namespace tavoro::sim::test {
namespace {

// The XOR byte covers length, code and payload, but not A5 5A. For the first frame:
// 00^0B^35^01^0A^28 = 1D. An empty payload gives the shortest frame, 8 bytes.
TEST(SimWire, EncodesTheWorkedFrames) {
    EXPECT_EQ(encodeFrame(0x35, hexBytes("01 0A 28")), hexBytes("A5 5A 00 0B 35 01 0A 28 1D 0D 0A"));
    EXPECT_EQ(encodeFrame(0x01, hexBytes("01 02 03")), hexBytes("A5 5A 00 0B 01 01 02 03 0A 0D 0A"));
    EXPECT_EQ(encodeFrame(0x8D, hexBytes("01")), hexBytes("A5 5A 00 09 8D 01 85 0D 0A"));
    EXPECT_EQ(encodeFrame(0x8C, {}), hexBytes("A5 5A 00 08 8C 84 0D 0A"));
    // 2040 payload bytes plus 8 of framing make 2048, the longest length the splitter cases below
    // leave valid. As 0x0800 it also shows that the high length byte goes first.
    const Bytes longest(2040, 0x5A);
    const Bytes frame = encodeFrame(0x85, longest);
    EXPECT_EQ(frame.size(), 2048u);
    EXPECT_EQ(frame[2], 0x08);
    EXPECT_EQ(frame[3], 0x00);
}

struct SplitCase {
    const char* name;
    std::vector<const char*> feeds;  // bytes handed over per read
    std::vector<uint8_t> codes;      // frames recognised, in order
    // Counts every byte outside a recognised frame, including the header and trailer of a rejected
    // one.
    size_t strayBytes;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SimFrameSplitter : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SimFrameSplitter, FindsFramesAndCountsStrayBytes) {
    const SplitCase& c = GetParam();
    // One splitter serves all feeds of a case, because a frame begun in one read must be completed
    // by a later one.
    FrameSplitter splitter;
    std::vector<uint8_t> codes;
    size_t stray = 0;
    Bytes everything, rejoined;
    for (const char* feed : c.feeds) {
        const Bytes bytes = hexBytes(feed);
        everything.insert(everything.end(), bytes.begin(), bytes.end());
        // Both callbacks append to the same buffer in the order they are called, so a stray run
        // reported late, early or twice shows up as a mismatch even when the totals agree.
        splitter.feed(
            bytes.data(), bytes.size(),
            [&](uint8_t code, const Bytes& payload, const Bytes& raw) {
                codes.push_back(code);
                // Encoding the reported code and payload again must give the raw bytes, which ties
                // the three arguments together.
                EXPECT_EQ(raw, encodeFrame(code, payload));
                rejoined.insert(rejoined.end(), raw.begin(), raw.end());
            },
            [&](const Bytes& bytes) {
                stray += bytes.size();
                rejoined.insert(rejoined.end(), bytes.begin(), bytes.end());
            });
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(stray, c.strayBytes);
    // Frames and stray runs together are the stream, in order, up to a frame still in progress.
    EXPECT_EQ(Bytes(everything.begin(), everything.begin() + long(rejoined.size())), rejoined);
}

// A rejected frame is stray as a whole: with 3D in place of 3C all 8 bytes count, and the frame
// right behind it is still found. Lengths 7 and 2049 lie just outside the accepted range. In
// "checksum_0d", 0A^06^00^01 = 0D, so the end can't be found by searching for the first 0D. The
// names become test names and must stay unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Streams, SimFrameSplitter,
    ::testing::Values(
        SplitCase{"one_frame", {"A5 5A 00 08 34 3C 0D 0A"}, {0x34}, 0},
        SplitCase{"split_across_reads", {"A5 5A 00", "08 34", "3C 0D 0A"}, {0x34}, 0},
        SplitCase{"two_frames_one_read", {"A5 5A 00 08 34 3C 0D 0A A5 5A 00 08 00 08 0D 0A"}, {0x34, 0x00}, 0},
        SplitCase{"garbage_around", {"00 11 A5 5A 00 08 34 3C 0D 0A 22 33"}, {0x34}, 4},
        SplitCase{"wrong_checksum_skipped", {"A5 5A 00 08 34 3D 0D 0A A5 5A 00 08 34 3C 0D 0A"}, {0x34}, 8},
        SplitCase{"len_7_skipped", {"A5 5A 00 07 34 3C 0D 0A"}, {}, 8},
        SplitCase{"len_2049_skipped", {"A5 5A 08 01 34 3C 0D 0A"}, {}, 8},
        SplitCase{"missing_lf", {"A5 5A 00 08 34 3C 0D 0B A5 5A 00 08 34 3C 0D 0A"}, {0x34}, 8},
        // The second A5 ends the first header attempt and is consumed: the frame is hidden.
        SplitCase{"stray_a5_hides_frame", {"A5 A5 5A 00 08 34 3C 0D 0A"}, {}, 9},
        // Checksum byte 0x0D: recognised by position.
        SplitCase{"checksum_0d", {"A5 5A 00 0A 06 00 01 0D 0D 0A"}, {0x06}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Either letter case and space, colon or dash separators are accepted. Empty text is a valid empty
// result, whereas half a byte or a non-hex digit yields no value.
TEST(SimWire, HexParsing) {
    EXPECT_EQ(parseHex("a5 5A:00-0d"), hexBytes("A5 5A 00 0D"));
    EXPECT_EQ(parseHex(""), Bytes{});
    EXPECT_FALSE(parseHex("A"));
    EXPECT_FALSE(parseHex("AG"));
    EXPECT_EQ(toHex(hexBytes("00 0A FF")), "00 0A FF");
}

struct RuleCase {
    const char* text;
    bool valid;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SimFaultGrammar : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SimFaultGrammar, AcceptsWhatTheGrammarAllows) {
    std::string error;
    const std::optional<FaultRule> rule = parseFaultRule(GetParam().text, &error);
    EXPECT_EQ(rule.has_value(), GetParam().valid) << error;
    // A rejected rule must also explain itself; for accepted rules the error text is not checked.
    if (!GetParam().valid) {
        EXPECT_FALSE(error.empty());
    }
}

// A rule needs at least one action, so "cmd=34" alone fails. Counts for next, split and noise
// start at 1, and some actions, such as stale-after, work with or without a value.
INSTANTIATE_TEST_SUITE_P(
    Rules, SimFaultGrammar,
    ::testing::Values(RuleCase{"cmd=34 next=1 silent", true}, RuleCase{"cmd=A1/02 stray-before=A5 late=50", true},
                      RuleCase{"next=3 split=2/10", true}, RuleCase{"skip=2 next=1 noise=8", true},
                      RuleCase{"stale-before stale-after=11 checksum code=37 short=0 status=00 close ignore", true},
                      RuleCase{"", false}, RuleCase{"cmd=34", false}, RuleCase{"cmd=345 silent", false}, RuleCase{"cmd=-1 silent", false},
                      RuleCase{"next=0 silent", false}, RuleCase{"late=abc", false}, RuleCase{"split=0", false},
                      RuleCase{"noise=0", false}, RuleCase{"stray-before=XY", false},
                      RuleCase{"explode", false}));

TEST(SimFaultPlan, MatchesByCodeSubCommandAndCount) {
    FaultPlan plan;
    plan.add(*parseFaultRule("cmd=34 next=2 silent", nullptr));
    // The part after the slash is compared with the first payload byte: 02 00 matches, while 03 00
    // and an empty payload do not.
    plan.add(*parseFaultRule("cmd=A1/02 late=50", nullptr));
    plan.add(*parseFaultRule("cmd=00 skip=1 next=1 checksum", nullptr));

    EXPECT_TRUE(plan.match(0x34, {}).silent);
    EXPECT_TRUE(plan.match(0x34, {}).silent);
    EXPECT_FALSE(plan.match(0x34, {}).silent) << "next=2 is spent";

    EXPECT_EQ(plan.match(0xA1, hexBytes("02 00")).lateMs, 50u);
    EXPECT_EQ(plan.match(0xA1, hexBytes("03 00")).lateMs, 0u);
    EXPECT_EQ(plan.match(0xA1, {}).lateMs, 0u);

    // Each rule counts only the requests it matches. The six earlier calls with other codes have
    // not used up this skip, so the first 00 passes, the second is faulted and the third finds the
    // rule spent.
    EXPECT_FALSE(plan.match(0x00, {}).badChecksum) << "skip=1 lets the first through";
    EXPECT_TRUE(plan.match(0x00, {}).badChecksum);
    EXPECT_FALSE(plan.match(0x00, {}).badChecksum);
}

// Single values are overwritten by the later rule (20, not 10 or 30), while stray bytes are
// appended in rule order.
TEST(SimFaultPlan, MergesEveryMatchingRuleInOrder) {
    FaultPlan plan;
    plan.add(*parseFaultRule("late=10 stray-before=01", nullptr));
    plan.add(*parseFaultRule("cmd=34 late=20 stray-before=02 checksum", nullptr));
    const FaultActions a = plan.match(0x34, {});
    EXPECT_EQ(a.lateMs, 20u);
    EXPECT_TRUE(a.badChecksum);
    EXPECT_EQ(a.strayBefore, hexBytes("01 02"));
    // The first rule names no command and no count, so it applies to this code too and is still
    // active after the earlier match.
    const FaultActions other = plan.match(0x00, {});
    EXPECT_EQ(other.lateMs, 10u);
    EXPECT_FALSE(other.badChecksum);
}

}  // namespace
}  // namespace tavoro::sim::test
