/*
 * Tests the audio ring through its C interface, first by running the C11 checks, then with a table
 * of capacities and a comparison against a simple model of write and read positions.
 */
#include "engine/audio_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

extern "C" int audio_ring_c_checks(void);

namespace {

// Destroys the ring on scope exit, also when an ASSERT returns early. A copy would destroy it
// twice.
struct Ring {
  explicit Ring(AudioRingBuffer* b) : b(b) {}
  ~Ring() { zntr_audio_buffer_destroy(b); }
  AudioRingBuffer* b;
};

TEST(AudioRing, FromC) { EXPECT_EQ(audio_ring_c_checks(), 0) << "failed at line"; }

TEST(AudioRing, CapacityFromRateChannelsAndDuration) {
  const struct {
    std::uint32_t rate, channels, ms;
    std::uint64_t capacity;
  } cases[] = {
      {48000, 2, 20, 4096},  {48000, 2, 100, 9600}, {44100, 1, 1000, 44100},       {0, 0, 0, 4096},
      {1000, 1, 4096, 4096}, {1000, 1, 4097, 4097}, {1 << 20, 1, 256000, 1u << 28}};
  for (const auto& c : cases) {
    Ring r(zntr_audio_buffer_create(c.rate, c.channels, c.ms));
    ASSERT_NE(r.b, nullptr);
    EXPECT_EQ(zntr_audio_buffer_capacity(r.b), c.capacity);
    EXPECT_EQ(zntr_audio_buffer_available(r.b), 0u);
  }
  // The last row above gives exactly 2^28 samples, which is accepted; one millisecond more exceeds
  // that and is refused.
  EXPECT_EQ(zntr_audio_buffer_create(1 << 20, 1, 256001), nullptr);
  EXPECT_EQ(zntr_audio_buffer_create(UINT32_MAX, UINT32_MAX, UINT32_MAX), nullptr);
}

// Against a model that keeps every sample: what pops out is always a contiguous run of
// the pushed stream, in order, and the lapping rule leaves half a ring.
TEST(AudioRing, WrapsAndLapsLikeTheModel) {
  Ring r(zntr_audio_buffer_create(4096, 1, 1000));
  std::vector<std::int16_t> stream;
  std::uint64_t write = 0, read = 0;
  std::int16_t next = 0;
  const std::uint32_t pushes[] = {1000, 3000, 500, 4096, 7, 10000, 1, 2047, 2049, 3};
  const std::uint32_t pops[] = {500, 4000, 100, 2048, 1, 1, 4096, 2000, 50, 3};
  for (std::size_t i = 0; i < std::size(pushes); ++i) {
    std::vector<std::int16_t> block(pushes[i]);
    // The pushes add up to 22703 samples, so next never overflows and no value repeats.
    for (auto& s : block) s = next++;
    zntr_audio_buffer_push(r.b, block.data(), pushes[i]);
    stream.insert(stream.end(), block.begin(), block.end());
    write += pushes[i];
    // In the fourth round write is 8596 and read 600, more than 4096 apart, so read moves to 6548.
    if (write > read + 4096) read = write - 2048;
    ASSERT_EQ(zntr_audio_buffer_available(r.b), write - read) << i;
    std::vector<std::int16_t> out(pops[i]);
    const bool ok = zntr_audio_buffer_pop(r.b, out.data(), pops[i]);
    ASSERT_EQ(ok, write - read >= pops[i]) << i;
    if (ok) {
      for (std::uint32_t k = 0; k < pops[i]; ++k) ASSERT_EQ(out[k], stream[read + k]) << i;
      read += pops[i];
    }
  }
}

}  // namespace
