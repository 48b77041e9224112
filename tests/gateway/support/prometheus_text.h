// The Prometheus text exposition format read strictly, as a scraper would:
// every line a comment (# HELP, # TYPE) or a sample, each sample of a
// family whose TYPE came before it, no family declared twice.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavoro::gateway::test {

struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct Exposition {
    std::map<std::string, std::string> types;  // family -> counter, gauge, ...
    std::vector<MetricSample> samples;
    std::vector<std::string> problems;  // "line N: why"; empty when the text is well formed

    // The samples named `name`.
    std::vector<MetricSample> named(const std::string& name) const;
};

Exposition parseExposition(const std::string& text);

}  // namespace tavoro::gateway::test
