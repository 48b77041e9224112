// The fault table against Tavoro.dll under Wine, over TCP and over the COM
// port that the fixture maps to the simulator's pty.
#include "fault_paths.h"

#include "sim_control.h"

namespace tavoro::test::fault_paths {
namespace {

// Uses a simulator started outside the test, so its state carries over from one test to the next;
// the reset inside the shared runs clears what the last one left. Control lines go through a
// socket.
class SimFaultPathsWine : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<SimEndpoints> at = SimEndpoints::fromEnvironment();
        // Has to come before `at` is dereferenced: it is empty when the environment leads to no
        // simulator.
        ASSERT_TRUE(at) << "TAVORO_SIM_READY";
        endpoints_ = *at;
        ASSERT_TRUE(control_.connect(endpoints_.controlPort));
    }
    std::string control(const std::string& line) { return control_.command(line); }
    SimEndpoints endpoints_;
    SimControl control_;
};

TEST_F(SimFaultPathsWine, ClosedTcpConnection) {
    runClosedConnection([this](const std::string& line) { return control(line); },
                        [this] { return TCPConnect("127.0.0.1", endpoints_.tcpPort) == 0; }, [] { TCPDisconnect(); });
}

TEST_F(SimFaultPathsWine, OverTcp) {
    runFaultPaths(
        Transport::Tcp, [this](const std::string& line) { return control(line); },
        [this] { return TCPConnect("127.0.0.1", endpoints_.tcpPort) == 0; }, [] { TCPDisconnect(); });
}

// The serial timing of the table applies, because the COM port leads to the simulator's pty.
TEST_F(SimFaultPathsWine, OverCom) {
    runFaultPaths(
        Transport::Serial, [this](const std::string& line) { return control(line); },
        [] { return ComOpen(TAVORO_SIM_COM) == 0; }, [] { ClosePort(); });
}

}  // namespace
}  // namespace tavoro::test::fault_paths
