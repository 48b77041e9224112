#include "simulator/trace.h"

#include <algorithm>
#include <vector>

#include "simulator/handler_table.h"
#include "simulator/tag_population.h"

namespace tavoro::sim {

namespace {

const HandlerTable& namingTable() {
    static const HandlerTable table = standardHandlers();
    return table;
}

// Where a request payload carries secrets. Tag-access payloads open with the
// selector, password first, except deactivate (its 16-bit code comes first)
// and the GB lock (after its sub-command). Writes name their bank right after
// the selector (QT writes after the qtMode byte), then start, count, data.
struct SecretLayout {
    uint8_t code;
    int subCommand;     // first payload byte, -1 for any
    size_t passwordAt;  // payload offset of the 4 password bytes
    int writeBankAt;    // offset of the bank byte after the selector; -1: no data
};

constexpr SecretLayout kSecretLayouts[] = {
    {0x84, -1, 0, -1},  // read
    {0x86, -1, 0, 0},   // write
    {0x88, -1, 0, -1},  // lock
    {0x8A, -1, 0, -1},  // kill: the kill password
    {0x93, -1, 0, 0},   // block write
    {0x95, -1, 0, -1},  // block erase
    {0x97, -1, 0, -1},  // set QT
    {0x99, -1, 0, -1},  // get QT
    {0x9B, -1, 0, -1},  // read QT
    {0x9D, -1, 0, 1},   // write QT
    {0x9F, -1, 0, -1},  // block permalock
    {0xB0, -1, 2, -1},  // deactivate
    {0x06, 0x02, 1, -1},  // GB lock
};

constexpr size_t kPayloadAt = 5;  // A5 5A LEN(2) CMD

const SecretLayout* secretLayout(uint8_t code, const uint8_t* payload, size_t length) {
    for (const SecretLayout& layout : kSecretLayouts) {
        if (layout.code != code) continue;
        if (layout.subCommand < 0 || (length > 0 && payload[0] == layout.subCommand)) return &layout;
    }
    return nullptr;
}

// Marks the secret bytes of the request frame that starts at `at`; a frame
// cut short (in a stray run) is marked as far as it goes.
void markSecrets(const Bytes& bytes, size_t at, std::vector<bool>& hidden) {
    if (at + kPayloadAt > bytes.size()) return;
    const size_t declared = size_t(bytes[at + 2]) << 8 | bytes[at + 3];
    if (declared < kFrameOverhead) return;
    const size_t payloadAt = at + kPayloadAt;
    const size_t length = std::min(declared - kFrameOverhead, bytes.size() - payloadAt);
    const uint8_t* payload = bytes.data() + payloadAt;
    const SecretLayout* layout = secretLayout(bytes[at + 4], payload, length);
    if (!layout) return;

    const size_t passwordAt = layout->passwordAt;
    if (passwordAt >= length) return;  // nothing secret in what is at hand
    for (size_t i = passwordAt; i < passwordAt + 4 && i < length; ++i) hidden[payloadAt + i] = true;
    const size_t filterLengthAt = passwordAt + 7;
    if (layout->writeBankAt >= 0 && filterLengthAt + 1 < length) {
        const size_t filterBits = size_t(payload[filterLengthAt]) << 8 | payload[filterLengthAt + 1];
        const size_t bankAt = filterLengthAt + 2 + (filterBits + 7) / 8 + size_t(layout->writeBankAt);
        if (bankAt < length && payload[bankAt] == uint8_t(Bank::Reserved)) {
            for (size_t i = bankAt + 5; i < length; ++i) hidden[payloadAt + i] = true;
        }
    }
    // The XOR byte would give away 8 bits of what is masked.
    const size_t checksumAt = payloadAt + declared - kFrameOverhead;
    if (checksumAt < bytes.size()) hidden[checksumAt] = true;
}

std::string maskedHex(const Bytes& bytes, const std::vector<bool>& hidden) {
    std::string text = toHex(bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (hidden[i]) text[3 * i] = text[3 * i + 1] = '*';
    }
    return text;
}

}  // namespace

std::string traceHex(const Bytes& raw) {
    std::vector<bool> hidden(raw.size(), false);
    markSecrets(raw, 0, hidden);
    return maskedHex(raw, hidden);
}

std::string traceStrayHex(const Bytes& stray) {
    std::vector<bool> hidden(stray.size(), false);
    for (size_t i = 0; i + 1 < stray.size(); ++i) {
        if (stray[i] == 0xA5 && stray[i + 1] == 0x5A) markSecrets(stray, i, hidden);
    }
    return maskedHex(stray, hidden);
}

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

void Tracer::request(const char* direction, const std::string& label, const Bytes& raw) {
    if (out_) line(direction, label, traceHex(raw));
}

void Tracer::stray(const char* direction, const Bytes& bytes, bool fromHost) {
    if (out_)
        line(direction, "stray (" + std::to_string(bytes.size()) + ")",
             fromHost ? traceStrayHex(bytes) : toHex(bytes));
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
            if (fromHost_) tracer_.request(direction_, frameLabel(code, payload, true), raw);
            else tracer_.frame(direction_, frameLabel(code, payload, false), raw);
        },
        [this](const Bytes& stray) { tracer_.stray(direction_, stray, fromHost_); });
}

}  // namespace tavoro::sim
