/*
 * Checks how a filter text turns into level limits per target, and how logging stays silent until
 * a filter is installed. The first two tests question a parsed filter directly. The last one sends
 * log calls through the installed filter to a sink; both outlive a single call, so the test resets
 * the logger before and after its work.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace teleop::log::log_test {
namespace {

TEST(LogFilter, MostSpecificPrefixWins) {
  auto f = parse_filter("off,zentrova_teleop=warn,zentrova_teleop::loopback=trace");
  struct Case {
    const char* target;
    Level level;
    bool pass;
  } cases[] = {
      {"zentrova_teleop::follower", Level::Warn, true},
      {"zentrova_teleop::follower", Level::Info, false},
      {"zentrova_teleop::loopback", Level::Trace, true},
      {"room::signalling", Level::Error, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.allows(c.target, c.level), c.pass) << c.target;
  EXPECT_EQ(f.most_verbose(), Level::Trace);
}

TEST(LogFilter, BareLevelAppliesToOtherTargetsAndBadDirectivesAreSkipped) {
  std::vector<std::string> ignored;
  auto f = parse_filter("warn, zentrova_teleop = DEBUG ,x=loud", &ignored);
  EXPECT_TRUE(f.allows("anything", Level::Warn));
  EXPECT_FALSE(f.allows("anything", Level::Info));
  EXPECT_TRUE(f.allows("zentrova_teleop::x", Level::Debug));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0], "x=loud");
}

TEST(LogFilter, NothingWrittenUntilInstalledThenSinkSeesLines) {
  reset_for_tests();
  std::vector<std::string> lines;
  set_sink([&](Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + ": " + std::string(msg));
  });
  TLOG_ERROR("zentrova_teleop::t", "before {}", 1);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(install_filter(parse_filter("zentrova_teleop=info")));
  // The second install returns false and the first filter stays in force: under trace, the debug
  // line below would have reached the sink.
  EXPECT_FALSE(install_filter(parse_filter("trace")));
  TLOG_INFO("zentrova_teleop::t", "after {}", 2);
  TLOG_DEBUG("zentrova_teleop::t", "hidden");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "zentrova_teleop::t: after 2");
  // The sink holds `lines` by reference, so it has to go before that vector is destroyed.
  set_sink(nullptr);
  reset_for_tests();
}

}  // namespace
}  // namespace teleop::log::log_test
