/*
 * Turns a line of text into a fault rule and decides, frame by frame, which faults bend the
 * answer. A rule leaves parseFaultRule without an id; FaultPlan::add numbers it and puts it last
 * in the list. For a request, match walks that list and folds the actions of the rules that fire
 * into one FaultActions through merge. Matching spends the skip and next counters, so it has to
 * run exactly once per request frame.
 */
#include "simulator/faults.h"

#include <sstream>

#include "simulator/numbers.h"

namespace tavoro::sim {

// Flags only accumulate, and a zero lateMs, splitBytes or noiseBytes counts as not set: a later
// late=0 leaves an earlier late=200 in force. The optional fields test presence instead, so a
// later status=00 does replace an earlier status.
void FaultActions::merge(const FaultActions& o) {
    ignore |= o.ignore;
    silent |= o.silent;
    close |= o.close;
    badChecksum |= o.badChecksum;
    if (o.lateMs) lateMs = o.lateMs;
    if (o.replyCode) replyCode = o.replyCode;
    if (o.status) status = o.status;
    if (o.shortPayload) shortPayload = o.shortPayload;
    // Stray bytes add up in rule order rather than replace each other.
    strayBefore.insert(strayBefore.end(), o.strayBefore.begin(), o.strayBefore.end());
    strayAfter.insert(strayAfter.end(), o.strayAfter.begin(), o.strayAfter.end());
    if (o.splitBytes) { splitBytes = o.splitBytes; splitGapMs = o.splitGapMs; }
    // The code is copied even when empty, so a later bare stale-before also drops the code an
    // earlier rule gave.
    if (o.staleBefore) { staleBefore = true; staleBeforeCode = o.staleBeforeCode; }
    if (o.staleAfter) { staleAfter = true; staleAfterCode = o.staleAfterCode; }
    if (o.noiseBytes) noiseBytes = o.noiseBytes;
}

std::string FaultActions::describe() const {
    std::ostringstream out;
    if (ignore) out << " ignore";
    if (silent) out << " silent";
    if (close) out << " close";
    if (lateMs) out << " late=" << lateMs;
    if (badChecksum) out << " checksum";
    // The cast makes the stream print a number instead of a character; std::dec is restored
    // because the later counts are decimal.
    if (replyCode) out << " code=" << std::hex << int(*replyCode) << std::dec;
    if (status) out << " status=" << std::hex << int(*status) << std::dec;
    if (shortPayload) out << " short=" << *shortPayload;
    if (!strayBefore.empty()) out << " stray-before";
    if (!strayAfter.empty()) out << " stray-after";
    if (splitBytes) out << " split=" << splitBytes << "/" << splitGapMs;
    if (staleBefore) out << " stale-before";
    if (staleAfter) out << " stale-after";
    if (noiseBytes) out << " noise=" << noiseBytes;
    const std::string text = out.str();
    // Each item wrote a leading space, and substr(1) would throw on an empty string.
    return text.empty() ? text : text.substr(1);
}

// Tokens may come in any order; cmd, next, skip and every choose when the rule fires, the others
// what it does. Parsing stops at the first bad token, and the message ends with that token.
std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error) {
    FaultRule rule;
    bool anyAction = false;
    std::istringstream words(text);
    std::string word;
    auto fail = [&](const std::string& why) -> std::optional<FaultRule> {
        if (error) *error = why + ": " + word;
        return std::nullopt;
    };
    while (words >> word) {
        const size_t eq = word.find('=');
        // Without '=' eq is npos, so the name is the whole word.
        const std::string name = word.substr(0, eq);
        const bool hasArg = eq != std::string::npos;
        const std::string arg = hasArg ? word.substr(eq + 1) : std::string();
        const auto number = [&arg](int64_t min, int64_t max) { return parseInteger(arg, min, max); };
        const auto hexByte = [](const std::string& text) { return parseInteger(text, 0, 0xFF, NumberBase::Hex); };
        FaultActions& a = rule.actions;
        if (name == "cmd" && hasArg) {
            const size_t slash = arg.find('/');
            const std::optional<int64_t> code = hexByte(arg.substr(0, slash));
            if (!code) return fail("bad command code");
            rule.code = uint8_t(*code);
            if (slash != std::string::npos) {
                const std::optional<int64_t> sub = hexByte(arg.substr(slash + 1));
                if (!sub) return fail("bad sub-command");
                rule.subCommand = uint8_t(*sub);
            }
            continue;
        }
        if (name == "next" && hasArg) {
            const std::optional<int64_t> n = number(1, 1000000);
            if (!n) return fail("bad count");
            rule.remaining = int(*n);
            continue;
        }
        if (name == "skip" && hasArg) {
            const std::optional<int64_t> n = number(0, 1000000);
            if (!n) return fail("bad count");
            rule.skip = int(*n);
            continue;
        }
        // Already the default, so this matters only after a next=N in the same text, which it
        // cancels.
        if (name == "every" && !hasArg) { rule.remaining = -1; continue; }
        anyAction = true;
        // The range check is part of each condition below, so late=700000 matches no branch and
        // ends as an unknown token.
        std::optional<int64_t> n;
        if (name == "ignore" && !hasArg) a.ignore = true;
        else if (name == "silent" && !hasArg) a.silent = true;
        else if (name == "close" && !hasArg) a.close = true;
        else if (name == "checksum" && !hasArg) a.badChecksum = true;
        else if (name == "late" && hasArg && (n = number(0, 600000))) a.lateMs = uint32_t(*n);
        else if (name == "code" && hasArg && (n = hexByte(arg))) a.replyCode = uint8_t(*n);
        else if (name == "status" && hasArg && (n = hexByte(arg))) a.status = uint8_t(*n);
        else if (name == "short" && hasArg && (n = number(0, 2040))) a.shortPayload = size_t(*n);
        else if (name == "noise") {
            // A bare noise means 16 bytes; noise=0 is refused, as zero stands for no noise.
            n = hasArg ? number(1, 2048) : 16;
            if (!n) return fail("bad noise length");
            a.noiseBytes = size_t(*n);
        } else if (name == "stray-before" || name == "stray-after") {
            std::optional<Bytes> bytes = hasArg ? parseHex(arg) : Bytes{0x00, 0xFF, 0x11};
            if (!bytes || bytes->empty()) return fail("bad stray bytes");
            (name == "stray-before" ? a.strayBefore : a.strayAfter) = *bytes;
        } else if (name == "split") {
            const size_t slash = arg.find('/');
            // Defaults fill only what is absent: split gives 3 bytes and 5 ms, split=8 gives 8 and
            // 5, split=8/20 sets both.
            const std::optional<int64_t> size = hasArg ? parseInteger(arg.substr(0, slash), 1, 2048) : 3;
            const std::optional<int64_t> gap =
                hasArg && slash != std::string::npos ? parseInteger(arg.substr(slash + 1), 0, 60000) : 5;
            if (!size) return fail("bad split size");
            if (!gap) return fail("bad split gap");
            a.splitBytes = size_t(*size);
            a.splitGapMs = uint32_t(*gap);
        } else if (name == "stale-before" || name == "stale-after") {
            std::optional<uint8_t> code;
            if (hasArg) {
                if (!(n = hexByte(arg))) return fail("bad stale code");
                code = uint8_t(*n);
            }
            if (name == "stale-before") { a.staleBefore = true; a.staleBeforeCode = code; }
            else { a.staleAfter = true; a.staleAfterCode = code; }
        } else {
            return fail("unknown fault token");
        }
    }
    // Empty text and selectors alone, such as cmd=34 next=1, end here.
    if (!anyAction) {
        if (error) *error = "fault without an action";
        return std::nullopt;
    }
    return rule;
}

int FaultPlan::add(FaultRule rule) {
    // Replaces any id the caller set; clear does not reset the counter, so a plan does not hand
    // out old ids again.
    rule.id = m_nextId++;
    m_rules.push_back(std::move(rule));
    return m_rules.back().id;
}

FaultActions FaultPlan::match(uint8_t code, const Bytes& payload) {
    FaultActions merged;
    for (auto it = m_rules.begin(); it != m_rules.end();) {
        const bool matches = (!it->code || *it->code == code) &&
                             (!it->subCommand || (!payload.empty() && payload[0] == *it->subCommand));
        if (!matches) { ++it; continue; }
        // A skipped frame does not count against remaining: skip=2 next=1 passes two matches, acts
        // on the third and is then dropped.
        if (it->skip > 0) { --it->skip; ++it; continue; }
        merged.merge(it->actions);
        // An unlimited rule (-1) fails the first test and is never counted down; erase already
        // returns the following rule, so only the other branch advances.
        if (it->remaining > 0 && --it->remaining == 0) it = m_rules.erase(it);
        else ++it;
    }
    return merged;
}

}  // namespace tavoro::sim
