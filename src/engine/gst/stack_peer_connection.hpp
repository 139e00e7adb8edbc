// StackPeerConnection: the PeerConnection over one webrtcbin pipeline, and
// StackDataChannel, the DataChannel over one of its data channels.
//
// Hooks of the engine (ICE candidates, pads for remote streams, data channels, state
// changes) run on GStreamer's threads; each locks only its own handler slot while its
// callback runs. Promise replies complete the awaiting coroutine on its own executor.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/api/peer_connection.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_tracks.hpp"

struct _GstElement;
struct _GstWebRTCDataChannel;

namespace teleop::engine::gst {

// Maps of the engine's enum values (by name) onto the interface enums.
PeerConnectionState map_connection_state(int gst_state);
IceConnectionState map_ice_connection_state(int gst_state);
TransceiverDirection map_direction(int gst_direction);
DataChannelState map_ready_state(int gst_state);

struct PeerCore;  // engine-side state shared with the hooks
class SctpBacklog;
class SctpReaders;

// The tail watches of received streams that are alive (each ends with its jitter buffer),
// for tests of their ending.
std::int64_t live_tail_watches();

class StackPeerConnection final : public PeerConnection,
                                  public std::enable_shared_from_this<StackPeerConnection> {
 public:
  // Builds the pipeline and installs the hooks; Rtc with the engine's message on failure.
  static Result<std::shared_ptr<StackPeerConnection>, WebRtcError> create(
      const PeerConnectionConfig& config, const StackFactoryOptions& options);
  ~StackPeerConnection() override;

  // RTP packets of one sent track waiting for the engine (before the connection is up, or
  // while its send path stalls); past this the oldest are dropped.
  static constexpr std::size_t kSendQueueBytes = std::size_t{4} << 20;

  std::string id() const override;
  Async<Result<std::string, WebRtcError>> create_offer() override;
  Async<Result<std::string, WebRtcError>> create_answer() override;
  Async<Result<Unit, WebRtcError>> set_local_description(SessionDescription description) override;
  Async<Result<Unit, WebRtcError>> set_remote_description(SessionDescription description) override;
  Async<Result<std::shared_ptr<RtpSender>, WebRtcError>> add_track(
      std::shared_ptr<LocalTrack> track, std::vector<std::string> stream_ids) override;
  Async<Result<std::shared_ptr<DataChannel>, WebRtcError>> create_data_channel(
      std::string label, std::optional<DataChannelInit> init) override;
  Async<Result<Unit, WebRtcError>> add_ice_candidate(IceCandidate candidate) override;
  void on_ice_candidate(IceCandidateCallback callback) override;
  void on_track(TrackCallback callback) override;
  void on_data_channel(DataChannelCallback callback) override;
  void on_connection_state_change(ConnectionStateCallback callback) override;
  void on_ice_connection_state_change(IceConnectionStateCallback callback) override;
  Async<std::vector<TransceiverInfo>> get_transceivers() override;
  Async<std::shared_ptr<RemoteTrack>> get_receiver_track_by_mid(std::string mid) override;
  AnyRef as_any() override { return AnyRef(this); }
  PeerConnectionState connection_state() const override;
  IceConnectionState ice_connection_state() const override;
  Async<void> close() override;
  Async<Result<StatsSummary, WebRtcError>> get_stats() override;
  Async<Result<std::vector<TrackStatsEntry>, WebRtcError>> get_track_stats() override;
  std::chrono::milliseconds data_unanswered_for() const override;

  // The webrtcbin element (borrowed), for diagnostics and tests.
  _GstElement* webrtcbin() const;
  // The local description as applied, candidates included (empty before one is applied).
  std::string current_local_sdp() const;
  // The send-side bandwidth estimate (bits per second) once a transport-wide feedback from
  // the far end matched packets sent here; none before.
  std::optional<std::uint32_t> bandwidth_estimate() const;
  // Requests made for the lost last packets of received frames (sent as NACKs).
  std::uint64_t tail_requests() const;
  // Packets of the SCTP association sent again while what it sent went unanswered (see
  // SctpBacklog::resend_due).
  std::uint64_t sctp_resends() const;
  // Messages the association abandoned part way, whose rest it never sent (for diagnostics).
  std::uint64_t sctp_abandoned_messages() const;

  explicit StackPeerConnection(std::shared_ptr<PeerCore> core);

 private:
  std::shared_ptr<PeerCore> core_;
};

class StackDataChannel final : public DataChannel {
 public:
  // The engine queues what a channel sends, without a bound, in two places: in front of its
  // SCTP encoder, and inside the SCTP association, which sends only as its congestion window
  // allows. While SCTP cannot send (loss shrinks its window, the peer stalls) those queues
  // would grow with everything sent, and what they held would arrive ever later. Past this
  // many of its own bytes waiting in both a channel refuses a send instead (a few of the
  // room's largest messages, or a few seconds of 200 Hz commands). Each channel has its own
  // budget: a reliable channel's backlog under loss never refuses another channel's sends
  // (the association sends its streams in turn, so a message of one stream does not wait
  // behind another stream's backlog either).
  static constexpr std::uint64_t kMaxBufferedBytes = 64u << 10;
  // A partially reliable channel carries messages that a newer one replaces: it takes a send
  // only while at most this many of its own bytes wait (in front of the encoder and unsent in
  // the association), so that its newest message waits behind a fraction of a second of
  // older ones at most; the caller keeps the newest instead.
  static constexpr std::uint64_t kMaxQueuedPartlyReliable = 4u << 10;

  // Takes a reference of its own on the engine's channel. `backlog` measures the queue of the
  // channel's SCTP association (none: only the queue in front of the encoder is bounded).
  // With `readers`, a channel whose stream is known takes its messages at the SCTP
  // decoder's output, on the decoder's thread (none: at the engine's message signal).
  // `webrtc`, the element the channel belongs to, is held as long as the channel: the
  // engine's channel calls into it (a close, a failed send, a message) without a reference of
  // its own, and a channel outliving its connection would call into a freed element. Once
  // the connection is closed those calls are refused there.
  explicit StackDataChannel(_GstWebRTCDataChannel* channel,
                            std::shared_ptr<SctpBacklog> backlog = nullptr,
                            std::shared_ptr<SctpReaders> readers = nullptr,
                            _GstElement* webrtc = nullptr);
  ~StackDataChannel() override;

  std::string label() const override;
  DataChannelState ready_state() const override;
  Async<Result<Unit, WebRtcError>> send(std::vector<std::uint8_t> data) override;
  Async<Result<Unit, WebRtcError>> send_text(std::string text) override;
  std::optional<Result<Unit, WebRtcError>> send_now(std::span<const std::uint8_t> data) override;
  void on_message(DataChannelMessageCallback callback) override;
  void on_open(DataChannelEventCallback callback) override;
  void on_close(DataChannelEventCallback callback) override;
  // Closes the channel (its SCTP stream is reset on both sides) and completes once the
  // engine reports it closed, when its stream id is free for a new channel, or after
  // kCloseWait. A channel that never opened has no stream to reset: nothing to wait for.
  Async<void> close() override;
  // The same with a wait of `wait` (zero: the close is asked for, not waited for).
  Async<void> close_within(std::chrono::milliseconds wait) override;

  static constexpr std::chrono::milliseconds kCloseWait{1000};
  // Bytes sent on this channel that SCTP has not taken yet.
  std::uint64_t buffered_amount() const;
  // What a send is measured against: the bytes this channel sent that SCTP has not put on
  // the wire once (in front of the encoder and inside the association), one count kept by
  // the association's backlog and taken with each send (buffered_amount() alone without a
  // backlog). When the association's count has failed the queue is of unknown size and reads
  // as the largest count: every send is refused.
  std::uint64_t queued_bytes() const;
  // The budget queued_bytes() is held to.
  std::uint64_t limit() const;
  // Messages may be given up (a retransmission limit or a lifetime).
  bool partly_reliable() const { return partly_reliable_; }
  // The channel's SCTP stream, once it has one.
  std::optional<std::uint16_t> stream() const;

  struct Hooks;

 private:
  // Runs `send` (the engine's send; an error when it refused) if a message of `size` bytes
  // fits the channel's budget, counting it in the same step; the refusal otherwise.
  template <class Send>
  std::optional<WebRtcError> gated_send(std::size_t size, Send&& send);

  _GstElement* webrtc_;  // a reference of ours, or none
  _GstWebRTCDataChannel* channel_;
  std::shared_ptr<SctpBacklog> backlog_;
  std::shared_ptr<SctpReaders> readers_;
  std::optional<std::uint16_t> read_stream_;  // the stream registered with readers_
  bool partly_reliable_ = false;
  // Held by a send without a backlog across its check and the engine's send.
  std::mutex send_mutex_;
  std::shared_ptr<Hooks> hooks_;
  unsigned long handler_ids_[5] = {};
};

}  // namespace teleop::engine::gst
