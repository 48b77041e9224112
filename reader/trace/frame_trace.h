// The conversation with a reader as a person reads it: one line per frame,
// with the time, the direction, the frame's name and its bytes, tag
// passwords masked. The library's own trace (TAVORO_TRACE), the virtual
// reader's and the relay's are written by this one code, so they read alike:
//
//      0.004 host>reader  UHFGetTemperature (0x34)                 A5 5A 00 08 34 3C 0D 0A
//      0.007 reader>host  UHFGetTemperature reply (0x35)           A5 5A 00 0B 35 01 0A 28 1D 0D 0A
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "reader/frame/command_frame.h"

namespace tavoro::trace {

using Bytes = std::vector<uint8_t>;

// "A5 5A 00".
std::string hex(const uint8_t* bytes, size_t count);
// A number in decimal. Not std::to_string: its digit table is a GNU unique
// symbol, which would keep libtavoro.so from ever being unloaded.
std::string decimal(long long value);

// The name of a request: the exported function that sends it
// ("UHFGetTemperature"), or "command 0xCC" ("command 0xCC/SS" in a family
// told apart by its first payload byte) for one the library does not send.
std::string requestName(uint8_t code, const uint8_t* payload, size_t length);

// The trace name of a frame: "<request> (0xCC)" for requests, "<request>
// reply (0xCC)" for answers, fixed names for the inventory frames.
std::string frameLabel(uint8_t code, const uint8_t* payload, size_t length, bool fromHost);

// The hex of a request frame as the trace prints it: the tag password of a
// tag-access request (access or kill) shows as "** ** ** **", and so does the
// data of a write to the reserved bank (new passwords); the XOR byte of such
// a frame shows as "**" too. Traces are taken at installations, beside real
// tags. The wire bytes are not touched.
std::string requestHex(const Bytes& frame);
// The same for a run of stray bytes from the host: each request header in it
// (A5 5A) starts a frame whose secrets are masked as far as the run holds it,
// so a request with a broken checksum keeps its password too.
std::string strayRequestHex(const Bytes& stray);

// Splits a byte stream into complete frames and the stray bytes between them
// (everything that is not part of a valid frame), with the scanner the
// library reads replies with. A frame cut off at the end of one feed() is
// completed by the next; finish() gives up on it.
class FrameSplitter {
public:
    using OnFrame = std::function<void(uint8_t code, const Bytes& payload, const Bytes& raw)>;
    using OnStray = std::function<void(const Bytes& stray)>;
    void feed(const uint8_t* bytes, size_t count, const OnFrame& onFrame, const OnStray& onStray);
    // The bytes of a frame begun and never completed, as stray bytes.
    void finish(const OnStray& onStray);

private:
    void flushStray(size_t count, const OnStray& onStray);
    ReplyScanner m_scanner;
    Bytes m_pending;
    size_t m_frameStart = 0;
};

// Where trace lines go: stderr, a file, or nowhere. Safe to use from
// several threads; every line is flushed as it is written.
class Tracer {
public:
    Tracer();
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    void toStderr();
    // false when the file cannot be opened (the trace then goes where it went).
    bool toFile(const std::string& path, bool append = false);
    // Each line, its newline included, goes to `sink` instead of a file, in
    // the order of the calls.
    void toSink(std::function<void(const std::string&)> sink);
    void close();
    bool enabled() const {
        return m_out.load(std::memory_order_relaxed) != nullptr || m_sinkOn.load(std::memory_order_relaxed);
    }

    void frame(const char* direction, const std::string& label, const Bytes& bytes);
    // A request frame, its secrets masked (requestHex).
    void request(const char* direction, const std::string& label, const Bytes& raw);
    // A run of bytes that is no valid frame; from the host, masked (strayRequestHex).
    void stray(const char* direction, const Bytes& bytes, bool fromHost);
    void note(const char* direction, const std::string& text);

private:
    void line(const char* direction, const std::string& label, const std::string& rest);
    void closeLocked();
    std::mutex m_mutex;
    std::atomic<FILE*> m_out{nullptr};  // changed under m_mutex; read without it only to skip work
    bool m_ownsFile = false;
    std::function<void(const std::string&)> m_sink;  // under m_mutex
    std::atomic<bool> m_sinkOn{false};
    std::chrono::steady_clock::time_point m_start;
};

// Names the frames of one direction of a conversation: bytes in, trace
// lines out, the bytes themselves untouched.
class StreamTracer {
public:
    StreamTracer(Tracer& tracer, const char* direction, bool fromHost)
        : m_tracer(tracer), m_direction(direction), m_fromHost(fromHost) {}
    void feed(const uint8_t* bytes, size_t count);
    // What is left of a frame never completed, as stray bytes.
    void finish();

private:
    void onFrame(uint8_t code, const Bytes& payload, const Bytes& raw);
    void onStray(const Bytes& stray);
    Tracer& m_tracer;
    const char* m_direction;
    bool m_fromHost;
    FrameSplitter m_splitter;
};

}  // namespace tavoro::trace
