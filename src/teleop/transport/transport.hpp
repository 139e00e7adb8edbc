// The transport contract: the one road by which every runtime reaches its peers.
//
// A runtime holds a shared `Transport`, registers its `TransportEvents` handler on it,
// sends binary wire frames on the two data lanes, publishes JSON messages on the control,
// recording and statistics topics, publishes cameras through `CameraWriter`s and reads
// link statistics. Two transports implement it: the in-process loopback net
// (teleop/transport/loopback.hpp) and the room transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "media/pixels.hpp"

namespace teleop {

// What a control core hands back for sending: a binary wire frame for a data lane, or for
// Control and Rec one JSON message (as a value, or as its UTF-8 text), and the lane it goes on.
using OutgoingFrame = OutMessage;

// Topic names of the three message lanes.
inline constexpr std::string_view kCtlTopic = "teleop/v2/ctl";
inline constexpr std::string_view kRecTopic = "teleop/v2/rec";
inline constexpr std::string_view kStatsTopic = "teleop/v2/stats";

// How long a room join, and each timed room step after it, may take unless
// TELEOP_JOIN_TIMEOUT_S says otherwise.
inline constexpr std::chrono::duration<double> kDefaultJoinTimeout{20.0};

// "Unreliable", "Reliable", "Control", "Rec": the lane's name as log messages print it.
std::string_view lane_name(Lane lane) noexcept;

// True for the two data lanes (Unreliable, Reliable).
constexpr bool is_data_lane(Lane lane) noexcept {
  return lane == Lane::Unreliable || lane == Lane::Reliable;
}

// The error of every fallible transport operation.
struct TransportError {
  enum class Kind : std::uint8_t {
    NotConnected = 0,  // detail is one of the fixed texts below
    Room = 1,          // a failure the room reported, or a camera writer's refusal
    Decode = 2,        // an image that could not be decoded
    NoProducer = 3,    // detail is the camera label
    Join = 4,          // building the transport failed
  };

  Kind kind = Kind::Room;
  std::string detail;

  static TransportError not_connected(std::string text) {
    return {Kind::NotConnected, std::move(text)};
  }
  static TransportError room(std::string text) { return {Kind::Room, std::move(text)}; }
  static TransportError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static TransportError no_producer(std::string label) {
    return {Kind::NoProducer, std::move(label)};
  }
  static TransportError join(std::string text) { return {Kind::Join, std::move(text)}; }

  // Display text: "not connected: {}", "{}", "decode: {}",
  // "publishing camera {} produced no producer", "join failed: {}".
  std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Fixed texts of TransportError::Kind::NotConnected.
inline constexpr std::string_view kLeftTheRoom = "left the room";
inline constexpr std::string_view kNotADataLane = "not a data lane";

template <class T>
using TransportResult = Result<T, TransportError>;
using TransportStatus = Status<TransportError>;

// A snapshot of one transport's link counters. Counters are cumulative since the
// transport was built; the optional figures come from the room's connection statistics.
struct LinkStats {
  std::optional<double> transport_rtt_ms;
  std::optional<std::uint64_t> bytes_sent_wire;
  std::optional<std::uint64_t> bytes_received_wire;
  std::optional<double> loss_out;  // fraction 0..1, only while bytes_sent_wire is non-zero
  std::uint64_t sent_unreliable = 0;
  std::uint64_t sent_reliable = 0;
  std::uint64_t dropped_local = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t bytes_sent = 0;
  // E-stops published on the control topic that the room took, and those it refused, did
  // not answer, or that never went out (a transport whose publishes are not confirmed
  // leaves both at zero).
  std::uint64_t estops_confirmed = 0;
  std::uint64_t estops_unconfirmed = 0;
  // The send-side bandwidth estimate (kbit/s), once the room's congestion feedback gave one;
  // and the sum of the bitrates the cameras that follow it were last set to.
  std::optional<std::uint32_t> send_estimate_kbps;
  std::optional<std::uint32_t> video_target_kbps;
  // Frames the published cameras skipped because the path's congestion window was over-full.
  std::optional<std::uint64_t> video_frames_skipped;

  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// One camera of another peer.
struct RemoteVideoTrack {
  std::string track_id;  // unique within the room; repeated by every frame of the track
  std::string peer_id;   // participant id of the publisher
  std::optional<std::string> label;
  std::optional<std::string> producer_id;
  bool has_capture_time = false;

  friend bool operator==(const RemoteVideoTrack&, const RemoteVideoTrack&) = default;
};

// One frame a camera's publish thread hands to its writer.
struct LocalVideoFrame {
  FramePixels image;
  std::uint64_t capture_us = 0;   // session clock
  std::uint64_t capture_ntp = 0;  // the same instant as 64-bit NTP wall time
  std::uint64_t media_us = 0;     // strictly increasing per camera
  bool keyframe = false;          // ask for a keyframe
};

// One received frame of a remote camera.
struct RemoteVideoFrame {
  std::optional<std::uint64_t> capture_ntp;
  std::string track_id;
  FramePixels image;
  // The lost-packet count: RTP packets found missing from the track's sequence up to this
  // frame, cumulative (the leader's keyframe pacer reads it; the loopback sends 0).
  std::uint64_t source_tag = 0;
  std::uint32_t rtp_timestamp = 0;  // 90 kHz
  bool keyframe = false;
};

// Everything addressed to one peer. Operations may run on transport threads, concurrently
// with each other and with the runtime's own threads: implementations lock their own state.
// The link-down detail of a loss that may heal by itself: a room's data path gone while its
// signalling lives (the link comes up again once the path is whole). Every other link-down
// detail ("meeting_left", a lost signalling connection, a refused entry) is final.
inline constexpr std::string_view kLinkLostForNow = "data_lanes_lost";
constexpr bool link_loss_is_final(std::string_view detail) { return detail != kLinkLostForNow; }

// A transport never holds a lock of its own while it calls a handler, so a handler may call
// back into its transport.
class TransportEvents {
 public:
  virtual ~TransportEvents() = default;

  // One binary frame from peer `from` on a data lane.
  virtual void on_data(const std::string& from, std::string_view payload, Lane lane) = 0;
  // One control message; a peer's departure arrives as {"op":"_left"} from that peer.
  virtual void on_ctl(const std::string& /*from*/, const Json& /*msg*/) {}
  virtual void on_rec(const std::string& /*from*/, const Json& /*msg*/) {}
  virtual void on_stats(const std::string& /*from*/, const Json& /*msg*/) {}
  // Up with "joined" from set_event_handler; down with "meeting_left" when the room says so.
  virtual void on_link(bool up, const std::string& detail) = 0;
  // Whether this handler takes the remote camera; when false no other video call is made for it.
  virtual bool wants_video(const RemoteVideoTrack& /*track*/) { return false; }
  virtual void on_video_track(RemoteVideoTrack /*track*/) {}
  virtual void on_video_frame(RemoteVideoFrame /*frame*/) {}
  virtual void on_video_ended(const std::string& /*track_id*/) {}
};

// The writer of one published camera, used by that camera's publish thread.
class CameraWriter {
 public:
  virtual ~CameraWriter() = default;

  // The label the camera was published under.
  virtual std::string name() const = 0;
  // Hands one frame to the transport; never waits.
  virtual TransportStatus write_frame(const LocalVideoFrame& frame) = 0;
  // Mean encode time per written frame in milliseconds (0.0 when nothing is encoded).
  virtual double encode_ms() const = 0;
};

// A connection to the other peers of one room or net. Shared and callable from several
// threads at once.
class Transport {
 public:
  virtual ~Transport() = default;

  // This peer's participant id.
  virtual std::string local_id() const = 0;
  // Installs (or replaces) the handler; replays the remote cameras already known
  // (wants_video, then on_video_track) and then calls on_link(true, "joined"), on the calling
  // thread before returning.
  virtual void set_event_handler(std::shared_ptr<TransportEvents> handler) = 0;
  // One binary frame to every other peer on a data lane. After leave: NotConnected
  // "left the room"; on Control or Rec: NotConnected "not a data lane".
  virtual TransportStatus send(Lane lane, std::string_view payload) = 0;
  // A control message to every other peer, or only to the listed ids (an empty list reaches
  // nobody). This and the other publishes fail with "left the room" after leave.
  virtual TransportStatus publish_ctl(
      const Json& msg, const std::optional<std::vector<std::string>>& recipients) = 0;
  virtual TransportStatus publish_rec(const Json& msg) = 0;
  virtual TransportStatus publish_stats(const Json& msg) = 0;
  // Publishes one camera of this peer. May block while the room negotiates.
  virtual TransportResult<std::shared_ptr<CameraWriter>> publish_camera(std::string_view label,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::uint32_t fps) = 0;
  virtual TransportStatus set_camera_bitrate(std::string_view label, std::uint32_t kbps) = 0;
  // The producer id under which this peer's camera `label` travels.
  virtual std::optional<std::string> producer_id(std::string_view label) const = 0;
  // Fire and forget.
  virtual void request_keyframe(std::string_view track_id) = 0;
  // A consistent snapshot of the link counters.
  virtual LinkStats link_stats() const = 0;
  virtual std::optional<double> rtt_ms() const { return link_stats().transport_rtt_ms; }
  // The newest condensed WebRTC statistics reports of this peer's connection.
  virtual std::vector<Json> request_stats() { return {}; }
  // Leaves the room; afterwards send refuses with "left the room".
  virtual void leave() = 0;
};

// Carries out one outgoing frame of a control core: data lanes go to send, Control to
// publish_ctl (only to the peer named by a string "participant" member, when there is one),
// Rec to publish_rec. Never fails outwards: failures are logged at debug level and dropped.
void dispatch_outgoing(Transport& transport, const OutgoingFrame& frame);

}  // namespace teleop
