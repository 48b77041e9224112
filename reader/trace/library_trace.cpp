#include "reader/trace/library_trace.h"

#include <ctime>
#include <mutex>
#include <string>

#include "reader/trace/frame_trace.h"

namespace tavoro::trace {

std::atomic<bool> libraryTraceActive{false};

namespace {

constexpr const char* kOut = "host>reader";
constexpr const char* kIn = "reader>host";
constexpr const char* kLibrary = "library";

struct LibraryTrace {
    Tracer tracer;
    std::mutex inMutex;  // the host thread and the inventory worker both read
    StreamTracer in{tracer, kIn, false};
};

// Built on first use, so that the environment's trace can start while the
// library's statics are still being set up, and never destroyed: an
// inventory worker still running as the process exits may trace after the
// statics are gone. Its file is flushed with every line.
LibraryTrace& libraryTrace() {
    static LibraryTrace* const trace = new LibraryTrace;
    return *trace;
}

std::string wallClock() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

// A trace that fails (no memory, a full disk) must not fail the command it
// describes, nor escape the inventory worker: every hook keeps its errors.
template <typename Work>
void quietly(Work work) {
    try {
        work();
    } catch (...) {
    }
}

}  // namespace

bool startLibraryTrace(const char* path, const std::string& who) {
    if (path == nullptr || *path == '\0') return false;
    bool started = false;
    quietly([&] {
        LibraryTrace& trace = libraryTrace();
        if (!trace.tracer.toFile(path, true)) return;
        trace.tracer.note(kLibrary, "trace started " + wallClock() + ": " + who);
        libraryTraceActive.store(true, std::memory_order_relaxed);
        started = true;
    });
    return started;
}

void stopLibraryTrace() {
    if (!libraryTraceOn()) return;
    quietly([] {
        LibraryTrace& trace = libraryTrace();
        libraryTraceActive.store(false, std::memory_order_relaxed);
        trace.tracer.note(kLibrary, "trace stopped");
        trace.tracer.close();
    });
}

void traceFrameOut(const uint8_t* frame, size_t length) {
    if (length < 5) return;
    quietly([&] {
        const Bytes raw(frame, frame + length);
        const size_t payloadLength = length >= 8 ? length - 8 : 0;
        libraryTrace().tracer.request(kOut, frameLabel(frame[4], frame + 5, payloadLength, true), raw);
    });
}

void traceBytesIn(const uint8_t* bytes, size_t count) {
    quietly([&] {
        LibraryTrace& trace = libraryTrace();
        std::lock_guard<std::mutex> lock(trace.inMutex);
        trace.in.feed(bytes, count);
    });
}

void traceReadsEnd() {
    quietly([] {
        LibraryTrace& trace = libraryTrace();
        std::lock_guard<std::mutex> lock(trace.inMutex);
        trace.in.finish();
    });
}

void traceTransactionEnd(uint8_t command, const uint8_t* payload, size_t payloadLength, int32_t result,
                         const char* resultName) {
    traceReadsEnd();
    quietly([&] {
        char code[16];
        std::snprintf(code, sizeof code, " (0x%02X): ", command);
        libraryTrace().tracer.note(kLibrary, requestName(command, payload, payloadLength) + code +
                                                 resultName + " (" + decimal(result) + ")");
    });
}

}  // namespace tavoro::trace
