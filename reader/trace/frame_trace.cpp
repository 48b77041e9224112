#include "reader/trace/frame_trace.h"

#include <algorithm>

#include "reader/commands/command_list.h"

namespace tavoro::trace {

namespace {

struct RequestName {
    uint8_t code;
    int subCommand;  // first payload byte, -1 for any
    const char* name;
};

// Every request the library sends, by the export that sends it: the
// settings and tag-access commands from their lists, then the inventory's.
// UHFSetTempVal and UHFGetTempVal send the TemperatureProtect requests.
#define TAVORO_SETTING_NAME(name, code, sub, kind, result, arguments) {code, sub, "UHF" #name},
#define TAVORO_TAG_NAME(name, code, sub, passwordAt, writeBankAt, result, arguments) {code, sub, "UHF" #name},
constexpr RequestName kRequestNames[] = {
    TAVORO_SETTING_COMMANDS(TAVORO_SETTING_NAME)
    TAVORO_TAG_COMMANDS(TAVORO_TAG_NAME)
    {0x80, -1, "UHFInventorySingle"},
    {0x82, -1, "UHFInventory start"},
    {0x8C, -1, "UHFStopGet"},
};
#undef TAVORO_SETTING_NAME
#undef TAVORO_TAG_NAME

bool isFamily(uint8_t code) {
    for (const RequestName& entry : kRequestNames)
        if (entry.code == code && entry.subCommand >= 0) return true;
    return false;
}

// Where a request payload carries secrets (command_list.h gives each
// tag-access command's layout). Tag-access payloads open with the selector,
// password first, except deactivate (its 16-bit code comes first) and the GB
// lock (after its sub-command). Writes name their bank right after the
// selector (QT writes after the qtMode byte), then start, count, data.
using commands::kSecretLayouts;
using commands::SecretLayout;

constexpr size_t kPayloadAt = 5;  // A5 5A LEN(2) CMD
// In Gen2 tags bank 0 holds the kill and access passwords, so data written there is as secret as
// the password in the selector.
constexpr uint8_t kReservedBank = 0;

const SecretLayout* secretLayout(uint8_t code, const uint8_t* payload, size_t length) {
    for (const SecretLayout& layout : kSecretLayouts) {
        if (layout.code != code) continue;
        // The length test keeps an empty payload from being read. A family code without its first
        // byte matches no row.
        if (layout.subCommand < 0 || (length > 0 && payload[0] == layout.subCommand)) return &layout;
    }
    return nullptr;
}

// Marks the secret bytes of the request frame that starts at `at`; a frame
// cut short (in a stray run) is marked as far as it goes.
void markSecrets(const Bytes& bytes, size_t at, std::vector<bool>& hidden) {
    // Makes the length and command bytes readable. With exactly five bytes at hand the payload is
    // empty and the later length tests stop the work.
    if (at + kPayloadAt > bytes.size()) return;
    const size_t declared = size_t(bytes[at + 2]) << 8 | bytes[at + 3];
    // Both sizes are unsigned, so without this test the subtraction below would wrap to a huge
    // length.
    if (declared < kFrameOverhead) return;
    const size_t payloadAt = at + kPayloadAt;
    // The smaller of what the header declares and what is really there, so a cut frame is not read
    // past its end and bytes after a whole one are not taken for payload.
    const size_t length = std::min(declared - kFrameOverhead, bytes.size() - payloadAt);
    const uint8_t* payload = bytes.data() + payloadAt;
    const SecretLayout* layout = secretLayout(bytes[at + 4], payload, length);
    if (!layout) return;

    const size_t passwordAt = layout->passwordAt;
    if (passwordAt >= length) return;  // nothing secret in what is at hand
    for (size_t i = passwordAt; i < passwordAt + 4 && i < length; ++i) hidden[payloadAt + i] = true;
    // The selector has four password bytes, three more bytes, then a two-byte filter length in
    // bits, high byte first.
    const size_t filterLengthAt = passwordAt + 7;
    if (layout->writeBankAt >= 0 && filterLengthAt + 1 < length) {
        const size_t filterBits = size_t(payload[filterLengthAt]) << 8 | payload[filterLengthAt + 1];
        // The filter is rounded up to whole bytes. For a plain write with a 96-bit filter the
        // length sits at 7 and the bank at 7 + 2 + 12 = 21; a QT write has one more byte before
        // it, giving 22.
        const size_t bankAt = filterLengthAt + 2 + (filterBits + 7) / 8 + size_t(layout->writeBankAt);
        if (bankAt < length && payload[bankAt] == kReservedBank) {
            // Skips the bank byte and four bytes of start and count, which stay readable. With the
            // bank at 21, masking starts at 26.
            for (size_t i = bankAt + 5; i < length; ++i) hidden[payloadAt + i] = true;
        }
    }
    // The XOR byte would give away 8 bits of what is masked.
    const size_t checksumAt = payloadAt + declared - kFrameOverhead;
    if (checksumAt < bytes.size()) hidden[checksumAt] = true;
}

std::string maskedHex(const Bytes& bytes, const std::vector<bool>& hidden) {
    std::string text = hex(bytes.data(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // hex() gives each byte two digits and a space, so byte i has its digits at 3 * i and 3 *
        // i + 1; byte 2 is at characters 6 and 7.
        if (hidden[i]) text[3 * i] = text[3 * i + 1] = '*';
    }
    return text;
}

}  // namespace

std::string hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string decimal(long long value) {
    // The longest value takes 20 characters with its sign, plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

std::string requestName(uint8_t code, const uint8_t* payload, size_t length) {
    // Outside a family the first payload byte is plain data, so it is left out of the lookup. An
    // unlisted 0x06 request starting with 07 comes out as "command 0x06/07", an empty one as
    // "command 0x06".
    const int sub = isFamily(code) && length > 0 ? payload[0] : -1;
    for (const RequestName& entry : kRequestNames)
        if (entry.code == code && entry.subCommand == sub) return entry.name;
    char text[32];
    if (sub >= 0)
        std::snprintf(text, sizeof text, "command 0x%02X/%02X", code, sub);
    else
        std::snprintf(text, sizeof text, "command 0x%02X", code);
    return text;
}

// A reply's code is its request's code plus one, so 0x85 is looked up as 0x84 and gives
// "UHFReadData reply (0x85)". The two codes tested first get names of their own instead.
std::string frameLabel(uint8_t code, const uint8_t* payload, size_t length, bool fromHost) {
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, " (0x%02X)", code);
    if (!fromHost) {
        if (code == 0x83) return std::string("tag report") + codeText;
        if (code == 0x8D) return std::string("stop reply") + codeText;
        // Replies carry no sub-command of their own; the echo byte stands in.
        return requestName(uint8_t(code - 1), payload, length) + " reply" + codeText;
    }
    return requestName(code, payload, length) + codeText;
}

std::string requestHex(const Bytes& frame) {
    std::vector<bool> hidden(frame.size(), false);
    markSecrets(frame, 0, hidden);
    return maskedHex(frame, hidden);
}

std::string strayRequestHex(const Bytes& stray) {
    std::vector<bool> hidden(stray.size(), false);
    // Each header found starts its own marking, and marks only add up, so a false header inside
    // other data can hide more but never uncover a byte. Writing i + 1 on the left keeps an empty
    // run from wrapping.
    for (size_t i = 0; i + 1 < stray.size(); ++i) {
        if (stray[i] == 0xA5 && stray[i + 1] == 0x5A) markSecrets(stray, i, hidden);
    }
    return maskedHex(stray, hidden);
}

void FrameSplitter::feed(const uint8_t* bytes, size_t count, const OnFrame& onFrame,
                         const OnStray& onStray) {
    for (size_t i = 0; i < count; ++i) {
        m_pending.push_back(bytes[i]);
        const bool wasIdle = m_scanner.idle();
        const bool complete = m_scanner.feed(bytes[i]);
        if (wasIdle && !m_scanner.idle()) m_frameStart = m_pending.size() - 1;
        if (complete) {
            flushStray(m_frameStart, onStray);
            const Bytes payload(m_scanner.payload(), m_scanner.payload() + m_scanner.payloadLength());
            onFrame(m_scanner.command(), payload, m_pending);
            m_pending.clear();
            m_frameStart = 0;
        }
    }
    flushStray(m_scanner.idle() ? m_pending.size() : m_frameStart, onStray);
}

void FrameSplitter::finish(const OnStray& onStray) {
    flushStray(m_pending.size(), onStray);
    m_scanner.reset();
    m_frameStart = 0;
}

void FrameSplitter::flushStray(size_t count, const OnStray& onStray) {
    if (count == 0) return;
    onStray(Bytes(m_pending.begin(), m_pending.begin() + long(count)));
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(count));
    m_frameStart = m_frameStart >= count ? m_frameStart - count : 0;
}

Tracer::Tracer() : m_start(std::chrono::steady_clock::now()) {}

Tracer::~Tracer() { close(); }

void Tracer::toStderr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    m_out = stderr;
}

bool Tracer::toFile(const std::string& path, bool append) {
    FILE* file = std::fopen(path.c_str(), append ? "a" : "w");
    if (!file) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    m_out = file;
    m_ownsFile = true;
    return true;
}

void Tracer::toSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    m_sink = std::move(sink);
    m_sinkOn = static_cast<bool>(m_sink);
}

void Tracer::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
}

void Tracer::closeLocked() {
    FILE* out = m_out.exchange(nullptr);
    if (m_ownsFile) std::fclose(out);
    m_ownsFile = false;
    m_sink = nullptr;
    m_sinkOn = false;
}

void Tracer::frame(const char* direction, const std::string& label, const Bytes& bytes) {
    // The test comes first to spare the hex formatting when tracing is off.
    if (enabled()) line(direction, label, hex(bytes.data(), bytes.size()));
}

void Tracer::request(const char* direction, const std::string& label, const Bytes& raw) {
    if (enabled()) line(direction, label, requestHex(raw));
}

void Tracer::stray(const char* direction, const Bytes& bytes, bool fromHost) {
    if (enabled())
        line(direction, "stray (" + decimal(static_cast<long long>(bytes.size())) + ")",
             fromHost ? strayRequestHex(bytes) : hex(bytes.data(), bytes.size()));
}

void Tracer::note(const char* direction, const std::string& text) {
    if (enabled()) line(direction, text, std::string());
}

void Tracer::line(const char* direction, const std::string& label, const std::string& rest) {
    std::lock_guard<std::mutex> lock(m_mutex);
    FILE* out = m_out.load();
    if (!out && !m_sink) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    auto format = [&](char* into, size_t room) {
        return rest.empty()
            ? std::snprintf(into, room, "%9.3f %-12s %s\n", seconds, direction, label.c_str())
            : std::snprintf(into, room, "%9.3f %-12s %-40s %s\n", seconds, direction, label.c_str(), rest.c_str());
    };
    const int length = format(nullptr, 0);
    if (length <= 0) return;
    std::string text(size_t(length) + 1, '\0');
    format(&text[0], text.size());
    text.pop_back();  // the terminating zero
    if (m_sink) {
        m_sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void StreamTracer::feed(const uint8_t* bytes, size_t count) {
    m_splitter.feed(
        bytes, count,
        [this](uint8_t code, const Bytes& payload, const Bytes& raw) { onFrame(code, payload, raw); },
        [this](const Bytes& stray) { onStray(stray); });
}

void StreamTracer::finish() {
    m_splitter.finish([this](const Bytes& stray) { onStray(stray); });
}

void StreamTracer::onFrame(uint8_t code, const Bytes& payload, const Bytes& raw) {
    const std::string label = frameLabel(code, payload.data(), payload.size(), m_fromHost);
    if (m_fromHost)
        m_tracer.request(m_direction, label, raw);
    else
        m_tracer.frame(m_direction, label, raw);
}

void StreamTracer::onStray(const Bytes& stray) { m_tracer.stray(m_direction, stray, m_fromHost); }

}  // namespace tavoro::trace
