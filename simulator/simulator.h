// The virtual reader, embeddable: a background thread serving the command
// frame as the reader over TCP (127.0.0.1) and/or a pseudo-terminal, with a
// line-based control channel for tests. The `tavoro-sim` program and the
// `tavoro` tool's --sim both run one of these.
//
//   tavoro::sim::SimulatorOptions options;
//   options.tcpPort = 0;                       // pick a free port
//   tavoro::sim::Simulator sim(options);
//   std::string error;
//   if (!sim.start(&error)) ...;
//   TCPConnect("127.0.0.1", sim.tcpPort());
//   sim.control("fault cmd=34 next=1 silent"); // same lines as the channel
//   sim.stop();                                // also done by the destructor
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavoro::sim {

struct SimulatorOptions {
    int tcpPort = -1;            // -1: no TCP; 0: a free port; else that port
    bool pty = false;            // open a pseudo-terminal
    std::string ptyLink;         // symlink to the pty's path (replaced; removed at stop)
    uint32_t baud = 0;           // the pty carries bytes both ways at this rate, 8N1 (0: unpaced)
    uint32_t replyDelayMs = 0;   // every answer leaves this long after its request arrived
    int controlPort = -1;        // -1: no control socket; 0: a free port
    std::vector<std::string> controlLines;  // run at start (--fault, --set, scenario)
    std::string traceFile;       // trace to this file ...
    bool traceToStderr = false;  // ... or to stderr
    uint32_t randomSeed = 1;     // RSSI spread and noise are reproducible
};

// When a paced pty's line was busy: one span for each run of bytes it
// carried without a pause, oldest first, the latest kLineSpanLimit of each
// direction. It is the line's own timetable, not when the service thread
// happened to wake, so the line's timing can be checked on a busy machine.
struct LineSpan {
    std::chrono::steady_clock::time_point start, end;
};
struct LineTimetable {
    std::vector<LineSpan> fromHost, toHost;
};
constexpr size_t kLineSpanLimit = 256;

class Simulator {
public:
    explicit Simulator(SimulatorOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the listeners and the pty and starts the service thread. False
    // with a message when a listener cannot be opened or a control line fails.
    bool start(std::string* error);
    void stop();

    uint16_t tcpPort() const;        // 0 without TCP
    uint16_t controlPort() const;    // 0 without the control socket
    std::string ptyPath() const;     // empty without a pty
    LineTimetable ptyTimetable() const;  // empty without pacing
    // The ready-file text: "tcp PORT", "control PORT", "pty PATH" lines.
    std::string readyText() const;

    // Runs one control-protocol line in-process; returns the reply line
    // ("ok ..." or "err ..."), as the control socket would.
    std::string control(const std::string& line);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavoro::sim
