#include "simulator/faults.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace tavoro::sim {

namespace {

bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 10);
    return *end == '\0' && out <= max;
}

bool parseHexByte(const std::string& text, uint8_t& out) {
    if (text.empty() || text.size() > 2) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out = uint8_t(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

}  // namespace

void FaultActions::merge(const FaultActions& o) {
    ignore |= o.ignore;
    silent |= o.silent;
    close |= o.close;
    badChecksum |= o.badChecksum;
    if (o.lateMs) lateMs = o.lateMs;
    if (o.replyCode) replyCode = o.replyCode;
    if (o.status) status = o.status;
    if (o.shortPayload) shortPayload = o.shortPayload;
    strayBefore.insert(strayBefore.end(), o.strayBefore.begin(), o.strayBefore.end());
    strayAfter.insert(strayAfter.end(), o.strayAfter.begin(), o.strayAfter.end());
    if (o.splitBytes) { splitBytes = o.splitBytes; splitGapMs = o.splitGapMs; }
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
    return text.empty() ? text : text.substr(1);
}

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
        const std::string name = word.substr(0, eq);
        const bool hasArg = eq != std::string::npos;
        const std::string arg = hasArg ? word.substr(eq + 1) : std::string();
        unsigned long n = 0;
        uint8_t byte = 0;
        FaultActions& a = rule.actions;
        if (name == "cmd" && hasArg) {
            const size_t slash = arg.find('/');
            if (!parseHexByte(arg.substr(0, slash), byte)) return fail("bad command code");
            rule.code = byte;
            if (slash != std::string::npos) {
                if (!parseHexByte(arg.substr(slash + 1), byte)) return fail("bad sub-command");
                rule.subCommand = byte;
            }
            continue;
        }
        if (name == "next" && hasArg) {
            if (!parseNumber(arg, 1000000, n) || n == 0) return fail("bad count");
            rule.remaining = int(n);
            continue;
        }
        if (name == "skip" && hasArg) {
            if (!parseNumber(arg, 1000000, n)) return fail("bad count");
            rule.skip = int(n);
            continue;
        }
        if (name == "every" && !hasArg) { rule.remaining = -1; continue; }
        anyAction = true;
        if (name == "ignore" && !hasArg) a.ignore = true;
        else if (name == "silent" && !hasArg) a.silent = true;
        else if (name == "close" && !hasArg) a.close = true;
        else if (name == "checksum" && !hasArg) a.badChecksum = true;
        else if (name == "late" && hasArg && parseNumber(arg, 600000, n)) a.lateMs = uint32_t(n);
        else if (name == "code" && hasArg && parseHexByte(arg, byte)) a.replyCode = byte;
        else if (name == "status" && hasArg && parseHexByte(arg, byte)) a.status = byte;
        else if (name == "short" && hasArg && parseNumber(arg, 2040, n)) a.shortPayload = n;
        else if (name == "noise") {
            if (hasArg && (!parseNumber(arg, 2048, n) || n == 0)) return fail("bad noise length");
            a.noiseBytes = hasArg ? n : 16;
        } else if (name == "stray-before" || name == "stray-after") {
            std::optional<Bytes> bytes = hasArg ? parseHex(arg) : Bytes{0x00, 0xFF, 0x11};
            if (!bytes || bytes->empty()) return fail("bad stray bytes");
            (name == "stray-before" ? a.strayBefore : a.strayAfter) = *bytes;
        } else if (name == "split") {
            unsigned long gap = 5;
            n = 3;
            if (hasArg) {
                const size_t slash = arg.find('/');
                if (!parseNumber(arg.substr(0, slash), 2048, n) || n == 0) return fail("bad split size");
                if (slash != std::string::npos && !parseNumber(arg.substr(slash + 1), 60000, gap))
                    return fail("bad split gap");
            }
            a.splitBytes = n;
            a.splitGapMs = uint32_t(gap);
        } else if (name == "stale-before" || name == "stale-after") {
            std::optional<uint8_t> code;
            if (hasArg) {
                if (!parseHexByte(arg, byte)) return fail("bad stale code");
                code = byte;
            }
            if (name == "stale-before") { a.staleBefore = true; a.staleBeforeCode = code; }
            else { a.staleAfter = true; a.staleAfterCode = code; }
        } else {
            return fail("unknown fault token");
        }
    }
    if (!anyAction) {
        if (error) *error = "fault without an action";
        return std::nullopt;
    }
    return rule;
}

int FaultPlan::add(FaultRule rule) {
    rule.id = nextId_++;
    rules_.push_back(std::move(rule));
    return rules_.back().id;
}

FaultActions FaultPlan::match(uint8_t code, const Bytes& payload) {
    FaultActions merged;
    for (auto it = rules_.begin(); it != rules_.end();) {
        const bool matches = (!it->code || *it->code == code) &&
                             (!it->subCommand || (!payload.empty() && payload[0] == *it->subCommand));
        if (!matches) { ++it; continue; }
        if (it->skip > 0) { --it->skip; ++it; continue; }
        merged.merge(it->actions);
        if (it->remaining > 0 && --it->remaining == 0) it = rules_.erase(it);
        else ++it;
    }
    return merged;
}

}  // namespace tavoro::sim
