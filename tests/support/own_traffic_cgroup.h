#pragma once

// For tests that start a full tunnel in their own process: the process
// enters a cgroup that marks its sockets, as the daemon's main does, since
// the tunnel refuses to start otherwise. Register it before anything makes
// a socket: ::testing::AddGlobalTestEnvironment(new OwnTrafficEnvironment).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tolvar/tun/own_traffic.h"

namespace tolvar::testing {

class OwnTrafficEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = tun::OwnTrafficCgroup::enter("tolvar-test");
    ASSERT_TRUE(entered) << "needs root: " << entered.error().text();
    cgroup_.emplace(std::move(*entered));
  }
  void TearDown() override { cgroup_.reset(); }
  // The cgroup the process is in while the tests run.
  std::string directory() const { return cgroup_ ? cgroup_->directory() : std::string(); }

 private:
  std::optional<tun::OwnTrafficCgroup> cgroup_;
};

}  // namespace tolvar::testing
