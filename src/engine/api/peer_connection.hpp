// PeerConnection: one transport's WebRTC connection: offer/answer, ICE, tracks, data
// channels, event hooks, statistics and close.
//
// Every object is shared and may be called from any thread. Each of the five hooks has its
// own slot: a setter replaces the stored callback; an event that finds no callback is
// dropped (it is not kept for a later one). A callback runs on an engine thread while its
// slot is held, so it must not install a callback in its own slot; callbacks of different
// slots may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/api/any_ref.hpp"
#include "engine/api/async.hpp"
#include "engine/api/data_channel.hpp"
#include "engine/api/ice_candidate.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/remote_track.hpp"
#include "engine/api/rtp_sender.hpp"
#include "engine/api/session_description.hpp"
#include "engine/api/states.hpp"
#include "engine/api/track_stats.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {

// One encoding of add_transceiver_send; no adapter reads it.
struct SendEncoding {
  std::optional<std::string> rid;
  std::optional<std::uint32_t> max_bitrate;
  std::optional<double> scale_resolution_down_by;
  bool active = true;
};

// One entry of get_transceivers: the mid (absent until the engine assigns one) and the
// transceiver's own (desired) direction.
struct TransceiverInfo {
  std::optional<std::string> mid;
  TransceiverDirection direction = TransceiverDirection::Unspecified;
  friend bool operator==(const TransceiverInfo&, const TransceiverInfo&) = default;
};

// Absent: gathering is complete.
using IceCandidateCallback = std::function<void(std::optional<IceCandidate>)>;
using TrackCallback =
    std::function<void(std::shared_ptr<RemoteTrack>, std::vector<std::string> stream_ids)>;
using DataChannelCallback = std::function<void(std::shared_ptr<DataChannel>)>;
using ConnectionStateCallback = std::function<void(PeerConnectionState)>;
using IceConnectionStateCallback = std::function<void(IceConnectionState)>;

inline constexpr const char* kAddTransceiverSendNotImplemented =
    "add_transceiver_send not implemented by this adapter";

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // A version-4 UUID made at creation.
  virtual std::string id() const = 0;
  // The complete SDP the engine generated; nothing is applied.
  virtual Async<Result<std::string, WebRtcError>> create_offer() = 0;
  virtual Async<Result<std::string, WebRtcError>> create_answer() = 0;
  // Sdp: refused before the engine saw it; Rtc: the engine refused it.
  virtual Async<Result<Unit, WebRtcError>> set_local_description(
      SessionDescription description) = 0;
  virtual Async<Result<Unit, WebRtcError>> set_remote_description(
      SessionDescription description) = 0;
  // TypeMismatch for a track of another implementation; Rtc when the engine refuses.
  virtual Async<Result<std::shared_ptr<RtpSender>, WebRtcError>> add_track(
      std::shared_ptr<LocalTrack> track, std::vector<std::string> stream_ids) = 0;
  // Not implemented by any adapter: always NotSupported.
  virtual Async<Result<std::shared_ptr<RtpSender>, WebRtcError>> add_transceiver_send(
      std::shared_ptr<LocalTrack> track, std::vector<std::string> stream_ids,
      std::vector<SendEncoding> encodings) {
    track.reset();
    stream_ids.clear();
    encodings.clear();
    co_return err(WebRtcError::not_supported(kAddTransceiverSendNotImplemented));
  }
  virtual Async<Result<std::shared_ptr<DataChannel>, WebRtcError>> create_data_channel(
      std::string label, std::optional<DataChannelInit> init) = 0;
  virtual Async<Result<Unit, WebRtcError>> add_ice_candidate(IceCandidate candidate) = 0;

  virtual void on_ice_candidate(IceCandidateCallback callback) = 0;
  virtual void on_track(TrackCallback callback) = 0;
  virtual void on_data_channel(DataChannelCallback callback) = 0;
  virtual void on_connection_state_change(ConnectionStateCallback callback) = 0;
  virtual void on_ice_connection_state_change(IceConnectionStateCallback callback) = 0;

  virtual Async<std::vector<TransceiverInfo>> get_transceivers() = 0;
  // Waits a bounded time (about 3 s) for the remote track of a media section; null when
  // none arrived.
  virtual Async<std::shared_ptr<RemoteTrack>> get_receiver_track_by_mid(std::string mid) = 0;
  virtual AnyRef as_any() = 0;
  // Asked of the engine at every call.
  virtual PeerConnectionState connection_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  // Never fails; may be called again.
  virtual Async<void> close() = 0;
  virtual Async<Result<StatsSummary, WebRtcError>> get_stats() = 0;
  virtual Async<Result<std::vector<TrackStatsEntry>, WebRtcError>> get_track_stats() = 0;
  // How long data sent on the connection's data channels has waited for the far end with
  // nothing at all heard from it (no acknowledgement, no heartbeat): a path that stopped
  // carrying anything back, which the connection and ICE states may never show. Zero while
  // nothing sent waits, and from an adapter that cannot tell.
  virtual std::chrono::milliseconds data_unanswered_for() const { return {}; }
};

}  // namespace teleop::engine
