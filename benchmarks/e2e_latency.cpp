// End to end through the real library (libtavoro.so, or Tavoro.dll under
// Wine) against tavoro-sim answering at once: command latency against the
// wire-time limit over TCP and over the pty paced at 115200 baud, in the
// schedule --schedule names; the library's CPU at the serial line rate;
// what the default schedule costs beyond its own waits; continuous inventory
// with the host popping in a loop at a series of stream rates up to flood.
// Not a test: it prints figures, one record per line, and asserts nothing.
//
//   e2e_latency [--ready FILE] [--com N] [--out FILE] [--quick]
//               [--schedule paced|responsive] [--label TEXT]
//               [--sections sleep,overhead,latency,line,inventory,limit]
//
// Natively it starts its own simulator (with a pty) unless --ready names the
// ready file of a running one. Under Wine the simulator runs outside (a
// Windows program cannot start it): pass its ready file, and --com N for the
// COM port mapped to its pty (--pty-link $WINEPREFIX/dosdevices/comN).
//
// Records: "<section> key=value ...", sections build, sleep, overhead,
// round-trip, latency, inventory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "reader/platform/precise_sleep_win32.h"
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif
#include <atomic>

#include "sim_control.h"
#include "tavoro.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavoro::test::SimControl;
using tavoro::test::SimEndpoints;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU seconds of the whole process and of the calling thread.
#if defined(_WIN32)
double fileTimeSeconds(const FILETIME& a, const FILETIME& b) {
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(a) + ticks(b)) * 1e-7;
}
double processCpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return fileTimeSeconds(kernel, user);
}
double threadCpu() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return fileTimeSeconds(kernel, user);
}
// Under Wine much of a Windows program's work on ports happens in the
// wineserver, outside the process's own times: its CPU seconds, from the
// Linux /proc of the process that $TAVORO_BENCH_WINESERVER names (set by
// scripts/run-performance.sh); -1 when not given or unreadable.
double wineserverCpu() {
    const char* pid = std::getenv("TAVORO_BENCH_WINESERVER");
    if (pid == nullptr || *pid == 0) return -1;
    std::ifstream stat(std::string("Z:\\proc\\") + pid + "\\stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / 100.0;  // USER_HZ
}
#else
double wineserverCpu() { return -1; }
double rusageSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
double processCpu() { return rusageSeconds(RUSAGE_SELF); }
double threadCpu() { return rusageSeconds(RUSAGE_THREAD); }
#endif

// --- loopback sockets of our own ------------------------------------------------

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
void setReceiveTimeoutMs(Socket s, int ms) {
    const DWORD timeout = DWORD(ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}
void setNoDelay(Socket s) {
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
void setSendTimeoutMs(Socket s, int ms) {
    const DWORD timeout = DWORD(ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}
void plainSleepMs(uint32_t ms) { Sleep(ms); }
struct Winsock {
    Winsock() { WSADATA data; WSAStartup(MAKEWORD(2, 2), &data); }
    ~Winsock() { WSACleanup(); }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
void setReceiveTimeoutMs(Socket s, int ms) {
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
void setNoDelay(Socket s) {
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
void setSendTimeoutMs(Socket s, int ms) {
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
void plainSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
struct Winsock {
    Winsock() {}  // nothing to start outside Windows
};
#endif

// One receive that waits at most about 1 ms, as the library's TCP poll does
// (a poll() natively: SO_RCVTIMEO there rounds up to the kernel tick).
int receiveWithin1ms(Socket s, uint8_t* buffer, int capacity) {
#if defined(_WIN32)
    const int n = recv(s, reinterpret_cast<char*>(buffer), capacity, 0);
#else
    pollfd fd{s, POLLIN, 0};
    if (::poll(&fd, 1, 1) <= 0) return 0;
    const int n = int(::recv(s, buffer, size_t(capacity), MSG_DONTWAIT));
#endif
    return n > 0 ? n : 0;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listener on 127.0.0.1 at a free port; 0 when none could be opened.
Socket listenLoopback(uint16_t* port) {
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    *port = ntohs(address.sin_port);
    return s;
}

bool readable(Socket s, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(int(s) + 1, &set, nullptr, nullptr, &timeout) > 0;
}

bool sendAll(Socket s, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const int n = int(send(s, reinterpret_cast<const char*>(bytes), int(count), 0));
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// A reader stand-in of this process on 127.0.0.1: one client at a time,
// each served by serveClient on the server's own thread until it returns.
class LoopbackServer {
public:
    virtual ~LoopbackServer() = default;
    uint16_t port() const { return port_; }

protected:
    bool listen() {
        listener_ = listenLoopback(&port_);
        if (listener_ == kNoSocket) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // Subclasses call it from their destructor, before their members go.
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ != kNoSocket) closeSocket(listener_);
        listener_ = kNoSocket;
    }
    virtual void serveClient(Socket client) = 0;
    bool quitting() const { return quit_; }

private:
    void serve() {
        while (!quit_) {
            if (!readable(listener_, 50)) continue;
            Socket client = accept(listener_, nullptr, nullptr);
            if (client == kNoSocket) continue;
            serveClient(client);
            closeSocket(client);
        }
    }

    Socket listener_ = kNoSocket;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> quit_{false};
};

// A reader faster than the virtual one: streams one prepared report frame
// at a set rate (0 = as fast as the socket takes) between the start and stop
// frames, and acknowledges the stop. It does nothing else, so the limit it
// shows is the library's, not the source's.
class ReportSource final : public LoopbackServer {
public:
    bool start() {
        const uint8_t frame[] = {0xA5, 0x5A, 0x00, 0x19, 0x83, 0x30, 0x00, 0xE2, 0x00, 0x00, 0x17, 0x22,
                                 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0xFE, 0x20, 0x01};
        uint8_t x = 0;
        for (size_t i = 2; i < sizeof frame; ++i) x ^= frame[i];
        for (int i = 0; i < kChunkFrames; ++i) {
            chunk_.insert(chunk_.end(), frame, frame + sizeof frame);
            chunk_.insert(chunk_.end(), {x, 0x0D, 0x0A});
        }
        return listen();
    }
    ~ReportSource() override { stop(); }
    void setRate(double reportsPerSecond) { rate_ = reportsPerSecond; }
    uint64_t written() const { return written_; }
    // CPU seconds of the source's own thread, so the library's can be told apart.
    double cpuSeconds() const { return cpu_; }
    static constexpr double kFrameBytes = 25;

private:
    static constexpr int kChunkFrames = 160;  // 4000 bytes, one worker read

    void serveClient(Socket client) override {
        static const uint8_t stopFrame[] = {0xA5, 0x5A, 0x00, 0x08, 0x8C, 0x84, 0x0D, 0x0A};
        static const uint8_t startFrame[] = {0xA5, 0x5A, 0x00, 0x0A, 0x82, 0x00, 0x00, 0x88, 0x0D, 0x0A};
        static const uint8_t stopReply[] = {0xA5, 0x5A, 0x00, 0x09, 0x8D, 0x01, 0x85, 0x0D, 0x0A};
        std::string pending;
        bool streaming = false;
        Clock::time_point since{};
        uint64_t sentSince = 0;
        Clock::time_point published = Clock::now();
        while (!quitting()) {
            if (Clock::now() - published > std::chrono::milliseconds(1)) {
                cpu_ = threadCpu();
                published = Clock::now();
            }
            if (readable(client, streaming ? 0 : 10)) {
                char buffer[512];
                const int n = int(recv(client, buffer, sizeof buffer, 0));
                if (n <= 0) return;
                pending.append(buffer, size_t(n));
                for (;;) {
                    const size_t stop = pending.find(reinterpret_cast<const char*>(stopFrame), 0, sizeof stopFrame);
                    const size_t go = pending.find(reinterpret_cast<const char*>(startFrame), 0, sizeof startFrame);
                    if (stop == std::string::npos && go == std::string::npos) break;
                    if (stop < go) {
                        streaming = false;
                        if (!sendAll(client, stopReply, sizeof stopReply)) return;
                        pending.erase(0, stop + sizeof stopFrame);
                    } else {
                        streaming = true;
                        since = Clock::now();
                        sentSince = 0;
                        pending.erase(0, go + sizeof startFrame);
                    }
                }
                if (pending.size() > 64) pending.erase(0, pending.size() - 16);
            }
            if (!streaming) continue;
            uint64_t frames = kChunkFrames;
            if (rate_ > 0) {
                const double due =
                    std::chrono::duration<double>(Clock::now() - since).count() * rate_;
                if (double(sentSince) >= due) {
                    std::this_thread::yield();
                    continue;
                }
                frames = std::min<uint64_t>(kChunkFrames, uint64_t(due) - sentSince + 1);
            }
            if (!sendAll(client, chunk_.data(), size_t(frames) * 25)) return;
            sentSince += frames;
            written_ += frames;
        }
    }

    std::vector<uint8_t> chunk_;
    std::atomic<double> rate_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<double> cpu_{0};
};

// A reader that answers the temperature request at once, in this process:
// over loopback it shows what the library's schedule costs beyond its sleeps,
// with no simulator in between.
class PromptPeer final : public LoopbackServer {
public:
    bool start() { return listen(); }
    ~PromptPeer() override { stop(); }

private:
    void serveClient(Socket client) override {
        static const uint8_t request[] = {0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
        static const uint8_t reply[] = {0xA5, 0x5A, 0x00, 0x0B, 0x35, 0x01, 0x0A, 0x28, 0x1D, 0x0D, 0x0A};
        setNoDelay(client);
        std::string pending;
        while (!quitting()) {
            if (!readable(client, 50)) continue;
            char buffer[256];
            const int n = int(recv(client, buffer, sizeof buffer, 0));
            if (n <= 0) return;
            pending.append(buffer, size_t(n));
            size_t at;
            while ((at = pending.find(reinterpret_cast<const char*>(request), 0, sizeof request)) !=
                   std::string::npos) {
                sendAll(client, reply, sizeof reply);
                pending.erase(0, at + sizeof request);
            }
            if (pending.size() > 64) pending.erase(0, pending.size() - 8);
        }
    }
};

// TavoroSetReplySchedule looked up at run time, so that this program also
// runs with a library from before it (the "before" figures).
bool chooseResponsiveSchedule() {
    using Choose = int32_t(TAVORO_CALL*)(int32_t, int32_t);
#if defined(_WIN32)
    const auto choose = reinterpret_cast<Choose>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("Tavoro.dll"), "TavoroSetReplySchedule")));
#else
    const auto choose = reinterpret_cast<Choose>(dlsym(RTLD_DEFAULT, "TavoroSetReplySchedule"));
#endif
    return choose != nullptr && choose(TAVORO_SCHEDULE_RESPONSIVE, 0) == 0;
}

struct Summary {
    double median = 0, p99 = 0, min = 0;
};

Summary summarise(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.min = samples.front();
    s.median = samples[samples.size() / 2];
    s.p99 = samples[std::min(samples.size() - 1, size_t(double(samples.size()) * 0.99))];
    return s;
}

class Report {
public:
    explicit Report(const std::string& path) {
        if (!path.empty()) file_.open(path);
    }
    void line(const std::string& text) {
        std::cout << text << std::endl;
        if (file_) file_ << text << '\n' << std::flush;
    }

private:
    std::ofstream file_;
};

std::string fmt(double value, int decimals = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

enum class Link { Tcp, Pty };
const char* name(Link link) { return link == Link::Tcp ? "tcp" : "pty"; }

struct Options {
    std::string readyFile;
    std::string outFile;
    int comPort = 0;
    bool quick = false;
    std::string schedule = "paced";  // or "responsive", through TavoroSetReplySchedule
    std::string label;               // names the build in the records (an earlier one: "before")
    std::string sections = "sleep,overhead,latency,line,inventory,limit";
    bool wants(const char* section) const { return sections.find(section) != std::string::npos; }
};

class Bench {
public:
    Bench(Options options, SimEndpoints endpoints, SimControl& control)
        : options_(std::move(options)), endpoints_(std::move(endpoints)), control_(control),
          report_(options_.outFile) {}

    void machine() {
#if defined(_WIN32)
        const char* platform = "win32-dll-under-wine";
#else
        const char* platform = "native-linux";
        utsname u{};
        uname(&u);
        report_.line(std::string("machine kernel=") + u.release + " cores=" +
                     std::to_string(std::thread::hardware_concurrency()));
#endif
        report_.line(std::string("build platform=") + platform +
                     (options_.label.empty() ? "" : " label=" + options_.label));
    }

    bool open(Link link) {
        if (link == Link::Tcp) return TCPConnect("127.0.0.1", endpoints_.tcpPort) == 0;
#if defined(_WIN32)
        return options_.comPort > 0 && ComOpen(options_.comPort) == 0;
#else
        return !endpoints_.ptyPath.empty() && ComOpenPath(endpoints_.ptyPath.c_str()) == 0;
#endif
    }
    void close(Link link) {
        if (link == Link::Tcp) TCPDisconnect();
        else ClosePort();
    }

    // Bytes that crossed the link (both ways) according to the reader.
    uint64_t wireBytes() {
        std::istringstream words(control_.command("stats"));
        std::string word;
        uint64_t bytes = 0;
        while (words >> word)
            if (word.compare(0, 9, "bytes-in=") == 0 || word.compare(0, 10, "bytes-out=") == 0)
                bytes += std::stoull(word.substr(word.find('=') + 1));
        return bytes;
    }

    // What the wire itself needs for one exchange: over the paced pty the
    // exchange's bytes at 10 bits each at 115200 baud, over TCP a loopback
    // round trip of the reader's own (measured by tcpRoundTripMs).
    double wireLimitMs(Link link, uint64_t bytes) const {
        return link == Link::Pty ? double(bytes) * 10.0 / kLineBaud * 1000.0 : tcpRoundTripMs_;
    }

    template <typename Call>
    void latency(Link link, const std::string& command, uint32_t words, int calls, Call call) {
        std::vector<double> samples;
        int failures = 0;
        call();  // warm-up: the first exchange after opening is not typical
        const uint64_t before = wireBytes();
        failures += !call();
        const uint64_t bytes = wireBytes() - before;
        for (int i = 0; i < calls; ++i) {
            if (link == Link::Pty) restLine();
            const Clock::time_point start = Clock::now();
            const bool ok = call();
            samples.push_back(msSince(start));
            failures += !ok;
        }
        const Summary s = summarise(samples);
        const double limit = wireLimitMs(link, bytes);
        report_.line("latency schedule=" + options_.schedule + " link=" + std::string(name(link)) +
                     " command=" + command + " words=" + std::to_string(words) +
                     " calls=" + std::to_string(calls) + " failures=" + std::to_string(failures) +
                     " median_ms=" + fmt(s.median) + " p99_ms=" + fmt(s.p99) + " min_ms=" +
                     fmt(s.min) + " wire_bytes=" + std::to_string(bytes) + " wire_ms=" +
                     fmt(limit) + " over_wire=" + fmt(s.median / limit, 2) +
                     " p99_over_wire=" + fmt(s.p99 / limit, 2));
    }

    // The paced line rests between two exchanges, as it does between a
    // station's commands.
    static void restLine() { std::this_thread::sleep_for(std::chrono::milliseconds(kLineRestMs)); }

#if !defined(_WIN32)
    // The temperature exchange over the paced pty by hand, with the
    // library's link closed: what the virtual reader's line itself takes
    // beside the wire time, after a rest and back to back (a line must not
    // carry the second of two exchanges faster than the first).
    void ptyRoundTrip() {
        const int fd = ::open(endpoints_.ptyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (fd < 0 || tcgetattr(fd, &raw) != 0) {
            if (fd >= 0) ::close(fd);
            report_.line("skipped what=pty-round-trip");
            return;
        }
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        for (const bool rest : {true, false}) ptyRoundTrips(fd, rest);
        ::close(fd);
    }

    void ptyRoundTrips(int fd, bool rest) {
        static const uint8_t request[] = {0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
        std::vector<double> times;
        for (int i = 0; i < (options_.quick ? 20 : 200); ++i) {
            if (rest) restLine();
            uint8_t reply[64];
            const Clock::time_point start = Clock::now();
            if (::write(fd, request, sizeof request) != ssize_t(sizeof request)) break;
            size_t got = 0;
            while (got < 11) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 1000) <= 0) break;
                const ssize_t n = ::read(fd, reply, sizeof reply);
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got < 11) break;
            times.push_back(msSince(start));
        }
        const Summary s = summarise(times);
        report_.line("round-trip link=pty rest_ms=" + std::to_string(rest ? kLineRestMs : 0) +
                     " samples=" + std::to_string(times.size()) + " median_ms=" + fmt(s.median) +
                     " p99_ms=" + fmt(s.p99) + " min_ms=" + fmt(s.min) + " wire_ms=" +
                     fmt(wireLimitMs(Link::Pty, 19)));
    }
#endif

    // One request and its 11-byte reply over a socket of our own: the TCP
    // wire limit, measured against the reader itself with the library's
    // link closed (the reader serves one client at a time).
    void tcpRoundTrip() {
        Socket client = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(endpoints_.tcpPort);
        if (client == kNoSocket ||
            connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            report_.line("skipped what=tcp-round-trip");
            return;
        }
        setNoDelay(client);
        static const uint8_t request[] = {0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
        std::vector<double> times;
        for (int i = 0; i < (options_.quick ? 50 : 500); ++i) {
            uint8_t reply[64];
            const Clock::time_point start = Clock::now();
            if (!sendAll(client, request, sizeof request)) break;
            size_t got = 0;
            while (got < 11 && readable(client, 1000)) {
                const int n = int(recv(client, reinterpret_cast<char*>(reply), sizeof reply, 0));
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got < 11) break;
            times.push_back(msSince(start));
        }
        closeSocket(client);
        const Summary s = summarise(times);
        tcpRoundTripMs_ = s.median;
        report_.line("round-trip link=tcp samples=" + std::to_string(times.size()) +
                     " median_ms=" + fmt(s.median) + " p99_ms=" + fmt(s.p99));
    }

    void latencies(Link link) {
        if (link == Link::Tcp) tcpRoundTrip();
        if (!open(link)) {
            report_.line(std::string("skipped link=") + name(link) + " what=latency");
            return;
        }
        // One tag in the field with a user bank large enough for every read.
        control_.command("reset");
        control_.command("tags clear");
        control_.command("tags add E2000017220A0123456789A0 -500 1 300");
        if (link == Link::Pty && !control_.ok("set baud " + fmt(kLineBaud, 0))) {
            report_.line("skipped link=pty what=latency-at-line-rate");
            close(link);
            return;
        }
#if !defined(_WIN32)
        if (link == Link::Pty) {
            close(link);
            ptyRoundTrip();
            if (!open(link)) return;
        }
#endif
        const bool tcp = link == Link::Tcp;
        const int calls = options_.quick ? 20 : (tcp ? 1000 : 200);
        int32_t temperature = 0;
        latency(link, "UHFGetTemperature", 0, calls, [&] { return UHFGetTemperature(&temperature) == 0; });

        const uint8_t password[4] = {0, 0, 0, 0};
        std::vector<uint8_t> data(2048, 0x5A), out(2048);
        const int memoryCalls = options_.quick ? 10 : (tcp ? 300 : 100);
        for (uint32_t words : {1u, 32u, 256u}) {
            uint32_t outLength = 0;
            latency(link, "UHFReadData", words, memoryCalls, [&] {
                return UHFReadData(password, 0, 0, 0, nullptr, 3, 0, words, out.data(), &outLength) == 0;
            });
        }
        latency(link, "UHFWriteData", 1, memoryCalls,
                [&] { return UHFWriteData(password, 0, 0, 0, nullptr, 3, 0, 1, data.data()) == 0; });
        latency(link, "UHFBlockWriteData", 1, memoryCalls, [&] {
            return UHFBlockWriteData(password, 0, 0, 0, nullptr, 3, 0, 1, data.data()) == 0;
        });
        close(link);
        control_.command("set baud 0");
        control_.command("reset");
    }

    // What a sleep of the schedule really lasts here.
    void sleeps() {
        const int samples = options_.quick ? 20 : 200;
        auto measure = [&](const std::string& what, uint32_t ms, auto sleep) {
            std::vector<double> times;
            for (int i = 0; i < samples; ++i) {
                const Clock::time_point start = Clock::now();
                sleep(ms);
                times.push_back(msSince(start));
            }
            const Summary s = summarise(times);
            report_.line("sleep how=" + what + " ms=" + std::to_string(ms) + " median_ms=" +
                         fmt(s.median) + " p99_ms=" + fmt(s.p99));
        };
        for (uint32_t ms : {1u, 3u, 15u, 25u}) {
#if defined(_WIN32)
            measure("Sleep", ms, [](uint32_t m) { Sleep(m); });
            measure("library", ms, [](uint32_t m) { tavoro::link::preciseSleepMs(m); });
#else
            measure("sleep_for", ms,
                    [](uint32_t m) { std::this_thread::sleep_for(std::chrono::milliseconds(m)); });
#endif
        }
#if defined(_WIN32)
        static const char* const methods[] = {"high-resolution-timer", "timeBeginPeriod", "Sleep",
                                              "Sleep-without-tick"};
        report_.line(std::string("sleep library_method=") +
                     methods[int(tavoro::link::preciseSleepMethod())]);
#endif
    }

    uint64_t reportsWritten() {
        std::istringstream words(control_.command("stats"));
        std::string word;
        while (words >> word)
            if (word.compare(0, 8, "reports=") == 0) return std::stoull(word.substr(8));
        return 0;
    }

    static bool popOne() {
        uint8_t record[256];
        int32_t length = 0;
        return UHF_GetReceived_EX(&length, record) == 0;
    }

    // One run at a stream rate: start, pop for the window, stop, pop the rest.
    // `written` counts the reports the reader has put on the link so far.
    void inventoryRun(const std::string& source, Link link, const std::string& rate,
                      double windowSeconds, const std::function<uint64_t()>& written,
                      const std::function<double()>& sourceCpu = [] { return 0.0; }) {
        const uint64_t writtenBefore = written();
        const double processBefore = processCpu() - sourceCpu(), hostBefore = threadCpu();
        const double serverBefore = wineserverCpu();
        uint64_t popped = 0;
        UHFInventory();
        // The reader streams from here to the stop: the start's fixed sleeps
        // (about 150 ms) are not part of the rate.
        const Clock::time_point start = Clock::now();
        while (msSince(start) < windowSeconds * 1000) {
            if (popOne()) {
                ++popped;
            } else {
                // A host that finds the ring empty waits a little, as hosts do.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double window = msSince(start) / 1000;
        const Clock::time_point stopStart = Clock::now();
        const bool acknowledged = UHFStopGet() == 0;
        // Its own sleeps after the acknowledgement: 10 + 5 ms.
        const double stopMs = msSince(stopStart);
        for (int misses = 0; misses < 4;) misses = popOne() ? (++popped, 0) : misses + 1;
        const double host = threadCpu() - hostBefore;
        // Let the source publish its CPU time once more after the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const double process = processCpu() - sourceCpu() - processBefore;
        const double server = serverBefore < 0 ? -1 : wineserverCpu() - serverBefore;
        const uint64_t sent = written() - writtenBefore;
        const double perSecond = double(popped) / window;
        const double line = 11520.0 / ReportSource::kFrameBytes;
        const double perReport = popped ? 1e6 / double(popped) : 0;
        report_.line("inventory source=" + source + " link=" + std::string(name(link)) +
                     " rate=" + rate + " window_s=" + fmt(window) +
                     " written=" + std::to_string(sent) + " popped=" + std::to_string(popped) +
                     " lost=" + std::to_string(int64_t(sent) - int64_t(popped)) +
                     " stop_acked=" + std::to_string(acknowledged) + " stop_ms=" + fmt(stopMs, 2) +
                     " received_per_s=" + fmt(perSecond, 0) +
                     " cpu_us_per_report=" + fmt(process * perReport, 2) +
                     " worker_us_per_report=" + fmt((process - host) * perReport, 2) +
                     " host_us_per_report=" + fmt(host * perReport, 2) +
                     " cpu_cores=" + fmt(process / window, 3) +
                     " worker_cores=" + fmt((process - host) / window, 3) +
                     (server < 0 ? std::string() : " wineserver_cores=" + fmt(server / window, 3)) +
                     " x_115200=" + fmt(perSecond / line, 1));
    }

    // The virtual reader at a series of stream rates. The link is opened
    // afresh for each rate, so a run whose stop came late (reports still in
    // the socket) does not feed the next one.
    void inventory(Link link) {
        const double window = options_.quick ? 0.3 : 1.0;
        for (const char* rate : {"100", "460", "1000", "3000", "10000", "30000", "100000", "300000",
                                 "flood"}) {
            if (!open(link)) {
                report_.line(std::string("skipped link=") + name(link) + " what=inventory");
                return;
            }
            if (!control_.ok("reset") || !control_.ok(std::string("set stream-rate ") + rate)) {
                report_.line(std::string("skipped link=") + name(link) + " rate=" + rate);
            } else {
                inventoryRun("sim", link, rate, window, [this] { return reportsWritten(); });
            }
            close(link);
        }
        control_.command("reset");
    }

    // What the library costs while the reader streams as fast as a
    // 115200-baud line carries (460.8 reports/s): over the pty paced at
    // that rate, and over TCP at the same rate.
    void lineRate() {
        const double window = options_.quick ? 1.0 : 5.0;
        for (Link link : {Link::Pty, Link::Tcp}) {
            if (!open(link)) {
                report_.line(std::string("skipped link=") + name(link) + " what=line-rate");
                continue;
            }
            control_.command("reset");
            const bool pty = link == Link::Pty;
            const bool ready = pty ? control_.ok("set baud " + fmt(kLineBaud, 0)) &&
                                         control_.ok("set stream-rate flood")
                                   : control_.ok("set stream-rate 460");
            if (!ready) report_.line(std::string("skipped link=") + name(link) + " what=line-rate");
            else inventoryRun("line", link, pty ? "flood" : "460", window, [this] { return reportsWritten(); });
            close(link);
            if (pty) control_.command("set baud 0");
        }
        control_.command("reset");
    }

    // The fast source over TCP: where the library itself stops keeping up.
    void inventoryLimit() {
        ReportSource source;
        if (!source.start()) {
            report_.line("skipped source=fast what=inventory");
            return;
        }
        const double window = options_.quick ? 0.3 : 1.0;
        for (double rate : {1e5, 3e5, 1e6, 1.5e6, 2e6, 3e6, 0.0}) {
            source.setRate(rate);
            if (TCPConnect("127.0.0.1", source.port()) != 0) {
                report_.line("skipped source=fast what=connect");
                return;
            }
            inventoryRun("fast", Link::Tcp, rate > 0 ? fmt(rate, 0) : "flood", window,
                         [&] { return source.written(); }, [&] { return source.cpuSeconds(); });
            TCPDisconnect();
        }
    }

    // What the default schedule costs beyond its own waits, against a peer in
    // this process that answers at once: the library's UHFGetTemperature;
    // the schedule's waits alone (one 3 ms sleep, one empty 1 ms receive);
    // and the same schedule written out plainly over a socket of our own,
    // once with the platform's sleep and once with the library's.
    void overhead() {
        // The virtual reader when one is given (a peer outside this process,
        // as a reader is), else a prompt peer of our own.
        PromptPeer ownPeer;
        const bool simulator = endpoints_.tcpPort != 0;
        if (!simulator && !ownPeer.start()) {
            report_.line("skipped what=overhead");
            return;
        }
        const uint16_t peerPort = simulator ? endpoints_.tcpPort : ownPeer.port();
        if (simulator) control_.command("reset");
        if (TCPConnect("127.0.0.1", peerPort) != 0) {
            report_.line("skipped what=overhead");
            return;
        }
        const int calls = options_.quick ? 100 : 1000;
        std::vector<double> library, waits, plain, plainLibrarySleep;
        int failures = 0;
        int32_t temperature = 0;
        UHFGetTemperature(&temperature);
        for (int i = 0; i < calls; ++i) {
            const Clock::time_point start = Clock::now();
            failures += UHFGetTemperature(&temperature) != 0;
            library.push_back(msSince(start));
        }
        TCPDisconnect();

        Socket client = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(peerPort);
        if (client == kNoSocket ||
            connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            report_.line("skipped what=overhead-plain");
            return;
        }
        setReceiveTimeoutMs(client, 1);
        setSendTimeoutMs(client, 1);
        setNoDelay(client);
        uint8_t buffer[64];
        for (int i = 0; i < calls; ++i) {
            const Clock::time_point start = Clock::now();
            plainSleepMs(3);
            receiveWithin1ms(client, buffer, sizeof buffer);
            waits.push_back(msSince(start));
        }
        static const uint8_t request[] = {0xA5, 0x5A, 0x00, 0x08, 0x34, 0x3C, 0x0D, 0x0A};
        auto exchange = [&](void (*sleep)(uint32_t)) {
            if (!sendAll(client, request, sizeof request)) return false;
            size_t received = 0;
            for (int poll = 0; poll < 30; ++poll) {
                const int n = receiveWithin1ms(client, buffer, sizeof buffer);
                if (n > 0) received += size_t(n);
                else if (received > 0) break;
                sleep(3);
            }
            return received == 11;
        };
        auto run = [&](std::vector<double>& samples, void (*sleep)(uint32_t)) {
            exchange(sleep);
            for (int i = 0; i < calls; ++i) {
                const Clock::time_point start = Clock::now();
                failures += !exchange(sleep);
                samples.push_back(msSince(start));
            }
        };
        run(plain, plainSleepMs);
#if defined(_WIN32)
        run(plainLibrarySleep, [](uint32_t ms) { tavoro::link::preciseSleepMs(ms); });
#endif
        closeSocket(client);

        const Summary w = summarise(waits);
        auto line = [&](const char* what, const std::vector<double>& samples) {
            if (samples.empty()) return;
            const Summary s = summarise(samples);
            report_.line(std::string("overhead peer=") + (simulator ? "simulator" : "in-process") +
                         " what=" + what + " calls=" + std::to_string(calls) +
                         " failures=" + std::to_string(failures) + " median_ms=" + fmt(s.median) +
                         " p99_ms=" + fmt(s.p99) + " over_waits=" + fmt(s.median / w.median));
        };
        line("waits", waits);
        line("library", library);
        line("plain", plain);
        line("plain-library-sleep", plainLibrarySleep);
    }

    // What an empty TCP poll waits: the link's 1 ms receive time-out.
    void receiveWait() {
        uint16_t port = 0;
        Socket listener = listenLoopback(&port);
        Socket client = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        if (listener == kNoSocket || client == kNoSocket ||
            connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            report_.line("skipped what=receive-wait");
            return;
        }
        Socket peer = accept(listener, nullptr, nullptr);
        setReceiveTimeoutMs(client, 1);
        std::vector<double> times;
        for (int i = 0; i < (options_.quick ? 20 : 200); ++i) {
            char byte;
            const Clock::time_point start = Clock::now();
            recv(client, &byte, 1, 0);
            times.push_back(msSince(start));
        }
        Summary s = summarise(times);
        report_.line("sleep how=recv_SO_RCVTIMEO ms=1 median_ms=" + fmt(s.median) +
                     " p99_ms=" + fmt(s.p99));
#if !defined(_WIN32)
        times.clear();
        for (int i = 0; i < (options_.quick ? 20 : 200); ++i) {
            pollfd fd{client, POLLIN, 0};
            const Clock::time_point start = Clock::now();
            ::poll(&fd, 1, 1);
            times.push_back(msSince(start));
        }
        s = summarise(times);
        report_.line("sleep how=poll ms=1 median_ms=" + fmt(s.median) + " p99_ms=" + fmt(s.p99));
#endif
        closeSocket(peer);
        closeSocket(client);
        closeSocket(listener);
    }

private:
    static constexpr double kLineBaud = 115200;
    static constexpr int kLineRestMs = 10;

    Options options_;
    double tcpRoundTripMs_ = 0;
    SimEndpoints endpoints_;
    SimControl& control_;
    Report report_;
};

}  // namespace

int main(int argc, char** argv) {
    Winsock winsock;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--ready") options.readyFile = value();
        else if (arg == "--out") options.outFile = value();
        else if (arg == "--com") options.comPort = std::atoi(value().c_str());
        else if (arg == "--quick") options.quick = true;
        else if (arg == "--sections") options.sections = value();
        else if (arg == "--schedule") options.schedule = value();
        else if (arg == "--label") options.label = value();
        else {
            std::cerr << "usage: e2e_latency [--ready FILE] [--com N] [--out FILE] [--quick]\n"
                         "                   [--schedule paced|responsive] [--label TEXT]\n"
                         "                   [--sections sleep,overhead,latency,line,inventory,limit]\n";
            return 2;
        }
    }

    if (options.schedule != "paced" &&
        (options.schedule != "responsive" || !chooseResponsiveSchedule())) {
        std::cerr << "unknown schedule " << options.schedule << " (paced, responsive)\n";
        return 2;
    }
    // Only the sections that talk to the virtual reader need one.
    const bool needsSimulator = options.wants("latency") || options.wants("inventory") ||
                                options.wants("line") ||
                                !options.readyFile.empty();
    std::optional<SimEndpoints> endpoints;
#if !defined(_WIN32)
    std::unique_ptr<tavoro::test::SimProcess> process;
    if (needsSimulator && options.readyFile.empty()) {
        process = std::make_unique<tavoro::test::SimProcess>();
        std::string error;
        if (!process->start({"--pty"}, &error)) {
            std::cerr << "no simulator: " << error << "\n";
            return 1;
        }
        endpoints = process->endpoints();
    }
#endif
    if (needsSimulator && !endpoints) {
        endpoints = options.readyFile.empty() ? SimEndpoints::fromEnvironment()
                                              : SimEndpoints::readFile(options.readyFile);
    }
    SimControl control;
    if (needsSimulator &&
        (!endpoints || !control.connect(endpoints->controlPort) || !control.ok("ping"))) {
        std::cerr << "no simulator control channel\n";
        return 1;
    }
    if (!endpoints) endpoints = SimEndpoints{};

    Bench bench(options, *endpoints, control);
    bench.machine();
    if (options.wants("sleep")) {
        bench.sleeps();
        bench.receiveWait();
    }
    if (options.wants("overhead")) bench.overhead();
    if (options.wants("latency")) {
        bench.latencies(Link::Tcp);
        bench.latencies(Link::Pty);
    }
    if (options.wants("line")) bench.lineRate();
    if (options.wants("inventory")) {
        bench.inventory(Link::Tcp);
        bench.inventory(Link::Pty);
    }
    if (options.wants("limit")) bench.inventoryLimit();
    return 0;
}
