// Meeting::handle_event: how each room event changes the meeting and what its listeners
// hear. State is written (and its lock released) before any listener is called.
#include <exception>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "room/meeting/meeting.hpp"
#include "room/meeting/stream_stats.hpp"
#include "room/records/written.hpp"

namespace teleop::room {

namespace {

constexpr const char* kMeetingTarget = "zentrova::core::meeting";

// The member as text when it is a string, else the empty text.
std::string member_text(const Json& data, const char* key) {
  if (!data.is_object()) return {};
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json presenter_object(const std::optional<std::string>& id) {
  Json out = Json::object();
  out["activePresenterId"] = id ? Json(*id) : Json(nullptr);
  return out;
}

// Forgets what the peer registry holds for the stream's track.
void forget_stream(const std::shared_ptr<Stream>& stream) {
  if (stream && !stream->id.empty()) peer_registry_remove(stream->id);
}

}  // namespace

template <class Call>
void Meeting::emit(const char* operation, const Call& call) {
  std::vector<std::shared_ptr<MeetingEventListener>> snapshot;
  {
    std::lock_guard lock(listeners_mutex_);
    snapshot.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) snapshot.push_back(listener);
  }
  for (const auto& listener : snapshot) {
    try {
      call(*listener);
    } catch (const std::exception& e) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kMeetingTarget, "meeting listener {} failed: {}", operation, e.what());
    } catch (...) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kMeetingTarget, "meeting listener {} failed", operation);
    }
  }
}

struct Meeting::Handlers {
  template <class T>
  static void set_state(Meeting& m, std::optional<T> States::*field, std::optional<T> value) {
    std::optional<T> old;
    {
      std::lock_guard lock(m.states_mutex_);
      old = std::exchange(m.states_.*field, std::move(value));
    }
  }

  static void participant_left(Meeting& m, const std::shared_ptr<Participant>& p,
                               LeaveReason reason) {
    p->clear_listeners();
    for (const auto& [key, stream] : p->streams()) forget_stream(stream);
    if (p->is_agent()) {
      m.emit("on_agent_left", [&](MeetingEventListener& l) { l.on_agent_left(p, reason); });
    } else {
      m.emit("on_participant_left",
             [&](MeetingEventListener& l) { l.on_participant_left(p, reason); });
    }
  }

  static void new_peer(Meeting& m, room_event::NewPeer&& e) {
    auto& peer = e.peer;
    if (m.participant(peer.id)) return;  // already known: neither replaced nor reported
    const bool agent = peer.peer_type && *peer.peer_type == "agent";
    auto p =
        Participant::make(peer.id, peer.display_name.value_or(""), peer.mode.value_or(""),
                          std::move(peer.meta_data), m.room_client_, agent, std::move(peer.device));
    std::shared_ptr<Participant> replaced;
    {
      std::lock_guard lock(m.participants_mutex_);
      replaced = std::exchange(m.participants_[p->id()], p);
    }
    if (agent) {
      m.emit("on_agent_joined", [&](MeetingEventListener& l) { l.on_agent_joined(p); });
    } else {
      m.emit("on_participant_joined", [&](MeetingEventListener& l) { l.on_participant_joined(p); });
    }
  }

  static void peer_closed(Meeting& m, room_event::PeerClosed&& e) {
    std::shared_ptr<Participant> removed;
    {
      std::lock_guard lock(m.participants_mutex_);
      const auto it = m.participants_.find(e.peer_id);
      if (it == m.participants_.end()) return;
      removed = std::move(it->second);
      m.participants_.erase(it);
    }
    participant_left(m, removed, e.reason);
  }

  static void new_consumer(Meeting& m, room_event::NewConsumer&& e) {
    auto& c = e.consumer;
    TLOG_DEBUG(kMeetingTarget, "AddConsumer: peer={} kind={} consumer={}", c.peer_id, c.kind, c.id);
    bool share = false;
    if (c.app_data && c.app_data->is_object()) {
      const auto it = c.app_data->find("share");
      share = it != c.app_data->end() && it->is_boolean() && it->get<bool>();
    }
    if (c.kind == "video" && e.track) {
      const std::string key = e.track->id();
      if (!key.empty()) {
        peer_registry_set_share(key, share);
        if (c.rtp_parameters.is_object()) {
          const auto enc = c.rtp_parameters.find("encodings");
          if (enc != c.rtp_parameters.end() && enc->is_array()) {
            auto layers = collect_encodings(*enc);
            if (!layers.empty()) peer_registry_set_layers(key, layers.front().rid, layers);
          }
        }
      }
    }
    Stream built = Stream::make(e.track);
    built = std::move(built).with_consumer(c.id, m.room_client_);
    built.is_share = share;
    built = std::move(built).with_app_data(c.app_data ? *c.app_data : Json(nullptr));
    built.producer_id = c.producer_id;
    built = std::move(built).with_header_extensions(c.rtp_parameters);
    auto stream = std::make_shared<Stream>(std::move(built));

    if (auto owner = m.participant(c.peer_id)) {
      owner->add_stream(c.id, stream);
    } else {
      TLOG_WARN(kMeetingTarget,
                "consumer {} names peer {}, who is not in the participant list — the {} track "
                "is dropped",
                c.id, c.peer_id, c.kind);
      forget_stream(stream);
    }
    if (share) {
      set_state(m, &States::active_presenter_id, std::optional<std::string>(c.peer_id));
      m.emit("on_presenter_changed",
             [&](MeetingEventListener& l) { l.on_presenter_changed(presenter_object(c.peer_id)); });
    }
  }

  static void consumer_closed(Meeting& m, room_event::ConsumerClosed&& e) {
    std::optional<std::string> presenter_to_clear;
    const auto close_on = [&](const std::string& id, const std::shared_ptr<Participant>& p) {
      if (auto s = p->stream(e.consumer_id); s && s->is_share) presenter_to_clear = id;
      forget_stream(p->remove_stream(e.consumer_id));
    };
    if (!e.peer_id.empty()) {
      if (auto p = m.participant(e.peer_id)) close_on(e.peer_id, p);
    } else {
      for (const auto& [id, p] : m.participants()) close_on(id, p);
    }
    if (!presenter_to_clear) return;
    {
      std::lock_guard lock(m.states_mutex_);
      if (m.states_.active_presenter_id != presenter_to_clear) return;
      m.states_.active_presenter_id.reset();
    }
    m.emit("on_presenter_changed", [&](MeetingEventListener& l) {
      l.on_presenter_changed(presenter_object(std::nullopt));
    });
  }

  template <std::size_t I>
  static void local_producer(Meeting& m, room_event::ProducerEvent<I>&& e) {
    constexpr bool enabled = I == 4;
    if constexpr (enabled) {
      TLOG_DEBUG(kMeetingTarget, "AddProducer: local producer_id={} kind={}", e.producer_id,
                 e.kind);
    } else {
      TLOG_DEBUG(kMeetingTarget, "RemoveProducer: local producer_id={} kind={}", e.producer_id,
                 e.kind);
    }
    if (e.kind == "audio") m.local_->set_audio_enabled(enabled);
    if (e.kind == "video") m.local_->set_video_enabled(enabled);
    const std::string& local_id = m.local_->id();
    if constexpr (enabled) {
      m.emit("on_local_stream_enabled", [&](MeetingEventListener& l) {
        l.on_local_stream_enabled(local_id, e.producer_id, e.kind);
      });
    } else {
      m.emit("on_local_stream_disabled", [&](MeetingEventListener& l) {
        l.on_local_stream_disabled(local_id, e.producer_id, e.kind);
      });
    }
  }

  template <std::size_t I>
  static void consumer_state(Meeting& m, room_event::ConsumerStateEvent<I>&& e) {
    constexpr bool paused = I == 43;
    if constexpr (paused) {
      TLOG_DEBUG(kMeetingTarget, "ConsumerPaused: consumer={} peer={}", e.consumer_id, e.peer_id);
    } else {
      TLOG_DEBUG(kMeetingTarget, "ConsumerResumed: consumer={} peer={}", e.consumer_id, e.peer_id);
    }
    auto p = m.participant(e.peer_id);
    if (!p) return;
    if constexpr (paused) {
      p->notify_stream_paused(e.consumer_id);
    } else {
      p->notify_stream_resumed(e.consumer_id);
    }
  }

  static void switch_room(Meeting& m) {
    const std::string local_id = m.local_->id();
    std::vector<std::shared_ptr<Participant>> removed;
    {
      std::lock_guard lock(m.participants_mutex_);
      for (const auto& id : other_participant_ids(m.participants_, local_id)) {
        const auto it = m.participants_.find(id);
        removed.push_back(std::move(it->second));
        m.participants_.erase(it);
      }
    }
    for (const auto& p : removed) participant_left(m, p, LeaveReason::SwitchRoom);
  }

  static void realtime_store(Meeting& m, const Json& data) {
    const std::string key = member_text(data, "key");
    std::optional<std::string> value;
    if (data.is_object()) {
      const auto it = data.find("value");
      if (it != data.end() && it->is_string()) value = it->get<std::string>();
    }
    const std::string updated_by = member_text(data, "updatedBy");
    m.store_->notify(key, value, updated_by);
    m.emit("on_realtime_store_changed",
           [&](MeetingEventListener& l) { l.on_realtime_store_changed(key, value, updated_by); });
  }

  static void pin_state(Meeting& m, const Json& data) {
    const std::string peer_id = member_text(data, "peerId");
    std::optional<Json> state;
    if (data.is_object()) {
      const auto it = data.find("state");
      if (it != data.end()) state = *it;
    }
    const ParticipantPinState pin =
        read_pin_state(std::move(state)).value_or(ParticipantPinState{});
    if (peer_id == m.local_->id()) {
      m.local_->set_pin_state(pin);
    } else if (auto p = m.participant(peer_id)) {
      p->set_pin_state(pin);
    }
    m.emit("on_pin_state_changed", [&](MeetingEventListener& l) { l.on_pin_state_changed(data); });
  }

  static void device_request(Meeting& m, const Json& data, bool webcam) {
    std::optional<std::string> requester;
    if (data.is_object()) {
      auto it = data.find("peerId");
      if (it == data.end()) it = data.find("participantId");
      if (it != data.end() && it->is_string()) requester = it->get<std::string>();
    }
    DeviceRequest request{requester, m.shared_from_this(), webcam};
    if (webcam) {
      m.emit("on_webcam_requested",
             [&](MeetingEventListener& l) { l.on_webcam_requested(request); });
    } else {
      m.emit("on_mic_requested", [&](MeetingEventListener& l) { l.on_mic_requested(request); });
    }
  }

  static void entry_responded(Meeting& m, room_event::EntryResponded&& e) {
    if (e.session_id) set_state(m, &States::session_id, e.session_id);
    if (e.switching_room_id && *e.switching_room_id != m.meeting_id_) {
      net::co_spawn(m.executor_, switch_room_task(m.room_client_, *e.switching_room_id),
                    net::detached);
    }
    SwitchRoomDecision decision;
    decision.session_id = e.session_id;
    decision.allowed = e.allowed;
    decision.switching_room_id = e.switching_room_id;
    decision.peer_id = e.peer_id;
    decision.decision = e.decision;
    const Json written = write_switch_room_decision(decision);
    m.emit("on_entry_responded", [&](MeetingEventListener& l) { l.on_entry_responded(written); });
  }

  static void apply(Meeting& m, RoomEvent&& event) {
    namespace ev = room_event;
    using L = MeetingEventListener;
#define MEETING_PASS_JSON(Type, op)              \
  if (auto* e = std::get_if<ev::Type>(&event)) { \
    m.emit(#op, [&](L& l) { l.op(e->data); });   \
    return;                                      \
  }
#define MEETING_STORE_STATUS(Type, field, op)                            \
  if (auto* e = std::get_if<ev::Type>(&event)) {                         \
    set_state(m, &States::field, std::optional<std::string>(e->status)); \
    m.emit(#op, [&](L& l) { l.op(e->status); });                         \
    return;                                                              \
  }
    switch (event.index()) {
      case 0:
        return new_peer(m, std::get<0>(std::move(event)));
      case 1:
        return peer_closed(m, std::get<1>(std::move(event)));
      case 2:
        return new_consumer(m, std::get<2>(std::move(event)));
      case 3:
        return consumer_closed(m, std::get<3>(std::move(event)));
      case 4:
        return local_producer(m, std::get<4>(std::move(event)));
      case 5:
        return local_producer(m, std::get<5>(std::move(event)));
      case 6: {
        Json data = Json::object();
        data["localParticipantId"] = m.local_->id();
        m.emit("on_meeting_joined", [&](L& l) { l.on_meeting_joined(data); });
        return;
      }
      case 7:
        m.emit("on_meeting_left", [&](L& l) { l.on_meeting_left(Json(nullptr)); });
        m.cancel_token_.cancel();
        return;
      case 8: {
        const auto& state = std::get<8>(event).state;
        m.emit("on_meeting_state_changed", [&](L& l) { l.on_meeting_state_changed(state); });
        return;
      }
      case 9: {
        const auto& speaker = std::get<9>(event).speaker;
        set_state(m, &States::active_speaker_id, speaker.peer_id);
        m.emit("on_speaker_changed", [&](L& l) { l.on_speaker_changed(speaker); });
        return;
      }
      case 10: {
        const auto& state = std::get<10>(event).state;
        if (auto p = m.participant(state.peer_id)) p->set_media_state(state);
        return;
      }
      case 11:
        return;  // layer changes are not followed
      case 21: {
        const auto& data = std::get<21>(event).data;
        if (auto urls = read_hls_url(Json(data)))
          set_state(m, &States::hls_urls, std::optional<HlsUrl>(std::move(urls).value()));
        m.emit("on_hls_playable_state_changed",
               [&](L& l) { l.on_hls_playable_state_changed(data); });
        return;
      }
      case 22: {
        const auto& data = std::get<22>(event).data;
        if (data.is_object()) {
          const auto it = data.find("url");
          if (it != data.end() && it->is_string())
            set_state(m, &States::whiteboard_url,
                      std::optional<std::string>(it->get<std::string>()));
        }
        m.emit("on_whiteboard_started", [&](L& l) { l.on_whiteboard_started(data); });
        return;
      }
      case 23: {
        set_state(m, &States::whiteboard_url, std::optional<std::string>());
        const auto& data = std::get<23>(event).data;
        m.emit("on_whiteboard_stopped", [&](L& l) { l.on_whiteboard_stopped(data); });
        return;
      }
      case 25: {
        const auto& text = std::get<25>(event).text;
        m.emit("on_transcription_text", [&](L& l) { l.on_transcription_text(text); });
        return;
      }
      case 27:
        m.pubsub_->dispatch(std::get<27>(event).message);
        return;
      case 29:
        return realtime_store(m, std::get<29>(event).data);
      case 30:
        return pin_state(m, std::get<30>(event).data);
      case 36:
        return device_request(m, std::get<36>(event).data, false);
      case 37:
        return device_request(m, std::get<37>(event).data, true);
      case 38: {
        const auto& data = std::get<38>(event).data;
        const std::string id = member_text(data, "id");
        const std::string name = member_text(data, "name");
        EntryResponder responder{id, m.room_client_};
        m.emit("on_entry_requested", [&](L& l) { l.on_entry_requested(id, name, responder); });
        return;
      }
      case 39:
        return entry_responded(m, std::get<39>(std::move(event)));
      case 40: {
        const auto& e = std::get<40>(event);
        MeetingError error{e.text, e.extra, 0, 0};
        m.emit("on_error", [&](L& l) { l.on_error(error); });
        return;
      }
      case 42: {
        const auto& e = std::get<42>(event);
        const std::span<const std::uint8_t> bytes(e.data.data(), e.data.size());
        m.emit("on_data_channel_message",
               [&](L& l) { l.on_data_channel_message(bytes, e.from, e.is_binary, e.channel); });
        return;
      }
      case 43:
        return consumer_state(m, std::get<43>(std::move(event)));
      case 44:
        return consumer_state(m, std::get<44>(std::move(event)));
      case 45:
        return switch_room(m);
      case 53: {
        const auto& sample = std::get<53>(event);
        m.emit("on_transport_stats", [&](L& l) { l.on_transport_stats(sample); });
        return;
      }
      default:
        break;
    }
    MEETING_STORE_STATUS(RecordingStateChanged, recording_state, on_recording_state_changed)
    MEETING_PASS_JSON(RecordingStarted, on_recording_started)
    MEETING_PASS_JSON(RecordingStopped, on_recording_stopped)
    MEETING_STORE_STATUS(LivestreamStateChanged, livestream_state, on_livestream_state_changed)
    MEETING_PASS_JSON(LivestreamStarted, on_livestream_started)
    MEETING_PASS_JSON(LivestreamStopped, on_livestream_stopped)
    MEETING_STORE_STATUS(HlsStateChanged, hls_state, on_hls_state_changed)
    MEETING_PASS_JSON(HlsStarted, on_hls_started)
    MEETING_PASS_JSON(HlsStopped, on_hls_stopped)
    MEETING_STORE_STATUS(TranscriptionStateChanged, transcription_state,
                         on_transcription_state_changed)
    MEETING_PASS_JSON(ChatMessage, on_chat_message)
    MEETING_PASS_JSON(TopicMessages, on_topic_messages)
    MEETING_PASS_JSON(MediaRelayRequestReceived, on_media_relay_request_received)
    MEETING_PASS_JSON(MediaRelayRequestResponse, on_media_relay_request_response)
    MEETING_PASS_JSON(MediaRelayStarted, on_media_relay_started)
    MEETING_PASS_JSON(MediaRelayStopped, on_media_relay_stopped)
    MEETING_PASS_JSON(MediaRelayError, on_media_relay_error)
    MEETING_PASS_JSON(DataMessage, on_data)
    MEETING_PASS_JSON(AgentStateChanged, on_agent_state_changed)
    MEETING_PASS_JSON(AgentTranscript, on_agent_transcript)
    MEETING_PASS_JSON(AgentMetrics, on_agent_metrics)
    MEETING_PASS_JSON(AddCharacter, on_character_joined)
    MEETING_PASS_JSON(RemoveCharacter, on_character_left)
    MEETING_PASS_JSON(CharacterMessage, on_character_message)
    MEETING_PASS_JSON(CharacterStateChanged, on_character_state_changed)
#undef MEETING_PASS_JSON
#undef MEETING_STORE_STATUS
  }
};

Task<void> Meeting::handle_event(RoomEvent event) {
  Handlers::apply(*this, std::move(event));
  co_return;
}

}  // namespace teleop::room
