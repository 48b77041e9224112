// Every settings export (and UHFInventorySingle) against an arbitrary reply
// payload: one command of the table per run, its arguments and the reader's
// answer taken from the input.
//
// Input: request code and sub-command (which pick the command, so a seed
// keeps its command when rows are added; a code no row has picks a row by
// number), link kind, reply-code choice, four argument values, chunk sizes,
// then the reply payload (up to 130 bytes, beyond the 100-byte reply buffer).
//
// Invariants asserted:
//  1. The result is the command's success value (0; UHFGetIOControl 2) or -1.
//  2. On failure no output byte is written.
//  3. On success nothing is written outside the caller's outputs, each of
//     exactly the size the export documents (ASan on exact heap blocks);
//     table copies hold the reply bytes they name; the hopping table writes
//     only its count and that many entries.
//  4. A success means the reply passed the command's test and held every
//     byte the command decodes; a reply longer than the reply buffer fails.
//     The expectations per export are written out below, not taken from
//     the library's own command table.
//  5. The request is one well-formed frame with the command's code (and
//     sub-command, where a family shares a code) whose payload fits the command's
//     send buffer (100 bytes; 255 for the hopping table); arguments that do
//     not fit send nothing. Caller input buffers are read only within their
//     documented sizes (ASan).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "reader/inventory/tag_record.h"
#include "reader/settings/settings_table.h"

namespace {

namespace s = tavoro::settings;
using Bytes = std::vector<uint8_t>;

struct Outputs {
    std::vector<std::unique_ptr<fuzz::Guarded>> blocks;
    uint8_t* add(size_t size) {
        blocks.push_back(std::make_unique<fuzz::Guarded>(size));
        return blocks.back()->data();
    }
    const fuzz::Guarded& operator[](size_t i) const { return *blocks[i]; }
    bool untouched() const {
        return std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b->untouched(); });
    }
};

// How a reply is judged before anything is decoded.
enum class Test { None, Status, Lenient, Echo, ProtocolSet, ProtocolGet };

bool passes(Test test, const Bytes& r, uint8_t subCommand) {
    switch (test) {
    case Test::None: return true;
    case Test::Status: return !r.empty() && r[0] == 1;
    case Test::Lenient: return !r.empty() && r[0] <= 1;
    case Test::Echo: return !r.empty() && r[0] == subCommand;
    case Test::ProtocolSet: return r.size() == 2 && r[0] == 0 && r[1] == 1;
    case Test::ProtocolGet: return r.size() == 2 && r[0] == 1 && r[1] <= 2;
    }
    return false;
}

struct Copy { uint8_t output, from, count; };

struct Args {
    int32_t v[4];
    Outputs& out;
    Outputs& in;
};

using Run = int32_t (*)(tavoro::LinkPort&, Args&);

constexpr int kNoSub = -1;

struct Case {
    uint8_t code;
    int sub;  // the first payload byte of the families that share a code, else kNoSub
    Test test;
    uint8_t bytesRead;              // a shorter reply is refused
    std::vector<Copy> copies;       // output block <- reply bytes
    int32_t success;
    Run run;
};

uint32_t be(const Bytes& r, size_t from, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | r[from + i];
    return value;
}
int32_t i32(const fuzz::Guarded& block, size_t index) {
    int32_t value;
    std::memcpy(&value, block.constData() + 4 * index, 4);
    return value;
}

constexpr uint8_t kDevice = 0xA1;
constexpr uint32_t kHoppingEntries = 1 + s::kMaxHoppingFrequenciesReturned;

#define RUN(body) [](tavoro::LinkPort& link, Args& a) -> int32_t { (void)a; body }
const std::vector<Case> kCases = {
    {0x00, kNoSub, Test::None, 3, {}, 0, RUN(return s::getHardwareVersion(link, a.out.add(7));)},
    {0x02, kNoSub, Test::None, 3, {}, 0, RUN(return s::getSoftwareVersion(link, a.out.add(10));)},
    {0x04, kNoSub, Test::None, 4, {}, 0, RUN(return s::getDeviceID(link, reinterpret_cast<uint32_t*>(a.out.add(4)));)},
    {0x34, kNoSub, Test::Status, 3, {}, 0, RUN(return s::getTemperature(link, reinterpret_cast<int32_t*>(a.out.add(4)));)},
    {0x10, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setPower(link, a.v[0], a.v[1]);)},
    {0x12, kNoSub, Test::Lenient, 4, {}, 0, RUN(return s::getPower(link, a.out.add(1));)},
    {0x14, kNoSub, Test::Status, 0, {}, 0, RUN(
        const size_t count = uint8_t(a.v[0]);  // the caller's array holds as many as it says
        return s::setJumpFrequency(link, a.v[0], reinterpret_cast<const int32_t*>(a.in.add(4 * count)));)},
    {0x16, kNoSub, Test::None, 1, {}, 0, RUN(return s::getJumpFrequency(link, reinterpret_cast<int32_t*>(a.out.add(4 * kHoppingEntries)));)},
    {0x20, kNoSub, Test::Status, 0, {}, 0, RUN(
        int32_t fields[14];
        for (int n = 0; n < 14; ++n) fields[n] = a.v[n % 4] >> n;
        return s::setGen2(link, fields);)},
    {0x22, kNoSub, Test::None, 4, {}, 0, RUN(
        uint8_t* fields[14];
        for (uint8_t*& field : fields) field = a.out.add(1);
        return s::getGen2(link, fields);)},
    {0x24, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setCW(link, a.v[0]);)},
    {0x26, kNoSub, Test::None, 1, {{0, 0, 1}}, 0, RUN(return s::getCW(link, a.out.add(1));)},
    {0x28, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setANT(link, a.v[0], a.in.add(2));)},
    {0x2A, kNoSub, Test::None, 2, {{0, 0, 2}}, 0, RUN(return s::getANT(link, a.out.add(2));)},
    {0x2C, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setRegion(link, a.v[0], a.v[1]);)},
    {0x2E, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getRegion(link, a.out.add(1));)},
    {0x4A, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setANTWorkTime(link, a.v[0], a.v[1], a.v[2]);)},
    {0x4C, kNoSub, Test::Status, 4, {}, 0, RUN(return s::getANTWorkTime(link, a.v[0], reinterpret_cast<int32_t*>(a.out.add(4)));)},
    {0x52, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setRFLink(link, a.v[0], a.v[1]);)},
    {0x54, kNoSub, Test::Status, 3, {{0, 2, 1}}, 0, RUN(return s::getRFLink(link, a.out.add(1));)},
    {0xB2, kNoSub, Test::Status, 0, {}, 0, RUN(return s::dwell(link, a.v[0], a.v[1]);)},
    {0x5C, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setFastID(link, a.v[0]);)},
    {0x5E, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getFastID(link, a.out.add(1));)},
    {0x60, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setTagfocus(link, a.v[0]);)},
    {0x62, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getTagfocus(link, a.out.add(1));)},
    {0x68, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setSoftReset(link);)},
    {0x6A, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setDualSingelMode(link, a.v[0], a.v[1]);)},
    {0x6C, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getDualSingelMode(link, a.out.add(1));)},
    {0x6E, kNoSub, Test::Status, 0, {}, 0, RUN(
        const uint32_t bits = uint32_t(a.v[3]) % 1024;  // the caller's data holds ceil(bits / 8) bytes
        return s::setFilter(link, a.v[0], a.v[1], a.v[2], bits, a.in.add((bits + 7) / 8));)},
    {0x70, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setEPCTIDMode(link, a.v[0], a.v[1]);)},
    {0x72, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getEPCTIDMode(link, a.out.add(1));)},
    {0x74, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setDefaultMode(link);)},
    {0x38, kNoSub, Test::Status, 0, {}, 0, RUN(return s::setTemperatureProtect(link, a.v[0]);)},
    {0x3A, kNoSub, Test::Status, 2, {{0, 1, 1}}, 0, RUN(return s::getTemperatureProtect(link, a.out.add(1));)},
    {0x06, 0x00, Test::ProtocolSet, 0, {}, 0, RUN(return s::setProtocolType(link, a.v[0]);)},
    {0x06, 0x01, Test::ProtocolGet, 2, {{0, 1, 1}}, 0, RUN(return s::getProtocolType(link, a.out.add(1));)},
    {kDevice, 0x01, Test::Status, 0, {}, 0, RUN(return s::setIp(link, a.in.add(4), a.in.add(2));)},
    {kDevice, 0x02, Test::Echo, 7, {{0, 1, 4}, {1, 5, 2}}, 0, RUN(return s::getIp(link, a.out.add(4), a.out.add(2));)},
    {kDevice, 0x03, Test::Status, 0, {}, 0, RUN(return s::setDestIp(link, a.in.add(4), a.in.add(2));)},
    {kDevice, 0x04, Test::Echo, 7, {{0, 1, 4}, {1, 5, 2}}, 0, RUN(return s::getDestIp(link, a.out.add(4), a.out.add(2));)},
    {kDevice, 0x05, Test::Status, 0, {}, 0, RUN(return s::setWorkMode(link, a.v[0]);)},
    {kDevice, 0x06, Test::Echo, 2, {{0, 1, 1}}, 0, RUN(return s::getWorkMode(link, a.out.add(1));)},
    {kDevice, 0x07, Test::Status, 0, {}, 0, RUN(return s::setBeep(link, a.v[0]);)},
    {kDevice, 0x08, Test::Echo, 2, {{0, 1, 1}}, 0, RUN(return s::getBeep(link, a.out.add(1));)},
    {kDevice, 0x09, Test::Status, 0, {}, 0, RUN(return s::setIOControl(link, a.v[0], a.v[1], a.v[2]);)},
    {kDevice, 0x0A, Test::Echo, 3, {{0, 1, 2}}, 2, RUN(return s::getIOControl(link, a.out.add(2));)},
};
#undef RUN

// The decodings that are more than a copy, checked on success.
void checkDecoded(uint8_t code, const Bytes& r, const Outputs& out) {
    switch (code) {
    case 0x00: {
        const uint8_t text[7] = {6, 0x56, uint8_t(0x30 + r[0]), 0x2E, uint8_t(0x30 + r[1]), 0x2E, uint8_t(0x30 + r[2])};
        FUZZ_CHECK(std::memcmp(out[0].constData(), text, 7) == 0);
        break;
    }
    case 0x02: {
        const uint8_t length = out[0].constData()[0];
        FUZZ_CHECK(length >= 7 && length <= 10 && out[0].untouchedFrom(length));
        break;
    }
    case 0x04: FUZZ_CHECK(uint32_t(i32(out[0], 0)) == be(r, 0, 4)); break;
    case 0x34: FUZZ_CHECK(i32(out[0], 0) == int32_t(be(r, 1, 2) / 100)); break;
    case 0x12: FUZZ_CHECK(out[0].constData()[0] == uint8_t(be(r, 2, 2) / 100)); break;
    case 0x4C: FUZZ_CHECK(i32(out[0], 0) == int32_t(be(r, 2, 2))); break;
    case 0x16: {
        const uint32_t count = r[0];
        FUZZ_CHECK(1 + 3 * count <= r.size() && count <= s::kMaxHoppingFrequenciesReturned);
        FUZZ_CHECK(i32(out[0], 0) == int32_t(count));
        for (uint32_t i = 0; i < count; ++i) FUZZ_CHECK(i32(out[0], 1 + i) == int32_t(be(r, 1 + 3 * i, 3)));
        FUZZ_CHECK(out[0].untouchedFrom(4 * (1 + count)));
        break;
    }
    default: break;
    }
}

constexpr uint8_t kInventorySingle = 0x80;

// The row of (code, sub), or row number code % rows when no row matches;
// kCases.size() stands for UHFInventorySingle.
size_t pickCase(uint8_t code, uint8_t sub) {
    if (code == kInventorySingle) return kCases.size();
    for (size_t i = 0; i < kCases.size(); ++i)
        if (kCases[i].code == code && (kCases[i].sub == kNoSub || kCases[i].sub == sub)) return i;
    return code % (kCases.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t code = in.ConsumeIntegral<uint8_t>();
    const size_t which = pickCase(code, in.ConsumeIntegral<uint8_t>());
    fuzz::ReplyingLink link;
    link.linkKind = in.ConsumeBool() ? tavoro::LinkKind::Serial : tavoro::LinkKind::Tcp;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) link.replyCode = in.ConsumeIntegral<uint8_t>();
    Outputs out;
    Outputs inputs;  // caller buffers the export only reads
    Args args{{}, out, inputs};
    for (int32_t& value : args.v) value = in.ConsumeIntegral<int32_t>();
    const size_t chunks = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t c = 0; c < chunks; ++c) link.chunkSizes.push_back(in.ConsumeIntegralInRange<uint16_t>(0, 80));
    link.replyPayload = in.ConsumeBytes<uint8_t>(130);
    const Bytes& reply = link.replyPayload;
    const bool rightCode = link.replyCode < 0;

    if (which == kCases.size()) {
        // UHFInventorySingle: the reply less RSSI and antenna, at most 97 bytes.
        uint8_t* length = out.add(1);
        uint8_t* tag = out.add(tavoro::inventory::kSingleReplyBufferSize - tavoro::inventory::kRssiAndAntennaLength);
        const int32_t result = tavoro::inventory::InventorySingle(link, length, tag);
        FUZZ_CHECK(result == 0 || result == -1);
        if (result == 0) {
            FUZZ_CHECK(rightCode || uint8_t(link.replyCode) == 0x81);
            FUZZ_CHECK(reply.size() >= 3 && reply.size() <= 100 && *length == reply.size() - 3);
            FUZZ_CHECK(std::equal(reply.begin(), reply.end() - 3, tag));
            FUZZ_CHECK(out[1].untouchedFrom(*length));
        } else {
            FUZZ_CHECK(out.untouched());
            FUZZ_CHECK(!(link.incoming.empty() && rightCode && reply.size() >= 3 && reply.size() <= 100));
        }
        return 0;
    }

    const Case& c = kCases[which];
    const int32_t result = c.run(link, args);
    FUZZ_CHECK(result == c.success || result == -1);
    FUZZ_CHECK(link.requestsWellFormed && link.written.size() <= 1);
    const uint32_t sendBuffer = c.code == 0x14 ? s::kHoppingSendBufferSize : s::kSendBufferSize;
    FUZZ_CHECK(link.requestPayloadLength() <= sendBuffer);
    if (link.written.size() == 1) FUZZ_CHECK(link.written[0][4] == c.code);
    if (link.written.size() == 1 && c.sub != kNoSub) FUZZ_CHECK(link.written[0][5] == uint8_t(c.sub));
    const uint8_t subCommand = link.requestPayloadLength() > 0 ? link.written[0][5] : 0;

    if (result == -1) {
        FUZZ_CHECK(out.untouched());
        // Refused only for a reason: arguments that do not fit, or a reply
        // that is wrong, too long, too short or inconsistent.
        // (An empty poll in the middle of the reply ends polling: not delivered.)
        const bool delivered = link.incoming.empty();
        const bool acceptable = delivered && rightCode && reply.size() <= s::kReplyBufferSize &&
                                passes(c.test, reply, subCommand) && reply.size() >= c.bytesRead;
        if (acceptable && link.written.size() == 1 && c.code != 0x16) {
            std::fprintf(stderr, "case %zu (code %02X) refused a %zu-byte reply:", which, c.code, reply.size());
            for (uint8_t b : reply) std::fprintf(stderr, " %02X", b);
            std::fprintf(stderr, "\n");
            FUZZ_CHECK(!"refused a good reply");
        }
        return 0;
    }
    FUZZ_CHECK(link.written.size() == 1);
    FUZZ_CHECK(rightCode || uint8_t(link.replyCode) == uint8_t(c.code + 1));
    FUZZ_CHECK(reply.size() <= s::kReplyBufferSize);
    FUZZ_CHECK(passes(c.test, reply, subCommand));
    FUZZ_CHECK(reply.size() >= c.bytesRead);
    for (const Copy& copy : c.copies)
        FUZZ_CHECK(std::equal(reply.begin() + copy.from, reply.begin() + copy.from + copy.count, out[copy.output].constData()));
    checkDecoded(c.code, reply, out);
    return 0;
}
