// The adapter's tracks: StackLocalTrack (our own VP8 sample track, the only local track
// add_track accepts), RemoteRtpSource (the RTP packets of one received stream) and
// StackRemoteTrack (the RemoteTrack handed to the room SDK around a source).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/remote_track.hpp"
#include "engine/rtp/vp8_sample_track.hpp"

namespace teleop::engine::gst {

// Called when a receiver asks for a keyframe (PLI or FIR).
using KeyframeRequestCallback = std::function<void()>;

class StackLocalTrack final : public LocalTrack {
 public:
  static std::shared_ptr<StackLocalTrack> create(std::shared_ptr<Vp8SampleTrack> inner,
                                                 MediaKind kind,
                                                 KeyframeRequestCallback on_keyframe = {});

  std::string id() const override { return inner_->id(); }
  std::string stream_id() const override { return inner_->stream_id(); }
  // The simulcast layer this track is (empty: none); see RtpSender::add_encoding.
  const std::string& rid() const { return inner_->rid(); }
  MediaKind kind() const override { return kind_; }
  AnyRef as_any() override { return AnyRef(this); }

  const std::shared_ptr<Vp8SampleTrack>& inner() const { return inner_; }
  void keyframe_requested() const {
    if (on_keyframe_) on_keyframe_();
  }

  StackLocalTrack(std::shared_ptr<Vp8SampleTrack> inner, MediaKind kind,
                  KeyframeRequestCallback on_keyframe)
      : inner_(std::move(inner)), kind_(kind), on_keyframe_(std::move(on_keyframe)) {}

 private:
  std::shared_ptr<Vp8SampleTrack> inner_;
  MediaKind kind_;
  KeyframeRequestCallback on_keyframe_;
};

// The packets of one received RTP stream, after the engine's jitter buffer and
// retransmission repair. A handler, when set, takes every packet on the engine's thread;
// otherwise packets wait in a queue bounded by count and by bytes (the sender picks the
// packet size); past either bound the oldest is dropped and counted.
// A handler set later first gets the packets still queued, in order, before any newer one.
class RemoteRtpSource {
 public:
  static constexpr std::size_t kQueueLimit = 2048;
  static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;  // 4 MiB
  using PacketHandler = std::function<void(std::span<const std::uint8_t>)>;

  RemoteRtpSource(std::string kind, std::string mid, std::uint32_t ssrc, std::string id,
                  std::string stream_id, std::string rid = {})
      : kind_(std::move(kind)),
        mid_(std::move(mid)),
        ssrc_(ssrc),
        id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        rid_(std::move(rid)) {}

  const std::string& kind_text() const { return kind_; }  // "audio", "video" or "Unspecified"
  const std::string& mid() const { return mid_; }
  std::uint32_t ssrc() const { return ssrc_; }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  // The RTP stream id the remote description gives this stream (empty when it has none).
  const std::string& rid() const { return rid_; }

  // Once this returns, the earlier handler is no longer running.
  void set_handler(PacketHandler handler);
  // Called once when the stream ends (at once when it already has); the earlier one is
  // replaced. Runs on the engine's thread that ends the stream.
  void set_end_handler(std::function<void()> handler);
  std::optional<std::vector<std::uint8_t>> try_read();
  bool ended() const;
  std::uint64_t dropped() const;
  std::uint64_t received() const;
  // Bytes of the packets waiting in the queue.
  std::size_t queued_bytes() const;
  // Asks the sender for a keyframe (the engine sends PLI). False when the stream has no
  // receive path (ended).
  bool request_keyframe();

  // Engine side.
  void deliver(std::span<const std::uint8_t> packet);
  void end();
  void set_keyframe_requester(std::function<bool()> requester);

 private:
  std::string kind_;
  std::string mid_;
  std::uint32_t ssrc_;
  std::string id_;
  std::string stream_id_;
  std::string rid_;
  // Lock order: the delivery lock before the state. The delivery lock is held while a
  // handler runs, so that a new handler's backlog goes out before newer packets;
  // recursive so that a handler may replace itself. The state is only held to copy a
  // handler out, never while one runs.
  std::recursive_mutex delivery_mutex_;
  struct State {
    PacketHandler handler;
    std::deque<std::vector<std::uint8_t>> queue;  // while no handler is set
    std::size_t queued_bytes = 0;
    std::function<bool()> keyframe_requester;
    std::function<void()> end_handler;
    bool ended = false;
    std::uint64_t dropped = 0;
    std::uint64_t received = 0;
  };
  mutable Guarded<State> state_{"remote track poisoned"};
};

class StackRemoteTrack final : public RemoteTrack {
 public:
  explicit StackRemoteTrack(std::shared_ptr<RemoteRtpSource> inner)
      : inner_(std::move(inner)),
        cached_id_(inner_->id()),
        cached_stream_id_(inner_->stream_id()) {}

  // StackRemoteTrack { inner: RemoteRtpSource { ... }, cached_id: "...", cached_stream_id: "..." }
  std::string debug_format() const override;
  std::string id() const override { return cached_id_; }
  std::string stream_id() const override { return cached_stream_id_; }
  // Audio for the engine's audio kind; Video for video and anything else.
  MediaKind kind() const override;
  AnyRef as_any() override { return AnyRef(this); }

  const std::shared_ptr<RemoteRtpSource>& inner() const { return inner_; }

 private:
  std::shared_ptr<RemoteRtpSource> inner_;
  std::string cached_id_;
  std::string cached_stream_id_;
};

}  // namespace teleop::engine::gst
