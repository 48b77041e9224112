// What a consumer of `P/G/R/reads` makes of the messages it got: the reads
// after dedup on (gateway, reader, seq), duplicates, and the seqs missing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt_client.h"

namespace tavoro::gateway::test {

struct ReadTally {
    std::map<std::tuple<std::string, std::string, uint64_t>, nlohmann::json> reads;  // first copy of each
    uint64_t copies = 0;      // read objects received, duplicates included
    uint64_t malformed = 0;   // payloads that are not a read or a list of reads
    uint64_t conflicts = 0;   // one (gateway, reader, seq) for two different reads: a seq used twice

    static ReadTally of(const std::vector<ReceivedMessage>& messages);
    void add(const ReceivedMessage& message);

    // Unique reads of one reader.
    uint64_t unique(const std::string& gateway, const std::string& reader) const;
    uint64_t highestSeq(const std::string& gateway, const std::string& reader) const;
    // Seqs from 1 to the highest one that never arrived.
    std::vector<uint64_t> missing(const std::string& gateway, const std::string& reader) const;
};

}  // namespace tavoro::gateway::test
