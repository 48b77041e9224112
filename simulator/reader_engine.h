// The virtual reader without its transports: request bytes in, answers and
// tag reports out as timed items on each link's outbox. The service thread
// (simulator.cpp) moves bytes between the outboxes and the sockets; tests can
// drive the engine directly with their own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include "simulator/faults.h"
#include "simulator/handler_table.h"
#include "simulator/trace.h"

namespace tavoro::sim {

using Clock = std::chrono::steady_clock;

enum LinkId : int { kTcpLink = 0, kPtyLink = 1, kLinkCount = 2 };

struct OutItem {
    Clock::time_point due;   // not written before
    Bytes bytes;
    bool close = false;      // close the connection here instead of writing
    uint32_t reports = 0;    // tag reports inside bytes
    uint32_t frames = 0;     // reply frames inside bytes (frames-out)
    std::string label;       // for the trace
    size_t written = 0;      // bytes of `bytes` already written
};

struct Stats {
    uint64_t framesIn = 0, framesOut = 0, reports = 0, bytesIn = 0, bytesOut = 0, skipped = 0;
    uint64_t connections = 0;
};

class ReaderEngine {
public:
    explicit ReaderEngine(uint32_t seed = 1, Tracer* tracer = nullptr);

    // Bytes received on `link`; answers go to that link's outbox.
    void receive(int link, const uint8_t* bytes, size_t count, Clock::time_point now);
    // Queues the tag reports that are due on the streaming link.
    void produceReports(Clock::time_point now);
    // When produceReports has more to do (a paced stream), if at all.
    std::optional<Clock::time_point> nextReportTime() const;

    std::deque<OutItem>& outbox(int link) { return m_outbox[link]; }
    const std::deque<OutItem>& outbox(int link) const { return m_outbox[link]; }
    // The transport finished writing `item` (counts and traces it).
    void written(const OutItem& item);
    void connected(int link);
    void linkClosed(int link);
    // The transport writes `link` at line rate (a paced pty): reports are
    // then produced only a little ahead of the line.
    void setLineRate(int link, bool lineRate) { m_lineRate[link] = lineRate; }
    // A reader that takes this long to answer each request (not the tag
    // reports of a running inventory); `late=MS` faults come on top.
    void setReplyDelay(Clock::duration delay) { m_replyDelay = delay; }
    Clock::duration replyDelay() const { return m_replyDelay; }

    // One control-protocol line; "ok ..." or "err ...".
    std::string control(const std::string& line);
    // True once after the control line `disconnect`.
    bool takeDisconnectRequest();

    ReaderState& state() { return m_state; }
    const Stats& stats() const { return m_stats; }
    int streamLink() const { return m_streamLink; }

private:
    void handleFrame(int link, uint8_t code, const Bytes& payload, Clock::time_point now);
    void queueAnswer(int link, uint8_t code, const Bytes& payload, std::optional<Bytes> reply,
                     const FaultActions& faults, const std::string& name, Clock::time_point now);
    Bytes nextReportFrame();
    size_t queuedBytes(int link) const;
    size_t reportQueueLimit() const;
    std::string tagsCommand(std::istringstream& words);
    void resetAll();

    HandlerTable m_table;
    ReaderState m_state;
    FaultPlan m_faults;
    Stats m_stats;
    Tracer* m_tracer;
    std::mt19937 m_random;
    uint32_t m_seed;
    FrameSplitter m_splitter[kLinkCount];
    std::deque<OutItem> m_outbox[kLinkCount];
    bool m_lineRate[kLinkCount] = {};
    Clock::duration m_replyDelay{};
    Bytes m_lastReply;
    int m_streamLink = -1;
    uint32_t m_streamStarts = 0;
    Clock::time_point m_nextReport{};
    size_t m_tagCursor = 0;
    uint64_t m_reportCount = 0;
    uint32_t m_malformedCount = 0;
    bool m_disconnectRequested = false;
};

}  // namespace tavoro::sim
