// The recorder's windows of recent ids: the observation ids that keep a repeated robot
// state out and the frame indices of each camera. Both are bounded, count what leaves them
// and take their room once, so that they do not grow for minutes after the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder_fixture.hpp"
#include "support/alloc_counter.hpp"

namespace teleop::recorder_windows_test {
namespace {

using testing::RecorderTest;

TEST(ObservationIdWindow, KeepsTheLastIdsTakenCountsTheOnesThatLeftAndNeverAllocates) {
  const bool counting = testing::alloc_counting();
  ObservationIdWindow window(kRecObservations);
  std::vector<std::uint64_t> gone;
  gone.reserve(5000);
  const std::uint64_t allocations = testing::allocations_of([&] {
    for (std::uint64_t oid = 1; oid <= 5000; ++oid) {
      if (const auto left = window.add(oid)) gone.push_back(*left);
    }
  });
  if (counting) {
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(window.size(), kRecObservations);
  EXPECT_EQ(window.evicted(), 5000u - kRecObservations);
  ASSERT_EQ(gone.size(), 5000u - kRecObservations);
  EXPECT_EQ(gone.front(), 1u);
  EXPECT_EQ(gone.back(), 5000u - kRecObservations);
  EXPECT_FALSE(window.contains(5000 - kRecObservations));
  EXPECT_TRUE(window.contains(5001 - kRecObservations));
  EXPECT_TRUE(window.contains(5000));
  // An id it holds changes nothing.
  EXPECT_EQ(window.add(4000), std::nullopt);
  EXPECT_EQ(window.size(), kRecObservations);
  EXPECT_EQ(window.evicted(), 5000u - kRecObservations);
}

struct WindowCase {
  const char* name;
  std::size_t limit;
  std::vector<std::uint64_t> ids;  // taken in this order
  std::vector<std::uint64_t> gone;
  std::vector<std::uint64_t> held;
};

class WindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTable, TheOldestTakenLeavesNotTheSmallest) {
  const auto& c = GetParam();
  ObservationIdWindow window(c.limit);
  std::vector<std::uint64_t> gone;
  for (const auto oid : c.ids) {
    if (const auto left = window.add(oid)) gone.push_back(*left);
  }
  EXPECT_EQ(gone, c.gone);
  EXPECT_EQ(window.evicted(), c.gone.size());
  EXPECT_EQ(window.size(), c.held.size());
  for (const auto oid : c.held) EXPECT_TRUE(window.contains(oid)) << oid;
  for (const auto oid : c.gone) {
    if (std::find(c.held.begin(), c.held.end(), oid) == c.held.end()) {
      EXPECT_FALSE(window.contains(oid)) << oid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTable,
    ::testing::Values(WindowCase{"OutOfOrder", 3, {5, 1, 9, 3}, {5}, {1, 9, 3}},
                      WindowCase{"ALeftIdIsTakenAgain", 3, {5, 1, 9, 3, 5}, {5, 1}, {9, 3, 5}},
                      WindowCase{"RepeatsDoNotCount", 3, {7, 7, 2, 7, 2}, {}, {7, 2}},
                      WindowCase{"NewSmallestIntoAFullWindow", 2, {10, 20, 1, 0}, {10, 20}, {1, 0}},
                      WindowCase{"LimitZeroHoldsOne", 0, {4, 8}, {4}, {8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameIndexMap, KeepsTheLargestFrameNumbersInTheRoomTakenAtTheFirstEntry) {
  const bool counting = testing::alloc_counting();
  FrameIndexMap map(kRecFrameIndices);
  EXPECT_EQ(map.capacity(), 0u);  // nothing taken before a camera's first row
  map.insert(1, 1);
  EXPECT_EQ(map.capacity(), kRecFrameIndices);
  const std::uint64_t allocations = testing::allocations_of([&] {
    for (std::uint32_t n = 2; n <= 5000; ++n) map.insert(n, n);
  });
  if (counting) {
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(map.size(), kRecFrameIndices);
  EXPECT_EQ(map.capacity(), kRecFrameIndices);
  EXPECT_EQ(map.removed(), 5000u - kRecFrameIndices);
  EXPECT_EQ(map.find(5000 - kRecFrameIndices), std::nullopt);
  EXPECT_EQ(map.find(5001 - kRecFrameIndices), 5001u - kRecFrameIndices);
  EXPECT_EQ(map.find(5000), 5000u);
  // A frame number below every one held in a full map is the one that goes.
  map.insert(3, 77);
  EXPECT_EQ(map.find(3), std::nullopt);
  EXPECT_EQ(map.removed(), 5001u - kRecFrameIndices);
  // One it holds keeps its index.
  map.insert(5001 - kRecFrameIndices, 78);
  EXPECT_EQ(map.find(5001 - kRecFrameIndices), 5001u - kRecFrameIndices);
  EXPECT_EQ(map.removed(), 5001u - kRecFrameIndices);
}

TEST(FrameIndexMap, AnEntryBetweenOthersKeepsTheOrder) {
  FrameIndexMap map(3);
  map.insert(10, 1);
  map.insert(30, 2);
  map.insert(20, 3);
  map.insert(25, 4);  // full: 10 goes
  EXPECT_EQ(map.find(10), std::nullopt);
  EXPECT_EQ(map.find(20), 3u);
  EXPECT_EQ(map.find(25), 4u);
  EXPECT_EQ(map.find(30), 2u);
  EXPECT_EQ(map.removed(), 1u);
}

// Far more robot states than the window holds, without cameras (each row goes out at the
// pump that takes its state): an observation is let go once its row is made, only the ids
// stay, and a repeated id is turned away until it leaves the window.
TEST_F(RecorderTest, ObservationsAreLetGoOnceTheirRowIsMadeAndTheirIdsKeepRepeatsOut) {
  make();
  announce();
  rt_->pump();
  event(Json{{"kind", "episode_start"}, {"oid", 1}});
  constexpr std::uint64_t kStates = 5000;
  for (std::uint64_t oid = 1; oid <= kStates; ++oid) {
    state(oid, oid * 33'000);
    if (oid % 200 == 0) rt_->pump();
  }
  rt_->pump();
  EXPECT_EQ(stats()["sync"]["emitted"], kStates);
  EXPECT_EQ(rt_->observations_waiting(), 0u);
  EXPECT_EQ(rt_->observation_ids().size(), kRecObservations);
  EXPECT_EQ(rt_->observation_ids().evicted(), kStates - kRecObservations);

  state(kStates, (kStates + 1) * 33'000);  // held: ignored
  state(1, (kStates + 2) * 33'000);        // left the window: taken again
  rt_->pump();
  EXPECT_EQ(stats()["sync"]["emitted"], kStates + 1);
  EXPECT_EQ(rt_->observations_waiting(), 0u);
}

// A row that waits for a camera keeps its observation until it goes out.
TEST_F(RecorderTest, AnObservationWaitsWithItsRow) {
  make();
  hold_a_row_for_the_front_camera();
  EXPECT_EQ(stats()["sync"]["held"], 1u);
  EXPECT_EQ(rt_->observations_waiting(), 1u);
  ASSERT_NE(rt_->frame_indices("front"), nullptr);
  EXPECT_EQ(rt_->frame_indices("front")->size(), 1u);
  rt_->close("left");
  EXPECT_EQ(rt_->observations_waiting(), 0u);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].second["quality"]["frames"], 2u);
}

}  // namespace
}  // namespace teleop::recorder_windows_test
