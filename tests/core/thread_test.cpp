#include "core/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace teleop {
namespace {

std::string name_of(std::thread& t) {
  char buf[32] = {};
  if (::pthread_getname_np(t.native_handle(), buf, sizeof buf) != 0) return {};
  return buf;
}

TEST(NamedThread, IsNamedWhenStartReturnsAndRunsItsBody) {
  struct Case {
    std::string asked;
    std::string kept;
  };
  const Case cases[] = {
      {"teleop-stall", "teleop-stall"},
      {"teleop-recorder", "teleop-recorder"},        // exactly 15 bytes
      {"teleop-cam-front-left", "teleop-cam-fron"},  // Linux keeps 15 bytes
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> ran{false};
    auto started = start_named_thread(c.asked, [&ran, released] {
      released.wait();
      ran = true;
    });
    ASSERT_TRUE(started.ok()) << c.asked;
    std::thread t = std::move(started).value();
    // The body has not got anywhere yet: the starting thread named it already.
    EXPECT_EQ(name_of(t), c.kept) << c.asked;
    release.set_value();
    t.join();
    EXPECT_TRUE(ran) << c.asked;
  }
}

}  // namespace
}  // namespace teleop
