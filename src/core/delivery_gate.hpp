// DeliveryGate: calls that other threads make into a receiver (messages handed over on the
// thread that received them), and the receiver's end of them.
//
// Each call runs inside a `Pass` taken from the gate. `close()` lets no further pass through
// and then waits until the passes under way have ended, so that once it returns no call is
// under way and none comes. A pass the closing thread itself holds (a receiver that closes
// from inside a call) is not waited for. The waits are futex waits on one atomic word; a
// pass costs two atomic operations.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace teleop {

namespace detail {
// The gates whose passes a thread holds, innermost last; passes nest only as deep as
// deliveries of one thread into different receivers do (those beyond the bound are counted,
// not named).
inline constexpr std::size_t kGatesNamed = 8;
struct GatesHeld {
  std::array<std::uint64_t, kGatesNamed> ids{};
  std::size_t depth = 0;
};
}  // namespace detail

class DeliveryGate {
 public:
  DeliveryGate() = default;
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // One call under way; the calling thread is inside the gate until it goes.
  class Pass {
   public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ == nullptr) return;
      gate_->left_here();
      gate_->release();
    }

   private:
    friend class DeliveryGate;
    explicit Pass(DeliveryGate& gate) : gate_(&gate) { gate.entered_here(); }
    DeliveryGate* gate_;
  };

  // A pass, or none once the gate is closed.
  std::optional<Pass> enter() {
    const std::uint32_t before = state_.fetch_add(1, std::memory_order_acquire);
    if ((before & kClosed) != 0) {
      release();
      return std::nullopt;
    }
    return std::optional<Pass>(Pass(*this));
  }

  // Lets no further pass through, then waits (the calling thread, for as long as the calls
  // under way take to return) until only the passes this thread holds are left. Idempotent.
  void close() {
    std::uint32_t now = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    const std::uint32_t own = held_here();
    while ((now & ~kClosed) > own) {
      state_.wait(now, std::memory_order_acquire);
      now = state_.load(std::memory_order_acquire);
    }
  }

  bool closed() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  // Whether the calling thread is inside a pass of any gate: a call that must not wait for
  // its sender (the sender's thread is the one waiting meanwhile).
  static bool inside_any() noexcept { return t_held.depth > 0; }

 private:
  static constexpr std::uint32_t kClosed = 1U << 31;
  static constexpr std::size_t kNamed = detail::kGatesNamed;

  void release() {
    const std::uint32_t after = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((after & kClosed) != 0) state_.notify_all();
  }
  void entered_here() noexcept {
    if (t_held.depth < kNamed) t_held.ids[t_held.depth] = id_;
    ++t_held.depth;
  }
  void left_here() noexcept {
    --t_held.depth;
    // Passes end in the reverse order of their beginning but for a moved one: the slot of
    // this gate's innermost pass goes.
    const std::size_t named = std::min(t_held.depth + 1, kNamed);
    for (std::size_t i = named; i-- > 0;) {
      if (t_held.ids[i] != id_) continue;
      for (std::size_t j = i; j + 1 < named; ++j) t_held.ids[j] = t_held.ids[j + 1];
      break;
    }
  }
  std::uint32_t held_here() const noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < std::min(t_held.depth, kNamed); ++i) n += t_held.ids[i] == id_;
    return n;
  }

  static inline std::atomic<std::uint64_t> next_id_{1};
  const std::uint64_t id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::uint32_t> state_{0};  // kClosed, and the passes under way
  static inline thread_local detail::GatesHeld t_held{};
};

}  // namespace teleop
