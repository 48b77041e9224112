// Faults on demand: rules that match request frames and bend the answer
// (grammar in README.md). Parsed once; applied by the engine per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulator/wire.h"

namespace tavoro::sim {

struct FaultActions {
    bool ignore = false;
    bool silent = false;
    bool close = false;
    bool badChecksum = false;
    uint32_t lateMs = 0;
    std::optional<uint8_t> replyCode;
    std::optional<uint8_t> status;
    std::optional<size_t> shortPayload;
    Bytes strayBefore, strayAfter;
    size_t splitBytes = 0;        // 0: not split
    uint32_t splitGapMs = 0;
    bool staleBefore = false, staleAfter = false;
    std::optional<uint8_t> staleBeforeCode, staleAfterCode;  // none: the previous reply
    size_t noiseBytes = 0;        // 0: no noise

    // Adds `other`'s actions to these (later rules win where both set a value).
    void merge(const FaultActions& other);
    std::string describe() const;
};

struct FaultRule {
    int id = 0;
    std::optional<uint8_t> code;
    std::optional<uint8_t> subCommand;
    int skip = 0;         // matching frames let through untouched first
    int remaining = -1;   // -1: every matching frame
    FaultActions actions;
};

// Parses "cmd=34 next=1 late=200 ..."; nullopt and a message when malformed.
std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error);

class FaultPlan {
public:
    int add(FaultRule rule);
    void clear() { m_rules.clear(); }
    bool empty() const { return m_rules.empty(); }
    // The merged actions of every rule matching this request; counts down
    // the `skip=N` and `next=N` rules and drops the spent ones.
    FaultActions match(uint8_t code, const Bytes& payload);

private:
    std::vector<FaultRule> m_rules;
    int m_nextId = 1;
};

}  // namespace tavoro::sim
