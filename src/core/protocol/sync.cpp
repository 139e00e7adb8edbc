#include "core/protocol/sync.hpp"

#include <cmath>
#include <utility>

namespace teleop {
namespace {

std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

// Fritsch-Butland tangent from the secants on both sides of a sample: 0 where the
// motion reverses or stops, else the weighted harmonic mean of the two secants.
// `h_side` and `d_side` belong to the neighbouring interval, `h` and `d` to the
// interval being interpolated.
double harmonic_tangent(double h_side, double d_side, double h, double d) {
  if (d * d_side <= 0.0) return 0.0;
  return ((2.0 * h_side + h) + (h_side + 2.0 * h)) /
         ((h_side + 2.0 * h) / d_side + (2.0 * h_side + h) / d);
}

// Walks a joint map in ascending name order, answering lookups for names that
// are asked in ascending order too.
class JointCursor {
 public:
  explicit JointCursor(const JointMap* map) : map_(map) {
    if (map_ != nullptr) it_ = map_->begin();
  }
  const double* find(const std::string& name) {
    if (map_ == nullptr) return nullptr;
    for (; it_ != map_->end(); ++it_) {
      const int order = it_->first.compare(name);
      if (order == 0) return &it_->second;
      if (order > 0) return nullptr;
    }
    return nullptr;
  }

 private:
  const JointMap* map_;
  JointMap::const_iterator it_;
};

}  // namespace

StateBuffer::StateBuffer() : keys_(kStateBufferCapacity), samples_(kStateBufferCapacity) {}

void StateBuffer::clear() noexcept {
  keys_.clear();
  samples_.clear();
}

std::optional<std::uint64_t> StateBuffer::first_key() const noexcept {
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

std::optional<std::uint64_t> StateBuffer::last_key() const noexcept {
  if (keys_.empty()) return std::nullopt;
  return keys_.back();
}

std::size_t StateBuffer::lower_bound(std::uint64_t t) const noexcept {
  std::size_t lo = 0;
  std::size_t hi = keys_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (keys_[mid] < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::size_t StateBuffer::upper_bound(std::uint64_t t) const noexcept {
  std::size_t lo = 0;
  std::size_t hi = keys_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (keys_[mid] <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void StateBuffer::insert(StateSample sample) {
  const std::uint64_t t = sample.t_us;
  if (keys_.empty() || t >= keys_.back()) {
    keys_.push_back(t);
    samples_.push_back(std::move(sample));
    return;
  }
  // Out of order: place after every key at or below t. On a full buffer the
  // oldest sample makes room (or the new sample is itself the oldest and dropped).
  const std::size_t pos = upper_bound(t);
  keys_.insert(pos, t);
  samples_.insert(pos, std::move(sample));
}

StateAt StateBuffer::at(std::uint64_t t_us) {
  const std::size_t n = keys_.size();
  if (n == 0) {
    ++misses_empty_;
    return {};
  }
  const std::size_t c = lower_bound(t_us);
  if (c > 0 && c < n) {
    const StateSample& earlier = samples_[c - 1];
    const StateSample& later = samples_[c];
    const std::uint64_t span = later.t_us - earlier.t_us;  // positive: earlier < t <= later
    const double fraction = static_cast<double>(t_us - earlier.t_us) / static_cast<double>(span);
    StateAt out;
    out.kind = StateAtKind::Bracketed;
    out.joints = interpolate_state(*this, c, earlier, later, span, fraction);
    const StateSample& nearer = fraction < 0.5 ? earlier : later;
    out.observation_id = nearer.observation_id;
    out.gap_us = distance(nearer.t_us, t_us);
    return out;
  }
  const StateSample& candidate = c == 0 ? samples_[0] : samples_[n - 1];
  const std::uint64_t gap = distance(candidate.t_us, t_us);
  if (gap > kStateToleranceUs) {
    ++misses_too_far_;
    return {};
  }
  StateAt out;
  out.kind = StateAtKind::Nearest;
  out.joints = candidate.joints;
  out.observation_id = candidate.observation_id;
  out.gap_us = gap;
  return out;
}

JointMap interpolate_state(const StateBuffer& buffer, std::size_t index, const StateSample& earlier,
                           const StateSample& later, std::uint64_t span_us, double fraction) {
  const double h = static_cast<double>(span_us) / 1'000'000.0;
  const double x = fraction;
  const double x2 = x * x;
  const double x3 = x2 * x;
  const double h00 = 2.0 * x3 - 3.0 * x2 + 1.0;
  const double h10 = x3 - 2.0 * x2 + x;
  const double h01 = 3.0 * x2 - 2.0 * x3;
  const double h11 = x3 - x2;

  const StateSample* previous = index >= 2 ? &buffer.sample(index - 2) : nullptr;
  const StateSample* next = index + 1 < buffer.size() ? &buffer.sample(index + 1) : nullptr;

  // Every map is ordered by joint name, so the neighbours are walked in step with
  // the earlier sample instead of searched per joint.
  JointCursor later_at(&later.joints);
  JointCursor previous_at(previous != nullptr ? &previous->joints : nullptr);
  JointCursor next_at(next != nullptr ? &next->joints : nullptr);

  // Interval widths in seconds are the same for every joint.
  const double hp =
      previous != nullptr ? static_cast<double>(earlier.t_us - previous->t_us) / 1'000'000.0 : 0.0;
  const double hn =
      next != nullptr ? static_cast<double>(next->t_us - later.t_us) / 1'000'000.0 : 0.0;

  JointMap out;
  for (const auto& [name, y0] : earlier.joints) {
    const double* later_value = later_at.find(name);
    const double y1 = later_value != nullptr ? *later_value : y0;
    const double d = (y1 - y0) / h;

    double m0 = d;
    if (const double* yprev = previous_at.find(name)) {
      const double dp = hp == 0.0 ? d : (y0 - *yprev) / hp;
      m0 = harmonic_tangent(hp, dp, h, d);
    }
    double m1 = d;
    if (const double* ynext = next_at.find(name)) {
      const double dn = hn == 0.0 ? d : (*ynext - y1) / hn;
      m1 = harmonic_tangent(hn, dn, h, d);
    }
    const double value = h00 * y0 + h10 * h * m0 + h01 * y1 + h11 * h * m1;
    out.emplace_hint(out.end(), name, value);
  }
  return out;
}

}  // namespace teleop
