// The camera side of the room transport: the writer a camera's publish thread uses, the
// bounded queue between it and the runtime, and the task that puts encoded frames on the
// room's video track with their capture times.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/guarded.hpp"
#include "engine/codec_track.hpp"
#include "room/runtime/live_executor.hpp"
#include "room/runtime/runtime.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

// One encoded frame on its way to the track.
struct CameraQueueItem {
  std::vector<std::uint8_t> bytes;
  std::uint64_t capture_ntp = 0;
};

// A bounded queue with one consumer task. Offers never wait; the consumer drains what is
// queued after the queue is closed, then ends. The consumer's wake-up channel lives in the
// consumer task, so a writer that outlives the runtime only finds the consumer gone; and a
// writer racing the runtime's end wakes the consumer only while its runtime lives
// (LiveExecutor), never while the runtime's context is being torn down with the task.
class CameraQueue {
 public:
  static constexpr std::size_t kCapacity = 4;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // False when the queue is full, closed, or its consumer is gone; the item is not taken then.
  bool try_push(CameraQueueItem item);
  // Closes the queue (the writer went away) and wakes the consumer.
  void close();
  std::size_t size() const;

  // Consumer side: the next item, none once the queue is closed and empty.
  room::Task<std::optional<CameraQueueItem>> pop(Signal& signal);
  // `live` is the consumer's executor: the signal is sent only while its context lives.
  void attach(Signal* signal, room::LiveExecutor live);
  void detach();

 private:
  struct State {
    // Wakes the consumer, if one is attached (with the lock held: detach() clears the
    // signal before it goes).
    void wake() const;

    std::deque<CameraQueueItem> items;
    bool closed = false;
    bool consumer_gone = false;
    Signal* signal = nullptr;  // one pending wake-up at most
    room::LiveExecutor live;   // the consumer's
  };

  mutable Guarded<State> state_{"camera queue poisoned"};
};

// Writes the queued frames to the codec track's sample track until the queue is closed and
// drained. A failed write is logged and makes the next encoded frame a keyframe.
room::Task<void> camera_writer_task(std::shared_ptr<CameraQueue> queue,
                                    std::shared_ptr<engine::CodecTrack> track);

class RoomCameraWriter final : public CameraWriter {
 public:
  RoomCameraWriter(std::string label, std::shared_ptr<engine::CodecTrack> track,
                   std::shared_ptr<CameraQueue> queue, std::uint32_t width, std::uint32_t height);
  // Closes the queue: the sample writer sends what is queued and ends.
  ~RoomCameraWriter() override;

  std::string name() const override { return label_; }
  // Converts (JPEG → I420), checks the size, encodes and offers the frame to the queue.
  // A frame refused by the full queue is dropped, counted, and the next frame is encoded as
  // a keyframe, so that the receivers' pictures recover.
  TransportStatus write_frame(const LocalVideoFrame& frame) override;
  double encode_ms() const override;

  std::uint64_t encoded_frames() const noexcept { return encoded_frames_.load(); }
  std::uint64_t dropped_frames() const noexcept { return dropped_frames_.load(); }
  std::uint64_t encode_ns() const noexcept { return encode_ns_.load(); }

 private:
  std::string label_;
  std::shared_ptr<engine::CodecTrack> track_;
  std::shared_ptr<CameraQueue> queue_;
  std::atomic<std::uint64_t> encode_ns_{0};
  std::atomic<std::uint64_t> encoded_frames_{0};
  std::atomic<std::uint64_t> dropped_frames_{0};
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace teleop
