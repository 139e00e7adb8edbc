// Consuming a remote producer: the receive transport gains one media section
// per consumer in its synthetic remote description, the engine answers the
// offer, the transport is connected once, the consumer is resumed, and the
// consume waits for the engine to report the consumer's own track.
#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/remote_track.hpp"
#include "room/client/consume.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/runtime/live_executor.hpp"
#include "room/sdp/send_answer.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {

namespace {

using namespace std::chrono_literals;
using engine::RemoteTrack;
using TrackResult = Result<std::shared_ptr<RemoteTrack>, SdkError>;

// A track that names a consumer given up on earlier: the pair goes to `late`.
bool claim_late_track(ClientConsumers& consumers, ReceivedTrack& received) {
  if (!received.track) return false;
  auto& given_up = consumers.given_up;
  const auto it = std::find_if(given_up.begin(), given_up.end(), [&](const ConsumerData& c) {
    return track_matches_consumer(*received.track, c);
  });
  if (it == given_up.end()) return false;
  consumers.late.emplace_back(std::move(*it), std::move(received.track));
  given_up.erase(it);
  return true;
}

// Puts the tracks of other consumers back into the channel, behind what arrived meanwhile
// (at most kMaxUnclaimedTracks of them, the newest).
void put_back(TrackChannel& channel, std::deque<ReceivedTrack> others) {
  while (others.size() > kMaxUnclaimedTracks) {
    TLOG_WARN(kRoomClientTarget, "consume: dropping unclaimed remote track id={}",
              others.front().track ? others.front().track->id() : std::string());
    others.pop_front();
  }
  for (auto& other : others) (void)channel.push(std::move(other));
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  return found ? *found : Json(nullptr);
}

}  // namespace

std::string sdp_for_log(std::string_view sdp) {
  static constexpr std::string_view kPwd = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    const auto line_end = end == std::string_view::npos ? sdp.size() : end + 1;
    auto line = sdp.substr(pos, line_end - pos);
    if (line.substr(0, kPwd.size()) == kPwd) {
      out += kPwd;
      out += kSecretMask;
      auto eol = line.find_first_of("\r\n");
      if (eol != std::string_view::npos) out += line.substr(eol);
    } else {
      out += line;
    }
    pos = line_end;
  }
  return out;
}

bool track_matches_consumer(const RemoteTrack& track, const ConsumerData& consumer) {
  const auto id = track.id();
  return !id.empty() && (id == consumer.id || id == consumer.producer_id);
}

Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> RoomClient::consume(
    const ConsumerData& consumer) {
  TLOG_DEBUG(kRoomClientTarget, "consume: consumer={} kind={} peer={}", consumer.id, consumer.kind,
             consumer.peer_id);
  const auto transport = transports_.recv_transport;
  if (!transport || !transport->pc) co_return err(SdkError::rtc("No recv transport"));
  const auto& pc = transport->pc;

  std::string mid;
  std::string answer_sdp;
  std::shared_ptr<ProtooClient> signaling_client;
  {
    auto negotiation = co_await transports_.recv_sctp_negotiation.lock();
    std::string offer;
    {
      auto& remote = transports_.recv_remote_sdp;
      if (!remote) {
        const auto& params = transports_.recv_transport_params;
        if (!params) co_return err(SdkError::rtc("No recv transport params"));
        RemoteSdp fresh;
        fresh.ice_parameters = member_or_null(*params, "iceParameters");
        fresh.ice_candidates = member_or_null(*params, "iceCandidates");
        fresh.dtls_parameters = member_or_null(*params, "dtlsParameters");
        remote = std::move(fresh);
      }
      auto added =
          remote->add_consumer_section(consumer.kind, consumer.rtp_parameters, consumer.id);
      if (!added) co_return err(std::move(added.error()));
      mid = std::move(*added);
      auto built = remote->build_offer();
      if (!built) co_return err(std::move(built.error()));
      offer = std::move(*built);
    }
    TLOG_INFO(kRoomClientTarget, "consume: synthetic offer SDP for consumer={}:\n{}", consumer.id,
              sdp_for_log(offer));

    auto applied = co_await pc->set_remote_description(engine::SessionDescription::offer(offer));
    if (!applied) {
      co_return err(
          SdkError::rtc(fmt::format("setRemoteDescription failed: {}", applied.error().display())));
    }
    auto answer = co_await pc->create_answer();
    if (!answer) {
      co_return err(
          SdkError::rtc(fmt::format("createAnswer failed: {}", answer.error().display())));
    }
    answer_sdp = std::move(*answer);
    TLOG_INFO(kRoomClientTarget, "consume: local answer SDP for consumer={}:\n{}", consumer.id,
              sdp_for_log(answer_sdp));
    auto local = co_await pc->set_local_description(engine::SessionDescription::answer(answer_sdp));
    if (!local) {
      co_return err(
          SdkError::rtc(fmt::format("setLocalDescription failed: {}", local.error().display())));
    }

    signaling_client = connection_.signaling;
    bool expected = false;
    if (transports_.recv_transport_connected.compare_exchange_strong(expected, true)) {
      Json dtls = extract_dtls_parameters(answer_sdp);
      TLOG_DEBUG(kRoomClientTarget,
                 "consume: sending connectWebRtcTransport with local DTLS params");
      if (signaling_client) {
        Json data = Json::object();
        data["transportId"] = transport->id;
        data["dtlsParameters"] = std::move(dtls);
        auto connected = co_await signaling_client->request(
            as_str(RequestMethod::ConnectWebRtcTransport), std::move(data));
        if (!connected) co_return err(std::move(connected.error()));
      }
    }
  }

  const auto transceivers = co_await pc->get_transceivers();
  TLOG_INFO(kRoomClientTarget, "consume: {} transceivers after SDP negotiation for consumer={}",
            transceivers.size(), consumer.id);
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    TLOG_INFO(kRoomClientTarget, "consume:   transceiver[{}]: mid={} direction={}", i,
              optional_debug(transceivers[i].mid), engine::debug_name(transceivers[i].direction));
  }

  if (signaling_client) {
    TLOG_INFO(kRoomClientTarget, "consume: sending resumeConsumer for consumer={}", consumer.id);
    Json data = Json::object();
    data["consumerId"] = consumer.id;
    auto resumed =
        co_await signaling_client->request(as_str(RequestMethod::ResumeConsumer), std::move(data));
    if (!resumed) co_return err(std::move(resumed.error()));
  }

  co_return co_await wait_for_consumer_track(*this, consumer, std::move(mid), pc);
}

// Tracks of other consumers met on the way are put back, in their order, behind
// what arrives meanwhile; a track is never handed to the wrong consumer.
Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> wait_for_consumer_track(
    RoomClient& client, const ConsumerData& consumer, std::string mid,
    std::shared_ptr<engine::PeerConnection> pc, std::chrono::steady_clock::duration wait) {
  auto& consumers = RoomClientAreas::consumers(client);
  auto waiting_turn = co_await consumers.track_wait.lock();
  const std::shared_ptr<TrackChannel> channel = consumers.track_receiver;
  if (!channel) co_return err(SdkError::rtc("Track channel closed"));
  const auto deadline = std::chrono::steady_clock::now() + wait;

  std::deque<ReceivedTrack> others;
  std::shared_ptr<RemoteTrack> found;
  bool closed = false;

  // The engine knows which track came in on which media section; asked only for
  // a track whose id names no consumer (an engine that does not keep the
  // offer's track ids).
  auto is_ours = [&](const ReceivedTrack& received) -> Task<bool> {
    if (!received.track) co_return false;
    if (track_matches_consumer(*received.track, consumer)) co_return true;
    if (mid.empty() || !pc) co_return false;
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto by_mid = co_await with_timeout(pc->get_receiver_track_by_mid(mid), remaining);
    co_return by_mid&&* by_mid &&
        (*by_mid == received.track || (*by_mid)->id() == received.track->id());
  };

  // The late track of a consumer given up on earlier goes to `late`, not back.
  auto given_ups = [&](ReceivedTrack& received) { return claim_late_track(consumers, received); };

  while (auto waiting = channel->try_recv()) {
    if (!found && co_await is_ours(*waiting)) {
      found = std::move(waiting->track);
    } else if (!given_ups(*waiting)) {
      others.push_back(std::move(*waiting));
    }
  }
  while (!found) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) break;
    auto next = co_await with_timeout(channel->recv(), remaining);
    if (!next) break;  // the time is up
    if (!*next) {
      closed = true;
      break;
    }
    if (co_await is_ours(**next)) {
      found = std::move((*next)->track);
    } else if (!given_ups(**next)) {
      others.push_back(std::move(**next));
    }
  }

  const bool timed_out = !found && !closed;
  if (timed_out) {
    auto& given_up = consumers.given_up;
    std::erase_if(given_up, [&](const ConsumerData& c) { return c.id == consumer.id; });
    given_up.push_back(consumer);
    while (given_up.size() > kMaxGivenUpConsumers) given_up.pop_front();
    consumers.sweep_wanted->store(true);
  }
  // What came in while the last step was suspended, or while the wait gave up: from here
  // to the end of the wait nothing else runs on the strand, and a track that comes later
  // starts a sweep of its own (RoomClient::sweep_late_tracks).
  while (auto more = channel->try_recv()) {
    if (!given_ups(*more)) others.push_back(std::move(*more));
  }
  put_back(*channel, std::move(others));
  client.announce_late_tracks();

  if (found) {
    TLOG_DEBUG(kRoomClientTarget, "consume: received track for consumer={}", consumer.id);
    co_return found;
  }
  if (closed) co_return err(SdkError::rtc("Track channel closed"));
  co_return err(SdkError::rtc("Timed out waiting for track"));
}

Task<void> RoomClient::handle_new_consumer(ConsumerData consumer_data) {
  {
    const auto& table = consumers_.consumers;
    if (table.size() >= kMaxConsumers && table.count(consumer_data.id) == 0) {
      TLOG_WARN(kMessageLoopTarget,
                "Not consuming consumer={} of peer={}: already {} consumers (at most {})",
                consumer_data.id, consumer_data.peer_id, table.size(), kMaxConsumers);
      co_return;
    }
  }
  auto& t = tracer();
  const std::string stream = stream_kind(consumer_data.kind, consumer_data.app_data);
  std::optional<TraceSpan> participant;
  if (auto it = consumers_.participant_spans.find(consumer_data.peer_id);
      it != consumers_.participant_spans.end()) {
    participant = it->second;
  }
  TraceAttributes attributes;
  attributes.emplace("peerId", consumer_data.peer_id);
  attributes.emplace("kind", stream);
  auto span_a = t.start_span(fmt::format("Starting participant's {} stream", stream), attributes,
                             participant ? &*participant : nullptr, TraceComponent::Participant);
  auto span_b =
      t.start_span("Emitting STREAM_ENABLE Event", attributes, &span_a, TraceComponent::Media);

  auto track = co_await consume(consumer_data);
  announce_late_tracks();
  if (!track) {
    const auto text = track.error().message();
    TLOG_WARN(kMessageLoopTarget, "Failed to consume consumer={}: {}", consumer_data.id, text);
    t.end_span(&span_b, TraceSeverity::Error, std::nullopt, false,
               fmt::format("Unable to send event: {}", text));
    t.end_span(&span_a, TraceSeverity::Own, std::nullopt, false,
               fmt::format("Unable to receive participant's media stream: {}", text));
    co_return;
  }

  register_consumer(consumer_data, *track);
  consumers_.stream_spans.insert_or_assign(consumer_data.id, span_a);
  t.end_span(&span_b, TraceSeverity::Own, std::nullopt, true, "Stream event sent successfully");
  t.end_span(&span_a, TraceSeverity::Own, std::nullopt, true,
             "New media stream received successfully");
  emit(room_event::NewConsumer{std::move(consumer_data), std::move(*track)});
}

void RoomClient::register_consumer(const ConsumerData& data,
                                   std::shared_ptr<engine::RemoteTrack> track) {
  auto record = std::make_shared<Consumer>();
  record->id = data.id;
  record->producer_id = data.producer_id;
  record->kind = data.kind;
  record->peer_id = data.peer_id;
  record->rtp_parameters = data.rtp_parameters;
  record->app_data = data.app_data;
  record->track = std::move(track);
  consumers_.consumers.insert_or_assign(data.id, std::move(record));
}

void RoomClient::announce_late_tracks() {
  auto late = std::exchange(consumers_.late, {});
  for (auto& [data, track] : late) {
    TLOG_INFO(kMessageLoopTarget, "consumer={}: its track came after the wait; consumed now",
              data.id);
    register_consumer(data, track);
    emit(room_event::NewConsumer{std::move(data), std::move(track)});
  }
}

void RoomClient::sweep_late_tracks() {
  if (consumers_.given_up.empty()) {
    consumers_.sweep_wanted->store(false);
    return;
  }
  const std::shared_ptr<TrackChannel> channel = consumers_.track_receiver;
  if (!channel) return;
  auto turn = consumers_.track_wait.try_lock();
  if (!turn.owns_lock()) return;  // the waiting consume meets the track, or drains it at its end
  // What is queued now: a track that comes meanwhile posts a sweep of its own.
  std::deque<ReceivedTrack> others;
  for (std::size_t queued = channel->size(); queued > 0; --queued) {
    auto received = channel->try_recv();
    if (!received) break;
    if (!claim_late_track(consumers_, *received)) others.push_back(std::move(*received));
  }
  put_back(*channel, std::move(others));
  turn.unlock();
  announce_late_tracks();
}

engine::TrackCallback recv_track_handler(const std::shared_ptr<RoomClient>& client,
                                         net::any_io_executor strand) {
  auto& consumers = RoomClientAreas::consumers(*client);
  return [sender = consumers.track_sender, wanted = consumers.sweep_wanted,
          posted = consumers.sweep_posted, weak = std::weak_ptr<RoomClient>(client),
          strand = LiveExecutor(std::move(strand))](std::shared_ptr<engine::RemoteTrack> track,
                                                    std::vector<std::string> stream_ids) {
    if (!track) return;
    on_recv_track(sender, std::move(stream_ids), std::move(track));
    // After the push: a wait giving up sets the flag before its last drain, so a track
    // is either drained there or swept here. A sweep posted and not yet started takes
    // this track too (it counts the queue after it clears `posted`). The client and its
    // runtime may end at any moment meanwhile: once the runtime has ended the post does
    // nothing.
    if (!wanted->load() || weak.expired() || posted->exchange(true)) return;
    (void)strand.post([weak, posted] {
      posted->store(false);
      if (auto held = weak.lock()) held->sweep_late_tracks();
    });
  };
}

}  // namespace teleop::room
