// What a soak watches of its own process between cycles: open handles (file
// descriptors on Linux), threads, resident memory and heap bytes in use.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::soak {

struct ProcessResources {
    long handles = -1;
    long threads = -1;
    long long memoryKb = -1;   // working set / VmRSS
    long long heapBytes = -1;  // in use on every heap of the process / by malloc

    static ProcessResources now();
    std::string describe() const;
};

}  // namespace tavoro::soak
