// What the room transport asks of one room connection, and what the room tells it.
//
// `RoomSession` is the narrow face of the meeting and its room client that
// `ZentrovaTransport` drives: join, the pub-sub topics, the two data lanes, camera
// producers, keyframe requests, stream statistics and leave. `RoomSessionEvents` is the
// other direction: the meeting's listener calls that the transport turns into
// `TransportEvents`. The meeting-backed session lives in meeting_session.cpp; tests drive
// the transport through their own sessions.
//
// Every coroutine of a session runs on the transport's room strand (one strand of its
// "teleop-rt" runtime), so a session never sees two of its coroutines at once.
// `send_data` and `data_queue_stats` are plain calls from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::engine {
class CodecTrack;
}

namespace teleop {

using room::SdkError;
template <class T = void>
using RoomTask = room::Task<T>;
using SdkStatus = Status<SdkError>;

// What an unfinished join waits for: a signalling request the room has not answered
// (`request`, `what` its method), or else the step it is in.
struct JoinWaitingOn {
  bool request = false;
  std::string what;
};

// Which handler operation a topic subscription feeds.
enum class TopicKind : std::uint8_t { Control = 0, Recording = 1, Statistics = 2 };

// The counters of one of the room client's data lanes (0 reliable, 1 unreliable).
struct DataLaneCounters {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_sent = 0;
  friend bool operator==(const DataLaneCounters&, const DataLaneCounters&) = default;
};

inline constexpr int kReliableDataLane = 0;
inline constexpr int kUnreliableDataLane = 1;

// One sample of the room's connection statistics, taken every 500 ms by the room client.
struct TransportSample {
  std::optional<std::uint32_t> rtt_ms = std::nullopt;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t video_bytes_received = 0;
  std::uint32_t send_kbps = 0;
  float loss_fraction = 0.0F;
  std::optional<std::uint32_t> send_estimate_kbps =
      std::nullopt;  // the send transport's bandwidth estimate
};

// One received pub-sub message as the transport reads it.
struct TopicMessage {
  std::string topic;
  std::string message;  // the publisher's JSON text
  std::optional<std::string> sender_id;
};

// The RTP packets of one remote track, one at a time; none once the track has ended.
class RtpSource {
 public:
  virtual ~RtpSource() = default;
  virtual RoomTask<std::optional<std::vector<std::uint8_t>>> read_rtp() = 0;
  // Ends the track for its reader: a read waiting now, and every later one, gives none.
  // Any thread.
  virtual void close() = 0;
};

// A remote participant's stream as the meeting reports it.
struct RoomStream {
  std::string id;    // the remote track's id
  std::string kind;  // "video", "audio", "share"
  std::optional<std::string> producer_id;
  Json app_data;  // the producer's app data ({"label": ...} for a teleop camera)
  bool abs_capture_time = false;
  std::uint8_t abs_capture_time_id = 0;
  std::shared_ptr<RtpSource> rtp;  // none when the track is not one of the engine's
};

// Statistics of every participant's streams: the local participant's value, then one value
// per remote participant (each null, one entry object, or an array of entries).
struct StreamStatsGathered {
  Json local;
  std::vector<Json> remotes;
};

// The meeting's listener calls that reach the transport, on the room strand (data-lane
// messages excepted: see on_data_channel_message).
class RoomSessionEvents {
 public:
  virtual ~RoomSessionEvents() = default;
  virtual void on_room_error(const std::string& text) = 0;
  // The room closed: the room service closed it, or this peer left.
  virtual void on_meeting_left() = 0;
  // The signalling connection ended without this peer leaving: nothing of the room's
  // control path reaches this peer any more, and nothing reconnects it.
  virtual void on_signalling_lost() = 0;
  // The room answered this peer's entry request with a refusal (`decision` as the room
  // worded it).
  virtual void on_entry_denied(const std::string& decision) = 0;
  // The data lanes are gone (`up` false, `why` saying what broke) or back after they were
  // gone. `path_gone`: the path itself is gone and lane sends cannot arrive (false when the
  // lanes are only silent; a lanes-down call may repeat when only this changes).
  virtual void on_data_lanes(bool /*up*/, const std::string& /*why*/, bool /*path_gone*/) {}
  // The data lanes' path is broken for good (`why`: a transport failed or closed, a lane's
  // channel closed): nothing brings it back but a fresh join. Said once per session.
  virtual void on_data_lanes_broken(const std::string& /*why*/) {}
  virtual void on_participant_left(const std::string& participant_id) = 0;
  // One data-lane message. Unlike the other calls it comes on the engine thread that received
  // it (in the order its lane delivered it), concurrently with the calls on the strand: it
  // must return soon and never wait for the session.
  virtual void on_data_channel_message(std::string_view payload, const std::string& sender_id,
                                       std::string_view label) = 0;
  // A stream of a remote (non-agent) participant, including those it had before it was seen.
  virtual void on_stream_enabled(const std::string& participant_id,
                                 std::shared_ptr<RoomStream> stream) = 0;
  virtual void on_stream_disabled(const std::string& participant_id,
                                  const std::string& stream_id) = 0;
  virtual void on_transport_stats(const TransportSample& sample) = 0;
  virtual void on_topic_message(TopicKind kind, const TopicMessage& message) = 0;
};

class RoomSession {
 public:
  virtual ~RoomSession() = default;

  // This peer's participant id; known from creation on.
  virtual std::string local_id() const = 0;
  // Registers the listener (before join, so events raised during the join reach it). The
  // session keeps it for its own lifetime.
  virtual void set_events(std::shared_ptr<RoomSessionEvents> events) = 0;

  virtual RoomTask<SdkStatus> join() = 0;
  // What the join (or a subscription) waits for now; asked when its deadline passed.
  virtual RoomTask<std::optional<JoinWaitingOn>> join_waiting_on() { co_return std::nullopt; }
  // Subscribes a topic; its messages go to on_topic_message with `kind`.
  virtual RoomTask<SdkStatus> subscribe(std::string topic, TopicKind kind) = 0;
  // One "pubsubPublish" request, answered by the room.
  virtual RoomTask<SdkStatus> publish(std::string topic, std::string text,
                                      std::optional<Json> options) = 0;

  // Queues one payload on a data lane without waiting for the network; the payload is copied
  // only when it has to wait.
  virtual SdkStatus send_data(std::string_view payload, bool unreliable) = 0;
  virtual DataLaneCounters data_queue_stats(int lane) const = 0;

  virtual RoomTask<bool> mode_permits_produce() = 0;
  virtual RoomTask<std::string> mode_name() = 0;
  // Produces the codec track's sample track as a video producer with `app_data`,
  // registers it and announces it to the meeting; the producer id.
  virtual RoomTask<Result<std::string, SdkError>> produce_video(
      std::shared_ptr<engine::CodecTrack> track, Json app_data) = 0;
  virtual RoomTask<SdkStatus> close_producer(std::string producer_id) = 0;

  // Asks for a keyframe on the consumer of stream `stream_id`: false when no stream of
  // that id with a consumer exists (nothing sent).
  virtual RoomTask<Result<bool, SdkError>> request_consumer_keyframe(std::string stream_id) = 0;
  virtual RoomTask<StreamStatsGathered> gather_stream_stats() = 0;

  // Leaves the meeting; failures stay inside.
  virtual RoomTask<void> leave() = 0;
  // Ends at once whatever the session still runs for its connection, asking the room
  // nothing; runs after a leave that did not finish in its time.
  virtual RoomTask<void> abort() { co_return; }
};

}  // namespace teleop
