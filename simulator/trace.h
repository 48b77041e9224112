// The conversation as a person reads it: one line per frame, fault effect or
// run of stray bytes, with the time since start, the direction and the name.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "simulator/wire.h"

namespace tavoro::sim {

class Tracer {
public:
    Tracer();
    ~Tracer();
    // Traces to stderr, to a file (false when it cannot be opened), or nowhere.
    void toStderr();
    bool toFile(const std::string& path);
    bool enabled() const { return out_ != nullptr; }

    void frame(const char* direction, const std::string& label, const Bytes& bytes);
    // A request frame, its secrets masked (traceHex).
    void request(const char* direction, const std::string& label, const Bytes& raw);
    // A run of bytes that is no valid frame; from the host, masked (traceStrayHex).
    void stray(const char* direction, const Bytes& bytes, bool fromHost);
    void note(const char* direction, const std::string& text);

private:
    void line(const char* direction, const std::string& label, const std::string& rest);
    std::mutex mutex_;
    FILE* out_ = nullptr;
    bool ownsFile_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Names the frames of one direction of a relayed conversation: bytes in,
// trace lines out, the bytes themselves untouched.
class StreamTracer {
public:
    StreamTracer(Tracer& tracer, const char* direction, bool fromHost)
        : tracer_(tracer), direction_(direction), fromHost_(fromHost) {}
    void feed(const uint8_t* bytes, size_t count);

private:
    Tracer& tracer_;
    const char* direction_;
    bool fromHost_;
    FrameSplitter splitter_;
};

// The hex of a request frame as the trace prints it: the tag password of a
// tag-access request (access or kill) shows as "** ** ** **", and so does the
// data of a write to the reserved bank (new passwords); the XOR byte of such
// a frame shows as "**" too. Relay traces are taken at installations, beside
// real tags. The wire bytes are not touched.
std::string traceHex(const Bytes& raw);
// The same for a run of stray bytes from the host: each request header in it
// (A5 5A) starts a frame whose secrets are masked as far as the run holds it,
// so a request with a broken checksum keeps its password too.
std::string traceStrayHex(const Bytes& stray);

// The trace name of a frame: the command for requests, "<command> reply" for
// answers, fixed names for the inventory frames.
std::string frameLabel(uint8_t code, const Bytes& payload, bool fromHost);

}  // namespace tavoro::sim
