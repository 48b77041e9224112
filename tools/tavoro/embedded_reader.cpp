/*
 * Starts a simulated reader inside the tool and hands it out behind the EmbeddedReader interface;
 * a failed start throws ConnectFailed and destroys the reader, so the caller receives only a
 * started one.
 */
#include "embedded_reader.h"

#include "failure.h"
#include "simulator/simulator.h"

namespace tavoro::cli {
namespace {

class SimulatorReader : public EmbeddedReader {
public:
    explicit SimulatorReader(sim::SimulatorOptions options) : m_simulator(std::move(options)) {}
    bool start(std::string* error) { return m_simulator.start(error); }
    uint16_t tcpPort() const override { return m_simulator.tcpPort(); }

private:
    sim::Simulator m_simulator;
};

}  // namespace

std::unique_ptr<EmbeddedReader> startEmbeddedReader(bool trace,
                                                    const std::vector<std::string>& controlLines) {
    sim::SimulatorOptions options;
    // No fixed port is set here, so callers should take the port from tcpPort().
    options.tcpPort = 0;
    options.traceToStderr = trace;
    options.controlLines = controlLines;
    auto reader = std::make_unique<SimulatorReader>(std::move(options));
    std::string error;
    if (!reader->start(&error)) throw ConnectFailed("could not start the virtual reader: " + error);
    return reader;
}

}  // namespace tavoro::cli
