#include "teleop/room/meeting_session.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <span>
#include <utility>

#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/protocol/wire.hpp"
#include "room/client/room_client.hpp"
#include "room/meeting/meeting.hpp"
#include "room/meeting/stream.hpp"
#include "teleop/room/lane_watch.hpp"

namespace teleop {

namespace {

constexpr const char* kMeetingSessionLogTarget = "zentrova_teleop::zentrova_transport";
// The meeting state the room client reports when its signalling connection ends by itself.
constexpr std::string_view kSignallingLostState = "DISCONNECTED";

using room::Meeting;
using room::MeetingEventListener;
using room::Participant;
using room::ParticipantListener;
using room::RoomClient;
using room::Stream;

std::shared_ptr<RoomStream> room_stream_of(const Stream& stream, const EngineHooks& hooks,
                                           boost::asio::any_io_executor executor) {
  auto out = std::make_shared<RoomStream>();
  out->id = stream.id;
  out->kind = std::string(room::media_kind_text(stream.kind));
  out->producer_id = stream.producer_id;
  out->app_data = stream.app_data;
  out->abs_capture_time = stream.abs_capture_time;
  out->abs_capture_time_id = stream.abs_capture_time_id;
  if (hooks.rtp_source && stream.track) out->rtp = hooks.rtp_source(stream.track, executor);
  return out;
}

// Starts and ends remote video for one remote participant's streams.
class ParticipantAdapter final : public ParticipantListener {
 public:
  ParticipantAdapter(std::string participant_id, std::weak_ptr<RoomSessionEvents> events,
                     EngineHooks hooks, boost::asio::any_io_executor executor)
      : participant_id_(std::move(participant_id)),
        events_(std::move(events)),
        hooks_(std::move(hooks)),
        executor_(std::move(executor)) {}

  void on_stream_enabled(std::shared_ptr<Stream> stream,
                         std::shared_ptr<Participant> /*participant*/) override {
    if (!stream) return;
    if (auto e = events_.lock())
      e->on_stream_enabled(participant_id_, room_stream_of(*stream, hooks_, executor_));
  }
  void on_stream_disabled(std::shared_ptr<Stream> stream,
                          std::shared_ptr<Participant> /*participant*/) override {
    if (!stream) return;
    if (auto e = events_.lock()) e->on_stream_disabled(participant_id_, stream->id);
  }

 private:
  std::string participant_id_;
  std::weak_ptr<RoomSessionEvents> events_;
  EngineHooks hooks_;
  boost::asio::any_io_executor executor_;
};

// The meeting's listener: the six room events the transport acts on.
class MeetingAdapter final : public MeetingEventListener {
 public:
  MeetingAdapter(std::shared_ptr<RoomSessionEvents> events, EngineHooks hooks,
                 boost::asio::any_io_executor executor, std::shared_ptr<LaneWatch> lanes)
      : events_(std::move(events)),
        hooks_(std::move(hooks)),
        executor_(std::move(executor)),
        lanes_(std::move(lanes)) {}

  void on_error(room::MeetingError error) override { events_->on_room_error(error.message); }
  void on_meeting_left(Json /*data*/) override { events_->on_meeting_left(); }
  void on_entry_responded(Json decision) override {
    // The room's own decision text when it gives one, else its allowed flag.
    std::string text = json_string(decision, "decision").value_or("");
    if (text.empty()) {
      const Json* allowed = json_member(decision, "allowed");
      text = allowed != nullptr && allowed->is_boolean() && !allowed->get<bool>() ? "denied"
                                                                                  : "allowed";
    }
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "allowed") events_->on_entry_denied(text);
  }
  void on_meeting_state_changed(std::string state) override {
    if (state == kSignallingLostState) events_->on_signalling_lost();
  }
  void on_participant_joined(std::shared_ptr<Participant> p) override {
    if (!p) return;
    // The participant replays the streams it already has to the new listener.
    p->add_listener(std::make_shared<ParticipantAdapter>(p->id(), events_, hooks_, executor_));
  }
  void on_participant_left(std::shared_ptr<Participant> p, room::LeaveReason /*reason*/) override {
    if (!p) return;
    lanes_->forget(p->id());
    events_->on_participant_left(p->id());
  }
  void on_data_channel_message(std::span<const std::uint8_t> data, std::string_view from,
                               bool /*is_binary*/, std::string_view label) override {
    const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
    // A follower's state frames come at its tick rate: what the lanes are judged by.
    lanes_->note_message(from, LaneWatch::Clock::now(),
                         peek_frame_kind(payload) == FrameKind::State);
    events_->on_data_channel_message(payload, std::string(from), label);
  }
  void on_transport_stats(room::TransportSample sample) override {
    TransportSample out;
    out.rtt_ms = sample.round_trip_ms;
    out.video_bytes_sent = sample.video_bytes_sent;
    out.video_bytes_received = sample.video_bytes_received;
    out.send_kbps = sample.send_kbps;
    out.loss_fraction = sample.video_fraction_lost;
    out.send_estimate_kbps = sample.send_estimate_kbps;
    events_->on_transport_stats(out);
  }

 private:
  std::shared_ptr<RoomSessionEvents> events_;
  EngineHooks hooks_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<LaneWatch> lanes_;
};

// Takes the room client's data-lane messages on the engine thread that received them, for the
// lane watch and the transport, without the hand-off to the meeting's event task (a thread
// wake-up per message, and the wait for the room strand behind whatever else it runs).
class LaneMessageSink final : public room::DataMessageSink {
 public:
  LaneMessageSink(std::shared_ptr<RoomSessionEvents> events, std::shared_ptr<LaneWatch> lanes)
      : events_(std::move(events)), lanes_(std::move(lanes)) {}

  void on_data_message(std::span<const std::uint8_t> data, const std::string& from,
                       const std::string& channel, bool /*is_binary*/) override {
    const std::string_view payload(reinterpret_cast<const char*>(data.data()), data.size());
    // A follower's state frames come at its tick rate: what the lanes are judged by.
    lanes_->note_message(from, LaneWatch::Clock::now(),
                         peek_frame_kind(payload) == FrameKind::State);
    events_->on_data_channel_message(payload, from, channel);
  }

 private:
  std::shared_ptr<RoomSessionEvents> events_;
  std::shared_ptr<LaneWatch> lanes_;
};

Json keyframe_request_body(const std::string& consumer_id) {
  Json body = Json::object();
  body["consumerId"] = consumer_id;
  return body;
}

// Tells the meeting about a camera producer, so that it lists the local stream.
void announce_producer(room::RoomClientLink& link, const std::string& producer_id) {
  room::room_event::NewProducer event;
  event.producer_id = producer_id;
  event.kind = "video";
  link.emit(room::RoomEvent(std::move(event)));
}

SdkError no_room_client() { return SdkError::websocket("Not connected"); }

class MeetingSession final : public RoomSession {
 public:
  MeetingSession(std::shared_ptr<Meeting> meeting, EngineHooks hooks,
                 boost::asio::any_io_executor pool)
      : meeting_(std::move(meeting)), hooks_(std::move(hooks)), pool_(std::move(pool)) {
    local_id_ = meeting_->local_participant() ? meeting_->local_participant()->id() : "";
  }

  std::string local_id() const override { return local_id_; }

  void set_events(std::shared_ptr<RoomSessionEvents> events) override {
    (void)events_.with([&](std::shared_ptr<RoomSessionEvents>& held) { held = events; });
    meeting_->add_event_listener(std::make_shared<MeetingAdapter>(events, hooks_, pool_, lanes_));
    // Data-lane messages skip the meeting's event task; the adapter still takes those that
    // come as room events.
    if (auto client = room_client())
      client->set_data_message_sink(std::make_shared<LaneMessageSink>(events, lanes_));
  }

  RoomTask<SdkStatus> join() override {
    auto joined = co_await meeting_->join();
    if (joined) watch_lanes();
    co_return joined;
  }

  RoomTask<std::optional<JoinWaitingOn>> join_waiting_on() override {
    auto client = room_client();
    if (!client) co_return std::nullopt;
    auto waiting = co_await client->join_waiting_on();
    if (!waiting) co_return std::nullopt;
    co_return JoinWaitingOn{waiting->request, std::move(waiting->what)};
  }

  RoomTask<SdkStatus> subscribe(std::string topic, TopicKind kind) override {
    std::weak_ptr<RoomSessionEvents> weak = events();
    // The listener and the task are made before the co_await: GCC 12 destroys a lambda
    // temporary inside a co_await expression twice, which here released the listener's
    // reference to the events object once too often.
    room::PubSubCallback listener = [weak, kind](room::PubSubMessage message) {
      if (auto e = weak.lock())
        e->on_topic_message(kind, TopicMessage{std::move(message.topic), std::move(message.message),
                                               std::move(message.sender_id)});
    };
    auto subscribing = meeting_->pubsub()->subscribe(std::move(topic), std::move(listener));
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed) co_return err(std::move(subscribed).error());
    co_return ok_unit;
  }

  RoomTask<SdkStatus> publish(std::string topic, std::string text,
                              std::optional<Json> options) override {
    std::optional<room::JsonMap> map;
    if (options && options->is_object()) map = options->get<room::JsonMap>();
    co_return co_await meeting_->pubsub()->publish(std::move(topic), std::move(text),
                                                   std::move(map));
  }

  SdkStatus send_data(std::string_view payload, bool unreliable) override {
    auto client = room_client();
    if (!client) return err(no_room_client());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
    return client->send_binary(
        bytes, static_cast<std::uint8_t>(unreliable ? kUnreliableDataLane : kReliableDataLane));
  }

  DataLaneCounters data_queue_stats(int lane) const override {
    auto client = room_client();
    if (!client) return {};
    const room::LaneStats s = client->data_queue_stats(static_cast<std::uint8_t>(lane));
    return DataLaneCounters{s.sent, s.dropped, s.send_errors, s.bytes_sent};
  }

  RoomTask<bool> mode_permits_produce() override {
    auto client = room_client();
    if (!client) co_return false;
    co_return co_await client->mode_permits_produce();
  }

  RoomTask<std::string> mode_name() override {
    auto client = room_client();
    if (!client) co_return std::string(room::meeting_mode_text(room::MeetingMode::SIGNALLING_ONLY));
    const room::MeetingMode mode = co_await client->mode();
    co_return std::string(room::meeting_mode_text(mode));
  }

  RoomTask<Result<std::string, SdkError>> produce_video(std::shared_ptr<engine::CodecTrack> track,
                                                        Json app_data) override {
    auto client = room_client();
    if (!client) co_return err(no_room_client());
    std::shared_ptr<engine::LocalTrack> local;
    if (hooks_.local_track) local = hooks_.local_track(std::move(track));
    if (!local) co_return err(SdkError::rtc("this build carries no WebRTC engine for cameras"));
    auto producing = client->produce_track(std::move(app_data), local, {}, "video");
    auto produced = co_await std::move(producing);
    if (!produced) co_return err(std::move(produced).error());
    std::shared_ptr<room::Producer> producer = std::move(produced).value();
    co_await client->add_published_producer(producer);
    announce_producer(*meeting_->room_client(), producer->id);
    co_return producer->id;
  }

  RoomTask<SdkStatus> close_producer(std::string producer_id) override {
    auto client = room_client();
    if (!client) co_return err(no_room_client());
    co_return co_await client->close_published_producer(std::move(producer_id));
  }

  RoomTask<Result<bool, SdkError>> request_consumer_keyframe(std::string stream_id) override {
    for (const auto& [id, participant] : meeting_->participants()) {
      for (const auto& [key, stream] : participant->streams()) {
        if (!stream || stream->id != stream_id) continue;
        if (!stream->consumer_id || !stream->room_client) co_return false;
        auto sending =
            stream->room_client->send_request(room::RequestMethod::RequestConsumerKeyFrame,
                                              keyframe_request_body(*stream->consumer_id));
        auto sent = co_await std::move(sending);
        if (!sent) co_return err(std::move(sent).error());
        co_return true;
      }
    }
    co_return false;
  }

  RoomTask<StreamStatsGathered> gather_stream_stats() override {
    StreamStatsGathered out;
    if (auto local = meeting_->local_participant()) out.local = co_await local->stream_stats();
    for (const auto& [id, participant] : meeting_->participants())
      out.remotes.push_back(co_await participant->stream_stats());
    co_return out;
  }

  RoomTask<void> leave() override { co_await meeting_->leave(); }
  RoomTask<void> abort() override { co_await meeting_->abort(); }

 private:
  // Hands the room client's lane path samples to the watch (which also sees every lane
  // message) and tells the listener when the lanes go and come back.
  void watch_lanes() {
    auto client = room_client();
    if (!client) return;
    std::weak_ptr<RoomSessionEvents> weak = events();
    std::weak_ptr<RoomClient> weak_client = client;
    auto broken_said = std::make_shared<std::atomic<bool>>(false);
    client->set_lane_path_listener([watch = lanes_, refusals = std::make_shared<LaneRefusalWatch>(),
                                    weak, weak_client,
                                    broken_said](const room::LanePathSample& sample) {
      const auto now = LaneWatch::Clock::now();
      // A lane that refuses every send loses what is sent on it while the path may look
      // whole: said at once, on every role's standard error.
      if (auto c = weak_client.lock()) {
        for (const auto& [lane, name] : {std::pair{kReliableDataLane, "reliable"},
                                         std::pair{kUnreliableDataLane, "unreliable"}}) {
          const room::LaneStats s = c->data_queue_stats(static_cast<std::uint8_t>(lane));
          if (auto said = refusals->observe(name, s.sent, s.send_errors, now))
            TLOG_WARN(kMeetingSessionLogTarget, "{}", *said);
        }
      }
      auto change = watch->observe(sample, now);
      if (change) {
        if (auto e = weak.lock()) e->on_data_lanes(change->up, change->why, change->path_gone);
      }
      // A path broken for good is said at once, whatever the watch said before (lanes
      // already down for a cut that then failed the transport included).
      if (auto why = lane_path_broken(sample); why && !broken_said->exchange(true)) {
        if (auto e = weak.lock()) e->on_data_lanes_broken(*why);
      }
    });
  }

  std::shared_ptr<RoomClient> room_client() const {
    const auto& link = meeting_->room_client();
    return link ? link->room_client() : nullptr;
  }
  std::shared_ptr<RoomSessionEvents> events() const {
    return events_.with([](const std::shared_ptr<RoomSessionEvents>& held) { return held; })
        .value_or(nullptr);
  }

  std::shared_ptr<Meeting> meeting_;
  EngineHooks hooks_;
  boost::asio::any_io_executor pool_;
  std::string local_id_;
  // Judges the data lanes from the path samples and the messages they deliver.
  std::shared_ptr<LaneWatch> lanes_ = std::make_shared<LaneWatch>();
  mutable Guarded<std::shared_ptr<RoomSessionEvents>> events_{"room session events poisoned"};
};

}  // namespace

RoomSessionFactory meeting_session_factory(EngineHooks hooks, std::string extra_ca_file) {
  return [hooks = std::move(hooks), extra_ca_file = std::move(extra_ca_file)](
             const room::MeetingConfig& config,
             RoomRuntime& runtime) -> Result<std::shared_ptr<RoomSession>, SdkError> {
    room::MeetingEnvironment env;
    env.executor = runtime.executor();
    env.factory = hooks.factory;
    env.room_client_builder = room::make_live_room_client;
    if (!extra_ca_file.empty()) env.extra_ca_file = extra_ca_file;
    auto meeting = Meeting::make(config, std::move(env));
    if (!meeting) return err(std::move(meeting).error());
    TLOG_DEBUG(kMeetingSessionLogTarget, "meeting created");
    return std::shared_ptr<RoomSession>(
        std::make_shared<MeetingSession>(std::move(meeting).value(), hooks, runtime.pool()));
  };
}

}  // namespace teleop
