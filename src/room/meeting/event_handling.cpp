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

constexpr const char* kEventHandlingLogTarget = "zentrova::core::meeting";

// The member as text when it is a string, else the empty text.
std::string member_text(const Json& data, const char* key) {
  if (!data.is_object()) return {};
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The key is always present: without an id the result is {"activePresenterId": null}, so listeners
// can tell "nobody presents" from a missing field.
Json presenter_object(const std::optional<std::string>& id) {
  Json out = Json::object();
  out["activePresenterId"] = id ? Json(*id) : Json(nullptr);
  return out;
}

// The call operators of all `Fs` as one overload set, for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// This deduction guide lets Overloaded{...} work out its template arguments from the lambdas it is
// given.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Forgets what the peer registry holds for the stream's track.
void forget_stream(const std::shared_ptr<Stream>& stream) {
  // A stream with an empty id is skipped, in line with new_consumer, which registers nothing under
  // an empty track id.
  if (stream && !stream->id.empty()) peer_registry_remove(stream->id);
}

}  // namespace

// Copies the listener pointers under the lock and calls them after it is released, so a listener
// may add or remove listeners from inside its callback without blocking on that lock. The snapshot
// also fixes who hears the event: a listener removed during the round is kept alive and still
// called, and one added during the round waits for the next event.
template <class Call>
void Meeting::emit(const char* operation, const Call& call) {
  std::vector<std::shared_ptr<MeetingEventListener>> snapshot;
  (void)listeners_.with([&](const ListenerList& listeners) {
    snapshot.reserve(listeners.size());
    for (const auto& [id, listener] : listeners) snapshot.push_back(listener);
  });
  for (const auto& listener : snapshot) {
    try {
      call(*listener);
    } catch (const std::exception& e) {
      // A listener that throws is counted and logged, and the loop goes on, so one failing
      // listener does not keep the event from the others.
      listener_failures_.fetch_add(1);
      TLOG_WARN(kEventHandlingLogTarget, "meeting listener {} failed: {}", operation, e.what());
    } catch (...) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kEventHandlingLogTarget, "meeting listener {} failed", operation);
    }
  }
}

// The event handlers as static functions over a Meeting. Being a nested type gives them access to
// the meeting's private members. apply() picks the handler, and the handlers change state through
// set_state or the participant table and then report through emit.
struct Meeting::Handlers {
  // The pointer to member selects which field of States is written, so one function serves them
  // all. An empty optional clears the field.
  template <class T>
  static void set_state(Meeting& m, std::optional<T> States::*field, std::optional<T> value) {
    // The replaced value is released outside the lock.
    auto old = m.states_.with([&](States& s) { return std::exchange(s.*field, std::move(value)); });
  }

  // Shared ending for a participant who is already out of the table, used by peer_closed and
  // switch_room. The participant's own listeners are dropped first, then the registry entries of
  // its streams, and the meeting's listeners hear of it last.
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
    // Only the exact text "agent" makes an agent; a peer without a type is an ordinary
    // participant.
    const bool agent = peer.peer_type && *peer.peer_type == "agent";
    auto p =
        Participant::make(peer.id, peer.display_name.value_or(""), peer.mode.value_or(""),
                          std::move(peer.meta_data), m.room_client_, agent, std::move(peer.device));
    // The replaced entry is released outside the lock.
    auto replaced =
        m.participants_.with([&](ParticipantTable& t) { return std::exchange(t[p->id()], p); });
    // The participant is in the table by now, so a listener that looks up the id from inside its
    // callback finds it.
    if (agent) {
      m.emit("on_agent_joined", [&](MeetingEventListener& l) { l.on_agent_joined(p); });
    } else {
      m.emit("on_participant_joined", [&](MeetingEventListener& l) { l.on_participant_joined(p); });
    }
  }

  // Finds and erases the entry in one hold of the lock, so of two closings for the same peer only
  // one gets the participant and reports it. The pointer moved out of the table keeps the
  // participant alive while listeners are told.
  static void peer_closed(Meeting& m, room_event::PeerClosed&& e) {
    auto removed = m.participants_
                       .with([&](ParticipantTable& t) -> std::shared_ptr<Participant> {
                         const auto it = t.find(e.peer_id);
                         if (it == t.end()) return nullptr;
                         auto out = std::move(it->second);
                         t.erase(it);
                         return out;
                       })
                       .value_or(nullptr);
    if (!removed) return;
    participant_left(m, removed, e.reason);
  }

  // Turns a consumer into a Stream and hands it to the participant who owns it. Facts about a
  // video track go into the peer registry first, then the stream is built and attached, and a
  // screen share finally updates the presenter.
  static void new_consumer(Meeting& m, room_event::NewConsumer&& e) {
    auto& c = e.consumer;
    TLOG_DEBUG(kEventHandlingLogTarget, "AddConsumer: peer={} kind={} consumer={}", c.peer_id,
               c.kind, c.id);
    // Only a JSON boolean true under "share" counts. A missing key, the text "true" or the number
    // 1 all leave this false.
    bool share = false;
    if (c.app_data && c.app_data->is_object()) {
      const auto it = c.app_data->find("share");
      share = it != c.app_data->end() && it->is_boolean() && it->get<bool>();
    }
    // The registry is filled before add_stream makes the stream visible, so the share flag and
    // layers can be looked up as soon as the participant has it. Other kinds and consumers without
    // a track register nothing.
    if (c.kind == "video" && e.track) {
      const std::string key = e.track->id();
      if (!key.empty()) {
        peer_registry_set_share(key, share);
        if (c.rtp_parameters.is_object()) {
          const auto enc = c.rtp_parameters.find("encodings");
          if (enc != c.rtp_parameters.end() && enc->is_array()) {
            auto layers = collect_encodings(*enc);
            // The emptiness check is needed because front() on an empty vector is undefined.
            if (!layers.empty()) peer_registry_set_layers(key, layers.front().rid, layers);
          }
        }
      }
    }
    Stream built = Stream::make(e.track);
    // The with_ functions are called on the moved stream and give back the result, so each one has
    // to be assigned to built again before the next step.
    built = std::move(built).with_consumer(c.id, m.room_client_);
    built.is_share = share;
    // Absent app data is stored as JSON null.
    built = std::move(built).with_app_data(c.app_data ? *c.app_data : Json(nullptr));
    built.producer_id = c.producer_id;
    built = std::move(built).with_header_extensions(c.rtp_parameters);
    auto stream = std::make_shared<Stream>(std::move(built));

    if (auto owner = m.participant(c.peer_id)) {
      // The consumer id is the key here, and consumer_closed uses the same id to find the stream
      // again.
      owner->add_stream(c.id, stream);
    } else {
      TLOG_WARN(kEventHandlingLogTarget,
                "consumer {} names peer {}, who is not in the participant list — the {} track "
                "is dropped",
                c.id, c.peer_id, c.kind);
      // No participant holds this stream, so no later closing would reach it; the registry entries
      // made above are therefore taken back at once.
      forget_stream(stream);
    }
    if (share) {
      // The latest share wins: its peer replaces whoever was remembered as presenter before.
      set_state(m, &States::active_presenter_id, std::optional<std::string>(c.peer_id));
      m.emit("on_presenter_changed",
             [&](MeetingEventListener& l) { l.on_presenter_changed(presenter_object(c.peer_id)); });
    }
  }

  // Removes a consumer's stream from its participant and, if that stream was the current
  // presenter's share, clears the presenter.
  static void consumer_closed(Meeting& m, room_event::ConsumerClosed&& e) {
    std::optional<std::string> presenter_to_clear;
    const auto close_on = [&](const std::string& id, const std::shared_ptr<Participant>& p) {
      // The share flag must be read before remove_stream, since afterwards the participant no
      // longer has the stream to ask.
      if (auto s = p->stream(e.consumer_id); s && s->is_share) presenter_to_clear = id;
      forget_stream(p->remove_stream(e.consumer_id));
    };
    if (!e.peer_id.empty()) {
      if (auto p = m.participant(e.peer_id)) close_on(e.peer_id, p);
    } else {
      // Without a peer id the owner is unknown, so the consumer id is tried on every participant.
      for (const auto& [id, p] : m.participants()) close_on(id, p);
    }
    if (!presenter_to_clear) return;
    // Comparing and clearing happen in one hold of the lock, so a newer presenter is not wiped.
    // For example, A shares, then B shares, and the id becomes B; when A's share closes, B differs
    // from A, nothing is cleared and no listener is called.
    const bool cleared = m.states_
                             .with([&](States& s) {
                               if (s.active_presenter_id != presenter_to_clear) return false;
                               s.active_presenter_id.reset();
                               return true;
                             })
                             .value_or(false);
    if (!cleared) return;
    m.emit("on_presenter_changed", [&](MeetingEventListener& l) {
      l.on_presenter_changed(presenter_object(std::nullopt));
    });
  }

  // The event's template index decides the direction at compile time: index 4 turns the local
  // stream on, any other turns it off. One body thus serves both the NewProducer and the
  // ProducerClosed handlers in apply().
  template <std::size_t I>
  static void local_producer(Meeting& m, room_event::ProducerEvent<I>&& e) {
    constexpr bool enabled = I == 4;
    if constexpr (enabled) {
      TLOG_DEBUG(kEventHandlingLogTarget, "AddProducer: local producer_id={} kind={}",
                 e.producer_id, e.kind);
    } else {
      TLOG_DEBUG(kEventHandlingLogTarget, "RemoveProducer: local producer_id={} kind={}",
                 e.producer_id, e.kind);
    }
    // A kind other than audio or video changes neither flag but is still reported to the listeners
    // below.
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

  // Index 43 means paused and any other index resumed, again settled at compile time. Only the
  // participant is notified; no meeting listener is called from here, and an unknown peer is
  // ignored.
  template <std::size_t I>
  static void consumer_state(Meeting& m, room_event::ConsumerStateEvent<I>&& e) {
    constexpr bool paused = I == 43;
    if constexpr (paused) {
      TLOG_DEBUG(kEventHandlingLogTarget, "ConsumerPaused: consumer={} peer={}", e.consumer_id,
                 e.peer_id);
    } else {
      TLOG_DEBUG(kEventHandlingLogTarget, "ConsumerResumed: consumer={} peer={}", e.consumer_id,
                 e.peer_id);
    }
    auto p = m.participant(e.peer_id);
    if (!p) return;
    if constexpr (paused) {
      p->notify_stream_paused(e.consumer_id);
    } else {
      p->notify_stream_resumed(e.consumer_id);
    }
  }

  // Empties the table of everyone but the local participant and reports each one as having left
  // with the reason SwitchRoom.
  static void switch_room(Meeting& m) {
    const std::string local_id = m.local_->id();
    std::vector<std::shared_ptr<Participant>> removed;
    (void)m.participants_.with([&](ParticipantTable& t) {
      // The ids are gathered before the loop because erasing from the table while walking it would
      // invalidate the iterator in use. find() needs no check for the end, as the ids come from
      // this same table under the same lock.
      for (const auto& id : other_participant_ids(t, local_id)) {
        const auto it = t.find(id);
        removed.push_back(std::move(it->second));
        t.erase(it);
      }
    });
    // This runs after the table's lock is released, because participant_left calls listeners and
    // they may want to read the participants.
    for (const auto& p : removed) participant_left(m, p, LeaveReason::SwitchRoom);
  }

  static void realtime_store(Meeting& m, const Json& data) {
    const std::string key = member_text(data, "key");
    // A missing or non-text value stays an empty optional, which keeps it distinct from a value
    // that is the empty text.
    std::optional<std::string> value;
    if (data.is_object()) {
      const auto it = data.find("value");
      if (it != data.end() && it->is_string()) value = it->get<std::string>();
    }
    const std::string updated_by = member_text(data, "updatedBy");
    // The store's own subscribers are notified before the meeting's listeners, with the same key,
    // value and author.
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
    // When no state can be read, a default-built pin state is used, so the participant's earlier
    // pin state is replaced rather than kept.
    const ParticipantPinState pin =
        read_pin_state(std::move(state)).value_or(ParticipantPinState{});
    // The local participant is checked first and updated through local_; other ids are looked up
    // among the participants.
    if (peer_id == m.local_->id()) {
      m.local_->set_pin_state(pin);
    } else if (auto p = m.participant(peer_id)) {
      p->set_pin_state(pin);
    }
    // The listeners get the notification as it came, even when its peer is not known here.
    m.emit("on_pin_state_changed", [&](MeetingEventListener& l) { l.on_pin_state_changed(data); });
  }

  static void device_request(Meeting& m, const Json& data, bool webcam) {
    std::optional<std::string> requester;
    if (data.is_object()) {
      auto it = data.find("peerId");
      // participantId is consulted only when the peerId key is absent. With {"peerId": 7,
      // "participantId": "b"} the number is found first, is not text, and the request goes out
      // without a requester.
      if (it == data.end()) it = data.find("participantId");
      if (it != data.end() && it->is_string()) requester = it->get<std::string>();
    }
    // shared_from_this throws unless the meeting is already owned by a shared_ptr, so a meeting
    // must not be handled as a plain local object.
    DeviceRequest request{requester, m.shared_from_this(), webcam};
    if (webcam) {
      m.emit("on_webcam_requested",
             [&](MeetingEventListener& l) { l.on_webcam_requested(request); });
    } else {
      m.emit("on_mic_requested", [&](MeetingEventListener& l) { l.on_mic_requested(request); });
    }
  }

  static void entry_responded(Meeting& m, room_event::EntryResponded&& e) {
    // An answer without a session id leaves the remembered one in place.
    if (e.session_id) set_state(m, &States::session_id, e.session_id);
    // A switch starts only when the answer names a room other than this meeting's. The task is
    // spawned detached, so this handler neither waits for it nor sees its result, and the
    // listeners below may be called before the switch is complete.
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

  // A notification handed on to the listeners unchanged.
  static void pass_json(Meeting& m, const char* operation, void (MeetingEventListener::*call)(Json),
                        const Json& data) {
    // The callback takes its Json by value, so every listener gets its own copy and cannot alter
    // what the next one receives.
    m.emit(operation, [&](MeetingEventListener& l) { (l.*call)(data); });
  }

  // A state text remembered in `field`, then handed on to the listeners.
  static void store_status(Meeting& m, const char* operation,
                           std::optional<std::string> States::*field,
                           void (MeetingEventListener::*call)(std::string),
                           const std::string& status) {
    // The text is stored as it came, so an empty status counts as a present, empty value and not
    // as an unset field.
    set_state(m, field, std::optional<std::string>(status));
    m.emit(operation, [&](MeetingEventListener& l) { (l.*call)(status); });
  }

  // One handler per kind of room event: a kind added to RoomEvent without a handler here
  // does not compile.
  static void apply(Meeting& m, RoomEvent&& event) {
    namespace ev = room_event;
    using L = MeetingEventListener;
    // Visiting the moved variant hands each lambda its event as an rvalue, which lets the handlers
    // move parts out of it. The event itself lives until apply() returns, so the lambdas given to
    // emit can safely refer to it.
    std::visit(
        Overloaded{
            [&](ev::NewPeer&& e) { new_peer(m, std::move(e)); },
            [&](ev::PeerClosed&& e) { peer_closed(m, std::move(e)); },
            [&](ev::NewConsumer&& e) { new_consumer(m, std::move(e)); },
            [&](ev::ConsumerClosed&& e) { consumer_closed(m, std::move(e)); },
            [&](ev::NewProducer&& e) { local_producer(m, std::move(e)); },
            [&](ev::ProducerClosed&& e) { local_producer(m, std::move(e)); },
            [&](ev::RoomJoined&&) {
              Json data = Json::object();
              data["localParticipantId"] = m.local_->id();
              m.emit("on_meeting_joined", [&](L& l) { l.on_meeting_joined(data); });
            },
            [&](ev::RoomLeft&&) {
              m.emit("on_meeting_left", [&](L& l) { l.on_meeting_left(Json(nullptr)); });
              // The token is cancelled after the listeners have heard on_meeting_left, so
              // coroutines waiting on it are woken only once that round is over.
              m.cancel_token_.cancel();
            },
            [&](ev::MeetingStateChanged&& e) {
              m.emit("on_meeting_state_changed",
                     [&](L& l) { l.on_meeting_state_changed(e.state); });
            },
            [&](ev::ActiveSpeaker&& e) {
              // The speaker's peer id is itself an optional, so an event that names no speaker
              // clears the remembered id.
              set_state(m, &States::active_speaker_id, e.speaker.peer_id);
              m.emit("on_speaker_changed", [&](L& l) { l.on_speaker_changed(e.speaker); });
            },
            [&](ev::ParticipantMediaStateChanged&& e) {
              // The change goes to the participant alone; an unknown peer is ignored and no
              // meeting listener is called.
              if (auto p = m.participant(e.state.peer_id)) p->set_media_state(e.state);
            },
            [](ev::ConsumerLayersChanged&&) {},  // layer changes are not followed
            [&](ev::RecordingStateChanged&& e) {
              store_status(m, "on_recording_state_changed", &States::recording_state,
                           &L::on_recording_state_changed, e.status);
            },
            [&](ev::RecordingStarted&& e) {
              pass_json(m, "on_recording_started", &L::on_recording_started, e.data);
            },
            [&](ev::RecordingStopped&& e) {
              pass_json(m, "on_recording_stopped", &L::on_recording_stopped, e.data);
            },
            [&](ev::LivestreamStateChanged&& e) {
              store_status(m, "on_livestream_state_changed", &States::livestream_state,
                           &L::on_livestream_state_changed, e.status);
            },
            [&](ev::LivestreamStarted&& e) {
              pass_json(m, "on_livestream_started", &L::on_livestream_started, e.data);
            },
            [&](ev::LivestreamStopped&& e) {
              pass_json(m, "on_livestream_stopped", &L::on_livestream_stopped, e.data);
            },
            [&](ev::HlsStateChanged&& e) {
              store_status(m, "on_hls_state_changed", &States::hls_state, &L::on_hls_state_changed,
                           e.status);
            },
            [&](ev::HlsStarted&& e) { pass_json(m, "on_hls_started", &L::on_hls_started, e.data); },
            [&](ev::HlsStopped&& e) { pass_json(m, "on_hls_stopped", &L::on_hls_stopped, e.data); },
            [&](ev::HlsPlayableStateChanged&& e) {
              // Addresses that cannot be read leave the stored ones unchanged, and the listeners
              // still receive the raw data.
              if (auto urls = read_hls_url(Json(e.data)))
                set_state(m, &States::hls_urls, std::optional<HlsUrl>(std::move(urls).value()));
              m.emit("on_hls_playable_state_changed",
                     [&](L& l) { l.on_hls_playable_state_changed(e.data); });
            },
            [&](ev::WhiteboardStarted&& e) {
              // Only a text "url" replaces the stored one. The listeners are told of the start in
              // either case.
              if (e.data.is_object()) {
                const auto it = e.data.find("url");
                if (it != e.data.end() && it->is_string())
                  set_state(m, &States::whiteboard_url,
                            std::optional<std::string>(it->get<std::string>()));
              }
              m.emit("on_whiteboard_started", [&](L& l) { l.on_whiteboard_started(e.data); });
            },
            [&](ev::WhiteboardStopped&& e) {
              // The empty optional clears the stored address, so it does not outlast the
              // whiteboard.
              set_state(m, &States::whiteboard_url, std::optional<std::string>());
              m.emit("on_whiteboard_stopped", [&](L& l) { l.on_whiteboard_stopped(e.data); });
            },
            [&](ev::TranscriptionStateChanged&& e) {
              store_status(m, "on_transcription_state_changed", &States::transcription_state,
                           &L::on_transcription_state_changed, e.status);
            },
            [&](ev::TranscriptionText&& e) {
              m.emit("on_transcription_text", [&](L& l) { l.on_transcription_text(e.text); });
            },
            [&](ev::ChatMessage&& e) {
              pass_json(m, "on_chat_message", &L::on_chat_message, e.data);
            },
            [&](ev::PubsubMessage&& e) { m.pubsub_->dispatch(e.message); },
            [&](ev::TopicMessages&& e) {
              pass_json(m, "on_topic_messages", &L::on_topic_messages, e.data);
            },
            [&](ev::RealtimeStoreValueChanged&& e) { realtime_store(m, e.data); },
            [&](ev::PinStateChanged&& e) { pin_state(m, e.data); },
            [&](ev::MediaRelayRequestReceived&& e) {
              pass_json(m, "on_media_relay_request_received", &L::on_media_relay_request_received,
                        e.data);
            },
            [&](ev::MediaRelayRequestResponse&& e) {
              pass_json(m, "on_media_relay_request_response", &L::on_media_relay_request_response,
                        e.data);
            },
            [&](ev::MediaRelayStarted&& e) {
              pass_json(m, "on_media_relay_started", &L::on_media_relay_started, e.data);
            },
            [&](ev::MediaRelayStopped&& e) {
              pass_json(m, "on_media_relay_stopped", &L::on_media_relay_stopped, e.data);
            },
            [&](ev::MediaRelayError&& e) {
              pass_json(m, "on_media_relay_error", &L::on_media_relay_error, e.data);
            },
            [&](ev::MicRequested&& e) { device_request(m, e.data, false); },
            [&](ev::WebcamRequested&& e) { device_request(m, e.data, true); },
            [&](ev::EntryRequested&& e) {
              const std::string id = member_text(e.data, "id");
              const std::string name = member_text(e.data, "name");
              // The responder carries the id of the one asking and the room client, which gives a
              // listener what it needs to answer the request.
              EntryResponder responder{id, m.room_client_};
              m.emit("on_entry_requested",
                     [&](L& l) { l.on_entry_requested(id, name, responder); });
            },
            [&](ev::EntryResponded&& e) { entry_responded(m, std::move(e)); },
            [&](ev::Reserved40&& e) {
              // This kind of event reaches the listeners as on_error, with its text and extra data
              // carried over.
              MeetingError error{e.text, e.extra, 0, 0};
              m.emit("on_error", [&](L& l) { l.on_error(error); });
            },
            [&](ev::DataMessage&& e) { pass_json(m, "on_data", &L::on_data, e.data); },
            [&](ev::DataChannelMessage&& e) {
              // The span only views the event's buffer and copies nothing. A listener that wants
              // the bytes after its callback returns has to copy them.
              const std::span<const std::uint8_t> bytes(e.data.data(), e.data.size());
              m.emit("on_data_channel_message", [&](L& l) {
                l.on_data_channel_message(bytes, e.from, e.is_binary, e.channel);
              });
            },
            [&](ev::ConsumerPaused&& e) { consumer_state(m, std::move(e)); },
            [&](ev::ConsumerResumed&& e) { consumer_state(m, std::move(e)); },
            [&](ev::SwitchRoom&&) { switch_room(m); },
            [&](ev::AgentStateChanged&& e) {
              pass_json(m, "on_agent_state_changed", &L::on_agent_state_changed, e.data);
            },
            [&](ev::AgentTranscript&& e) {
              pass_json(m, "on_agent_transcript", &L::on_agent_transcript, e.data);
            },
            [&](ev::AgentMetrics&& e) {
              pass_json(m, "on_agent_metrics", &L::on_agent_metrics, e.data);
            },
            [&](ev::AddCharacter&& e) {
              pass_json(m, "on_character_joined", &L::on_character_joined, e.data);
            },
            [&](ev::RemoveCharacter&& e) {
              pass_json(m, "on_character_left", &L::on_character_left, e.data);
            },
            [&](ev::CharacterMessage&& e) {
              pass_json(m, "on_character_message", &L::on_character_message, e.data);
            },
            [&](ev::CharacterStateChanged&& e) {
              pass_json(m, "on_character_state_changed", &L::on_character_state_changed, e.data);
            },
            [&](ev::TransportBitrate&& e) {
              // The event itself is the payload, so the listener gets it without a conversion.
              m.emit("on_transport_stats", [&](L& l) { l.on_transport_stats(e); });
            },
        },
        std::move(event));
  }
};

// Takes the event by value so that the coroutine frame owns it. Nothing here suspends: the state
// change and the listener calls are finished when the task completes, so awaiting one event before
// passing the next keeps them in order. Only a room switch started by entry_responded runs on
// beyond it.
Task<void> Meeting::handle_event(RoomEvent event) {
  Handlers::apply(*this, std::move(event));
  co_return;
}

}  // namespace teleop::room
