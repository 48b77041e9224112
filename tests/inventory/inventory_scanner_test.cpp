// The worker's scanner on byte streams: what is stored, what raises the stop
// acknowledgement and at which byte.
#include <gtest/gtest.h>

#include <vector>

#include "reader/inventory/inventory_scanner.h"
#include "support/scripted_link.h"

namespace tavoro::inventory {
namespace {

using test::Bytes;
using test::hex;
using test::replyFrame;

struct ScanResult {
    std::vector<Bytes> reports;
    std::vector<size_t> acknowledgedAt;  // indices of bytes that raised the flag
};

ScanResult scan(const Bytes& stream) {
    InventoryScanner scanner;
    ScanResult result;
    for (size_t i = 0; i < stream.size(); ++i) {
        switch (scanner.Feed(stream[i])) {
        case InventoryScanner::Event::TagReport:
            result.reports.emplace_back(scanner.Report(), scanner.Report() + scanner.ReportLength());
            break;
        case InventoryScanner::Event::StopAcknowledged:
            result.acknowledgedAt.push_back(i);
            break;
        case InventoryScanner::Event::None:
            break;
        }
    }
    return result;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kReport = hex("30 00 E2 00 00 17 22 0A 01 23 45 67 89 AB FE 0C 01");
const Bytes kReportFrame = replyFrame(0x83, kReport);

struct ScanCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> reports;
    std::vector<size_t> acknowledgedAt;
};

class ScannerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerTest, StoresOnlyValidReports) {
    const ScanResult got = scan(GetParam().stream);
    EXPECT_EQ(got.reports, GetParam().reports);
    EXPECT_EQ(got.acknowledgedAt, GetParam().acknowledgedAt);
}

Bytes withChecksum(Bytes frame, uint8_t checksum) {
    frame[frame.size() - 3] = checksum;
    return frame;
}

Bytes withTrailerEnd(Bytes frame, uint8_t last) {
    frame.back() = last;
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerTest,
    ::testing::Values(
        ScanCase{"OneReport", kReportFrame, {kReport}, {}},
        ScanCase{"ThreeInARow", concat({kReportFrame, replyFrame(0x83, hex("08 00 11 22 FE 0C 02")), kReportFrame}),
                 {kReport, hex("08 00 11 22 FE 0C 02"), kReport}, {}},
        ScanCase{"Len8ReportConsumedNotStored", concat({hex("A5 5A 00 08 83 8B 0D 0A"), kReportFrame}), {kReport}, {}},
        ScanCase{"BadChecksumNotStored", concat({withChecksum(kReportFrame, 0x00), kReportFrame}), {kReport}, {}},
        ScanCase{"WrongLineFeedNotStored", concat({withTrailerEnd(kReportFrame, 0x0B), kReportFrame}), {kReport}, {}},
        ScanCase{"LongestReport", replyFrame(0x83, Bytes(247, 0x42)), {Bytes(247, 0x42)}, {}},
        // LEN high must be 0: a reply to another command of 256 bytes or more is skipped.
        ScanCase{"LenHighNotZeroSkipped", concat({replyFrame(0x83, Bytes(300, 0x42)), kReportFrame}), {kReport}, {}},
        ScanCase{"OtherCodesSkipped", concat({replyFrame(0x81, kReport), replyFrame(0x8D, hex("01 00")), kReportFrame}),
                 {kReport}, {}},
        // The flag rises at the payload byte (index 5), before checksum and trailer.
        ScanCase{"StopReplyRaisesAtPayload", hex("A5 5A 00 09 8D 01 85 0D 0A"), {}, {5}},
        ScanCase{"StopReplyBadChecksumStillRaises", concat({hex("A5 5A 00 09 8D 00 FF 0D 0A"), kReportFrame}), {kReport}, {5}},
        ScanCase{"StopReplyNotStored", concat({kReportFrame, hex("A5 5A 00 09 8D 01 85 0D 0A")}), {kReport},
                 {kReportFrame.size() + 5}},
        // A stray A5 sends the scanner back to Idle and the real header's 5A is lost with it.
        ScanCase{"StrayA5HidesFrame", concat({hex("A5"), kReportFrame, kReportFrame}), {kReport}, {}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavoro::inventory
