#include "core/protocol/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace teleop::sync_test {
namespace {

StateSample sample(std::uint64_t t_us, std::uint64_t oid, double value) {
  return StateSample{t_us, oid, JointMap{{"j", value}}};
}

TEST(StateBuffer, EmptyBufferCountsMiss) {
  StateBuffer buffer;
  const StateAt at = buffer.at(0);
  EXPECT_EQ(at.kind, StateAtKind::None);
  EXPECT_EQ(buffer.misses_empty(), 1u);
  EXPECT_EQ(buffer.misses_too_far(), 0u);
  EXPECT_EQ(buffer.first_key(), std::nullopt);
}

// Samples at 0 us (value 0, oid 10) and 1,000,000 us (value 1, oid 11).
class TwoSampleBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer.insert(sample(0, 10, 0.0));
    buffer.insert(sample(1'000'000, 11, 1.0));
  }
  StateBuffer buffer;
};

TEST_F(TwoSampleBuffer, Lookups) {
  struct Case {
    std::uint64_t t_us;
    StateAtKind kind;
    double value;
    std::uint64_t oid;
    std::uint64_t gap;
  };
  const std::vector<Case> cases = {
      // Both tangents equal the secant, so the curve is the straight line.
      {250'000, StateAtKind::Bracketed, 0.25, 10, 250'000},
      {499'999, StateAtKind::Bracketed, 0.499999, 10, 499'999},
      {500'000, StateAtKind::Bracketed, 0.5, 11, 500'000},  // fraction 0.5 goes to the later
      {750'000, StateAtKind::Bracketed, 0.75, 11, 250'000},
      {0, StateAtKind::Nearest, 0.0, 10, 0},                // exactly the first instant
      {1'000'000, StateAtKind::Bracketed, 1.0, 11, 0},      // fraction 1 at a later instant
      {1'200'000, StateAtKind::Nearest, 1.0, 11, 200'000},  // after the span, within tolerance
      {1'250'000, StateAtKind::Nearest, 1.0, 11, 250'000},  // the tolerance itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t_us);
    const StateAt at = buffer.at(c.t_us);
    ASSERT_EQ(at.kind, c.kind);
    EXPECT_NEAR(at.joints.at("j"), c.value, 1e-12);
    EXPECT_EQ(at.observation_id, c.oid);
    EXPECT_EQ(at.gap_us, c.gap);
  }
  EXPECT_EQ(buffer.misses_too_far(), 0u);
}

TEST_F(TwoSampleBuffer, BeyondToleranceIsNoState) {
  EXPECT_EQ(buffer.at(1'300'000).kind, StateAtKind::None);
  EXPECT_EQ(buffer.misses_too_far(), 1u);
  EXPECT_EQ(buffer.at(1'250'001).kind, StateAtKind::None);
  EXPECT_EQ(buffer.misses_too_far(), 2u);
  EXPECT_EQ(buffer.misses_empty(), 0u);
}

TEST(StateBuffer, BeforeTheFirstSampleUsesItWithinTolerance) {
  StateBuffer buffer;
  buffer.insert(sample(1'000'000, 1, 3.0));
  const StateAt near = buffer.at(800'000);
  EXPECT_EQ(near.kind, StateAtKind::Nearest);
  EXPECT_EQ(near.gap_us, 200'000u);
  EXPECT_EQ(buffer.at(700'000).kind, StateAtKind::None);
  EXPECT_EQ(buffer.misses_too_far(), 1u);
}

TEST(StateBuffer, MonotoneCurveStaysFlatWhereMotionReverses) {
  StateBuffer buffer;
  buffer.insert(sample(0, 1, 0.0));
  buffer.insert(sample(1'000'000, 2, 1.0));
  buffer.insert(sample(2'000'000, 3, 0.0));
  EXPECT_NEAR(buffer.at(500'000).joints.at("j"), 0.625, 1e-12);
  EXPECT_NEAR(buffer.at(1'500'000).joints.at("j"), 0.625, 1e-12);
  for (std::uint64_t t = 0; t <= 2'000'000; t += 10'000) {
    const double v = buffer.at(t).joints.at("j");
    EXPECT_LE(v, 1.0) << t;
    EXPECT_GE(v, 0.0) << t;
  }
}

TEST(StateBuffer, HarmonicTangentsOnUnevenSpacing) {
  // Values 0, 1, 3, 4 at 0, 1, 2, 4 s; on the middle interval:
  // m0 from secants 1 (h 1) and 2 (h 1) = 6 / (3/1 + 3/2) = 4/3,
  // m1 from secants 2 (h 1) and 0.5 (h 2) = 9 / (4/0.5 + 5/2) = 6/7.
  StateBuffer buffer;
  buffer.insert(sample(0, 1, 0.0));
  buffer.insert(sample(1'000'000, 2, 1.0));
  buffer.insert(sample(2'000'000, 3, 3.0));
  buffer.insert(sample(4'000'000, 4, 4.0));
  const double x = 0.25;
  const double m0 = 4.0 / 3.0;
  const double m1 = 6.0 / 7.0;
  const double expected = (2 * x * x * x - 3 * x * x + 1) * 1.0 + (x * x * x - 2 * x * x + x) * m0 +
                          (3 * x * x - 2 * x * x * x) * 3.0 + (x * x * x - x * x) * m1;
  EXPECT_NEAR(buffer.at(1'250'000).joints.at("j"), expected, 1e-12);
}

TEST(StateBuffer, JointsFollowTheEarlierSample) {
  StateBuffer buffer;
  buffer.insert(StateSample{0, 1, JointMap{{"a", 1.0}, {"b", 2.0}}});
  buffer.insert(StateSample{1'000'000, 2, JointMap{{"a", 3.0}, {"c", 9.0}}});
  const StateAt at = buffer.at(500'000);
  ASSERT_EQ(at.kind, StateAtKind::Bracketed);
  EXPECT_EQ(at.joints, (JointMap{{"a", 2.0}, {"b", 2.0}}));
}

TEST(StateBuffer, DuplicateInstantsStayBracketable) {
  // A previous sample at the same instant as the earlier one (zero-width interval)
  // falls back to the secant instead of dividing by zero.
  StateBuffer buffer;
  buffer.insert(sample(0, 1, 5.0));
  buffer.insert(sample(1'000'000, 2, 0.0));
  buffer.insert(sample(1'000'000, 3, 1.0));
  buffer.insert(sample(2'000'000, 4, 2.0));
  ASSERT_EQ(buffer.size(), 4u);
  EXPECT_EQ(buffer.sample(1).observation_id, 2u);  // equal instants keep arrival order
  const StateAt at = buffer.at(1'500'000);
  ASSERT_EQ(at.kind, StateAtKind::Bracketed);
  EXPECT_NEAR(at.joints.at("j"), 1.5, 1e-12);
  EXPECT_EQ(at.observation_id, 4u);
}

TEST(StateBuffer, OutOfOrderInsertLandsInPlace) {
  StateBuffer buffer;
  for (std::uint64_t t : {100u, 300u, 200u, 50u, 300u, 250u}) buffer.insert(sample(t, t, 0.0));
  std::vector<std::uint64_t> keys;
  for (std::size_t i = 0; i < buffer.size(); ++i) keys.push_back(buffer.key(i));
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{50, 100, 200, 250, 300, 300}));
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer.sample(i).t_us, buffer.key(i));
}

TEST(StateBuffer, CapacityKeepsTheNewest2048) {
  StateBuffer buffer;
  for (std::uint64_t i = 0; i < 2049; ++i) buffer.insert(sample(i * 1000, i, 0.0));
  EXPECT_EQ(buffer.size(), 2048u);
  EXPECT_EQ(buffer.first_key(), 1000u);
  EXPECT_EQ(buffer.last_key(), 2048'000u);

  // An out-of-order sample into the full buffer drops the oldest and lands in place.
  buffer.insert(sample(1'500'500, 99, 0.0));
  EXPECT_EQ(buffer.size(), 2048u);
  EXPECT_EQ(buffer.first_key(), 2000u);
  std::uint64_t previous = 0;
  bool found = false;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    EXPECT_GE(buffer.key(i), previous);
    previous = buffer.key(i);
    EXPECT_EQ(buffer.sample(i).t_us, buffer.key(i));
    found = found || buffer.sample(i).observation_id == 99;
  }
  EXPECT_TRUE(found);

  // A sample older than everything held is itself the oldest and is dropped.
  buffer.insert(sample(0, 7, 0.0));
  EXPECT_EQ(buffer.first_key(), 2000u);
  EXPECT_EQ(buffer.size(), 2048u);
}

TEST(StateBuffer, LongRunMatchesAReferenceAfterWrapping) {
  // Many wraps of the ring with occasional late samples: the buffer must equal the
  // newest 2048 of a sorted reference at every step checked.
  StateBuffer buffer;
  std::vector<std::uint64_t> reference;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    std::uint64_t t = i * 10;
    if (i % 7 == 3) t -= 25;  // late arrival
    buffer.insert(sample(t, i, static_cast<double>(t)));
    reference.insert(std::upper_bound(reference.begin(), reference.end(), t), t);
    if (reference.size() > 2048) reference.erase(reference.begin());
  }
  ASSERT_EQ(buffer.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(buffer.key(i), reference[i]) << i;
  // Straight-line data interpolates exactly.
  const std::uint64_t mid = reference[1000] + 3;
  EXPECT_NEAR(buffer.at(mid).joints.at("j"), static_cast<double>(mid), 1e-6);
}

}  // namespace
}  // namespace teleop::sync_test
