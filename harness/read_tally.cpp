/*
 * Folds received messages into per-reader read counts. of() feeds messages one by one to add(),
 * which filters by topic, parses the JSON and files reads by gateway, reader and seq. unique(),
 * highestSeq() and missing() are computed from that map on demand, so they can be asked between
 * adds.
 */
#include "read_tally.h"

namespace tavoro::gateway::test {

ReadTally ReadTally::of(const std::vector<ReceivedMessage>& messages) {
    ReadTally tally;
    for (const auto& message : messages) tally.add(message);
    return tally;
}

void ReadTally::add(const ReceivedMessage& message) {
    const std::string suffix = "/reads";
    // The size test comes first: the subtraction after it would wrap for a topic shorter than the
    // suffix.
    if (message.topic.size() < suffix.size() ||
        message.topic.compare(message.topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    // With exceptions off, bad JSON yields a discarded value, which is no array and ends up
    // counted as malformed by take().
    auto payload = nlohmann::json::parse(message.payload, nullptr, false);
    auto take = [&](const nlohmann::json& read) {
        if (!read.is_object() || !read.contains("gateway") || !read.contains("reader") || !read.contains("seq")) {
            ++malformed;
            return;
        }
        ++copies;
        // emplace leaves an existing entry alone, so a later copy is compared with the first:
        // equal is a duplicate, different a conflict.
        auto [at, first] = reads.emplace(std::make_tuple(read["gateway"].get<std::string>(),
                                                         read["reader"].get<std::string>(), read["seq"].get<uint64_t>()),
                                         read);
        if (!first && at->second != read) ++conflicts;
    };
    if (payload.is_array()) {
        for (const auto& read : payload) take(read);
    } else {
        take(payload);
    }
}

uint64_t ReadTally::unique(const std::string& gateway, const std::string& reader) const {
    uint64_t n = 0;
    for (const auto& [key, read] : reads) n += std::get<0>(key) == gateway && std::get<1>(key) == reader;
    return n;
}

uint64_t ReadTally::highestSeq(const std::string& gateway, const std::string& reader) const {
    uint64_t highest = 0;
    for (const auto& [key, read] : reads)
        if (std::get<0>(key) == gateway && std::get<1>(key) == reader) highest = std::max(highest, std::get<2>(key));
    return highest;
}

std::vector<uint64_t> ReadTally::missing(const std::string& gateway, const std::string& reader) const {
    std::vector<uint64_t> gaps;
    // Seqs 1, 2 and 5 give highest 5 and gaps 3 and 4; with no reads highest is 0 and the loop
    // does not run.
    const uint64_t highest = highestSeq(gateway, reader);
    for (uint64_t seq = 1; seq <= highest; ++seq)
        if (!reads.count(std::make_tuple(gateway, reader, seq))) gaps.push_back(seq);
    return gaps;
}

}  // namespace tavoro::gateway::test
