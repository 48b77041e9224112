#include "simulator/trace.h"

#include "simulator/handler_table.h"

namespace tavoro::sim {

namespace {

const HandlerTable& namingTable() {
    static const HandlerTable table = standardHandlers();
    return table;
}

}  // namespace

std::string frameLabel(uint8_t code, const Bytes& payload, bool fromHost) {
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, " (0x%02X)", code);
    if (!fromHost) {
        if (code == 0x83) return std::string("tag report") + codeText;
        if (code == 0x8D) return std::string("stop reply") + codeText;
        // Replies carry no sub-command of their own; the echo byte stands in.
        return namingTable().name(uint8_t(code - 1), payload) + " reply" + codeText;
    }
    return namingTable().name(code, payload) + codeText;
}

Tracer::Tracer() : start_(std::chrono::steady_clock::now()) {}

Tracer::~Tracer() {
    if (ownsFile_) std::fclose(out_);
}

void Tracer::toStderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ = stderr;
}

bool Tracer::toFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    out_ = file;
    ownsFile_ = true;
    return true;
}

void Tracer::frame(const char* direction, const std::string& label, const Bytes& bytes) {
    if (out_) line(direction, label, toHex(bytes));
}

void Tracer::note(const char* direction, const std::string& text) {
    if (out_) line(direction, text, std::string());
}

void Tracer::line(const char* direction, const std::string& label, const std::string& rest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (rest.empty())
        std::fprintf(out_, "%9.3f %-12s %s\n", seconds, direction, label.c_str());
    else
        std::fprintf(out_, "%9.3f %-12s %-40s %s\n", seconds, direction, label.c_str(), rest.c_str());
    std::fflush(out_);
}

void StreamTracer::feed(const uint8_t* bytes, size_t count) {
    splitter_.feed(
        bytes, count,
        [this](uint8_t code, const Bytes& payload, const Bytes& raw) {
            tracer_.frame(direction_, frameLabel(code, payload, fromHost_), raw);
        },
        [this](const Bytes& stray) {
            tracer_.frame(direction_, "stray (" + std::to_string(stray.size()) + ")", stray);
        });
}

}  // namespace tavoro::sim
