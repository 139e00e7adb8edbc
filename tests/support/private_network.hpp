// Running a test that talks to a peer inside a private network namespace whose only
// interface is the loopback one (`unshare -n`), so that nothing it does can reach further.
//
//   TEST(Suite, Name) {
//     if (!teleop::testing::run_here_or_in_private_network()) return;  // ran in a child
//     ... the test body, talking to 127.0.0.1 ...
//   }
//
// Outside a namespace, the helper re-runs this one test (the same program with a filter
// naming it) under `unshare -n`, reports the child's outcome as this test's, and returns
// false. Inside (the child), it returns true. Where no namespace can be made (no unshare,
// not permitted), it says so on the test's output and returns true: the test then runs
// here, still talking only to 127.0.0.1.
//
// A child that has not ended after TELEOP_TEST_HANG_DUMP_S seconds (default 240, below the
// 300 s ctest gives a case) writes every thread's stack (gdb, when installed) to its output
// and exits with status 124, so that a hang fails with the place it hung rather than with
// ctest's bare timeout.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace teleop::testing {

inline constexpr const char* kPrivateNetworkVariable = "TELEOP_TEST_PRIVATE_NETWORK";

inline std::string own_executable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

inline bool private_network_available() {
  static const bool available =
      std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

// The child's hang watchdog: a detached thread that sleeps out the deadline (it is the
// process's whole remaining life), then dumps every thread's stack and ends the process.
inline void start_hang_dump_once() {
  static const bool started = [] {
    long seconds = 240;
    if (const char* text = std::getenv("TELEOP_TEST_HANG_DUMP_S"); text != nullptr) {
      seconds = std::strtol(text, nullptr, 10);
      if (seconds <= 0) return false;
    }
    std::thread([seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      std::printf("[ hang ] the test has not ended after %ld s; every thread's stack:\n", seconds);
      std::fflush(stdout);
      const std::string command =
          "timeout 60 gdb -p " + std::to_string(::getpid()) +
          " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
      if (FILE* gdb = ::popen(command.c_str(), "r"); gdb != nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof(line), gdb) != nullptr) std::fputs(line, stdout);
        ::pclose(gdb);
      } else {
        std::printf("[ hang ] gdb could not be started\n");
      }
      std::fflush(stdout);
      std::_Exit(124);
    }).detach();
    return true;
  }();
  (void)started;
}

inline bool run_here_or_in_private_network() {
  if (const char* inside = std::getenv(kPrivateNetworkVariable);
      inside != nullptr && std::string(inside) == "1") {
    start_hang_dump_once();
    return true;
  }
  const std::string self = own_executable();
  if (self.empty() || !private_network_available()) {
    std::printf("[ note ] no private network namespace here: running on 127.0.0.1 only\n");
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command = std::string("env ") + kPrivateNetworkVariable +
                              "=1 unshare -n sh -c 'ip link set lo up && exec \"" + self +
                              "\" --gtest_filter=" + filter +
                              " --gtest_also_run_disabled_tests --gtest_color=no' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not start " << command;
    return false;
  }
  char chunk[4096];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  const int status = ::pclose(pipe);
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      output.find("[  PASSED  ] 1 test") != std::string::npos;
  EXPECT_TRUE(passed) << "in a private network namespace:\n" << output;
  return false;
}

}  // namespace teleop::testing
