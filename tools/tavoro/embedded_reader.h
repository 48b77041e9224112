// The virtual reader run inside the tool for --sim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavoro::cli {

class EmbeddedReader {
public:
    virtual ~EmbeddedReader() = default;
    virtual uint16_t tcpPort() const = 0;
};

// Starts it on a free 127.0.0.1 port, its trace on stderr when `trace`, and runs
// `controlLines` first. Throws ConnectFailed when it cannot start.
std::unique_ptr<EmbeddedReader> startEmbeddedReader(bool trace,
                                                    const std::vector<std::string>& controlLines);

}  // namespace tavoro::cli
