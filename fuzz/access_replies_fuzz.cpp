// Every tag-access export against an arbitrary reply payload: the command
// (picked by its request code), its selector (password, filter of any bit
// length), its other arguments and the reader's answer all come from the
// input.
//
// Invariants asserted:
//  1. Results: 0 or -1 (UHFLockTag: 0 or 1).
//  2. On failure no output byte is written (UHFBlockPermalock's mask, both
//     input and output, keeps what the caller put there).
//  3. Caller buffers have exactly their documented sizes (ASan on exact heap
//     blocks): password 4, filter ceil(bits / 8), data 2 x wordCount, lock
//     code 3, permalock mask 2 x range; nothing is read or written beyond.
//  4. A success means ReplyStatus 1 (and AccessErrorCode 0 where tested, or
//     exactly 02 01 for the GB lock); reads hand back the N words the reply
//     states, N within the reply and within the caller's 2 x wordCount.
//  5. The request is one well-formed frame opening with the selector as
//     given, whose payload fits the command's send buffer (100 bytes; 2048
//     for block write); what does not fit is not sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "reader/access/tag_access.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Op { Read, Write, Lock, Kill, BlockWrite, BlockErase, Permalock, SetQT, GetQT, ReadQT, WriteQT,
                Deactivate, GbLock, Count };

struct Expectation {
    uint8_t code;
    uint32_t sendBuffer;
    uint32_t replyBuffer;
    int tested;  // leading reply bytes judged: 1 status, 2 status + access error, 0 GB lock echo
};

Expectation expectationOf(Op op) {
    switch (op) {
    case Op::Read: return {0x84, 100, 2048, 2};
    case Op::Write: return {0x86, 100, 100, 2};
    case Op::Lock: return {0x88, 100, 100, 2};
    case Op::Kill: return {0x8A, 100, 100, 2};
    case Op::BlockWrite: return {0x93, 2048, 2048, 2};
    case Op::BlockErase: return {0x95, 100, 100, 2};
    case Op::Permalock: return {0x9F, 100, 100, 2};
    case Op::SetQT: return {0x97, 100, 100, 1};
    case Op::GetQT: return {0x99, 100, 100, 1};
    case Op::ReadQT: return {0x9B, 100, 100, 2};
    case Op::WriteQT: return {0x9D, 100, 100, 2};
    case Op::Deactivate: return {0xB0, 100, 100, 1};
    case Op::GbLock: return {0x06, 100, 100, 0};
    case Op::Count: break;
    }
    return {};
}

// The command with this request code, so that a seed keeps its command when
// operations are added; a code no command has picks one by number.
Op opOf(uint8_t code) {
    for (int op = 0; op < int(Op::Count); ++op)
        if (expectationOf(Op(op)).code == code) return Op(op);
    return Op(code % int(Op::Count));
}

bool passes(int tested, const Bytes& r) {
    if (tested == 0) return r.size() == 2 && r[0] == 0x02 && r[1] == 0x01;
    if (r.size() < size_t(tested) || r[0] != 1) return false;
    return tested == 1 || r[1] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Op op = opOf(in.ConsumeIntegral<uint8_t>());
    const Expectation expected = expectationOf(op);
    fuzz::ReplyingLink link;
    link.linkKind = in.ConsumeBool() ? tavoro::LinkKind::Serial : tavoro::LinkKind::Tcp;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) link.replyCode = in.ConsumeIntegral<uint8_t>();

    fuzz::Guarded password(4, 0x11);
    const uint32_t filterBits = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 900);
    fuzz::Guarded filter((filterBits + 7) / 8, 0x22);
    tavoro::access::AccessSelector selector{password.data(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint16_t>(),
                                    filterBits, filter.data()};
    const uint8_t bank = in.ConsumeIntegral<uint8_t>();
    const uint32_t start = in.ConsumeIntegral<uint16_t>();
    const uint8_t extra = in.ConsumeIntegral<uint8_t>();  // qtMode, permalock mode, GB parameter, QT value
    // Word counts: the exports take 16 bits for read and block write, 8 for the rest.
    const uint32_t wideCount = in.ConsumeIntegralInRange<uint32_t>(0, 1100);
    const uint8_t narrowCount = in.ConsumeIntegral<uint8_t>();
    const size_t chunks = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t c = 0; c < chunks; ++c) link.chunkSizes.push_back(in.ConsumeIntegralInRange<uint16_t>(0, 2100));
    link.replyPayload = in.ConsumeBytes<uint8_t>(op == Op::Read || op == Op::BlockWrite ? 2100 : 130);
    const Bytes& reply = link.replyPayload;

    std::vector<std::unique_ptr<fuzz::Guarded>> outputs;
    auto output = [&](size_t n) {
        outputs.push_back(std::make_unique<fuzz::Guarded>(n));
        return outputs.back()->data();
    };
    int32_t result = -1;
    int32_t success = 0;
    // A read that succeeded handed back exactly the words its reply carries.
    const auto checkWordsRead = [&](uint32_t words, uint32_t length, const uint8_t* out) {
        const uint32_t n = uint32_t(reply[2]) << 8 | reply[3];
        FUZZ_CHECK(length == 2 * n && n <= words && 4 + 2 * n <= reply.size());
        FUZZ_CHECK(std::equal(reply.begin() + 4, reply.begin() + 4 + 2 * n, out));
        FUZZ_CHECK(outputs[0]->untouchedFrom(2 * n));
    };
    switch (op) {
    case Op::Read: {
        uint8_t* out = output(2 * wideCount);
        auto* length = reinterpret_cast<uint32_t*>(output(4));
        result = tavoro::access::readData(link, selector, bank, start, wideCount, out, length);
        if (result == 0) checkWordsRead(wideCount, *length, out);
        break;
    }
    case Op::Write: {
        fuzz::Guarded source(2 * size_t(narrowCount));
        result = tavoro::access::writeData(link, selector, bank, start, narrowCount, source.data());
        break;
    }
    case Op::Lock: {
        fuzz::Guarded code(3);
        const uint8_t locked = tavoro::access::lockTag(link, selector, code.data());
        FUZZ_CHECK(locked == 0 || locked == 1);
        result = locked == 0 ? 0 : -1;
        break;
    }
    case Op::Kill: result = tavoro::access::killTag(link, selector); break;
    case Op::BlockWrite: {
        fuzz::Guarded source(2 * size_t(wideCount));
        result = tavoro::access::blockWriteData(link, selector, bank, start, wideCount, source.data());
        break;
    }
    case Op::BlockErase: result = tavoro::access::blockEraseData(link, selector, bank, start, narrowCount); break;
    case Op::Permalock: {
        uint8_t* mask = output(2 * size_t(narrowCount));
        result = tavoro::access::blockPermalock(link, selector, extra, bank, start, narrowCount, mask);
        // A lock answered with the status bytes alone leaves the mask as sent.
        const bool statusOnlyLock = extra == 1 && reply.size() == 2;
        if (result == 0 && statusOnlyLock) FUZZ_CHECK(outputs[0]->untouched());
        if (result == 0 && !statusOnlyLock) {
            FUZZ_CHECK(reply.size() >= 2 + 2 * size_t(narrowCount));
            FUZZ_CHECK(std::equal(reply.begin() + 2, reply.begin() + 2 + 2 * narrowCount, mask));
        }
        break;
    }
    case Op::SetQT: result = tavoro::access::setQT(link, selector, extra); break;
    case Op::GetQT: {
        uint8_t* qt = output(1);
        result = tavoro::access::getQT(link, selector, qt);
        if (result == 0) FUZZ_CHECK(reply.size() >= 2 && *qt == reply[1]);
        break;
    }
    case Op::ReadQT: {
        uint8_t* out = output(2 * size_t(narrowCount));
        uint8_t* length = output(1);
        result = tavoro::access::readQT(link, selector, extra, bank, start, narrowCount, out, length);
        if (result == 0) checkWordsRead(narrowCount, *length, out);
        break;
    }
    case Op::WriteQT: {
        fuzz::Guarded source(2 * size_t(narrowCount));
        result = tavoro::access::writeQT(link, selector, extra, bank, start, narrowCount, source.data());
        break;
    }
    case Op::Deactivate: result = tavoro::access::deactivate(link, wideCount * 61u, selector); break;
    case Op::GbLock: result = tavoro::access::gbTagLock(link, selector, extra, bank, narrowCount); break;
    case Op::Count: return 0;
    }

    FUZZ_CHECK(result == success || result == -1);
    FUZZ_CHECK(password.untouched() && filter.untouched());  // inputs are only read
    FUZZ_CHECK(link.requestsWellFormed && link.written.size() <= 1);
    FUZZ_CHECK(link.requestPayloadLength() <= expected.sendBuffer);
    if (link.written.size() == 1) {
        const Bytes& request = link.written[0];
        FUZZ_CHECK(request[4] == expected.code);
        // The selector opens the payload (after the deactivate code / GB sub-command).
        const size_t at = 5 + (op == Op::Deactivate ? 2 : op == Op::GbLock ? 1 : 0);
        FUZZ_CHECK(request.size() >= at + 9 + filter.size());
        FUZZ_CHECK(std::equal(request.begin() + at, request.begin() + at + 4, password.constData()));
        FUZZ_CHECK(request[at + 4] == selector.filterBank);
        FUZZ_CHECK(request[at + 7] == uint8_t(filterBits >> 8) && request[at + 8] == uint8_t(filterBits));
        FUZZ_CHECK(std::equal(request.begin() + at + 9, request.begin() + at + 9 + filter.size(), filter.constData()));
    }
    if (result == -1) {
        for (const auto& block : outputs) FUZZ_CHECK(block->untouched());
        return 0;
    }
    FUZZ_CHECK(link.written.size() == 1);
    FUZZ_CHECK(link.replyCode < 0 || uint8_t(link.replyCode) == uint8_t(expected.code + 1));
    FUZZ_CHECK(reply.size() <= expected.replyBuffer);
    FUZZ_CHECK(passes(expected.tested, reply));
    return 0;
}
