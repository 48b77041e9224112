/*
 * Reads the text line by line against a few regular expressions and gathers types, samples and
 * problems. A bad line is noted with its number and reading goes on, so one call reports all it
 * finds. The types declared so far are the state carried between lines: each sample is looked up
 * there, so a family's TYPE has to come first.
 */
#include "prometheus_text.h"

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

namespace tavoro::gateway::test {
namespace {

const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kType("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*");
// name{label="value",...} value
const std::regex kSample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(.*)\\})? ([^ ]+)");
// An escaped character is taken as a pair, so \" does not end the value. The value is stored with
// its escapes still in it.
const std::regex kLabel("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\]|\\\\.)*)\"(,|$)");

}  // namespace

std::vector<MetricSample> Exposition::named(const std::string& name) const {
    std::vector<MetricSample> found;
    for (const auto& sample : samples)
        if (sample.name == name) found.push_back(sample);
    return found;
}

Exposition parseExposition(const std::string& text) {
    Exposition out;
    std::istringstream lines(text);
    int number = 0;
    auto problem = [&](const std::string& why) { out.problems.push_back("line " + std::to_string(number) + ": " + why); };
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::smatch match;
        if (line.empty()) {
            problem("empty");
        } else if (std::regex_match(line, match, kType)) {
            if (!out.types.emplace(match[1], match[2]).second) problem(std::string(match[1]) + " declared twice");
        } else if (std::regex_match(line, kHelp)) {
        } else if (line[0] == '#') {
            problem("an unknown comment: " + line);
        } else if (std::regex_match(line, match, kSample)) {
            MetricSample sample;
            sample.name = match[1];
            std::string family = sample.name;
            // The family of x_bucket, x_sum and x_count is x. A suffix is cut only while the name
            // has no TYPE of its own: a counter declared as jobs_count stays jobs_count.
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (!out.types.count(family) && family.size() > std::strlen(suffix) &&
                    family.compare(family.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                    family.resize(family.size() - std::strlen(suffix));
            if (!out.types.count(family)) problem(sample.name + " has no TYPE before it");
            std::string labels = match[3];
            while (!labels.empty()) {
                std::smatch label;
                // The match must begin at position 0, or the search would step over bad text. From
                // a="1",b="2" the first round leaves b="2".
                if (!std::regex_search(labels, label, kLabel) || label.position(0) != 0) {
                    problem("labels of " + sample.name + " malformed: " + labels);
                    break;
                }
                sample.labels[label[1]] = label[2];
                labels = label.suffix();
            }
            const std::string value = match[4];
            char* end = nullptr;
            sample.value = std::strtod(value.c_str(), &end);
            // strtod() stops at the first character it cannot use, so 12x leaves end at the x. It
            // takes +Inf and NaN as numbers.
            if (value.empty() || *end != '\0') problem("value of " + sample.name + " is not a number: " + value);
            out.samples.push_back(std::move(sample));
        } else {
            problem("not a sample: " + line);
        }
    }
    return out;
}

}  // namespace tavoro::gateway::test
