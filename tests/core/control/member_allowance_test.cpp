#include "core/control/member_allowance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace teleop::member_allowance_test {
namespace {

constexpr AllowanceLimits kOpen{4.0, 10.0, std::numeric_limits<std::size_t>::max(), 32};

int admitted(MemberAllowance& a, const std::string& member, int asks, double now_s) {
  int n = 0;
  for (int i = 0; i < asks; ++i) n += a.admit(member, now_s) ? 1 : 0;
  return n;
}

TEST(MemberAllowance, BurstThenSteadyRate) {
  MemberAllowance a(kOpen);
  EXPECT_EQ(admitted(a, "B", 100, 0.0), 4);
  // 10 tokens a second, never more than the burst however long the wait.
  struct Step {
    double at;
    int expect;
  };
  const Step steps[] = {{0.05, 0}, {0.12, 1}, {0.37, 2}, {100.0, 4}, {100.0, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(admitted(a, "B", 100, s.at), s.expect);
  }
  EXPECT_EQ(a.refused(), 600u - (4u + 1u + 2u + 4u));
}

TEST(MemberAllowance, AClockThatGoesBackOrIsNotANumberRefillsNothing) {
  for (double later : {-1.0, std::nan(""), std::numeric_limits<double>::infinity() * -1.0}) {
    SCOPED_TRACE(later);
    MemberAllowance a(kOpen);
    EXPECT_EQ(admitted(a, "B", 10, 5.0), 4);
    EXPECT_EQ(admitted(a, "B", 10, later), 0);
    EXPECT_EQ(admitted(a, "B", 10, 5.05), 0);  // the bucket's time did not move
    EXPECT_EQ(admitted(a, "B", 10, 5.27), 2);
  }
}

TEST(MemberAllowance, MembersHaveBucketsOfTheirOwnAndAStepCapsThemAll) {
  MemberAllowance open(kOpen);
  EXPECT_EQ(admitted(open, "B", 10, 0.0), 4);
  EXPECT_EQ(admitted(open, "C", 10, 0.0), 4);  // B's flood leaves C its own

  MemberAllowance capped(AllowanceLimits{4.0, 10.0, 3, 32});
  EXPECT_EQ(admitted(capped, "B", 2, 0.0), 2);
  EXPECT_EQ(admitted(capped, "C", 10, 0.0), 1);
  capped.next_step();
  EXPECT_EQ(admitted(capped, "C", 10, 0.0), 3);
}

// A flood of distinct member ids: the table stays bounded, members beyond it share one
// bucket, and an id heard from again later finds its table entry.
TEST(MemberAllowance, DistinctIdsKeepTheTableBounded) {
  MemberAllowance a(kOpen);
  int total = 0;
  for (int i = 0; i < 10'000; ++i) total += a.admit("m" + std::to_string(i), 0.0) ? 1 : 0;
  EXPECT_EQ(a.members(), kOpen.members);
  // One token for each of the first 32, then the overflow bucket's burst.
  EXPECT_EQ(total, static_cast<int>(kOpen.members) + 4);
  // A tracked member still has its own three tokens left.
  EXPECT_EQ(admitted(a, "m0", 10, 0.0), 3);
  // Once the table's buckets have filled up again, new members take their places.
  EXPECT_EQ(admitted(a, "new", 10, 1.0), 4);
  EXPECT_EQ(a.members(), kOpen.members);
}

}  // namespace
}  // namespace teleop::member_allowance_test
