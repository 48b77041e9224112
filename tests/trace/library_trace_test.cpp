// The frame trace of the real shared library, over TCP and over a pty,
// against the virtual reader in this process.
#include "trace_checks.h"

#include <memory>

#include "simulator/simulator.h"

namespace tavoro::test::trace_checks {
namespace {

// Each test gets its own simulator in this process, offering TCP and a pseudo-terminal together,
// so faults set in one test cannot reach the next.
class LibraryTrace : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        // Port 0 lets the system pick a free port; the real number is asked for through tcpPort()
        // once the simulator has started.
        options.tcpPort = 0;
        options.pty = true;
        simulator_ = std::make_unique<sim::Simulator>(options);
        std::string error;
        ASSERT_TRUE(simulator_->start(&error)) << error;
    }
    Control control() {
        // Captures the fixture by pointer, so the returned function must not outlive the test.
        return [this](const std::string& line) { return simulator_->control(line); };
    }
    std::unique_ptr<sim::Simulator> simulator_;
};

// The directory is expected not to exist, so TavoroSetTrace must return -1 for this path.
const std::string kUnwritable = "/nonexistent-tavoro-dir/trace.log";

TEST_F(LibraryTrace, OverTcp) {
    runTracedSession(
        control(), [this] { return TCPConnect("127.0.0.1", simulator_->tcpPort()) == 0; },
        [] { TCPDisconnect(); }, testing::TempDir() + "library_trace_tcp.log", kUnwritable);
}

TEST_F(LibraryTrace, OverSerial) {
    // Kept in a local because the connect lambda refers to it while the session runs.
    const std::string path = simulator_->ptyPath();
    runTracedSession(
        control(), [&path] { return ComOpenPath(path.c_str()) == 0; }, [] { ClosePort(); },
        testing::TempDir() + "library_trace_serial.log", kUnwritable);
}

}  // namespace
}  // namespace tavoro::test::trace_checks
