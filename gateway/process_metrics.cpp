/*
 * Collects CPU time, memory, start time and descriptor counts from /proc and getrlimit, and
 * renders them as metrics text. The reading half gives a complete set or nothing: when a source
 * cannot be opened, no partly filled struct gets out. The rendering half reads nothing itself and
 * works only on the struct it is handed, so the two can be called apart.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tavoro::gateway {
namespace {

// The seconds since the epoch at which the machine booted (/proc/stat's btime).
std::optional<double> bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    return std::nullopt;
}

std::optional<uint64_t> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // opendir holds a descriptor of its own while the entries are counted: with 0, 1 and 2 open
    // the loop sees four and the result is 3.
    return count > 0 ? count - 1 : 0;  // not the one reading the directory
}

}  // namespace

std::optional<ProcessStats> readProcessStats() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 of proc(5), the state
    for (std::string field; rest >> field;) fields.push_back(field);
    // Field n of proc(5) is at index n - 3, so the last one used, the resident pages (field 24),
    // is at index 21 and needs 22 fields.
    if (fields.size() < 22) return std::nullopt;
    const auto boot = bootTime();
    const auto fds = openDescriptors();
    rlimit limit{};
    if (!boot || !fds || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    ProcessStats stats;
    try {
        // User and system time are in clock ticks: 250 and 50 ticks at 100 a second make 3
        // seconds.
        stats.cpuSeconds = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / ticks;
        // The start is given in ticks since boot, so the boot time is added to get seconds since
        // the epoch.
        stats.startTimeSeconds = *boot + static_cast<double>(std::stoull(fields[19])) / ticks;
        stats.virtualBytes = std::stoull(fields[20]);
        // Resident memory is counted in pages, unlike the virtual size above, which is in bytes
        // already.
        stats.residentBytes = std::stoull(fields[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    stats.openFds = *fds;
    stats.maxFds = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
    return stats;
}

std::string processMetricsText(const ProcessStats& stats) {
    const struct {
        const char* name;
        const char* type;
        const char* help;
        double value;
    } families[] = {
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", stats.cpuSeconds},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         static_cast<double>(stats.residentBytes)},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         static_cast<double>(stats.virtualBytes)},
        {"process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(stats.openFds)},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(stats.maxFds)},
        {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
         stats.startTimeSeconds},
    };
    std::ostringstream out;
    // The default of 6 digits would print a start time of 1700000000.25 as 1.7e+09; 15 digits keep
    // it whole.
    out.precision(15);
    for (const auto& family : families)
        out << "# HELP " << family.name << " " << family.help << "\n# TYPE " << family.name << " " << family.type
            << "\n" << family.name << " " << family.value << "\n";
    return out.str();
}

}  // namespace tavoro::gateway
