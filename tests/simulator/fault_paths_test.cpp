// The fault table against the real shared library over TCP and over a pty.
#include "fault_paths.h"

#include "simulator/simulator.h"

namespace tavoro::test::fault_paths {
namespace {

// Gives each test a simulator of its own with a TCP port and a pty. Control lines reach it by
// direct call, while the library under test goes through the real transports.
class SimFaultPaths : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        // 0 lets the system choose a free port; the tests ask tcpPort() for it.
        options.tcpPort = 0;
        options.pty = true;
        simulator_ = std::make_unique<sim::Simulator>(options);
        std::string error;
        // A fatal failure in SetUp keeps the test body from running without a reader.
        ASSERT_TRUE(simulator_->start(&error)) << error;
    }
    std::string control(const std::string& line) { return simulator_->control(line); }
    std::unique_ptr<sim::Simulator> simulator_;
};

TEST_F(SimFaultPaths, ClosedTcpConnection) {
    runClosedConnection([this](const std::string& line) { return control(line); },
                        [this] { return TCPConnect("127.0.0.1", simulator_->tcpPort()) == 0; }, [] { TCPDisconnect(); });
}

TEST_F(SimFaultPaths, OverTcp) {
    runFaultPaths(
        Transport::Tcp, [this](const std::string& line) { return control(line); },
        [this] { return TCPConnect("127.0.0.1", simulator_->tcpPort()) == 0; }, [] { TCPDisconnect(); });
}

TEST_F(SimFaultPaths, OverSerial) {
    // The open callback holds a reference to this string, so it has to outlive the run.
    const std::string path = simulator_->ptyPath();
    runFaultPaths(
        Transport::Serial, [this](const std::string& line) { return control(line); },
        [&path] { return ComOpenPath(path.c_str()) == 0; }, [] { ClosePort(); });
}

}  // namespace
}  // namespace tavoro::test::fault_paths
