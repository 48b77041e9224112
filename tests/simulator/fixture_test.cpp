// Runs under the sim_runner.sh fixture: the simulator it started is found
// through $TAVORO_SIM_READY, with the state its arguments set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "sim_control.h"

namespace tavoro::test {
namespace {

TEST(SimFixture, IsFoundThroughTheReadyFile) {
    const std::optional<SimEndpoints> at = SimEndpoints::fromEnvironment();
    ASSERT_TRUE(at) << "TAVORO_SIM_READY";
    EXPECT_NE(at->tcpPort, 0);
    EXPECT_NE(at->controlPort, 0);
    EXPECT_EQ(::access(at->ptyPath.c_str(), R_OK | W_OK), 0) << at->ptyPath;

    SimControl control;
    ASSERT_TRUE(control.connect());
    EXPECT_EQ(control.command("get temperature"), "ok 4321");
}

TEST(SimEndpointsText, ParsesReadyLines) {
    const auto all = SimEndpoints::parse("tcp 40123\ncontrol 40124\npty /dev/pts/7\n");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->tcpPort, 40123);
    EXPECT_EQ(all->controlPort, 40124);
    EXPECT_EQ(all->ptyPath, "/dev/pts/7");
    // Its link, where it has one: the name that goes and moves with it.
    const auto linked = SimEndpoints::parse("pty /dev/pts/7\npty-link /tmp/sim/pty\ntcp 40123\n");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->ptyPath, "/tmp/sim/pty");
    EXPECT_FALSE(SimEndpoints::parse(""));
    EXPECT_FALSE(SimEndpoints::parse("tcp 0\n"));
    EXPECT_FALSE(SimEndpoints::parse("tcp 70000\n"));
    EXPECT_FALSE(SimEndpoints::readFile("/nonexistent/ready"));
}

}  // namespace
}  // namespace tavoro::test
