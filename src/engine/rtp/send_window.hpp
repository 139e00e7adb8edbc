// The congestion window of one transport as the video encoders that send on it see it:
// written by the transport after every packet it counts and every feedback it takes, read
// by an encoder before each frame. Lock-free: the fields are read one by one, and a reading
// that mixes two updates is as good as either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace teleop::engine {

// The clock the window's times are on (steady, microseconds): the transport stamps what it
// sends and the feedback it takes with it, and the encoders read the window with it.
inline std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the window says before one frame.
struct WindowReading {
  // Bytes in flight over the window: above 1 the window is over-full. 0 while there is no
  // window: no feedback came yet, or the transport stopped counting what it sends.
  double fill = 0;
  // Over-full while feedback has stopped coming: nothing arrives at the far end any more, so
  // the bytes in flight are not queued on the path but lost (a burst's tail dropped, or the
  // path cut), or the far end stopped reporting them; they no longer hold frames back.
  bool stale = false;

  bool over_full() const { return fill > 1.0; }
  // Whether a frame is held back: only on feedback still coming.
  bool holds_frames() const { return over_full() && !stale; }
};

class SendWindow {
 public:
  // Written after every feedback: the bytes in flight, the window, when the newest feedback
  // came, and how long without one leaves the window stale.
  void update(std::int64_t in_flight_bytes, std::int64_t window_bytes,
              std::int64_t last_feedback_us, std::int64_t stale_after_us) {
    in_flight_.store(in_flight_bytes, std::memory_order_relaxed);
    window_.store(window_bytes, std::memory_order_relaxed);
    last_feedback_us_.store(last_feedback_us, std::memory_order_relaxed);
    stale_after_us_.store(stale_after_us, std::memory_order_relaxed);
  }
  // Written after every packet counted between two feedbacks: only what is in flight moves.
  void set_in_flight(std::int64_t in_flight_bytes) {
    in_flight_.store(in_flight_bytes, std::memory_order_relaxed);
  }
  // Feedback came: the window counts. Closed: the transport no longer counts what it sends,
  // and there is no window until feedback opens it again.
  void open() { open_.store(true, std::memory_order_relaxed); }
  void close() { open_.store(false, std::memory_order_relaxed); }

  WindowReading read(std::int64_t now_us) const {
    const std::int64_t window = window_.load(std::memory_order_relaxed);
    if (!open_.load(std::memory_order_relaxed) || window <= 0) return {};
    WindowReading r;
    r.fill = static_cast<double>(in_flight_.load(std::memory_order_relaxed)) /
             static_cast<double>(window);
    r.stale = r.over_full() && now_us - last_feedback_us_.load(std::memory_order_relaxed) >
                                   stale_after_us_.load(std::memory_order_relaxed);
    return r;
  }

 private:
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::int64_t> window_{0};
  std::atomic<std::int64_t> last_feedback_us_{0};
  std::atomic<std::int64_t> stale_after_us_{0};
  std::atomic<bool> open_{false};
};

}  // namespace teleop::engine
