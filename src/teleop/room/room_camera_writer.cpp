/*
 * Carries camera frames from a publishing thread to the room's video track. The writer decodes a
 * JPEG to I420, encodes it and offers the bytes to a small bounded queue; a coroutine on the
 * runtime pops them and writes each as a media sample. The two sides meet in the queue's guarded
 * state and in the codec track, which either may ask for a keyframe after a loss. The consumer
 * attaches its wake-up signal before popping and detaches before that signal is destroyed.
 * Destroying the writer closes the queue, and the task then drains it and ends.
 */
#include "teleop/room/room_camera_writer.hpp"

#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/rtp/capture_time.hpp"
#include "media/image.hpp"

namespace teleop {

namespace {

constexpr const char* kRoomCameraWriterLogTarget = "zentrova_teleop::zentrova_transport";

}  // namespace

// ---------------------------------------------------------------------------------------------
// CameraQueue

// A queue whose state a failed call left poisoned takes nothing more and hands out nothing.
bool CameraQueue::try_push(CameraQueueItem item) {
  return state_
      .with([&](State& s) {
        // With a capacity of 4, a fifth frame is refused while four wait, so a stalled consumer
        // costs dropped frames instead of growing memory and delay.
        if (s.closed || s.consumer_gone || s.items.size() >= kCapacity) return false;
        s.items.push_back(std::move(item));
        s.wake();
        return true;
      })
      .value_or(false);
}

void CameraQueue::close() {
  (void)state_.with([](State& s) {
    // Items stay queued here: pop() still hands them out before it reports the end.
    s.closed = true;
    s.wake();
  });
}

void CameraQueue::State::wake() const {
  // A send that fails because a wake-up is already pending loses nothing, since pop() looks at the
  // state again before each wait.
  if (signal != nullptr)
    (void)live.while_alive([&] { (void)signal->try_send(boost::system::error_code{}); });
}

std::size_t CameraQueue::size() const {
  return state_.with([](const State& s) { return s.items.size(); }).value_or(0);
}

void CameraQueue::attach(Signal* signal, room::LiveExecutor live) {
  (void)state_.with([&](State& s) {
    s.signal = signal;
    s.live = std::move(live);
    // Pushes or a close made before this point had no signal to send on, so their wake-up is made
    // up for here.
    if (!s.items.empty() || s.closed) s.wake();
  });
}

void CameraQueue::detach() {
  (void)state_.with([](State& s) {
    // Clearing the pointer under the lock means that no later wake() can reach a signal that is
    // about to be destroyed.
    s.signal = nullptr;
    s.live = room::LiveExecutor();
    s.consumer_gone = true;
    s.items.clear();
  });
}

room::Task<std::optional<CameraQueueItem>> CameraQueue::pop(Signal& signal) {
  // A wake-up is only a hint to look again. Two pushes before the consumer runs may leave two
  // items but one signal: two pops return without waiting, and a third uses up the stale signal,
  // finds nothing and waits again.
  while (true) {
    // Some item: the next one; none: closed (or poisoned) and drained; unset: wait.
    auto next = state_.with([](State& s) -> std::optional<std::optional<CameraQueueItem>> {
      if (!s.items.empty()) {
        CameraQueueItem item = std::move(s.items.front());
        s.items.pop_front();
        return std::optional<CameraQueueItem>(std::move(item));
      }
      // Tested after the items, so that closing does not cut off frames already queued.
      if (s.closed) return std::optional<CameraQueueItem>();
      return std::nullopt;
    });
    if (!next.ok()) co_return std::nullopt;
    if (*next) co_return std::move(**next);
    boost::system::error_code ec;
    co_await signal.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

room::Task<void> camera_writer_task(std::shared_ptr<CameraQueue> queue,
                                    std::shared_ptr<engine::CodecTrack> track) {
  const auto executor = co_await boost::asio::this_coro::executor;
  CameraQueue::Signal signal(executor, 1);
  queue->attach(&signal, room::LiveExecutor(executor));
  // However the task ends (drained, or destroyed with the runtime), the queue learns of it
  // before the signal goes.
  struct Detach {
    // Declared after the signal and therefore destroyed before it, on every way out of the
    // coroutine.
    CameraQueue& q;
    ~Detach() { q.detach(); }
  } detach{*queue};
  while (auto item = co_await queue->pop(signal)) {
    if (item->bytes.empty()) continue;
    engine::MediaSample sample;
    sample.data = std::move(item->bytes);
    sample.duration = track->frame_duration;
    // This is the time of writing; the capture time travels separately in the extension, so
    // waiting in the queue does not alter it.
    sample.timestamp_ms = wall_clock_ms();
    sample.extensions.push_back(engine::abs_capture_time_extension(item->capture_ntp));
    auto written = track->track->write_sample(sample);
    if (!written) {
      engine::CodecTrackError e{engine::CodecTrackError::Kind::Write, written.error().message()};
      TLOG_DEBUG(kRoomCameraWriterLogTarget, "camera write failed: {}", e.message());
      // The receivers miss this frame: the next one must not depend on it.
      track->request_keyframe();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RoomCameraWriter

RoomCameraWriter::RoomCameraWriter(std::string label, std::shared_ptr<engine::CodecTrack> track,
                                   std::shared_ptr<CameraQueue> queue, std::uint32_t width,
                                   std::uint32_t height)
    : label_(std::move(label)),
      track_(std::move(track)),
      queue_(std::move(queue)),
      width_(width),
      height_(height) {}

RoomCameraWriter::~RoomCameraWriter() {
  if (queue_) queue_->close();
}

TransportStatus RoomCameraWriter::write_frame(const LocalVideoFrame& frame) {
  // The measured time covers decoding and encoding but not the queue offer; frames that fail on
  // the way return before either counter changes.
  const auto started = std::chrono::steady_clock::now();
  auto i420 = jpeg_to_i420(frame.image);
  if (!i420) return err(TransportError::decode(i420.error().message()));
  const FramePixels& pixels = *i420;
  // Checked before encoding, so a frame of the wrong size never reaches the encoder.
  if (pixels.width != width_ || pixels.height != height_) {
    return err(
        TransportError::room(fmt::format("{}: frame is {}x{} but the camera was published as {}x{}",
                                         label_, pixels.width, pixels.height, width_, height_)));
  }
  static const std::vector<std::uint8_t> kNoBytes;
  const std::vector<std::uint8_t>& planes = pixels.data ? *pixels.data : kNoBytes;
  auto encoded =
      track_->encode_frame(std::span<const std::uint8_t>(planes), frame.media_us, frame.keyframe);
  if (!encoded) return err(TransportError::room(encoded.error().message()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  encode_ns_.fetch_add(static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                       std::memory_order_relaxed);
  encoded_frames_.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t> bytes = std::move(encoded).value();
  // An encode that yields no bytes is a success with nothing to send, though it counts as an
  // encoded frame.
  if (bytes.empty()) return ok_unit;
  if (!queue_->try_push(CameraQueueItem{std::move(bytes), frame.capture_ntp})) {
    // fetch_add returns the count before the addition, so the first drop is reported as 0 + 1 = 1.
    const std::uint64_t dropped = dropped_frames_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Later frames reference this one: without a keyframe the receivers' pictures break.
    track_->request_keyframe();
    return err(
        TransportError::room(fmt::format("{}: write queue full ({} dropped)", label_, dropped)));
  }
  return ok_unit;
}

double RoomCameraWriter::encode_ms() const {
  const std::uint64_t frames = encoded_frames_.load(std::memory_order_relaxed);
  const double ns = static_cast<double>(encode_ns_.load(std::memory_order_relaxed));
  // For example, 12,000,000 ns over 3 frames gives 4.0 ms; before the first frame the divisor is 1
  // and the result 0.
  return ns / static_cast<double>(frames > 0 ? frames : 1) / 1'000'000.0;
}

}  // namespace teleop
