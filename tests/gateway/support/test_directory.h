// A directory of the running test's own, so that test programs run side by
// side (and one case after another) never share a queue or a config.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavoro::gateway::test {

// TempDir()/PREFIX-PID-CASE, emptied of what an earlier run left there.
inline std::string emptyTestDirectory(const std::string& prefix) {
    const std::string dir = ::testing::TempDir() + "/" + prefix + "-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    return dir;
}

}  // namespace tavoro::gateway::test
