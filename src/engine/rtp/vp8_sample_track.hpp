// A local sample track that packetises each written VP8 frame as RTP (RFC 7741) for every
// binding of the track, placing the sample's header extensions in each packet under the
// ids negotiated for their URIs.
//
// RTP timestamps advance by exactly 90000 / fps per frame on average (frame n is stamped
// initial + n × 90000 / fps), however the per-sample duration was rounded. A sample that
// carries its wall-clock time takes the frame slot that time falls in (counted from the
// first such sample), so frames the encoder or a queue skipped, or a camera slower than
// its nominal rate, leave the RTP clock in step with real time; the slots only ever move
// forward. Without a wall-clock time each sample takes the next slot; an empty sample
// takes a slot and sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/sample_track.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "engine/rtp/send_window.hpp"

namespace teleop::engine {

struct RtpBinding {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 96;
  std::uint16_t initial_sequence = 0;
  std::uint32_t initial_timestamp = 0;
  std::size_t max_payload = 1200;
  std::map<std::string, std::uint8_t> extension_ids;  // URI → negotiated id
  // Placed in every packet after the sample's own extensions: values that a later stage
  // fills in (e.g. the transport-wide sequence number, written by the RTP session).
  std::vector<RtpExtension> fixed_extensions;
  std::function<void(const RtpPacket&)> send;
  // The congestion window of the transport the packets go out on; none: no window.
  std::shared_ptr<const SendWindow> window;
};

class Vp8SampleTrack final : public SampleTrack {
 public:
  // `rid` names the track as one simulcast layer of a sender (empty: not a layer).
  Vp8SampleTrack(std::string id, std::string stream_id, std::uint32_t fps, std::string rid = {});

  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_id_; }
  const std::string& rid() const { return rid_; }
  const CodecCapability& codec() const override { return codec_; }
  Status<WebRtcError> write_sample(const MediaSample& sample) override;

  // Adds a binding; returns its handle for unbind.
  std::size_t bind(RtpBinding binding);
  void unbind(std::size_t handle);

  // What the connection's bandwidth estimate leaves for this track: the engine offers its
  // share (kbps, the newest offer replaces any not yet taken) and whoever encodes for the
  // track takes it before the next frame. The share follows the track's pixel area.
  void offer_target_kbps(std::uint32_t kbps) { target_kbps_.store(kbps); }
  std::uint32_t take_target_kbps() { return target_kbps_.exchange(0); }
  void set_pixel_area(std::uint64_t area) { pixel_area_.store(area); }
  std::uint64_t pixel_area() const { return pixel_area_.load(); }
  // The tightest of the bound transports' congestion windows at now_us (steady clock): the
  // fullest window that still gets feedback; a stale one only when no other holds frames.
  WindowReading send_window(std::int64_t now_us);

 private:
  std::atomic<std::uint32_t> target_kbps_{0};  // 0: nothing offered since the last take
  std::atomic<std::uint64_t> pixel_area_{0};
  struct Bound {
    RtpBinding binding;
    std::uint16_t next_sequence = 0;
  };
  std::string id_;
  std::string stream_id_;
  std::string rid_;
  CodecCapability codec_;
  std::uint32_t fps_;
  // A plain mutex, held while the bindings send (into the engine): packets leave in the
  // order of their sequence numbers, and unbind() waits for a send in flight.
  std::mutex mutex_;
  std::map<std::size_t, Bound> bindings_;
  std::size_t next_handle_ = 1;
  std::uint64_t next_frame_ = 0;  // the earliest slot the next sample may take
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clock_base_;  // (wall ms, slot)
  std::uint16_t picture_id_ = 0;
};

}  // namespace teleop::engine
