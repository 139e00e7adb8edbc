// A peer of the meeting: the local participant (one per meeting) or a remote one. It
// holds the peer's identity, media flags and pin state, its remote streams by key (the
// consumer id) and the participant listeners the application registers.
//
// Every operation is safe from any thread: state sits behind a plain lock held only to
// copy or store, and listeners are called on a snapshot with no lock held, so a listener
// may call back into the participant. A listener that throws is counted and logged; the
// others are still called.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "room/meeting/stream.hpp"
#include "room/records/capabilities.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

class Participant;
class RoomClientLink;

// A record nothing in the room SDK sends yet; kept for the listener interface's order.
struct ParticipantExtraEvent {
  std::string name;
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// What a participant tells about its streams. Every operation does nothing by default;
// each call gets its own handles, which the listener may keep.
class ParticipantListener {
 public:
  virtual ~ParticipantListener() = default;
  virtual void on_stream_enabled(std::shared_ptr<Stream> /*stream*/,
                                 std::shared_ptr<Participant> /*participant*/) {}
  virtual void on_stream_disabled(std::shared_ptr<Stream> /*stream*/,
                                  std::shared_ptr<Participant> /*participant*/) {}
  virtual void on_stream_paused(std::shared_ptr<Stream> /*stream*/,
                                std::shared_ptr<Participant> /*participant*/) {}
  virtual void on_stream_resumed(std::shared_ptr<Stream> /*stream*/,
                                 std::shared_ptr<Participant> /*participant*/) {}
  virtual void on_media_status_changed(MediaStateData /*state*/) {}
  virtual void on_extra_event(ParticipantExtraEvent /*event*/) {}
};

struct ParticipantInit {
  std::string id;
  std::string display_name;
  std::string mode;  // the peer's mode text, empty when it gave none
  std::optional<Json> meta_data;
  std::optional<Json> device;
  std::shared_ptr<RoomClientLink> room_client;
  bool is_local = false;
  bool is_agent = false;
};

class Participant : public std::enable_shared_from_this<Participant> {
 public:
  // A remote participant (is_local false) from the peer's record.
  static std::shared_ptr<Participant> make(std::string id, std::string display_name,
                                           std::string mode, std::optional<Json> meta_data,
                                           std::shared_ptr<RoomClientLink> room_client,
                                           bool is_agent, std::optional<Json> device);
  static std::shared_ptr<Participant> make(ParticipantInit init);

  const std::string& id() const noexcept { return id_; }
  const std::string& display_name() const noexcept { return display_name_; }
  const std::string& mode() const noexcept { return mode_; }
  const std::optional<Json>& meta_data() const noexcept { return meta_data_; }
  const std::optional<Json>& device() const noexcept { return device_; }
  bool is_local() const noexcept { return is_local_; }
  bool is_agent() const noexcept { return is_agent_; }
  const std::shared_ptr<RoomClientLink>& room_client() const noexcept { return room_client_; }

  bool audio_enabled() const noexcept { return audio_enabled_.load(); }
  bool video_enabled() const noexcept { return video_enabled_.load(); }
  void set_audio_enabled(bool on) noexcept { audio_enabled_.store(on); }
  void set_video_enabled(bool on) noexcept { video_enabled_.store(on); }

  ParticipantPinState pin_state() const;
  // Replaces the pin state; tells nobody.
  void set_pin_state(ParticipantPinState state);

  // Copies of the stream table and of one entry.
  std::map<std::string, std::shared_ptr<Stream>> streams() const;
  std::shared_ptr<Stream> stream(const std::string& key) const;
  std::size_t listener_count() const;

  // Registers a listener; it first hears on_stream_enabled for every stream already
  // stored (table order), and every stream added later.
  void add_listener(std::shared_ptr<ParticipantListener> listener);
  void clear_listeners();

  // Stores the stream under `key` (a stream already there is replaced without a
  // disabled call) and tells every listener it is enabled.
  void add_stream(const std::string& key, std::shared_ptr<Stream> stream);
  // Removes the stream under `key` and tells every listener it is disabled; the removed
  // stream, or none when the key was not stored (then nobody is told).
  std::shared_ptr<Stream> remove_stream(const std::string& key);
  void notify_stream_paused(const std::string& key);
  void notify_stream_resumed(const std::string& key);
  // Kind "audio" or "video" (exactly) sets that flag; every kind is told to listeners.
  void set_media_state(const MediaStateData& state);

  // The statistics of this participant's camera video (share streams left out) as a JSON
  // array of per-track objects; a remote participant whose streams have no statistics
  // yet answers with descriptions of those streams instead.
  Task<Json> stream_stats();

  // Listener calls that ended by an exception, counted since creation.
  std::uint64_t listener_failures() const noexcept { return listener_failures_.load(); }

 private:
  explicit Participant(ParticipantInit init);

  std::vector<std::shared_ptr<ParticipantListener>> listener_snapshot() const;
  template <class Call>
  void notify(const char* operation, const Call& call);

  std::string id_;
  std::string display_name_;
  std::string mode_;
  std::optional<Json> meta_data_;
  std::optional<Json> device_;
  std::shared_ptr<RoomClientLink> room_client_;
  bool is_local_ = false;
  bool is_agent_ = false;

  std::atomic<bool> audio_enabled_{false};
  std::atomic<bool> video_enabled_{false};
  std::atomic<std::uint64_t> listener_failures_{0};

  // Never held over a call-out.
  struct Shared {
    std::map<std::string, std::shared_ptr<Stream>> streams;
    ParticipantPinState pin_state;
    std::vector<std::shared_ptr<ParticipantListener>> listeners;
  };
  mutable Guarded<Shared> shared_{"participant poisoned"};
};

// The ids of every entry of `participants` except `except`, in table order.
std::vector<std::string> other_participant_ids(
    const std::map<std::string, std::shared_ptr<Participant>>& participants,
    const std::string& except);

}  // namespace teleop::room
