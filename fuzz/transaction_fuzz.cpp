// One TransactCommand / TransactBlockWrite over a link that delivers the
// reader's bytes in arbitrary chunks (empty polls included), with a fake
// clock and a link that may stop taking bytes; then one SendCommandOnly.
//
// The same input then runs through the responsive form of the schedule.
//
// Invariants asserted:
//  1. The request on the wire is one well-formed frame carrying the command
//     and payload; serial purges once before writing, TCP never. A payload
//     above 2040 bytes sends nothing; a write of 0 bytes reads nothing.
//  2. Polls: at most the schedule's count, each asking for 64 bytes (TCP) or
//     2048 (serial); polling ends at the first empty poll after data; one
//     fixed sleep per poll except that one.
//  3. The result is the one a reference gives: NoReply without bytes, else
//     the first complete frame in the first 2048 bytes decides (none:
//     NoValidFrame; other code: WrongReplyCode; longer than the caller's
//     buffer: ReplyTooLong; else Ok).
//  4. On Ok exactly replyLength bytes of the caller's buffer are written and
//     they are that frame's payload; on anything else neither the buffer nor
//     replyLength is touched. Nothing is written past the buffer (ASan).
//  5. Responsive: the same request; every poll asks for 2048 bytes, no
//     sleeps, only 1 ms waits; at most 2048 polls with data plus one per
//     millisecond of the deadline; the outcome and outputs follow invariants
//     3 and 4 for the bytes it read.
//  6. SendCommandOnly writes one well-formed frame for payloads up to 242
//     bytes and nothing for longer ones; 0 exactly when the link took bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "reader/link/call_detail.h"
#include "reader/frame/command_frame.h"
#include "reader/link/transaction.h"

namespace {

using tavoro::TransactionResult;

class RecordingLink : public fuzz::ScriptedLink {
public:
    std::vector<int32_t> readResults;
    std::vector<uint8_t> delivered;
    uint32_t sleeps = 0;

    int32_t read(uint8_t* buffer, int32_t capacity) override {
        const int32_t got = ScriptedLink::read(buffer, capacity);
        readResults.push_back(got);
        delivered.insert(delivered.end(), buffer, buffer + got);
        return got;
    }
    void sleepMs(uint32_t milliseconds) override {
        ++sleeps;
        ScriptedLink::sleepMs(milliseconds);
    }
};

struct Expected {
    TransactionResult result;
    std::vector<uint8_t> payload;
};

// The first complete frame of the first 2048 bytes, by the frame's own rules
// (header, LEN 8..2048, XOR, trailer; a rejecting byte is consumed).
Expected referenceOutcome(const std::vector<uint8_t>& delivered, uint8_t command, uint32_t capacity) {
    if (delivered.empty()) return {TransactionResult::NoReply, {}};
    const size_t end = delivered.size() < 2048 ? delivered.size() : 2048;
    size_t i = 0;
    while (i < end) {
        if (delivered[i++] != 0xA5) continue;
        if (i >= end || delivered[i++] != 0x5A) continue;
        if (i + 2 > end) break;
        const uint32_t len = uint32_t(delivered[i]) << 8 | delivered[i + 1];
        uint8_t x = delivered[i] ^ delivered[i + 1];
        i += 2;
        if (len < 8 || len > 2048) continue;
        const size_t n = len - 8;
        if (i >= end) break;
        const uint8_t code = delivered[i++];
        x ^= code;
        if (i + n > end) break;
        std::vector<uint8_t> payload(delivered.begin() + i, delivered.begin() + i + n);
        for (uint8_t b : payload) x ^= b;
        i += n;
        if (i >= end || delivered[i++] != x) continue;
        if (i >= end || delivered[i++] != 0x0D) continue;
        if (i >= end || delivered[i++] != 0x0A) continue;
        if (code != uint8_t(command + 1)) return {TransactionResult::WrongReplyCode, {}};
        if (payload.size() > capacity) return {TransactionResult::ReplyTooLong, {}};
        return {TransactionResult::Ok, payload};
    }
    return {TransactionResult::NoValidFrame, {}};
}

// Invariants 3 and 4 for one exchange that read `delivered`.
void checkOutcome(const std::vector<uint8_t>& delivered, uint8_t command, uint32_t capacity,
                  TransactionResult result, const fuzz::Guarded& reply, uint32_t replyLength) {
    const Expected expected = referenceOutcome(delivered, command, capacity);
    FUZZ_CHECK(result == expected.result);
    if (result == TransactionResult::Ok) {
        FUZZ_CHECK(replyLength == expected.payload.size());
        FUZZ_CHECK(std::equal(expected.payload.begin(), expected.payload.end(), reply.constData()));
        FUZZ_CHECK(reply.untouchedFrom(replyLength));
    } else {
        FUZZ_CHECK(replyLength == 0xDEADBEEF && reply.untouched());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    RecordingLink link;
    link.linkKind = in.ConsumeBool() ? tavoro::LinkKind::Serial : tavoro::LinkKind::Tcp;
    const bool blockWrite = in.ConsumeBool();
    const tavoro::PollSchedule& schedule = blockWrite ? tavoro::kBlockWriteSchedule : tavoro::kCommandSchedule;
    const uint8_t command = in.ConsumeIntegral<uint8_t>();
    const uint32_t requestLength = in.ConsumeIntegralInRange<uint32_t>(0, 2100);
    const uint32_t capacity = in.PickValueInArray<uint32_t>({0, 1, 2, 3, 4, 100, 2048, 2040, 7});
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: link.writeBudget = 0; break;
    case 1: link.writeBudget = in.ConsumeIntegralInRange<uint64_t>(1, 16); break;
    default: break;
    }
    const size_t chunkCount = in.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t c = 0; c < chunkCount; ++c) link.chunkSizes.push_back(in.ConsumeIntegralInRange<uint16_t>(0, 2100));
    const bool plantReply = in.ConsumeBool();
    const bool refusesWrites = link.writeBudget == 0;
    const std::vector<uint8_t> request(requestLength, 0x5A);
    const std::vector<uint8_t> head = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    link.queue(head);
    if (plantReply) {
        const std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2100));
        link.queue(fuzz::frame(uint8_t(command + 1), payload));
    }
    link.queue(in.ConsumeRemainingBytes<uint8_t>());
    RecordingLink responsiveLink;  // the same reader, before any exchange (a link is not copied)
    responsiveLink.linkKind = link.linkKind;
    responsiveLink.writeBudget = link.writeBudget;
    responsiveLink.chunkSizes = link.chunkSizes;
    responsiveLink.incoming = link.incoming;

    fuzz::Guarded reply(capacity);
    uint32_t replyLength = 0xDEADBEEF;
    const TransactionResult result = tavoro::Transact(link, schedule, command, request.data(), requestLength,
                                                      reply.data(), capacity, &replyLength);
    FUZZ_CHECK(tavoro::lastCallDetail().result == static_cast<int32_t>(result));
    const bool serial = link.linkKind == tavoro::LinkKind::Serial;

    if (requestLength > tavoro::kMaxPayloadLength) {
        FUZZ_CHECK(result == TransactionResult::RequestTooLong);
        FUZZ_CHECK(link.written.empty() && link.reads == 0);
    } else {
        // 1. the request
        FUZZ_CHECK((result == TransactionResult::WriteFailed) == refusesWrites);
        FUZZ_CHECK(link.purges == (serial ? 1u : 0u));
        if (result == TransactionResult::WriteFailed) {
            FUZZ_CHECK(link.reads == 0);
        } else {
            FUZZ_CHECK(link.written.size() == 1);
            const std::vector<uint8_t>& sent = link.written[0];
            FUZZ_CHECK(fuzz::isWellFormedFrame(sent));
            FUZZ_CHECK(sent.size() == requestLength + 8 && sent[4] == command);
            FUZZ_CHECK(std::equal(request.begin(), request.end(), sent.begin() + 5));
            FUZZ_CHECK(link.purgesBeforeWrite == link.purges);

            // 2. the polls
            FUZZ_CHECK(link.reads >= 1 && link.reads <= schedule.maxPolls);
            FUZZ_CHECK(link.largestRequest == (serial ? tavoro::kSerialPollSize : tavoro::kTcpPollSize));
            bool any = false;
            bool endedByEmpty = false;
            for (size_t r = 0; r < link.readResults.size(); ++r) {
                FUZZ_CHECK(!endedByEmpty);  // no poll after the empty one that ends polling
                if (link.readResults[r] == 0 && any) endedByEmpty = true;
                any = any || link.readResults[r] > 0;
            }
            if (!endedByEmpty) FUZZ_CHECK(link.reads == schedule.maxPolls);
            FUZZ_CHECK(link.sleeps == link.reads - (endedByEmpty ? 1u : 0u));
            const uint32_t sleepMs = serial ? schedule.serialSleepMs : schedule.tcpSleepMs;
            FUZZ_CHECK(link.sleptMs == uint64_t(link.sleeps) * sleepMs);
            FUZZ_CHECK(tavoro::lastCallDetail().bytesReceived == link.delivered.size());

            // 3. the outcome
            checkOutcome(link.delivered, command, capacity, result, reply, replyLength);
        }
    }
    // 4. nothing written on failure
    if (result != TransactionResult::Ok) {
        FUZZ_CHECK(replyLength == 0xDEADBEEF);
        FUZZ_CHECK(reply.untouched());
    }

    // 5. the same reader through the responsive schedule
    {
        fuzz::Guarded fastReply(capacity);
        uint32_t fastLength = 0xDEADBEEF;
        const TransactionResult fast =
            tavoro::Transact(responsiveLink, tavoro::responsive(schedule), command, request.data(), requestLength,
                             fastReply.data(), capacity, &fastLength);
        FUZZ_CHECK(responsiveLink.written == link.written);
        if (requestLength > tavoro::kMaxPayloadLength || refusesWrites) {
            FUZZ_CHECK(fast == result && responsiveLink.reads == 0);
        } else {
            FUZZ_CHECK(responsiveLink.sleeps == 0);
            FUZZ_CHECK(responsiveLink.largestRequest == tavoro::kSerialPollSize);
            FUZZ_CHECK(responsiveLink.waitedMs <= responsiveLink.reads);
            uint32_t withData = 0;
            for (int32_t got : responsiveLink.readResults) withData += got > 0;
            FUZZ_CHECK(withData <= 2048);
            FUZZ_CHECK(responsiveLink.reads - withData <= tavoro::silenceBoundMs(schedule, responsiveLink.linkKind) + 1);
            checkOutcome(responsiveLink.delivered, command, capacity, fast, fastReply, fastLength);
        }
    }

    // 6. send-only
    fuzz::ScriptedLink sendLink;
    sendLink.writeBudget = refusesWrites ? 0 : UINT64_MAX;
    const uint32_t sendLength = requestLength % 300;
    const int32_t sent = tavoro::SendCommandOnly(sendLink, command, request.data(), sendLength);
    if (sendLength > tavoro::kSendOnlyMaxPayload) {
        FUZZ_CHECK(sent == -1 && sendLink.written.empty());
    } else {
        FUZZ_CHECK(sent == (sendLink.writeBudget == 0 ? -1 : 0));
        if (sent == 0) {
            FUZZ_CHECK(sendLink.written.size() == 1 && fuzz::isWellFormedFrame(sendLink.written[0]));
            FUZZ_CHECK(sendLink.written[0][4] == command);
        }
        FUZZ_CHECK(sendLink.reads == 0 && sendLink.purges == 0);
    }
    return 0;
}
