// The service thread: one poll loop over the TCP listener and client, the
// pty, the control listener and its clients, and a wake-up socket. All reader
// behaviour lives in ReaderEngine; this file only moves bytes and keeps time.
#include "simulator/simulator.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "simulator/numbers.h"
#include "simulator/pty_link.h"
#include "simulator/reader_engine.h"
#include "simulator/sockets.h"
#include "simulator/trace_writer.h"

namespace tavoro::sim {

namespace {

constexpr size_t kControlLineLimit = 4096;
// `pace 1` and --pace: the library's own line speed.
constexpr uint32_t kPaceBaud = 115200;
constexpr uint32_t kMaxBaud = 4000000;
constexpr uint32_t kMaxReplyDelayMs = 60000;
// A paced line hands bytes on in pieces of at most this much line time
// (eleven bytes at 115200 baud, about what a UART's receive FIFO holds), so
// that the loop wakes once a piece has crossed rather than once a byte has:
// each wake-up costs the simulator tens of microseconds of CPU. A piece ends
// early where a reply or report does, so that it is whole as soon as the
// line has carried it.
constexpr auto kPieceTime = std::chrono::milliseconds(1);
// What a paced pty takes in of the host's bytes ahead of the line; more
// waits in the pty, as behind a real port's transmit buffer.
constexpr size_t kLineInputLimit = 4096;

// One direction of a serial line at a baud rate, 8N1: ten bit times a byte.
// Bytes cross it one after the other, each once the line is free and the
// byte is ready; they reach the far end when their last bit has. The
// schedule is the line's own, never the moments the loop happens to wake:
// a late wake-up hands on what crossed meanwhile, so lateness does not add
// up, and nothing is handed on before it has crossed.
struct SerialLine {
    Clock::duration byteTime{};  // zero: not paced
    Clock::time_point free{};    // when the last byte carried so far has crossed
    std::vector<LineSpan> busy;  // the line's timetable, the latest kLineSpanLimit spans

    bool paced() const { return byteTime > Clock::duration::zero(); }
    // Rounded up: a line that errs is slow by a nanosecond a byte, never fast.
    void setBaud(uint32_t baud) {
        byteTime = baud ? std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(10.0 / baud))
                        : Clock::duration::zero();
    }
    size_t pieceBytes() const { return size_t(std::max<Clock::rep>(1, kPieceTime / byteTime)); }
    // When `count` bytes, ready from `ready` on, have crossed after the ones before.
    Clock::time_point arrival(size_t count, Clock::time_point ready) const {
        return std::max(free, ready) + byteTime * Clock::rep(count);
    }
    // How many of `count` bytes ready from `ready` on have crossed by `now`.
    size_t crossed(size_t count, Clock::time_point ready, Clock::time_point now) const {
        const Clock::time_point start = std::max(free, ready);
        if (now <= start) return 0;
        return size_t(std::min<Clock::rep>(Clock::rep(count), (now - start) / byteTime));
    }
    void carry(size_t count, Clock::time_point ready) {
        const Clock::time_point start = std::max(free, ready);
        if (busy.empty() || start > free) {
            if (busy.size() == kLineSpanLimit) busy.erase(busy.begin());
            busy.push_back(LineSpan{start, start});
        }
        free = arrival(count, ready);
        busy.back().end = free;
    }
    // Of the bytes carried so far, how many are still crossing at `now`.
    size_t crossing(Clock::time_point now) const {
        if (free <= now) return 0;
        return size_t((free - now + byteTime - Clock::duration(1)) / byteTime);
    }
};

struct ControlClient {
    Socket fd = kNoSocket;
    std::string input;
    std::string output;
};

}  // namespace

struct Simulator::Impl {
    SimulatorOptions options;
    TraceWriter traceWriter;  // before the tracer, which hands it lines until it goes
    Tracer tracer;
    mutable std::mutex mutex;  // guards engine, pacing and the pty
    ReaderEngine engine;
    std::thread thread;
    std::atomic<bool> running{false};
    Socket wakeSocket = kNoSocket;
    Socket tcpListen = kNoSocket, tcpClient = kNoSocket;
    bool tcpClientDoneSending = false;  // the client shut down its side; answer what it asked
    int ptyMaster = -1, ptySlave = -1;
    Socket controlListen = kNoSocket;
    std::vector<ControlClient> controlClients;
    uint16_t tcpPort = 0, controlPort = 0;
    std::string ptyPath;
    uint32_t baud = 0;   // the pty's line speed; 0: as fast as the pty goes
    SerialLine ptyOut, ptyIn;
    Bytes ptyInput;  // the host's bytes still crossing a paced pty, the last crossing at ptyIn.free

    explicit Impl(SimulatorOptions o) : options(std::move(o)), engine(options.randomSeed, &tracer) {
        setBaud(options.baud);
        engine.setReplyDelay(std::chrono::milliseconds(options.replyDelayMs));
    }

    void setBaud(uint32_t rate) {
        baud = rate;
        ptyOut.setBaud(rate);
        ptyIn.setBaud(rate);
        engine.setLineRate(kPtyLink, rate > 0);
    }

    // The line's timing, kept across `reset` like the transports themselves.
    std::optional<std::string> lineTimingControl(const std::string& verb, const std::string& key,
                                                 const std::string& value) {
        if (verb != "set" && verb != "get") return std::nullopt;
        const auto number = [&value](int64_t min, int64_t max) { return parseInteger(value, min, max); };
        if (key == "pace") {
            if (verb == "get") return std::string("ok ") + (baud ? "1" : "0");
            const std::optional<int64_t> on = number(0, 1);
            if (!on) return "err bad value for pace";
            setBaud(*on ? kPaceBaud : 0);
            return "ok";
        }
        if (key == "baud") {
            if (verb == "get") return "ok " + std::to_string(baud);
            const std::optional<int64_t> rate = number(0, kMaxBaud);
            if (!rate || (*rate > 0 && *rate < 300)) return "err bad value for baud";
            setBaud(uint32_t(*rate));
            return "ok";
        }
        if (key == "reply-delay") {
            const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(engine.replyDelay());
            if (verb == "get") return "ok " + std::to_string(delay.count());
            const std::optional<int64_t> ms = number(0, kMaxReplyDelayMs);
            if (!ms) return "err bad value for reply-delay";
            engine.setReplyDelay(std::chrono::milliseconds(*ms));
            return "ok";
        }
        return std::nullopt;
    }

    void wake() { wakeUp(wakeSocket); }

    std::string controlLocked(const std::string& line) {
        std::istringstream words(line);
        std::string verb, key, value;
        words >> verb >> key >> value;
        if (verb == "pty" && options.pty) {
            if (key == "close") return closePty() ? "ok " + ptyPath : "err no pty open";
            if (key == "reopen") {
                if (ptyMaster >= 0) return "err the pty is open";
                std::string error;
                return reopenPty(&error) ? "ok " + ptyPath : "err " + error;
            }
            return "err pty close or pty reopen";
        }
        if (std::optional<std::string> answer = lineTimingControl(verb, key, value)) return *answer;
        return engine.control(line);
    }

    void closeTcpClient() {
        if (tcpClient == kNoSocket) return;
        closeSocket(tcpClient);
        tcpClient = kNoSocket;
        tcpClientDoneSending = false;
        engine.linkClosed(kTcpLink);
        tracer.note("sim", "client disconnected");
    }

    bool linkOpen(int link) const { return link == kTcpLink ? tcpClient != kNoSocket : ptyMaster >= 0; }

    // Writes what is due on one link; false when the connection broke.
    bool flush(int link, Clock::time_point now) {
        std::deque<OutItem>& out = engine.outbox(link);
        while (!out.empty() && out.front().due <= now) {
            OutItem& item = out.front();
            if (item.close) {
                engine.written(item);
                out.pop_front();
                if (link == kTcpLink) return false;
                continue;
            }
            size_t chunk = item.bytes.size() - item.written;
            const bool paced = link == kPtyLink && ptyOut.paced();
            // The host gets what has crossed the line by now, however late
            // the loop woke.
            if (paced && (chunk = ptyOut.crossed(chunk, item.due, now)) == 0) return true;
            const long n = link == kTcpLink ? sendSome(tcpClient, item.bytes.data() + item.written, chunk)
                                            : writePty(ptyMaster, item.bytes.data() + item.written, chunk);
            if (n == kBroken && link == kTcpLink) return false;
            if (n < 0) return true;  // on a pty: no peer yet; keep it
            if (paced) ptyOut.carry(size_t(n), item.due);
            item.written += size_t(n);
            if (item.written < item.bytes.size()) return true;
            engine.written(item);
            out.pop_front();
        }
        return true;
    }

    void readLink(int link, Clock::time_point now) {
        uint8_t buffer[4096];
        const bool paced = link == kPtyLink && ptyIn.paced();
        const size_t capacity = paced ? std::min(sizeof buffer, kLineInputLimit - ptyInput.size()) : sizeof buffer;
        const long n = link == kTcpLink ? receiveSome(tcpClient, buffer, capacity) : readPty(ptyMaster, buffer, capacity);
        if (n > 0 && paced) {
            // The host wrote these no later than now; they cross after the
            // ones before, and the reader has them once they have crossed.
            ptyIn.carry(size_t(n), now);
            ptyInput.insert(ptyInput.end(), buffer, buffer + n);
        } else if (n > 0) {
            engine.receive(link, buffer, size_t(n), now);
        } else if (link == kTcpLink && n == 0) {
            tcpClientDoneSending = true;
        } else if (link == kTcpLink && n == kBroken) {
            closeTcpClient();
        }
    }

    // Hands the reader what of the host's bytes has crossed by now, as of
    // when the last of them crossed: a request is answered from the moment
    // its last byte is in, not from when the loop noticed.
    void deliverInput(Clock::time_point now) {
        if (ptyInput.empty()) return;
        const size_t crossing = ptyIn.paced() ? std::min(ptyIn.crossing(now), ptyInput.size()) : 0;
        const size_t arrived = ptyInput.size() - crossing;
        if (arrived == 0) return;
        const Clock::time_point in = ptyIn.paced() ? ptyIn.free - ptyIn.byteTime * Clock::rep(crossing) : now;
        engine.receive(kPtyLink, ptyInput.data(), arrived, in);
        ptyInput.erase(ptyInput.begin(), ptyInput.begin() + long(arrived));
    }

    void acceptTcp() {
        const Socket client = acceptClient(tcpListen, true);
        if (client == kNoSocket) return;
        tcpClient = client;
        engine.connected(kTcpLink);
        tracer.note("sim", "client connected");
    }

    void serveControl(ControlClient& client) {
        char buffer[1024];
        const long n = receiveSome(client.fd, buffer, sizeof buffer);
        if (n == kWouldBlock) return;
        if (n <= 0) {
            closeSocket(client.fd);
            client.fd = kNoSocket;
            return;
        }
        client.input.append(buffer, size_t(n));
        size_t end;
        while ((end = client.input.find('\n')) != std::string::npos) {
            std::string line = client.input.substr(0, end);
            client.input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            client.output += controlLocked(line) + "\n";
        }
        if (client.input.size() > kControlLineLimit) {
            client.input.clear();
            client.output += "err line too long\n";
        }
        flushControl(client);
    }

    void flushControl(ControlClient& client) {
        while (!client.output.empty()) {
            const long n = sendSome(client.fd, client.output.data(), client.output.size());
            if (n == kBroken) {
                closeSocket(client.fd);
                client.fd = kNoSocket;
            }
            if (n <= 0) return;
            client.output.erase(0, size_t(n));
        }
    }

    // When the front of a link's outbox may be written: its due time; on a
    // paced pty, when its next piece has crossed.
    Clock::time_point writableAt(int link) const {
        const OutItem& item = engine.outbox(link).front();
        if (link != kPtyLink || !ptyOut.paced()) return item.due;
        return ptyOut.arrival(std::min(item.bytes.size() - item.written, ptyOut.pieceBytes()), item.due);
    }

    // When the next piece of the host's bytes has crossed a paced pty.
    std::optional<Clock::time_point> inputPieceAt() const {
        if (ptyInput.empty() || !ptyIn.paced()) return std::nullopt;
        const size_t behind = ptyInput.size() - std::min(ptyInput.size(), ptyIn.pieceBytes());
        return ptyIn.free - ptyIn.byteTime * Clock::rep(behind);
    }

    // Items that may be written now wait for POLLOUT, not for the timeout:
    // a peer that does not read must not make the loop spin.
    Clock::duration pollTimeout(Clock::time_point now) {
        Clock::time_point next = now + std::chrono::milliseconds(50);
        for (int link = 0; link < kLinkCount; ++link) {
            if (!linkOpen(link) || engine.outbox(link).empty()) continue;
            const Clock::time_point at = writableAt(link);
            if (at > now) next = std::min(next, at);
        }
        if (auto report = engine.nextReportTime()) next = std::min(next, *report);
        if (auto input = inputPieceAt()) next = std::min(next, *input);
        return std::max(next - now, Clock::duration::zero());
    }

    void run() {
        while (running) {
            std::vector<PollEntry> fds;
            enum Role { Wake, TcpListen, TcpClient, Pty, ControlListen, Control };
            std::vector<std::pair<Role, size_t>> roles;
            auto watch = [&](Socket fd, short events, Role role, size_t index = 0) {
                PollEntry entry{};
                entry.fd = fd;
                entry.events = events;
                fds.push_back(entry);
                roles.emplace_back(role, index);
            };
            Clock::duration timeout;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const Clock::time_point now = Clock::now();
                engine.produceReports(now);
                timeout = pollTimeout(now);
                watch(wakeSocket, POLLIN, Wake);
                if (tcpListen != kNoSocket && tcpClient == kNoSocket) watch(tcpListen, POLLIN, TcpListen);
                auto wantsWrite = [&](int link) {
                    return !engine.outbox(link).empty() && writableAt(link) <= now ? POLLOUT : 0;
                };
                if (tcpClient != kNoSocket)
                    watch(tcpClient, short((tcpClientDoneSending ? 0 : POLLIN) | wantsWrite(kTcpLink)), TcpClient);
                if (ptyMaster >= 0) {
                    const short readable = ptyInput.size() < kLineInputLimit ? POLLIN : 0;
                    watch(Socket(ptyMaster), short(readable | wantsWrite(kPtyLink)), Pty);
                }
                if (controlListen != kNoSocket) watch(controlListen, POLLIN, ControlListen);
                for (size_t i = 0; i < controlClients.size(); ++i)
                    watch(controlClients[i].fd, short(POLLIN | (controlClients[i].output.empty() ? 0 : POLLOUT)),
                          Control, i);
            }
            pollSockets(fds.data(), fds.size(), timeout);
            std::lock_guard<std::mutex> lock(mutex);
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < fds.size(); ++i) {
                const short got = fds[i].revents;
                if (!got) continue;
                switch (roles[i].first) {
                case Wake: drainWake(wakeSocket); break;
                case TcpListen: acceptTcp(); break;
                case TcpClient:
                    if (tcpClient != kNoSocket && tcpClientDoneSending && (got & (POLLHUP | POLLERR)))
                        closeTcpClient();  // gone both ways
                    else if (tcpClient != kNoSocket && (got & (POLLIN | POLLHUP | POLLERR)))
                        readLink(kTcpLink, now);
                    break;
                case Pty:
                    if (got & POLLIN) readLink(kPtyLink, now);
                    break;
                case ControlListen: {
                    const Socket fd = acceptClient(controlListen, false);
                    if (fd != kNoSocket) controlClients.push_back(ControlClient{fd, {}, {}});
                    break;
                }
                case Control: {
                    ControlClient& client = controlClients[roles[i].second];
                    if (client.fd == kNoSocket) break;
                    if (got & POLLOUT) flushControl(client);
                    if (client.fd != kNoSocket && (got & (POLLIN | POLLHUP | POLLERR))) serveControl(client);
                    break;
                }
                }
            }
            controlClients.erase(std::remove_if(controlClients.begin(), controlClients.end(),
                                                [](const ControlClient& c) { return c.fd == kNoSocket; }),
                                 controlClients.end());
            if (engine.takeDisconnectRequest()) closeTcpClient();
            if (ptyMaster >= 0) deliverInput(now);
            engine.produceReports(now);
            if (tcpClient != kNoSocket && (!flush(kTcpLink, now) ||
                                   (tcpClientDoneSending && engine.outbox(kTcpLink).empty())))
                closeTcpClient();
            if (ptyMaster >= 0) flush(kPtyLink, now);
        }
    }

    bool openPty(std::string* error) {
        PtyPair pty;
        if (!openRawPty(pty, error)) return false;
        ptyMaster = pty.master;
        ptySlave = pty.slave;
        ptyPath = pty.path;
        if (!options.ptyLink.empty() && !linkPty(options.ptyLink, ptyPath, error)) {
            ptyPath.clear();  // the link is not ours: closeAll() leaves it alone
            return false;
        }
        return true;
    }

    // Both ends go, as when a USB reader is pulled: the host's side of the
    // pty hangs up and the link goes with the device node. A link left
    // naming the dead pty would lead a reconnecting host to whichever
    // process is given that pty number next.
    bool closePty() {
        if (ptyMaster < 0) return false;
        closePtyEnd(ptyMaster);
        closePtyEnd(ptySlave);
        ptyMaster = ptySlave = -1;
        if (!options.ptyLink.empty()) unlinkPty(options.ptyLink, ptyPath);
        ptyInput.clear();
        engine.linkClosed(kPtyLink);
        tracer.note("sim", "pty closed");
        return true;
    }

    bool reopenPty(std::string* error) {
        const std::string old = ptyPath;
        PtyPair pty;
        if (!openRawPty(pty, error)) return false;
        ptyMaster = pty.master;
        ptySlave = pty.slave;
        ptyPath = pty.path;
        ptyOut.free = ptyIn.free = {};
        // The old link is ours (it names the pty we had), so it is replaced.
        if (!options.ptyLink.empty() && !linkPty(options.ptyLink, ptyPath, error)) {
            closePty();
            ptyPath = old;
            return false;
        }
        tracer.note("sim", "pty reopened: " + ptyPath);
        return true;
    }

    void closeAll() {
        for (Socket* socket : {&tcpClient, &tcpListen, &controlListen, &wakeSocket}) {
            closeSocket(*socket);
            *socket = kNoSocket;
        }
        for (int* fd : {&ptyMaster, &ptySlave}) {
            closePtyEnd(*fd);
            *fd = -1;
        }
        for (ControlClient& client : controlClients) closeSocket(client.fd);
        controlClients.clear();
        if (!options.ptyLink.empty() && !ptyPath.empty()) unlinkPty(options.ptyLink, ptyPath);
    }
};

Simulator::Simulator(SimulatorOptions options) : m_impl(new Impl(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string* error) {
    std::string scratch;
    if (!error) error = &scratch;
    Impl& d = *m_impl;
    if (d.running) return true;
    if (!d.options.traceFile.empty()) {
        if (!d.traceWriter.open(d.options.traceFile)) {
            *error = "cannot write trace file " + d.options.traceFile;
            return false;
        }
        d.tracer.toSink([&d](const std::string& line) { d.traceWriter.push(line); });
    } else if (d.options.traceToStderr) {
        d.tracer.toStderr();
    }
    for (const std::string& line : d.options.controlLines) {
        const std::string answer = d.controlLocked(line);
        if (answer.compare(0, 2, "ok") != 0) {
            *error = line + ": " + answer;
            return false;
        }
    }
    if (!startSockets(error) || (d.wakeSocket = openWakeSocket(error)) == kNoSocket ||
        (d.options.tcpPort >= 0 && (d.tcpListen = listenLocal(d.options.tcpPort, &d.tcpPort, error)) == kNoSocket) ||
        (d.options.controlPort >= 0 &&
         (d.controlListen = listenLocal(d.options.controlPort, &d.controlPort, error)) == kNoSocket) ||
        (d.options.pty && !d.openPty(error))) {
        d.closeAll();
        return false;
    }
    d.running = true;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void Simulator::stop() {
    Impl& d = *m_impl;
    if (!d.running.exchange(false)) return;
    d.wake();
    d.thread.join();
    d.closeAll();
    d.traceWriter.drain();  // the trace is whole once the reader has stopped
}

uint16_t Simulator::tcpPort() const { return m_impl->tcpPort; }
uint16_t Simulator::controlPort() const { return m_impl->controlPort; }
std::string Simulator::ptyPath() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);  // `pty reopen` changes it
    return m_impl->ptyPath;
}
LineTimetable Simulator::ptyTimetable() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return LineTimetable{m_impl->ptyIn.busy, m_impl->ptyOut.busy};
}

std::string Simulator::readyText() const {
    std::string text;
    if (m_impl->tcpListen != kNoSocket) text += "tcp " + std::to_string(m_impl->tcpPort) + "\n";
    if (m_impl->controlListen != kNoSocket) text += "control " + std::to_string(m_impl->controlPort) + "\n";
    const std::string pty = ptyPath();
    if (!pty.empty()) text += "pty " + pty + "\n";
    // The name that follows the pty through reopens and goes with it.
    if (!pty.empty() && !m_impl->options.ptyLink.empty()) text += "pty-link " + m_impl->options.ptyLink + "\n";
    return text;
}

std::string Simulator::control(const std::string& line) {
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        answer = m_impl->controlLocked(line);
    }
    m_impl->wake();
    return answer;
}

}  // namespace tavoro::sim
