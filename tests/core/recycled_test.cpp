// Recycled copies: what a holder sees never changes under it, storage a holder let go
// (on any thread) is reused whole, and holding more copies than are kept still works.
#include "core/recycled.hpp"
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.hpp"

namespace teleop::recycled_test {
namespace {

// One value type per test, so that each test starts with a pool of its own.
template <int Tag>
struct Shape {
  std::map<std::string, double, std::less<>> joints;
  std::vector<int> rows;
  friend bool operator==(const Shape&, const Shape&) = default;
};

template <int Tag>
Shape<Tag> shape(double base) {
  Shape<Tag> s;
  for (int i = 0; i < 6; ++i) s.joints["j" + std::to_string(i)] = base + i;
  s.rows.assign(40, static_cast<int>(base));
  return s;
}

TEST(RecycledCopies, ACopyKeepsItsValueWhileLaterCopiesReuseWhatWasLetGo) {
  using S = Shape<1>;
  using Pool = RecycledCopies<S, 4>;
  S source = shape<1>(1.0);
  auto first = Pool::copy_of(source);
  source.joints.begin()->second = 99.0;  // the copy is its own
  auto second = Pool::copy_of(source);
  EXPECT_EQ(*first, shape<1>(1.0));
  EXPECT_EQ(*second, source);
  EXPECT_NE(first.get(), second.get());

  const S* storage = first.get();
  first.reset();
  EXPECT_EQ(Pool::spares(), 1u);
  auto third = Pool::copy_of(shape<1>(3.0));
  EXPECT_EQ(third.get(), storage) << "the spare was not reused";
  EXPECT_EQ(*third, shape<1>(3.0));
  EXPECT_EQ(*second, source) << "a reused spare touched a copy still held";
  EXPECT_EQ(Pool::spares(), 0u);
}

TEST(RecycledCopies, CopiesOfTheSameShapeAllocateNothingOnceWarm) {
  if (!testing::alloc_counting()) GTEST_SKIP() << "needs a sanitizer runtime to count allocations";
  using S = Shape<2>;
  using Pool = RecycledCopies<S, 4>;
  std::vector<S> values;
  for (int i = 0; i < 8; ++i) values.push_back(shape<2>(i));
  std::shared_ptr<const S> held;
  held = Pool::copy_of(values[0]);  // warm: storage and count blocks come from the heap once
  held = Pool::copy_of(values[1]);
  std::uint64_t allocations = 0;
  for (int i = 0; i < 200; ++i) {
    allocations += testing::allocations_of([&] { held = Pool::copy_of(values[i % 8]); });
    ASSERT_EQ(*held, values[i % 8]);
  }
  EXPECT_EQ(allocations, 0u);
}

TEST(RecycledCopies, CopiesLetGoOnOtherThreadsComeBackAndExtraCopiesStillWork) {
  using S = Shape<3>;
  using Pool = RecycledCopies<S, 4>;
  // Twelve copies at once: four more than could ever be kept, all distinct and intact.
  std::vector<std::shared_ptr<const S>> copies;
  for (int i = 0; i < 12; ++i) copies.push_back(Pool::copy_of(shape<3>(i)));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(*copies[static_cast<std::size_t>(i)], shape<3>(i));
  // Let go on other threads, reading each copy first, while this thread keeps copying.
  std::vector<std::thread> readers;
  for (auto& c : copies) {
    readers.emplace_back([c = std::move(c)]() mutable {
      double sum = 0;
      for (const auto& [name, v] : c->joints) sum += v;
      EXPECT_GT(sum, 0.0);
      c.reset();
    });
  }
  for (int i = 0; i < 100; ++i) {
    auto c = Pool::copy_of(shape<3>(100 + i));
    ASSERT_EQ(*c, shape<3>(100 + i));
  }
  for (auto& t : readers) t.join();
  EXPECT_LE(Pool::spares(), 4u);
  EXPECT_GE(Pool::spares(), 1u);
}

// Long joint names (past what a string stores inline) keep their storage when only the
// values change; any other change of joints gives an equal map.
TEST(AssignJointValues, KeepsNodesForTheSameJointsAndCopiesOtherwise) {
  const JointMap base{{"shoulder_pan_joint", 0.1}, {"shoulder_lift_joint", 0.2}, {"elbow", 0.3}};
  struct Case {
    const char* name;
    JointMap from;
    bool same_joints;
  };
  const std::vector<Case> cases = {
      {"values change",
       {{"shoulder_pan_joint", 1.0}, {"shoulder_lift_joint", 2.0}, {"elbow", 3.0}},
       true},
      {"a joint renamed",
       {{"shoulder_pan_joint", 1.0}, {"shoulder_lift_joint", 2.0}, {"wrist", 3.0}},
       false},
      {"a joint more",
       {{"a", 0.0}, {"shoulder_pan_joint", 1.0}, {"shoulder_lift_joint", 2.0}, {"elbow", 3.0}},
       false},
      {"a joint fewer", {{"shoulder_pan_joint", 1.0}}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    JointMap to = base;
    const void* first_node = &*to.begin();
    const std::uint64_t allocations =
        testing::allocations_of([&] { assign_joint_values(to, c.from); });
    EXPECT_EQ(to, c.from) << c.name;
    if (c.same_joints) {
      EXPECT_EQ(&*to.begin(), first_node) << c.name;
      if (testing::alloc_counting()) {
        EXPECT_EQ(allocations, 0u) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace teleop::recycled_test
