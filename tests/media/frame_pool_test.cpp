// Picture buffers that come back for reuse: a shared buffer returns to its pool when the last
// holder lets go, on any thread; the spares stay within their bounds, and what goes beyond
// them is freed and counted.
#include "media/frame_pool.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "media/capture.hpp"
#include "support/manual_clock.hpp"

namespace teleop::frame_pool_test {
namespace {

SharedBytes filled(const std::shared_ptr<FrameBufferPool>& pool, std::size_t size,
                   std::uint8_t value) {
  FrameBufferPool::Buffer b = pool->take();
  b.assign(size, value);
  return FrameBufferPool::share(std::move(b), pool);
}

TEST(FrameBufferPool, ABufferComesBackWhenItsLastHolderLetsGoAndCarriesTheNextFrame) {
  auto pool = std::make_shared<FrameBufferPool>(1 << 20);
  SharedBytes first = filled(pool, 1000, 1);
  const std::uint8_t* room = first->data();
  SharedBytes copy = first;  // a second holder
  first.reset();
  EXPECT_EQ(pool->counts().spares, 0u);
  copy.reset();
  EXPECT_EQ(pool->counts().spares, 1u);
  const SharedBytes second = filled(pool, 900, 2);
  EXPECT_EQ(second->data(), room);
  EXPECT_EQ(second->size(), 900u);
  EXPECT_EQ((*second)[899], 2);
  const auto c = pool->counts();
  EXPECT_EQ(c.taken, 2u);
  EXPECT_EQ(c.reused, 1u);
  EXPECT_EQ(c.spares, 0u);
}

TEST(FrameBufferPool, SparesStayWithinTheirBytesAndCountAndTheRestIsFreedAndCounted) {
  struct Case {
    std::size_t max_bytes;
    std::size_t max_spares;
    std::size_t buffers;  // given back at once, 1000 bytes each
    std::size_t kept;
  };
  for (const Case c : {Case{4500, 64, 10, 4}, Case{1 << 20, 3, 10, 3}, Case{999, 64, 2, 0},
                       Case{1 << 20, 64, 5, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.max_bytes << " " << c.max_spares);
    auto pool = std::make_shared<FrameBufferPool>(c.max_bytes, c.max_spares);
    std::vector<SharedBytes> held;
    for (std::size_t i = 0; i < c.buffers; ++i) {
      FrameBufferPool::Buffer b;
      b.reserve(1000);
      b.resize(1000);
      held.push_back(FrameBufferPool::share(std::move(b), pool));
    }
    held.clear();
    const auto counts = pool->counts();
    EXPECT_EQ(counts.spares, c.kept);
    EXPECT_LE(counts.spare_bytes, c.max_bytes);
    EXPECT_EQ(counts.freed, c.buffers - c.kept);
  }
}

// A burst fills the pool; once a window of takes went by without needing them, the spares
// it left are let go and counted, and the steady stream keeps only what it uses.
TEST(FrameBufferPool, SparesABurstLeftAreLetGoOnceAWindowOfTakesDidNotNeedThem) {
  auto pool = std::make_shared<FrameBufferPool>(1 << 20);
  std::vector<SharedBytes> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(filled(pool, 1000, 1));
  burst.clear();
  EXPECT_EQ(pool->counts().spares, 20u);
  std::deque<SharedBytes> held;  // then two frames held at a time
  for (std::size_t i = 0; i < 3 * FrameBufferPool::kSpareWindow; ++i) {
    held.push_back(filled(pool, 1000, 2));
    if (held.size() > 2) held.pop_front();
  }
  const auto c = pool->counts();
  EXPECT_LE(c.spares, 2u);
  EXPECT_GE(c.freed, 17u);
  EXPECT_EQ(c.spare_bytes, c.spares * 1000);
  // Every buffer made is held, spare or freed.
  EXPECT_EQ(c.taken - c.reused, held.size() + c.spares + c.freed);
}

TEST(FrameBufferPool, ABufferLetGoOnAnotherThreadOrAfterThePoolIsGoneIsSafe) {
  auto pool = std::make_shared<FrameBufferPool>(1 << 20);
  SharedBytes bytes = filled(pool, 100, 7);
  std::thread([b = std::move(bytes)]() mutable { b.reset(); }).join();
  EXPECT_EQ(pool->counts().spares, 1u);
  SharedBytes late = filled(pool, 100, 8);
  pool.reset();
  late.reset();  // freed: no pool to go back to
}

// A camera's frames reuse the buffers of the frames let go, with the same pixels as frames
// made on their own.
TEST(FrameBufferPool, SyntheticFramesReuseTheBuffersOfTheFramesLetGo) {
  auto clock = std::make_shared<testing::ManualClock>(1.0);
  auto cap = SyntheticCapture::create("sim", clock, 320, 240, 15).value();
  std::vector<CapturedFrame> in_flight;
  for (std::uint64_t n = 0; n < 100; ++n) {
    clock->set(1.0 + static_cast<double>(n) / 15.0);
    auto f = cap->read();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(*f->pixels.data, *synthetic_frame(320, 240, n).data) << n;
    in_flight.push_back(std::move(*f));
    if (in_flight.size() > 3) in_flight.erase(in_flight.begin());  // three frames held at once
  }
  const auto c = cap->pool()->counts();
  EXPECT_EQ(c.taken, 100u);
  EXPECT_EQ(c.reused, 100u - 4u);  // the first four are made, the rest come back
  EXPECT_EQ(c.freed, 0u);
}

}  // namespace
}  // namespace teleop::frame_pool_test
