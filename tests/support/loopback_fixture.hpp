// A test with a loopback meeting of its own, named after the test. Needs the runtime
// library and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/loopback_meeting.hpp"

namespace teleop::testing {

class LoopbackMeetingTest : public ::testing::Test {
 protected:
  // "Suite.Name" of the running test ('/' of a parameterized one as '_').
  static std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  }

 private:
  LoopbackMeeting owned_{test_name()};

 protected:
  // The meeting's id; its net is empty when the test starts and forgotten after it.
  const std::string meeting_ = owned_.id();
};

}  // namespace teleop::testing
