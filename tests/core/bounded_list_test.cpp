#include "core/bounded_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teleop::bounded_list_test {
namespace {

TEST(BoundedList, KeepsTheNewestAndCountsWhatItSheds) {
  struct Case {
    std::size_t bound;
    std::size_t shed;
    int pushes;
    std::size_t size;
    std::uint64_t dropped;
    int front;  // the oldest kept value (values are 0, 1, 2, ...)
  };
  const Case cases[] = {
      {4, 1, 3, 3, 0, 0},                    // below the bound: nothing shed
      {4, 1, 4, 4, 0, 0},                    // at the bound
      {4, 1, 10, 4, 6, 6},                   // one at a time
      {64, 1, 65, 64, 1, 1},                 // a link-notice list
      {4096, 1, 5000, 4096, 904, 904},       // an inbox list
      {4096, 2048, 4097, 2049, 2048, 2048},  // a batch list sheds half at once
      {4096, 2048, 5000, 2952, 2048, 2048},
      {0, 1, 3, 1, 2, 2},   // a bound of 0 is read as 1
      {3, 10, 5, 2, 3, 3},  // shedding more than the bound is clamped to it
  };
  for (const auto& c : cases) {
    BoundedList<int> list(c.bound, c.shed);
    for (int i = 0; i < c.pushes; ++i) list.push_back(i);
    const std::string what =
        std::to_string(c.bound) + "/" + std::to_string(c.shed) + "/" + std::to_string(c.pushes);
    EXPECT_EQ(list.size(), c.size) << what;
    EXPECT_EQ(list.dropped(), c.dropped) << what;
    ASSERT_FALSE(list.empty()) << what;
    EXPECT_EQ(list.front(), c.front) << what;
    EXPECT_EQ(list.back(), c.pushes - 1) << what;
    // Oldest first, no gaps.
    int expected = c.front;
    for (int v : list) EXPECT_EQ(v, expected++) << what;
  }
}

TEST(BoundedList, TakeHandsOverEverythingAndKeepsTheDropCount) {
  BoundedList<std::string> list(2);
  list.push_back("a");
  list.push_back("b");
  list.push_back("c");
  EXPECT_EQ(list.take(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.dropped(), 1u);
  EXPECT_TRUE(list.take().empty());
  // The list fills again from empty after a take.
  list.push_back("d");
  list.push_back("e");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.dropped(), 1u);
  EXPECT_EQ(list[0], "d");
}

}  // namespace
}  // namespace teleop::bounded_list_test
