// What the operating system knows of this process, as Prometheus'
// standard process_* metrics (the names and meanings every exporter uses,
// so that dashboards made for them work unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavoro::gateway {

struct ProcessStats {
    double cpuSeconds = 0;          // user and system time
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    uint64_t openFds = 0;
    uint64_t maxFds = 0;            // the soft limit
    double startTimeSeconds = 0;    // since the Unix epoch
};

// From /proc/self; nothing when it cannot be read (no /proc mounted).
std::optional<ProcessStats> readProcessStats();

// The process_* families in the text exposition format, unlabelled as
// every exporter writes them.
std::string processMetricsText(const ProcessStats& stats);

}  // namespace tavoro::gateway
