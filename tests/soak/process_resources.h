// What a soak watches of its own process between cycles: open handles (file
// descriptors on Linux), threads and resident memory.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::soak {

struct ProcessResources {
    long handles = -1;
    long threads = -1;
    long long memoryKb = -1;  // working set / VmRSS

    static ProcessResources now();
    std::string describe() const;
};

}  // namespace tavoro::soak
