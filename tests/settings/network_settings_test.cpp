// Network, work mode and I/O: the 0xA1 device-parameter family, where a set
// answers with its status and a get echoes its own sub-command.
#include "settings_cases.h"

namespace tavoro::test {
namespace {

using namespace tavoro::settings;

// Checks the A1 requests and replies, where the first payload byte is the sub-command: odd numbers
// set, even numbers get. These arrays go onto the wire in their own order, so the port reads high
// byte first as 0x1770, or 6000. One table fixes the frames sent, the other shows which first
// reply byte is accepted.
const uint8_t kAddress[4] = {0x0A, 0x00, 0x00, 0x05};
const uint8_t kPort[2] = {0x17, 0x70};
// Serves as both address and port; the port takes just two bytes of it, so the payload stays at
// seven bytes.
const uint8_t kZeros[4] = {};

int32_t setIpExample(LinkPort& l, Sink&) { return setIp(l, kAddress, kPort); }
int32_t setDestIpExample(LinkPort& l, Sink&) { return setDestIp(l, kAddress, kPort); }
// Address and port go to adjacent places in one buffer, so a case can compare the six data bytes
// as one run.
int32_t ip(LinkPort& l, Sink& s) { return getIp(l, s.bytes, s.bytes + 4); }
int32_t destIp(LinkPort& l, Sink& s) { return getDestIp(l, s.bytes, s.bytes + 4); }
int32_t workMode(LinkPort& l, Sink& s) { return getWorkMode(l, s.bytes); }
int32_t beep(LinkPort& l, Sink& s) { return getBeep(l, s.bytes); }
int32_t ioControl(LinkPort& l, Sink& s) { return getIOControl(l, s.bytes); }
int32_t setIOControl110(LinkPort& l, Sink&) { return setIOControl(l, 1, 1, 0); }

class NetworkRequests : public testing::TestWithParam<RequestCase> {};
TEST_P(NetworkRequests, PutsExactBytesOnTheWire) { expectRequest(GetParam()); }
// The zero address is sent, not refused. The beep argument is cut to one byte, so 0x100 goes out
// as 00. In the worked frame for reading the IP, the checksum is 00 ^ 09 ^ A1 ^ 02 = AA.
INSTANTIATE_TEST_SUITE_P(Frames, NetworkRequests, testing::Values(
    RequestCase{"SetIpWorkedExample", setIpExample, hex("A5 5A 00 0F A1 01 0A 00 00 05 17 70 C7 0D 0A")},
    RequestCase{"SetIpZeroAddress", [](LinkPort& l, Sink&) { return setIp(l, kZeros, kZeros); },
                requestFrame(0xA1, "01 00 00 00 00 00 00")},
    RequestCase{"GetIpWorkedExample", ip, hex("A5 5A 00 09 A1 02 AA 0D 0A")},
    RequestCase{"SetDestIp", setDestIpExample, requestFrame(0xA1, "03 0A 00 00 05 17 70")},
    RequestCase{"GetDestIp", destIp, requestFrame(0xA1, "04")},
    RequestCase{"SetWorkModeWorkedExample", [](LinkPort& l, Sink&) { return setWorkMode(l, 1); },
                hex("A5 5A 00 0A A1 05 01 AF 0D 0A")},
    RequestCase{"GetWorkModeWorkedExample", workMode, hex("A5 5A 00 09 A1 06 AE 0D 0A")},
    RequestCase{"SetBeep", [](LinkPort& l, Sink&) { return setBeep(l, 0x100); }, requestFrame(0xA1, "07 00")},
    RequestCase{"GetBeep", beep, requestFrame(0xA1, "08")},
    RequestCase{"SetIOControlWorkedExample", setIOControl110, hex("A5 5A 00 0C A1 09 01 01 00 A4 0D 0A")},
    RequestCase{"GetIOControlWorkedExample", ioControl, hex("A5 5A 00 09 A1 0A A2 0D 0A")}),
    caseName<RequestCase>);

class NetworkReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(NetworkReplies, DecodesOrRefuses) { expectReply(GetParam()); }
// Sets wait for status 01, gets for their own sub-command. For setIp both would be 01, so
// setDestIp is the case that separates them: it accepts 01 and refuses its own 03. A get needs the
// echo plus its full data, so six bytes are too few for an IP read that needs seven. The I/O
// getter returns 2 on success where the other getters here return 0, so its result must not be
// compared with zero.
INSTANTIATE_TEST_SUITE_P(Decoding, NetworkReplies, testing::Values(
    ReplyCase{"SetIpAccepted", setIpExample, "01", 0, {}, {}},
    ReplyCase{"SetIpRefused", setIpExample, "00", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"GetIpWorkedExample", ip, "02 0A 00 00 05 17 70", 0, hex("0A 00 00 05 17 70"), {}},
    ReplyCase{"GetIpStatusIsNoEcho", ip, "01 0A 00 00 05 17 70", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"GetIpShort", ip, "02 0A 00 00 05 17", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"SetDestIpStatusNotEcho", setDestIpExample, "01", 0, {}, {}},
    ReplyCase{"SetDestIpEchoIsNoStatus", setDestIpExample, "03", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"GetDestIp", destIp, "04 C0 A8 01 02 00 50", 0, hex("C0 A8 01 02 00 50"), {}},
    ReplyCase{"GetDestIpOtherEcho", destIp, "02 C0 A8 01 02 00 50", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"GetWorkModeWorkedExample", workMode, "06 01", 0, {0x01}, {}},
    ReplyCase{"GetWorkModeShort", workMode, "06", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"GetBeepZero", beep, "08 00", 0, {0x00}, {}},
    ReplyCase{"GetBeepStatusIsNoEcho", beep, "01 00", -1, {}, {}, Refusal::ReplyTest},
    ReplyCase{"SetIOControlEmptyReply", setIOControl110, "", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"SetIOControlAccepted", setIOControl110, "01", 0, {}, {}},
    ReplyCase{"GetIOControlTwoBytes", ioControl, "0A 01", -1, {}, {}, Refusal::ReplyTooShort},
    ReplyCase{"GetIOControlReturnsTwo", ioControl, "0A 01 00", 2, {0x01, 0x00}, {}},
    ReplyCase{"GetIOControlExtraByteIgnored", ioControl, "0A 01 00 FF", 2, {0x01, 0x00}, {}},
    ReplyCase{"GetIOControlWrongEcho", ioControl, "09 01 00", -1, {}, {}, Refusal::ReplyTest}),
    caseName<ReplyCase>);

}  // namespace
}  // namespace tavoro::test
