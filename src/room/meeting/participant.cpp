/*
 * Keeps one peer's streams, pin state and listeners behind a single guard, and turns each stream
 * or media change into listener calls. A change first updates the stored state, then notify copies
 * the listener list and calls each entry with the guard released, so callbacks can re-enter the
 * participant. Pause and resume change nothing here: they look the stream up and pass it on.
 * Statistics take a separate path, through the room client, and are filtered down to camera video.
 * Callbacks receive a handle from shared_from_this, so objects must come from make.
 */
#include "room/meeting/participant.hpp"

#include <exception>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "room/meeting/room_link.hpp"
#include "room/meeting/stream_stats.hpp"

namespace teleop::room {

namespace {
constexpr const char* kParticipantLogTarget = "zentrova::core::meeting";
}

Participant::Participant(ParticipantInit init)
    : id_(std::move(init.id)),
      display_name_(std::move(init.display_name)),
      mode_(std::move(init.mode)),
      meta_data_(std::move(init.meta_data)),
      device_(std::move(init.device)),
      room_client_(std::move(init.room_client)),
      is_local_(init.is_local),
      is_agent_(init.is_agent) {}

std::shared_ptr<Participant> Participant::make(ParticipantInit init) {
  // The constructor is private, so std::make_shared could not call it; the pointer made here is
  // also what later lets shared_from_this work.
  return std::shared_ptr<Participant>(new Participant(std::move(init)));
}

std::shared_ptr<Participant> Participant::make(std::string id, std::string display_name,
                                               std::string mode, std::optional<Json> meta_data,
                                               std::shared_ptr<RoomClientLink> room_client,
                                               bool is_agent, std::optional<Json> device) {
  // is_local keeps its default of false; a local participant has to come through the
  // ParticipantInit overload.
  ParticipantInit init;
  init.id = std::move(id);
  init.display_name = std::move(display_name);
  init.mode = std::move(mode);
  init.meta_data = std::move(meta_data);
  init.device = std::move(device);
  init.room_client = std::move(room_client);
  init.is_agent = is_agent;
  return make(std::move(init));
}

ParticipantPinState Participant::pin_state() const {
  // When the guard yields no value the caller gets a default pin state; the other getters fall
  // back likewise to an empty container, null or zero.
  return shared_.with([](const Shared& s) { return s.pin_state; }).value_or(ParticipantPinState{});
}

void Participant::set_pin_state(ParticipantPinState state) {
  (void)shared_.with([&](Shared& s) { s.pin_state = state; });
}

// The table is copied but the Stream objects are shared, so later additions and removals do not
// show in the result.
std::map<std::string, std::shared_ptr<Stream>> Participant::streams() const {
  return shared_.with([](const Shared& s) { return s.streams; })
      .value_or(std::map<std::string, std::shared_ptr<Stream>>{});
}

std::shared_ptr<Stream> Participant::stream(const std::string& key) const {
  return shared_
      .with([&](const Shared& s) -> std::shared_ptr<Stream> {
        const auto it = s.streams.find(key);
        return it == s.streams.end() ? nullptr : it->second;
      })
      .value_or(nullptr);
}

std::size_t Participant::listener_count() const {
  return shared_.with([](const Shared& s) { return s.listeners.size(); }).value_or(0);
}

// The copied handles keep each listener alive during a round of calls, even if clear_listeners
// runs meanwhile; such a listener still gets the call in progress.
std::vector<std::shared_ptr<ParticipantListener>> Participant::listener_snapshot() const {
  return shared_.with([](const Shared& s) { return s.listeners; })
      .value_or(std::vector<std::shared_ptr<ParticipantListener>>{});
}

// Runs on the caller's thread, in registration order. The operation text serves only the log line.
template <class Call>
void Participant::notify(const char* operation, const Call& call) {
  for (const auto& listener : listener_snapshot()) {
    try {
      call(*listener);
    } catch (const std::exception& e) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kParticipantLogTarget, "participant {} listener {} failed: {}", id_, operation,
                e.what());
    } catch (...) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kParticipantLogTarget, "participant {} listener {} failed", id_, operation);
    }
  }
}

void Participant::add_listener(std::shared_ptr<ParticipantListener> listener) {
  if (!listener) return;
  // The streams are copied and the listener registered under one lock, so a stream stored by
  // another thread cannot slip between the two steps unannounced.
  std::vector<std::shared_ptr<Stream>> present;
  (void)shared_.with([&](Shared& s) {
    present.reserve(s.streams.size());
    for (const auto& [key, stream] : s.streams) present.push_back(stream);
    s.listeners.push_back(listener);
  });
  auto self = shared_from_this();
  // Calls the new listener directly rather than through notify, which would announce the old
  // streams again to everyone registered earlier.
  for (const auto& stream : present) {
    try {
      listener->on_stream_enabled(stream, self);
    } catch (const std::exception& e) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kParticipantLogTarget, "participant {} listener on_stream_enabled failed: {}", id_,
                e.what());
    } catch (...) {
      listener_failures_.fetch_add(1);
      TLOG_WARN(kParticipantLogTarget, "participant {} listener on_stream_enabled failed", id_);
    }
  }
}

void Participant::clear_listeners() {
  std::vector<std::shared_ptr<ParticipantListener>> dropped;
  (void)shared_.with([&](Shared& s) { dropped.swap(s.listeners); });
  // Released here, outside the lock: a listener's destructor may call back in.
}

// A null stream is ignored, so the table holds no null entries. For a new key, operator[] creates
// an empty slot and the exchange hands back null.
void Participant::add_stream(const std::string& key, std::shared_ptr<Stream> stream) {
  if (!stream) return;
  // The replaced stream is released outside the lock.
  auto replaced = shared_.with([&](Shared& s) { return std::exchange(s.streams[key], stream); });
  auto self = shared_from_this();
  notify("on_stream_enabled", [&](ParticipantListener& l) { l.on_stream_enabled(stream, self); });
}

std::shared_ptr<Stream> Participant::remove_stream(const std::string& key) {
  auto removed = shared_
                     .with([&](Shared& s) -> std::shared_ptr<Stream> {
                       const auto it = s.streams.find(key);
                       if (it == s.streams.end()) return nullptr;
                       // The handle is moved out before the erase so that the stream outlives its
                       // table entry and can go to the listeners and the caller.
                       auto out = std::move(it->second);
                       s.streams.erase(it);
                       return out;
                     })
                     .value_or(nullptr);
  if (!removed) return nullptr;
  auto self = shared_from_this();
  notify("on_stream_disabled",
         [&](ParticipantListener& l) { l.on_stream_disabled(removed, self); });
  return removed;
}

// An unknown key is dropped silently, which covers a pause that arrives after the stream was
// removed.
void Participant::notify_stream_paused(const std::string& key) {
  auto found = stream(key);
  if (!found) return;
  auto self = shared_from_this();
  notify("on_stream_paused", [&](ParticipantListener& l) { l.on_stream_paused(found, self); });
}

void Participant::notify_stream_resumed(const std::string& key) {
  auto found = stream(key);
  if (!found) return;
  auto self = shared_from_this();
  notify("on_stream_resumed", [&](ParticipantListener& l) { l.on_stream_resumed(found, self); });
}

// The flag is stored before the listeners run, so one that reads video_enabled() inside the
// callback sees the new value. Kind "video" with enabled true sets only the video flag.
void Participant::set_media_state(const MediaStateData& state) {
  if (state.kind == "audio") audio_enabled_.store(state.enabled);
  if (state.kind == "video") video_enabled_.store(state.enabled);
  notify("on_media_status_changed",
         [&](ParticipantListener& l) { l.on_media_status_changed(state); });
}

Task<Json> Participant::stream_stats() {
  // These pointers refer to elements of entries, so entries must not be changed once kept is being
  // filled.
  std::vector<const TrackStatsEntry*> kept;
  std::vector<TrackStatsEntry> entries;
  if (is_local_) {
    if (!room_client_) co_return Json::array();
    entries = co_await room_stream_stats(*room_client_);
    for (const auto& e : entries) {
      if (e.direction == "outbound" && e.kind == "video" && !e.registry_flag) kept.push_back(&e);
    }
  } else {
    // Collects stream ids, not table keys, because the statistics are matched by track id below.
    std::set<std::string> camera_ids;
    for (const auto& [key, stream] : streams()) {
      if (stream->kind == engine::MediaKind::Video && !stream->is_share)
        camera_ids.insert(stream->id);
    }
    // With no camera stream there is nothing to match, so the room client is not asked.
    if (camera_ids.empty()) co_return Json::array();
    if (room_client_) {
      entries = co_await room_stream_stats(*room_client_);
      for (const auto& e : entries) {
        if (e.kind == "video" && camera_ids.count(e.track_id) != 0) kept.push_back(&e);
      }
    }
    // Also reached without a room client, since entries then stays empty.
    if (kept.empty()) {
      // No statistics yet: describe the camera streams themselves.
      Json out = Json::array();
      // The table is read afresh: streams may have come or gone while the coroutine was suspended,
      // so this list can differ from camera_ids.
      for (const auto& [key, stream] : streams()) {
        if (stream->kind != engine::MediaKind::Video || stream->is_share) continue;
        Json entry = Json::object();
        entry["streamId"] = stream->id;
        entry["consumerId"] = stream->consumer_id ? Json(*stream->consumer_id) : Json(nullptr);
        entry["kind"] = "video";
        entry["isShare"] = false;
        entry["key"] = key;
        out.push_back(std::move(entry));
      }
      co_return out;
    }
  }
  // A failure while writing gives JSON null, which a caller can tell from the empty array meaning
  // no tracks. Exceptions from fetching the statistics are outside this block and reach the
  // awaiting caller.
  try {
    co_return write_track_stats(kept);
  } catch (const std::exception&) {
    co_return Json(nullptr);
  }
}

// With entries a, b and c and except b, the result is a, c; an id that is not in the table
// excludes nothing.
std::vector<std::string> other_participant_ids(
    const std::map<std::string, std::shared_ptr<Participant>>& participants,
    const std::string& except) {
  std::vector<std::string> ids;
  ids.reserve(4);
  for (const auto& [id, participant] : participants) {
    if (id != except) ids.push_back(id);
  }
  return ids;
}

}  // namespace teleop::room
