/*
 * Builds a meeting from its configuration and runs the loop that feeds room events into it.
 * Meeting::make validates the input, has the environment's builder produce the room client link
 * and the event receiver, and then gives the local participant, the pubsub and the realtime store
 * that same link. Joining first starts the event task, which takes the receiver out of the
 * meeting, so a meeting has one loop at most. Shared state is reached through guarded with calls,
 * and the getters hand out copies, falling back to an empty value when the access yields nothing.
 * The free functions at the end put their results back into the event stream by emitting on the
 * link.
 */
#include "room/meeting/meeting.hpp"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/id.hpp"
#include "core/log.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {

namespace {

constexpr const char* kMeetingLogTarget = "zentrova::core::meeting";

// Absent and empty are treated alike, so a name given as "" is traced with the fallback text.
std::string present_or(const std::optional<std::string>& value, const char* fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

// Callable on an rvalue only: it moves the whole configuration out, so a named one has to be
// passed through std::move and replaced by the result.
MeetingConfig MeetingConfig::with_sdk_metadata(Json value) && {
  sdk_metadata = std::move(value);
  return std::move(*this);
}

bool mode_sends_media(MeetingMode mode) noexcept {
  return mode == MeetingMode::CONFERENCE || mode == MeetingMode::SEND_AND_RECV;
}

// A mode other than the two above and SIGNALLING_ONLY gives true here but false from
// mode_sends_media: it has media without sending any.
bool mode_has_media(MeetingMode mode) noexcept { return mode != MeetingMode::SIGNALLING_ONLY; }

Result<std::shared_ptr<Meeting>, SdkError> Meeting::make(MeetingConfig config,
                                                         MeetingEnvironment environment) {
  // The initialisation record; the token is never among its attributes.
  TraceAttributes attributes;
  attributes["meetingId"] = config.meeting_id;
  attributes["participantId"] = present_or(config.participant_id, "Participant ID not provided");
  attributes["participantName"] =
      present_or(config.participant_name, "Participant Name not provided");
  attributes["micEnabled"] = config.mic_enabled;
  attributes["webcamEnabled"] = config.webcam_enabled;
  attributes["mode"] = std::string(meeting_mode_text(config.mode));
  attributes["preferredProtocol"] = std::string(preferred_protocol_text(config.preferred_protocol));
  attributes["signalingBaseUrl"] =
      present_or(config.signaling_base_url, "Signaling base url not provided");
  std::string meta_text = "Metadata not provided";
  if (config.meta_data) {
    // Metadata that cannot be turned into text must not keep the meeting from being made; only the
    // trace attribute falls back.
    try {
      meta_text = config.meta_data->dump();
    } catch (const std::exception&) {
      meta_text = "Metadata not provided";
    }
  }
  attributes["metaData"] = meta_text;
  auto span = tracer().start_span("Initializing the meeting", std::move(attributes), nullptr,
                                  TraceComponent::Meeting, TraceSeverity::Info);

  // The error returns below all go through here, so the span is ended with the reason before the
  // error reaches the caller.
  const auto fail = [&](SdkError error) -> Result<std::shared_ptr<Meeting>, SdkError> {
    TraceAttributes failure;
    failure["error"] = error.message();
    tracer().end_span(&span, TraceSeverity::Error, std::move(failure), false,
                      fmt::format("Error while initialising the meeting: {}", error.message()));
    return err(std::move(error));
  };

  if (config.token.empty())
    return fail(SdkError::make(SdkError::Kind::InvalidMeetingConfigError, "token is required"));
  if (config.meeting_id.empty())
    return fail(
        SdkError::make(SdkError::Kind::InvalidMeetingConfigError, "meeting_id is required"));

  if (!environment.executor)
    return fail(SdkError::make(SdkError::Kind::MeetingInitializationError,
                               "no executor to run the meeting on"));

  RoomClientSetup setup;
  RoomClientConfig& client = setup.client;
  // Without a configured id each meeting gets a fresh UUID, so two meetings made from the same
  // configuration are different peers.
  client.peer_id = config.participant_id ? std::move(*config.participant_id) : uuid_v4();
  client.display_name =
      config.participant_name ? std::move(*config.participant_name) : kDefaultDisplayName;
  client.signaling_base_url =
      config.signaling_base_url ? std::move(*config.signaling_base_url) : kDefaultSignalingBaseUrl;
  client.peer_type = config.peer_type ? std::move(*config.peer_type) : kDefaultPeerType;
  // Read from the client's settled peer type, since the configured string may have been moved from
  // by now.
  const bool is_agent = client.peer_type == "agent";
  client.video_encoder_config = std::move(config.video_encoding_config);
  // Copied rather than moved, because the local participant takes the original further down.
  client.meta_data = config.meta_data;
  client.sdk_metadata = std::move(config.sdk_metadata);
  client.device_info = std::move(config.device_info);
  client.mic_enabled = config.mic_enabled;
  client.webcam_enabled = config.webcam_enabled;
  client.auto_consume = config.auto_consume;
  client.preferred_protocol = config.preferred_protocol;
  client.engine = std::move(environment.factory);
  // The token is moved because nothing later needs it; the meeting id is copied because the
  // meeting itself takes it below.
  client.credentials = JoinCredentials{config.meeting_id, std::move(config.token), config.mode};
  // Media flags from the mode; the microphone and webcam wishes only where media is sent.
  apply_meeting_mode(client, config.mode);
  client.ice_servers_key = std::move(environment.ice_servers_key);
  client.ice_servers_iv = std::move(environment.ice_servers_iv);
  client.extra_ca_file = std::move(environment.extra_ca_file);
  setup.extra_text_option = std::move(config.extra_text_option);
  setup.extra_number_option = config.extra_number_option;
  setup.always_on = true;
  setup.extra_flag_a = config.extra_flag_a;
  setup.extra_flag_b = config.extra_flag_b;
  setup.custom_audio_track = std::move(config.custom_audio_track);
  setup.custom_video_track = std::move(config.custom_video_track);
  setup.executor = environment.executor;

  if (!environment.room_client_builder)
    return fail(
        SdkError::make(SdkError::Kind::MeetingInitializationError, "no room client builder"));
  // Passed without std::move: the peer id, display name and mode are read from setup afterwards,
  // and the meeting then keeps it.
  auto parts = environment.room_client_builder(setup);
  if (!parts) return fail(std::move(parts).error());
  if (!parts->link)
    return fail(SdkError::make(SdkError::Kind::MeetingInitializationError,
                               "the room client could not be built"));

  std::shared_ptr<Meeting> meeting(new Meeting());
  meeting->meeting_id_ = std::move(config.meeting_id);
  meeting->executor_ = environment.executor;
  meeting->room_client_ = parts->link;
  (void)meeting->receiver_.with(
      [&](std::optional<RoomEvents::Receiver>& r) { r = std::move(parts->events); });

  ParticipantInit local;
  // Identity comes from the finished setup and not from the configuration, whose strings have been
  // moved from. This way a generated UUID or a default name is the same for the participant as for
  // the room client.
  local.id = setup.client.peer_id;
  local.display_name = setup.client.display_name;
  local.mode = std::string(meeting_mode_text(setup.client.credentials.mode));
  local.meta_data = std::move(config.meta_data);
  local.room_client = meeting->room_client_;
  local.is_local = true;
  local.is_agent = is_agent;
  meeting->local_ = Participant::make(std::move(local));
  meeting->pubsub_ =
      PubSub::make(meeting->room_client_, config.pubsub_history.value_or(PubSubHistoryLimits{}));
  meeting->store_ = RealtimeStore::make(meeting->room_client_);
  meeting->setup_ = std::move(setup);

  tracer().end_span(&span, TraceSeverity::Own, std::nullopt, true,
                    "Meeting initialised successfully and ready to join!");
  return meeting;
}

Meeting::~Meeting() = default;

std::map<std::string, std::shared_ptr<Participant>> Meeting::participants() const {
  // The table is copied under the guard, so a caller can iterate it while peers come and go. The
  // participants in it are shared, not copied.
  return participants_.with([](const ParticipantTable& t) { return t; })
      .value_or(ParticipantTable{});
}

std::shared_ptr<Participant> Meeting::participant(const std::string& id) const {
  return participants_
      .with([&](const ParticipantTable& t) -> std::shared_ptr<Participant> {
        const auto it = t.find(id);
        return it == t.end() ? nullptr : it->second;
      })
      .value_or(nullptr);
}

// Each getter needs a States field of its own name: session_id() returns a copy of s.session_id.
// An empty optional means either that the field is unset or that the guarded access yielded
// nothing.
#define MEETING_STATE_GETTER(type, name)                                          \
  type Meeting::name() const {                                                    \
    return states_.with([](const States& s) { return s.name; }).value_or(type{}); \
  }
MEETING_STATE_GETTER(std::optional<std::string>, session_id)
MEETING_STATE_GETTER(std::optional<std::string>, recording_state)
MEETING_STATE_GETTER(std::optional<std::string>, livestream_state)
MEETING_STATE_GETTER(std::optional<std::string>, hls_state)
MEETING_STATE_GETTER(std::optional<HlsUrl>, hls_urls)
MEETING_STATE_GETTER(std::optional<std::string>, transcription_state)
MEETING_STATE_GETTER(std::optional<std::string>, whiteboard_url)
MEETING_STATE_GETTER(std::optional<std::string>, active_presenter_id)
MEETING_STATE_GETTER(std::optional<std::string>, active_speaker_id)
#undef MEETING_STATE_GETTER

std::uint64_t Meeting::add_event_listener(std::shared_ptr<MeetingEventListener> listener) {
  // The id is drawn before the null check, so a null listener uses one up without being stored,
  // and the ids of stored listeners may have gaps.
  const auto id = next_listener_id_.fetch_add(1);
  if (!listener) return id;
  (void)listeners_.with([&](ListenerList& l) { l.emplace_back(id, std::move(listener)); });
  return id;
}

std::size_t Meeting::listener_count() const {
  return listeners_.with([](const ListenerList& l) { return l.size(); }).value_or(0);
}

MeetingEventCounters Meeting::event_counters() const {
  // The counters are loaded one after another, so while the loop is running they need not all
  // belong to the same moment.
  MeetingEventCounters c;
  c.handled = handled_.load();
  c.lagged = lagged_.load();
  c.listener_failures = listener_failures_.load();
  c.handler_failures = handler_failures_.load();
  return c;
}

bool Meeting::spawn_event_task() {
  // Taking the receiver and leaving nullopt happen in one guarded step, so of two concurrent calls
  // just one gets it. The outer optional is empty if the access failed, the inner one if the
  // receiver was already taken.
  auto taken = receiver_.with(
      [](std::optional<RoomEvents::Receiver>& r) { return std::exchange(r, std::nullopt); });
  if (!taken || !*taken) return false;
  // The loop holds a share of the meeting, which therefore stays alive until the loop ends by
  // cancellation or by the end of the channel.
  net::co_spawn(executor_,
                meeting_event_loop(std::move(**taken), cancel_token_, shared_from_this()),
                net::detached);
  return true;
}

Task<Status<SdkError>> Meeting::join() {
  // Started before the join is awaited, so events can be handled while joining is still under way.
  // The result is ignored because a repeated join finds the receiver taken and starts no second
  // loop.
  spawn_event_task();
  co_return co_await room_client_->join();
}

// Unlike abort, this leaves the cancellation token alone, so the event loop goes on handling what
// the room client emits while leaving.
Task<void> Meeting::leave() { co_await room_client_->leave(); }

Task<void> Meeting::abort() {
  co_await room_client_->abort();
  // Cancelled only after the client's abort has finished, which gives the loop the chance to
  // handle events emitted meanwhile. Events still waiting at this point are dropped, as the loop
  // checks the token before taking the next one.
  cancel_token_.cancel();
}

// GCC takes Asio's paired frame allocation (aligned_alloc, then Asio's own sized delete)
// for a mismatch once the racing operator inlines it; the pairing is Asio's and sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<void> meeting_event_loop(RoomEvents::Receiver receiver, CancellationToken token,
                              std::shared_ptr<Meeting> meeting) {
  using namespace net::experimental::awaitable_operators;
  while (true) {
    // Checked on every round because the path for waiting events never looks at the token; a
    // steady backlog would otherwise keep the loop going after a cancellation.
    if (token.is_cancelled()) break;
    // An event already waiting is taken without suspending; otherwise wait for the next
    // one or for the cancellation, whichever comes first.
    auto ready = receiver.try_recv();
    BroadcastItem<RoomEvent> item{ChannelEnded{}};
    if (ready) {
      item = std::move(*ready);
    } else {
      // The operator cancels whichever side loses. Index 0 holds the received item and index 1
      // means the cancellation came first.
      auto next = co_await (receiver.recv() || token.cancelled());
      if (next.index() == 1) break;
      item = std::move(std::get<0>(next));
    }
    if (auto* event = std::get_if<RoomEvent>(&item)) {
      // Caught per event, so one that throws costs only itself and the loop goes on to the next.
      try {
        co_await meeting->handle_event(std::move(*event));
      } catch (const std::exception& e) {
        meeting->handler_failures_.fetch_add(1);
        TLOG_ERROR(kMeetingLogTarget, "room event handling failed: {}", e.what());
      } catch (...) {
        meeting->handler_failures_.fetch_add(1);
        TLOG_ERROR(kMeetingLogTarget, "room event handling failed");
      }
      // Reached after a failure too: an event whose handling throws raises both handler_failures_
      // and handled_ by one.
      meeting->handled_.fetch_add(1);
    } else if (const auto* lag = std::get_if<Lagged>(&item)) {
      // Adds the number of missed events, not one per notice: a lag with missed at 3 raises
      // lagged_ by 3 and leaves handled_ as it is.
      meeting->lagged_.fetch_add(lag->missed);
      TLOG_WARN(kMeetingLogTarget, "Meeting event loop lagged by {} messages", lag->missed);
    } else {
      // ChannelEnded lands here; no more events can come, so the task finishes and gives up its
      // share of the meeting.
      break;
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Both parameters are taken by value so that they live in the coroutine frame for as long as the
// task runs. No result is returned, so a failure shows only in the log.
Task<void> switch_room_task(std::shared_ptr<RoomClientLink> room_client,
                            std::string target_room_id) {
  if (!room_client) co_return;
  // A switch that cannot run leaves the current room, its consumers and participants as
  // they are.
  auto possible = co_await room_client->check_switch(target_room_id);
  if (!possible) {
    TLOG_ERROR(kMeetingLogTarget, "switching_room failed: {}", possible.error().message());
    co_return;
  }
  co_await room_client->drop_consumers();
  Json action = Json::object();
  action["action"] = "remove_current_meeting_participants";
  // Emitted before switching_room is started, so the removal of the old room's participants is
  // ahead of whatever the switch itself emits.
  room_client->emit(RoomEvent(std::in_place_type<room_event::SwitchRoom>,
                              room_event::SwitchRoom{std::move(action)}));
  auto switched = co_await room_client->switching_room();
  if (!switched)
    TLOG_ERROR(kMeetingLogTarget, "switching_room failed: {}", switched.error().message());
}

// Wraps the batch as an object with the keys topic and messages and sends it as a room event, so
// it takes the same path as the client's other events instead of calling listeners from here.
void emit_topic_messages(RoomClientLink& room_client, std::string topic, Json messages) {
  Json data = Json::object();
  data["topic"] = std::move(topic);
  data["messages"] = std::move(messages);
  room_client.emit(RoomEvent(std::in_place_type<room_event::TopicMessages>,
                             room_event::TopicMessages{std::move(data)}));
}

}  // namespace teleop::room
