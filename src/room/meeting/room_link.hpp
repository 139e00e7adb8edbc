// What the meeting, its participants, streams, pub-sub facility and room switch task use
// of the room client, as one interface. The meeting builds the live implementation over
// its RoomClient; tests hand in a scripted one, so the meeting's behaviour can be driven
// without a room.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/meeting/stream_stats.hpp"
#include "room/records/written.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room {

class RoomClient;

class RoomClientLink {
 public:
  virtual ~RoomClientLink() = default;

  // The room client behind the link; none for a scripted link.
  virtual std::shared_ptr<RoomClient> room_client() const { return nullptr; }

  // Sends one room event on the room client's channel; dropped when nobody receives.
  virtual void emit(RoomEvent event) = 0;

  // One signalling request and its answer's data.
  virtual Task<Result<Json, SdkError>> request(RequestMethod method, Json data) = 0;
  // One signalling request, its answer's data discarded.
  virtual Task<Status<SdkError>> send_request(RequestMethod method, Json data) = 0;

  // Joins the room of the room client's credentials (the first join: span "Joining the
  // meeting", the join routine, the span closed with its outcome).
  virtual Task<Status<SdkError>> join() = 0;
  // Leaves the room; failures inside are absorbed.
  virtual Task<void> leave() = 0;
  // Ends at once what the room client runs for its connection (lanes, message loops, the
  // signalling connection), without asking the room; for an owner that gave up on leave.
  virtual Task<void> abort() { co_return; }

  // Empties the room client's consumer table (nothing is sent); gives how many went.
  virtual Task<std::size_t> drop_consumers() = 0;
  // Whether a switch to `target_room_id` can run at all, before anything is torn down:
  // a pending switch must be stored, for that room, with a token.
  virtual Task<Status<SdkError>> check_switch(std::string target_room_id) = 0;
  // Tears down the current connection and joins the room of the pending switch.
  virtual Task<Status<SdkError>> switching_room() = 0;

  // The engine's per-track statistics of the send transport, then of the receive
  // transport, as the engine gives them; a transport that cannot answer gives nothing.
  virtual Task<std::vector<TrackStatsEntry>> transport_track_stats() = 0;

  // The previous samples the interval figures are computed against.
  StatsHistory& stats_history() noexcept { return stats_history_; }

 private:
  StatsHistory stats_history_;
};

// Sends {"topic", "messages"} to the meeting as a TopicMessages room event.
void emit_topic_messages(RoomClientLink& room_client, std::string topic, Json messages);

}  // namespace teleop::room
