// The teleop transport over a real room.
//
// `ZentrovaTransport` joins one room through a `RoomSession` (the meeting and its room
// client) on its own runtime of four "teleop-rt" workers, under the join deadline
// of its `TransportJoin` (TELEOP_JOIN_TIMEOUT_S at session set-up). Wire frames travel on the
// room's two data lanes; control, recording and statistics messages on the topics "teleop/v2/ctl",
// "teleop/v2/rec" and "teleop/v2/stats"; cameras as VP8 producers whose frames carry their capture
// time in the abs-capture-time extension. Remote cameras are decoded on the runtime and handed to
// the runtime's handler with their capture times.
//
// Rules that the runtimes rely on:
// - The transport's state sits behind one mutex that is never held across a wait or while a
//   handler is called, so a handler may call back into the transport.
// - Publishes of one topic reach the room in the order they were made (an e-stop and its
//   clear, a claim and its release never swap): each topic has one queue, drained one
//   publish at a time, each waiting for the room's answer.
// - No publish waits for the room. publish_ctl fails at once only when the room's message
//   channel is known to be unreachable (or the transport has left); whether the room took
//   an e-stop is counted (link_stats: estops_confirmed, estops_unconfirmed) and an e-stop
//   it did not take is logged as an error.
// - Leaving lets the topic queues drain for at most kTopicDrainWait before the room is told
//   the peer leaves; what is still queued then is dropped, so nothing reaches the room after
//   its close.
// - Data-lane messages reach the handler's on_data on the engine thread that received them
//   (no hand-off to the runtime; each lane's messages in the order they came), concurrently
//   with the handler calls made on the runtime. Once leave (or the end of a transport never
//   left) has begun, no on_data comes, and leave returns only after the one under way, if
//   any, has returned. Inside on_data nothing waits for the room: a leave or the last
//   reference to the transport let go there end the session without waiting, and
//   publish_camera refuses, as on a runtime thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/delivery_gate.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "engine/codec_track.hpp"
#include "room/meeting/meeting.hpp"
#include "teleop/room/adapter_runtime.hpp"
#include "teleop/room/room_session.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

inline constexpr std::string_view kSdkName = "teleop";
inline constexpr std::string_view kSdkVersion = "0.1.11";
// How long a leave lets the queued publishes reach the room (the host thread that leaves
// waits); what is still queued after it is dropped.
inline constexpr std::chrono::milliseconds kTopicDrainWait{300};
// The message texts one topic may hold while its publishes wait for the room; beyond that
// a publish fails at once.
inline constexpr std::size_t kTopicQueueBytes = 1U << 20;
// How long leaving may take (producers closed, the room told), and how long a failed join
// (or a transport dropped without leave) gives the session to end its connection.
inline constexpr std::chrono::milliseconds kLeaveWait{5000};
inline constexpr std::chrono::milliseconds kFailedJoinCloseWait{1500};
// How long one publish waits for the room's answer before the next one of its topic goes.
inline constexpr std::chrono::milliseconds kPublishAnswerWait{5000};
// The link-down detail when the signalling connection ended without this peer leaving.
inline constexpr std::string_view kSignallingLost = "signalling_lost";
// The link-down detail when the data lanes' path is gone (a transport failed, or stayed
// disconnected past kLaneRecoveryWait, or a lane's channel closed), and the link-up detail
// when it is whole again.
inline constexpr std::string_view kDataLanesLost = "data_lanes_lost";
inline constexpr std::string_view kDataLanesBack = "data_lanes_back";
// The link-down detail when the data lanes' path is broken for good (a transport failed or
// closed, a lane's channel closed): the room offers no ICE restart, so only a fresh join
// brings the lanes back. Final.
inline constexpr std::string_view kTransportFailed = "transport_failed";
// The link-down detail when the room refuses this peer's entry after the join.
inline constexpr std::string_view kEntryDenied = "entry_denied";
inline constexpr std::string_view kPubsubUnreachable =
    "could not reach the room's message channel (reconnecting)";
// The same once the signalling connection is gone: nothing reconnects it.
inline constexpr std::string_view kPubsubGone =
    "could not reach the room's message channel: the connection to the room is lost and is "
    "not restored";

// What one room transport joins with: the room's join settings, and who this peer is to
// the others (sent as the SDK metadata).
struct TransportJoin {
  room::JoinSettings room;  // the token in it is never logged
  std::string role;         // "follower", "leader" or "recorder"
  std::string robot_id;
  // The longest the room join, each topic subscription and each camera publish may take;
  // session set-up fills it from TELEOP_JOIN_TIMEOUT_S (join_timeout_from_text).
  std::chrono::duration<double> join_timeout = kDefaultJoinTimeout;
  // A PEM file of further certificate authorities to trust for the room (session set-up
  // fills it from TELEOP_ROOM_CA_FILE); empty: the system's store alone.
  std::string room_ca_file = {};
  // The local addresses ICE gathers on, separated by commas or blanks (session set-up fills
  // it from TELEOP_ICE_ADDRESSES); empty: chosen by default_engine_hooks.
  std::string ice_addresses = {};
};

// {"sdk":"teleop","sdk_version":"0.1.11"} with "role" when the role is not empty and
// "robot_id" only for a follower with a robot id.
Json sdk_metadata(std::string_view role, std::string_view robot_id);
// The meeting configuration a room connection is made from: the join settings unchanged,
// the SDK metadata, and this transport's fixed choices (no microphone or webcam, consuming
// automatically, SEND_AND_RECV, UDP only).
room::MeetingConfig meeting_config(const TransportJoin& join);

// Makes the room connection of one transport on its runtime (the meeting-backed one, or a
// test's). An error is the room's refusal of the configuration.
using RoomSessionFactory = std::function<Result<std::shared_ptr<RoomSession>, SdkError>(
    const room::MeetingConfig&, RoomRuntime&)>;

// "teleop/v2/rec" messages that the room keeps for late joiners: {"op":"ev"} with "kind"
// "safe_state", "disconnected", "lease_granted" or "lease_released".
bool is_persistent_event(const Json& msg);
// The lane a data-channel label names: Reliable for "reliable" in any letter case, else
// Unreliable.
Lane lane_of_label(std::string_view label) noexcept;

// Running packet totals per "{direction}/{trackId}".
using TrackTotals = std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
// The per-track statistics list of one refresh: the local entries and the remote inbound
// ones, video codecs shown as "video/VP8", running totals added, and inbound tracks that
// never carried a packet left out.
std::vector<Json> condense_stream_stats(const StreamStatsGathered& gathered, TrackTotals& totals);

class ZentrovaTransport;
class CameraQueue;

// Everything that changes after creation, behind one lock (TransportShared::state).
struct TransportState {
  std::shared_ptr<TransportEvents> handler;
  std::weak_ptr<ZentrovaTransport> self_ref;
  std::vector<std::pair<std::string, std::shared_ptr<RoomStream>>> pending_tracks;
  std::unordered_map<std::string, std::string> producers;
  std::unordered_map<std::string, std::shared_ptr<engine::CodecTrack>> encoders;
  std::unordered_map<std::string, bool> attached_streams;  // stream id → announced
  // The sources of the running remote video readers, closed when the transport stops.
  std::vector<std::weak_ptr<RtpSource>> rtp_readers;
  // The queues of the running camera sample writers, closed when the transport stops.
  std::vector<std::weak_ptr<CameraQueue>> camera_queues;
  std::optional<double> transport_rtt_ms;
  std::optional<std::uint64_t> bytes_sent_wire;
  std::optional<std::uint64_t> bytes_received_wire;
  std::optional<double> loss_fraction_out;
  std::optional<std::uint32_t> send_estimate_kbps;
  std::vector<Json> stats_reports;
  bool stats_refresh_pending = false;
  TrackTotals track_totals;
};

// What the transport's tasks and listeners share with it; they never keep the transport
// itself (or its session) alive. Locks: `state` and `topics` are never held together, and
// no handler is called while either is held.
struct TransportShared {
  std::string local_id;
  Guarded<TransportState> state{"room transport state poisoned"};
  std::atomic<bool> stopped{false};
  std::atomic<bool> pubsub_warned{false};
  std::atomic<bool> left{false};
  // The room refused this peer's entry; the join fails, or the link goes down after it.
  std::atomic<bool> entry_denied{false};
  // The signalling connection ended; the data lanes' path is gone.
  std::atomic<bool> signalling_lost{false};
  // The data lanes are reported down; and whether their path itself is gone (lane sends
  // fail only then: lanes that are merely silent may still carry this peer's messages).
  std::atomic<bool> lanes_lost{false};
  std::atomic<bool> lane_path_gone{false};
  std::atomic<bool> lanes_broken{false};  // for good: see kTransportFailed
  std::atomic<std::uint64_t> handler_failures{0};
  // Received data-lane and topic messages dropped because the session was ending (a leave
  // or an abort had begun): none reaches the handler.
  std::atomic<std::uint64_t> dropped_after_leave{0};
  // Received topic messages whose text is not JSON (dropped without a log line).
  std::atomic<std::uint64_t> unreadable_topic_messages{0};
  // Publishes the room refused, never answered, or that found their queue full.
  std::atomic<std::uint64_t> publish_failures{0};
  // E-stops the room answered, and those it refused, never answered, or that a leave
  // dropped before they went out.
  std::atomic<std::uint64_t> estops_confirmed{0};
  std::atomic<std::uint64_t> estops_unconfirmed{0};
  // Raised by a leave once the queues had their time: the drains drop what is left and end.
  std::atomic<bool> publishing_stopped{false};
  // Data-lane messages reach the handler through this gate, on the engine thread that
  // received them; ending the session closes it, so that none is under way or comes after.
  DeliveryGate data_deliveries;

  // One ordered queue of publishes per topic.
  struct Publish {
    std::string text;
    std::optional<Json> options;
    bool estop = false;
    // Set when the drain reaches this entry: a leave's marker, which publishes nothing.
    std::shared_ptr<std::promise<void>> reached;
  };
  // One topic's queue; `topics` holds them by the topic's index.
  struct TopicQueue {
    std::deque<Publish> items;
    std::size_t queued_bytes = 0;
    bool draining = false;
  };
  using Topics = std::array<TopicQueue, 3>;
  Guarded<Topics> topics{"room publish queues poisoned"};

  std::shared_ptr<TransportEvents> event_handler();
  // Calls `fn` on a handler; an exception is caught, counted and logged, never passed on.
  template <class Fn>
  void guarded(std::string_view what, Fn&& fn) noexcept;
};

class ZentrovaTransport final : public Transport,
                                public std::enable_shared_from_this<ZentrovaTransport> {
 public:
  // Builds the runtime and joins the meeting-backed room; blocks until joined or failed.
  static TransportResult<std::shared_ptr<ZentrovaTransport>> connect(TransportJoin join);
  // The same over the sessions that `factory` makes.
  static TransportResult<std::shared_ptr<ZentrovaTransport>> connect_with(
      TransportJoin join, const RoomSessionFactory& factory);

  ~ZentrovaTransport() override;

  std::string local_id() const override { return shared_->local_id; }
  void set_event_handler(std::shared_ptr<TransportEvents> handler) override;
  TransportStatus send(Lane lane, std::string_view payload) override;
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>& recipients) override;
  TransportStatus publish_rec(const Json& msg) override;
  TransportStatus publish_stats(const Json& msg) override;
  TransportResult<std::shared_ptr<CameraWriter>> publish_camera(std::string_view label,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps) override;
  TransportStatus set_camera_bitrate(std::string_view label, std::uint32_t kbps) override;
  std::optional<std::string> producer_id(std::string_view label) const override;
  void request_keyframe(std::string_view track_id) override;
  LinkStats link_stats() const override;
  std::vector<Json> request_stats() override;
  void leave() override;

  // Decides once per stream what to do with a remote stream: park it until a handler
  // exists, drain it when the handler wants no video, or announce and decode it.
  void attach_remote_video(const std::string& participant_id, std::shared_ptr<RoomStream> stream);

  bool has_left() const noexcept { return shared_->left.load(); }
  std::uint64_t handler_failures() const noexcept { return shared_->handler_failures.load(); }
  std::uint64_t dropped_after_leave() const noexcept { return shared_->dropped_after_leave.load(); }
  std::uint64_t unreadable_topic_messages() const noexcept {
    return shared_->unreadable_topic_messages.load();
  }
  const std::shared_ptr<TransportShared>& shared() const noexcept { return shared_; }
  RoomRuntime& runtime() noexcept { return *runtime_; }

 private:
  ZentrovaTransport(std::unique_ptr<RoomRuntime> runtime, std::shared_ptr<RoomSession> session,
                    std::shared_ptr<TransportShared> shared);

  static TransportResult<std::shared_ptr<ZentrovaTransport>> join_room(
      TransportJoin join, std::unique_ptr<RoomRuntime> runtime, const RoomSessionFactory& factory);

  // Marks the transport left and stopped, ends the remote video readers, then either runs
  // the leave sequence (the room is told) or ends the session's connection without telling
  // the room (a failed join, a transport dropped without leave), for at most `budget`;
  // waits for it unless on a runtime thread.
  enum class Ending { Leave, Abort };
  void end_session(Ending how, std::chrono::milliseconds budget);

  TransportStatus publish_on_topic(std::size_t topic, const Json& msg, std::optional<Json> options,
                                   bool estop = false);
  // Lets the topic queues drain for at most kTopicDrainWait (the calling host thread waits),
  // then stops them.
  void drain_topics_then_stop();

  // The session keeps the transport's listener, which holds `shared_` (never the other way
  // round, so nothing keeps itself alive).
  std::shared_ptr<RoomSession> session_;
  std::shared_ptr<TransportShared> shared_;
  // The join's deadline, which each camera publish runs under too.
  std::chrono::duration<double> join_timeout_ = kDefaultJoinTimeout;
  // Goes last (the destructor drops the session and the shared state first): its drain
  // lets the tasks that still hold them finish.
  std::unique_ptr<RoomRuntime> runtime_;
};

}  // namespace teleop
