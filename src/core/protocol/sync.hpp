// Joint states at camera-frame instants.
//
// StateBuffer keeps the newest follower state samples ordered by their capture
// instant on the follower's session clock and answers what the joints were at an
// instant: interpolated between the two samples that bracket it (monotone cubic
// Hermite, so the curve never overshoots between samples), the nearest sample
// when the instant lies just outside the buffered span, or no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/ring.hpp"
#include "core/types.hpp"

namespace teleop {

inline constexpr std::size_t kStateBufferCapacity = 2048;
inline constexpr std::uint64_t kStateToleranceUs = 250'000;

struct StateSample {
  std::uint64_t t_us = 0;  // capture instant, follower session microseconds
  std::uint64_t observation_id = 0;
  JointMap joints;
};

enum class StateAtKind : std::uint8_t {
  None,       // no state
  Bracketed,  // interpolated between two samples
  Nearest,    // a copy of the first or last sample, within the tolerance
};

struct StateAt {
  StateAtKind kind = StateAtKind::None;
  JointMap joints;
  std::uint64_t observation_id = 0;  // of the nearer (Bracketed) or the taken (Nearest) sample
  std::uint64_t gap_us = 0;          // distance from the instant to that sample
};

class StateBuffer {
 public:
  StateBuffer();

  // Adds one sample in instant order (after samples with an equal instant). Beyond
  // the capacity the oldest samples are dropped; nothing moves on an in-order push.
  void insert(StateSample sample);

  // Drops every sample; the miss counters keep their totals.
  void clear() noexcept;

  // The state at t_us; counts the reason when there is none.
  StateAt at(std::uint64_t t_us);

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  std::uint64_t key(std::size_t i) const noexcept { return keys_[i]; }
  const StateSample& sample(std::size_t i) const noexcept { return samples_[i]; }
  std::optional<std::uint64_t> first_key() const noexcept;
  std::optional<std::uint64_t> last_key() const noexcept;
  std::uint64_t misses_too_far() const noexcept { return misses_too_far_; }
  std::uint64_t misses_empty() const noexcept { return misses_empty_; }
  std::size_t capacity() const noexcept { return keys_.capacity(); }
  std::uint64_t tolerance_us() const noexcept { return kStateToleranceUs; }

 private:
  // Number of keys strictly below t (lower) or at or below t (upper).
  std::size_t lower_bound(std::uint64_t t) const noexcept;
  std::size_t upper_bound(std::uint64_t t) const noexcept;

  Ring<std::uint64_t> keys_;  // held apart from the samples so the search touches only instants
  Ring<StateSample> samples_;
  std::uint64_t misses_too_far_ = 0;
  std::uint64_t misses_empty_ = 0;
};

// The joints of `earlier` interpolated toward `later` at `fraction` (0..1) of
// span_us; `index` is the buffer position of `later`, whose neighbours shape the
// tangents. A joint missing from `later` keeps its earlier value; joints only in
// `later` are left out.
JointMap interpolate_state(const StateBuffer& buffer, std::size_t index, const StateSample& earlier,
                           const StateSample& later, std::uint64_t span_us, double fraction);

}  // namespace teleop
