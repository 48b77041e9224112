/*
 * Plays the reader: bytes from a link are split into frames, matched against the fault rules, run
 * through the command handlers and answered by items in that link's outbox, each with the time it
 * falls due. While inventory runs, produceReports() adds tag reports to the outbox of the link
 * that started it. The engine does no input or output itself; its caller passes in the bytes and
 * the time and tells it what was written and which link closed. control() reads and changes the
 * same state by text lines.
 */
#include "simulator/reader_engine.h"

#include <algorithm>
#include <sstream>

#include "simulator/numbers.h"
#include "simulator/state_keys.h"
#include "simulator/tag_report.h"

namespace tavoro::sim {

namespace {

const char* const kIn = "host>sim";
const char* const kOut = "sim>host";
// Upper marks for queued report bytes. They are checked before an item is added, so the last item
// may go past them.
constexpr size_t kFloodQueueBytes = 8192;
constexpr size_t kPacedQueueBytes = 65536;
// A link written at line rate takes reports only as fast as the line: a few
// reports ahead, so a stop reply is not held back behind seconds of them.
constexpr size_t kLineRateQueueBytes = 256;

}  // namespace

// The seed is also kept apart from the generator, so resetAll() can start the same random sequence
// again.
ReaderEngine::ReaderEngine(uint32_t seed, Tracer* tracer)
    : m_table(standardHandlers()), m_state(defaultReaderState()), m_tracer(tracer), m_random(seed),
      m_seed(seed) {}

// Each link has its own splitter, so half a frame on one link is not mixed with bytes from the
// other. A frame is traced before it is handled, which puts the request ahead of its fault notes.
void ReaderEngine::receive(int link, const uint8_t* bytes, size_t count, Clock::time_point now) {
    m_stats.bytesIn += count;
    m_splitter[link].feed(
        bytes, count,
        [&](uint8_t code, const Bytes& payload, const Bytes& raw) {
            ++m_stats.framesIn;
            if (m_tracer) m_tracer->request(kIn, frameLabel(code, payload, true), raw);
            handleFrame(link, code, payload, now);
        },
        [&](const Bytes& stray) {
            m_stats.skipped += stray.size();
            if (m_tracer) m_tracer->stray(kIn, stray, true);
        });
}

void ReaderEngine::handleFrame(int link, uint8_t code, const Bytes& payload, Clock::time_point now) {
    // Matched before the handler is looked up, so fault rules see unknown commands as well.
    const FaultActions faults = m_faults.match(code, payload);
    if (m_tracer && !faults.describe().empty()) m_tracer->note(kOut, "fault: " + faults.describe());
    // `ignore` leaves before the handler runs, so the state stays as it was. `silent`, checked in
    // queueAnswer(), only drops the reply: the command has taken effect by then.
    if (faults.ignore) return;
    const Handler* handler = m_table.find(code, payload);
    if (!handler) {
        if (m_tracer) m_tracer->note(kOut, "(not answered: unknown command)");
        return;
    }
    std::optional<Bytes> reply;
    if (faults.status) {
        ReaderState scratch = m_state;  // a refused command changes nothing
        reply = (*handler)(scratch, payload);
    } else {
        reply = (*handler)(m_state, payload);
    }
    // The count shows a new start even when inventory is already running, which the flag alone
    // could not. If one link streams and the other sends 0x82, the count differs, and the stream
    // moves to the second link with its first report due at once.
    if (m_state.inventoryStarts != m_streamStarts) {
        m_streamStarts = m_state.inventoryStarts;
        m_streamLink = link;
        m_nextReport = now;
        m_tagCursor = 0;
    }
    // A stop from either link ends the stream. Reports already in the outbox stay there, ahead of
    // the stop reply.
    if (!m_state.inventoryRunning) m_streamLink = -1;
    queueAnswer(link, code, payload, std::move(reply), faults, m_table.name(code, payload), now);
}

// Builds the reply and bends it as the faults say. The items go into the outbox in wire order:
// stale frame, stray bytes, the reply whole or in pieces, stray bytes, stale frame.
void ReaderEngine::queueAnswer(int link, uint8_t code, const Bytes&, std::optional<Bytes> reply,
                               const FaultActions& faults, const std::string& name,
                               Clock::time_point now) {
    std::deque<OutItem>& out = m_outbox[link];
    const Clock::time_point due = now + m_replyDelay + std::chrono::milliseconds(faults.lateMs);
    auto push = [&](Bytes bytes, std::string label, uint32_t frames, Clock::time_point at) {
        OutItem item;
        item.due = at;
        item.bytes = std::move(bytes);
        item.frames = frames;
        item.label = std::move(label);
        out.push_back(std::move(item));
    };
    // The close takes its place in the queue behind earlier items, and no reply goes with it,
    // though the command has already run.
    if (faults.close) {
        OutItem item;
        item.due = due;
        item.close = true;
        item.label = "fault: connection closed";
        out.push_back(std::move(item));
        return;
    }
    if (faults.silent || !reply) return;

    Bytes payload = std::move(*reply);
    // The status replaces the first payload byte, before any shortening, so a payload cut to one
    // byte still carries it.
    if (faults.status) {
        if (payload.empty()) payload.push_back(*faults.status);
        else payload[0] = *faults.status;
    }
    if (faults.shortPayload && *faults.shortPayload < payload.size()) payload.resize(*faults.shortPayload);
    // A reply normally has the request's code plus one: 0x34 is answered by 0x35.
    const uint8_t replyCode = faults.replyCode ? *faults.replyCode : uint8_t(code + 1);
    Bytes frame = encodeFrame(replyCode, payload);
    // Copied before the checksum and noise faults, so a later stale frame repeats a well-formed
    // reply. Changes to status, length and code are in it.
    const Bytes realFrame = frame;
    if (faults.badChecksum) frame[frame.size() - 3] ^= 0xFF;
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, " (0x%02X)", replyCode);
    std::string label = name + " reply" + codeText;
    if (faults.noiseBytes) {
        frame.clear();
        // 255 values are drawn and those from 0xA5 up move by one: 0xA4 stays, 0xA5 becomes 0xA6,
        // 254 becomes 255. So 0xA5 never comes up and the others stay equally likely.
        std::uniform_int_distribution<int> noise(0, 254);
        for (size_t i = 0; i < faults.noiseBytes; ++i) {
            const int b = noise(m_random);
            frame.push_back(uint8_t(b >= 0xA5 ? b + 1 : b));  // never a frame header
        }
        label = "noise";
    }

    // A given code makes a frame with payload 0x01. Otherwise the previous reply is repeated,
    // which is why m_lastReply is updated only at the end of queueAnswer(). Before any reply
    // exists, a hardware version reply stands in.
    auto staleFrame = [&](const std::optional<uint8_t>& staleCode) {
        if (staleCode) return encodeFrame(*staleCode, Bytes{0x01});
        if (!m_lastReply.empty()) return m_lastReply;
        return encodeFrame(0x01, Bytes(m_state.hardwareVersion.begin(), m_state.hardwareVersion.end()));
    };
    if (faults.staleBefore) push(staleFrame(faults.staleBeforeCode), "stale frame", 1, due);
    if (!faults.strayBefore.empty()) push(faults.strayBefore, "stray bytes", 0, due);
    const uint32_t frames = faults.noiseBytes ? 0 : 1;
    if (faults.splitBytes && faults.splitBytes < frame.size()) {
        // Rounded up: 20 bytes split by 8 give (20 + 7) / 8 = 3 pieces of 8, 8 and 4. The last
        // falls due two gaps after the first, and it alone counts as a frame.
        const size_t pieces = (frame.size() + faults.splitBytes - 1) / faults.splitBytes;
        for (size_t i = 0; i < pieces; ++i) {
            const size_t begin = i * faults.splitBytes;
            const size_t end = std::min(frame.size(), begin + faults.splitBytes);
            push(Bytes(frame.begin() + long(begin), frame.begin() + long(end)),
                 label + " piece " + std::to_string(i + 1) + "/" + std::to_string(pieces),
                 i + 1 == pieces ? frames : 0,
                 due + std::chrono::milliseconds(uint64_t(faults.splitGapMs) * i));
        }
    } else {
        push(frame, label, frames, due);
    }
    // The due time of the last piece, so what follows the reply is not due before the reply is
    // complete.
    const Clock::time_point after = out.back().due;
    if (!faults.strayAfter.empty()) push(faults.strayAfter, "stray bytes", 0, after);
    if (faults.staleAfter) push(staleFrame(faults.staleAfterCode), "stale frame", 1, after);
    m_lastReply = realFrame;
}

// Needs at least one tag that is not killed: with none the modulo would divide by zero or the
// search would never end. produceReports() checks this first.
Bytes ReaderEngine::nextReportFrame() {
    std::vector<Tag>& tags = m_state.population.tags;
    size_t index = m_tagCursor % tags.size();
    while (tags[index].killed) index = (index + 1) % tags.size();
    m_tagCursor = index + 1;
    const Tag& tag = tags[index];
    const StreamSettings& stream = m_state.stream;

    int rssi = tag.rssi;
    if (stream.rssiSpread > 0) {
        std::uniform_int_distribution<int> spread(-stream.rssiSpread, stream.rssiSpread);
        // Only a spread value is clamped: -300 with +60 drawn gives -240 and is sent as -250. With
        // no spread the tag's own RSSI goes out as it is.
        rssi = std::clamp(rssi + spread(m_random), -850, -250);
    }
    // A list of antennas is walked report by report, whatever the tag: with {1, 2} the reports
    // alternate between them.
    const uint8_t antenna =
        stream.antennas.empty() ? tag.antenna : stream.antennas[m_reportCount % stream.antennas.size()];
    Bytes report = tagReportPayload(tag, streamExtraData(tag, stream), int16_t(rssi), antenna);
    ++m_reportCount;
    // With malformedEvery at 5, reports 5, 10, 15 and so on are bad. 0 turns this off and is
    // tested first, as the modulo could not take it.
    if (stream.malformedEvery == 0 || m_reportCount % stream.malformedEvery != 0)
        return encodeFrame(0x83, report);
    // The bad reports take turns: wrong checksum, empty payload, payload cut to 4 bytes, EPC
    // length too large.
    switch (m_malformedCount++ % 4) {
    case 0: {
        Bytes frame = encodeFrame(0x83, report);
        frame[frame.size() - 3] ^= 0xFF;
        return frame;
    }
    case 1:
        return encodeFrame(0x83, {});
    case 2:
        report.resize(4);
        return encodeFrame(0x83, report);
    default:
        report[0] = 0xF8;  // announces 31 EPC words, far more than the report holds
        return encodeFrame(0x83, report);
    }
}

// Needs a stream link, since m_streamLink is the index. Line rate comes before flood, so a paced
// link keeps its short queue even in a flood.
size_t ReaderEngine::reportQueueLimit() const {
    if (m_lineRate[m_streamLink]) return kLineRateQueueBytes;
    return m_state.stream.flood ? kFloodQueueBytes : kPacedQueueBytes;
}

size_t ReaderEngine::queuedBytes(int link) const {
    size_t total = 0;
    // A partly written item counts only with the bytes still to go.
    for (const OutItem& item : m_outbox[link]) total += item.bytes.size() - item.written;
    return total;
}

void ReaderEngine::produceReports(Clock::time_point now) {
    if (m_streamLink < 0 || !m_state.inventoryRunning || m_state.population.liveCount() == 0) return;
    const StreamSettings& stream = m_state.stream;
    if (!stream.flood && stream.reportsPerSecond <= 0) return;
    const size_t limit = reportQueueLimit();
    // Time between items, not between reports: bursts of 5 at 100 reports per second come every 50
    // ms. The lower bound avoids a division by zero when a flood runs with a rate of 0.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(stream.burst / std::max(stream.reportsPerSecond, 1e-6)));
    // More than a second behind, the schedule starts again from now. A smaller lag is made up by
    // the loop, one item per interval missed.
    if (!stream.flood && now - m_nextReport > std::chrono::seconds(1)) m_nextReport = now;
    while (queuedBytes(m_streamLink) < limit && (stream.flood || m_nextReport <= now)) {
        OutItem item;
        item.due = now;
        for (uint32_t i = 0; i < stream.burst; ++i) {
            const Bytes frame = nextReportFrame();
            item.bytes.insert(item.bytes.end(), frame.begin(), frame.end());
        }
        item.reports = stream.burst;
        item.label = stream.burst == 1 ? "tag report (0x83)" : "tag reports (0x83) x" + std::to_string(stream.burst);
        m_outbox[m_streamLink].push_back(std::move(item));
        if (!stream.flood) m_nextReport += interval;
    }
}

std::optional<Clock::time_point> ReaderEngine::nextReportTime() const {
    // The same conditions as in produceReports(). Keep the two alike, or a time would be given at
    // which no report is made.
    if (m_streamLink < 0 || !m_state.inventoryRunning || m_state.population.liveCount() == 0) return std::nullopt;
    const StreamSettings& stream = m_state.stream;
    if (!stream.flood && stream.reportsPerSecond <= 0) return std::nullopt;
    // A full queue waits for the link to take bytes, not for the clock.
    if (queuedBytes(m_streamLink) >= reportQueueLimit()) return std::nullopt;
    return stream.flood ? Clock::now() : m_nextReport;
}

// Output is counted here and not when queued, so what linkClosed() throws away does not show in
// the statistics.
void ReaderEngine::written(const OutItem& item) {
    m_stats.bytesOut += item.bytes.size();
    m_stats.framesOut += item.frames;
    m_stats.reports += item.reports;
    if (m_tracer) m_tracer->frame(kOut, item.label, item.bytes);
}

void ReaderEngine::connected(int link) {
    if (link == kTcpLink) ++m_stats.connections;
}

void ReaderEngine::linkClosed(int link) {
    // Replies meant for the old client must not reach the next one, and a half-received frame must
    // not join its first bytes. A stream on the other link goes on.
    m_outbox[link].clear();
    m_splitter[link] = FrameSplitter();
    if (m_streamLink == link) {
        // Nobody hears the reports any more; a new client starts afresh.
        m_streamLink = -1;
        m_state.inventoryRunning = false;
    }
}

// Reading clears the request, so one "disconnect" line is reported once.
bool ReaderEngine::takeDisconnectRequest() {
    const bool requested = m_disconnectRequested;
    m_disconnectRequested = false;
    return requested;
}

void ReaderEngine::resetAll() {
    m_state = defaultReaderState();
    // Goes back together with the state's own count. A leftover 1 could equal the count after the
    // next start, and handleFrame() would then give the stream no link.
    m_streamStarts = 0;
    m_streamLink = -1;
    m_faults = FaultPlan();  // rule numbers start again at 1
    m_stats = Stats();
    m_lastReply.clear();
    m_reportCount = 0;
    m_malformedCount = 0;
    m_tagCursor = 0;
    m_random.seed(m_seed);
}

std::string ReaderEngine::tagsCommand(std::istringstream& words) {
    std::string verb;
    words >> verb;
    std::vector<Tag>& tags = m_state.population.tags;
    if (verb == "list") {
        std::string text = "ok " + std::to_string(tags.size());
        for (const Tag& tag : tags) {
            std::string epc = toHex(tag.epc());
            // Without the blanks each tag is a single word of the answer, such as E2001234/-500/1.
            epc.erase(std::remove(epc.begin(), epc.end(), ' '), epc.end());
            text += " " + epc + "/" + std::to_string(tag.rssi) + "/" + std::to_string(tag.antenna) +
                    (tag.killed ? "/killed" : "");
        }
        return text;
    }
    if (verb == "clear") { tags.clear(); return "ok"; }
    if (verb == "default") { m_state.population = defaultPopulation(); return "ok"; }
    if (verb == "add") {
        std::string epcText, rssiText, antennaText, userWordsText, extra;
        words >> epcText >> rssiText >> antennaText >> userWordsText >> extra;
        std::optional<Bytes> epc = parseHex(epcText);
        // An EPC is made of whole 16-bit words, at most 31 of them, hence an even number of bytes
        // up to 62.
        if (!epc || epc->empty() || epc->size() % 2 != 0 || epc->size() > 62) return "err bad EPC";
        // Words left out take their defaults; a word given must be valid.
        auto given = [](const std::string& text, int64_t min, int64_t max, int64_t otherwise) {
            return text.empty() ? std::optional<int64_t>(otherwise) : parseInteger(text, min, max);
        };
        const std::optional<int64_t> rssi = given(rssiText, -32768, 32767, -500);
        const std::optional<int64_t> antenna = given(antennaText, 0, 255, 1);
        const std::optional<int64_t> userWords = given(userWordsText, 0, int64_t(kMaxUserWords), int64_t(kUserWords));
        if (!rssi) return "err bad RSSI";
        if (!antenna) return "err bad antenna";
        if (!userWords) return "err bad user words";
        if (!extra.empty()) return "err tags add EPC [RSSI [ANT [USERWORDS]]]";
        tags.push_back(makeTag(*epc, int16_t(*rssi), uint8_t(*antenna), size_t(*userWords)));
        // The index of the new tag, as "tags kill" takes it. Killed tags stay in the list, so
        // indexes hold until "clear", "default" or a reset.
        return "ok " + std::to_string(tags.size() - 1);
    }
    if (verb == "kill") {
        std::string indexText;
        words >> indexText;
        // With no tags the upper bound is -1, so every index is refused.
        const std::optional<int64_t> index = parseInteger(indexText, 0, int64_t(tags.size()) - 1);
        if (!index) return "err bad tag index";
        tags[size_t(*index)].killed = true;
        return "ok";
    }
    return "err tags list|clear|default|add EPC [RSSI [ANT [USERWORDS]]]|kill INDEX";
}

std::string ReaderEngine::control(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "ping") return "ok pong";
    if (verb == "fault") {
        std::string rest;
        std::getline(words, rest);
        std::string error;
        std::optional<FaultRule> rule = parseFaultRule(rest, &error);
        if (!rule) return "err " + error;
        return "ok " + std::to_string(m_faults.add(std::move(*rule)));
    }
    // Drops the fault rules only; "tags clear" empties the population and "reset" does far more.
    if (verb == "clear") { m_faults.clear(); return "ok"; }
    if (verb == "set") {
        std::string key, value;
        words >> key;
        std::getline(words, value);
        // The value is the rest of the line and may contain blanks. If it is nothing but spaces,
        // npos makes erase() remove all of it.
        value.erase(0, value.find_first_not_of(' '));
        return setStateKey(m_state, key, value);
    }
    if (verb == "get") {
        std::string key;
        words >> key;
        return getStateKey(m_state, key);
    }
    if (verb == "stats") {
        std::ostringstream out;
        out << "ok frames-in=" << m_stats.framesIn << " frames-out=" << m_stats.framesOut
            << " reports=" << m_stats.reports << " bytes-in=" << m_stats.bytesIn
            << " bytes-out=" << m_stats.bytesOut << " skipped=" << m_stats.skipped
            << " connections=" << m_stats.connections << " inventory=" << (m_state.inventoryRunning ? 1 : 0)
            << " queued=" << (queuedBytes(kTcpLink) + queuedBytes(kPtyLink));
        return out.str();
    }
    if (verb == "tags") return tagsCommand(words);
    // Only leaves a note, which takeDisconnectRequest() hands to the caller that owns the
    // connection.
    if (verb == "disconnect") { m_disconnectRequested = true; return "ok"; }
    if (verb == "reset") { resetAll(); return "ok"; }
    if (verb.empty()) return "err empty line";
    return "err unknown command " + verb;
}

}  // namespace tavoro::sim
