// The meeting: the room SDK's application-level handle on one room.
//
// It owns the room client (through a RoomClientLink), the local participant, the remote
// participants, the pub-sub facility and realtime store, the meeting listeners and the
// receiving end of the room-event channel. Construction touches no network; join() starts
// the meeting event task and joins, leave() leaves.
//
// The event task applies room events one at a time, in order (handle_event): it brings
// the meeting's state up to date and then tells the listeners. State sits behind plain
// locks held only to copy or store; no lock is held while a listener runs, so a listener
// may read the meeting or register another listener. A listener that throws is counted
// (listener_failures) and logged, and handling goes on with the next listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "room/client/room_client.hpp"
#include "room/meeting/listener.hpp"
#include "room/meeting/participant.hpp"
#include "room/meeting/pubsub.hpp"
#include "room/meeting/room_link.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/cancellation.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room {

inline constexpr const char* kDefaultDisplayName = "Zentrova User";
inline constexpr const char* kDefaultPeerType = "normal";
// The room service's API, used when the configuration names no signalling base.
inline constexpr const char* kDefaultSignalingBaseUrl = "https://api.zentrova.io";

// Which room to join, as whom, through which room service: the settings a caller joins
// with, made once where the caller's configuration is read and carried unchanged to the
// meeting, which fills what is absent before its room client gets them.
struct JoinSettings {
  std::string token;                              // required; never logged
  std::string meeting_id;                         // required
  std::optional<std::string> participant_name;    // absent: "Zentrova User"
  std::optional<std::string> participant_id;      // absent: a random UUID v4
  std::optional<std::string> signaling_base_url;  // absent: kDefaultSignalingBaseUrl
};

// The join settings and the meeting's own choices.
struct MeetingConfig : JoinSettings {
  std::optional<std::string> peer_type;  // absent: "normal"; "agent" marks an agent
  // Spare options for the room client: handed to it unchanged, with no role in it yet.
  // This system's own caller leaves them absent.
  std::optional<std::string> extra_text_option;
  std::optional<VideoEncoderConfig> video_encoding_config;  // handed on unchanged
  // How much of each pub-sub topic's messages the meeting keeps for `PubSub::history`
  // (absent: the defaults). A caller that never reads the history keeps it small: it fills
  // to its bounds over the first minutes of a session and then stays there.
  std::optional<PubSubHistoryLimits> pubsub_history;
  std::optional<std::int32_t> extra_number_option;  // spare, like extra_text_option
  std::optional<Json> meta_data;     // join request "metaData"; the local participant's
  std::optional<Json> sdk_metadata;  // join request "sdkMetadata"
  std::optional<Json> device_info;   // join request "deviceInfo"
  std::shared_ptr<engine::LocalTrack> custom_audio_track;
  std::shared_ptr<engine::LocalTrack> custom_video_track;
  bool mic_enabled = false;     // honoured in CONFERENCE and SEND_AND_RECV only
  bool webcam_enabled = false;  // likewise
  bool auto_consume = true;
  bool extra_flag_a = false;  // spare flag for the room client, handed on unchanged; left false
  PreferredProtocol preferred_protocol = PreferredProtocol::UdpOverTcp;
  bool extra_flag_b = false;  // likewise
  MeetingMode mode = MeetingMode::SEND_AND_RECV;

  // Replaces sdk_metadata (builder style).
  MeetingConfig with_sdk_metadata(Json value) &&;
};

// True for CONFERENCE and SEND_AND_RECV.
bool mode_sends_media(MeetingMode mode) noexcept;
// True for every mode but SIGNALLING_ONLY.
bool mode_has_media(MeetingMode mode) noexcept;

// What the meeting hands its room client builder: the room client's configuration
// resolved from the meeting's (defaults filled, the mode applied), the spare options
// handed on unchanged, the application's own tracks and where the client runs.
struct RoomClientSetup {
  RoomClientConfig client;
  std::optional<std::string> extra_text_option;     // spare, as in MeetingConfig
  std::optional<std::int32_t> extra_number_option;  // spare, as in MeetingConfig
  bool always_on = true;                            // a spare flag, always given set
  bool extra_flag_a = false;                        // spare, as in MeetingConfig
  bool extra_flag_b = false;                        // spare, as in MeetingConfig
  std::shared_ptr<engine::LocalTrack> custom_audio_track;
  std::shared_ptr<engine::LocalTrack> custom_video_track;
  net::any_io_executor executor;  // where the room client's coroutines run
};

// A built room client: its link and the first receiver of its room-event channel.
struct RoomClientParts {
  std::shared_ptr<RoomClientLink> link;
  std::optional<RoomEvents::Receiver> events;
};
using RoomClientBuilder = std::function<Result<RoomClientParts, SdkError>(RoomClientSetup)>;

// The live room client over `setup` (RoomClient and its link).
Result<RoomClientParts, SdkError> make_live_room_client(RoomClientSetup setup);

// What a meeting is built with besides its configuration.
struct MeetingEnvironment {
  net::any_io_executor executor;  // the room runtime's executor
  std::shared_ptr<engine::PeerConnectionFactory> factory;
  // Builds the room client: make_live_room_client for a real room (live_environment()
  // sets it), a scripted one in tests. Required.
  RoomClientBuilder room_client_builder;
  // Deciphering the room configuration's ICE server list (empty: the room client reads
  // its environment), and further certificate authorities to trust (a PEM file).
  std::string ice_servers_key;
  std::string ice_servers_iv;
  std::string extra_ca_file;
};

// An environment whose meetings run a real room client on `executor` over `factory`.
inline MeetingEnvironment live_environment(net::any_io_executor executor,
                                           std::shared_ptr<engine::PeerConnectionFactory> factory) {
  MeetingEnvironment environment;
  environment.executor = std::move(executor);
  environment.factory = std::move(factory);
  environment.room_client_builder = make_live_room_client;
  return environment;
}

// Counters of the event task, for diagnostics and tests.
struct MeetingEventCounters {
  std::uint64_t handled = 0;            // events applied
  std::uint64_t lagged = 0;             // events lost because the task fell behind
  std::uint64_t listener_failures = 0;  // listener calls that threw
  std::uint64_t handler_failures = 0;   // events whose handling itself threw
};

class Meeting : public std::enable_shared_from_this<Meeting> {
 public:
  // Validates the configuration ("token is required", then "meeting_id is required", as
  // InvalidMeetingConfigError), fills defaults, builds the room client and the meeting.
  // Traces the span "Initializing the meeting" with the outcome.
  static Result<std::shared_ptr<Meeting>, SdkError> make(MeetingConfig config,
                                                         MeetingEnvironment environment);

  ~Meeting();
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  const std::string& meeting_id() const noexcept { return meeting_id_; }
  const std::shared_ptr<Participant>& local_participant() const noexcept { return local_; }
  const std::shared_ptr<PubSub>& pubsub() const noexcept { return pubsub_; }
  const std::shared_ptr<RealtimeStore>& realtime_store() const noexcept { return store_; }
  const std::shared_ptr<RoomClientLink>& room_client() const noexcept { return room_client_; }
  const RoomClientSetup& room_client_setup() const noexcept { return setup_; }
  const CancellationToken& cancel_token() const noexcept { return cancel_token_; }
  net::any_io_executor executor() const { return executor_; }

  // Copies of the remote participants table and of one entry.
  std::map<std::string, std::shared_ptr<Participant>> participants() const;
  std::shared_ptr<Participant> participant(const std::string& id) const;

  // Remembered room states (copies).
  std::optional<std::string> session_id() const;
  std::optional<std::string> recording_state() const;
  std::optional<std::string> livestream_state() const;
  std::optional<std::string> hls_state() const;
  std::optional<HlsUrl> hls_urls() const;
  std::optional<std::string> transcription_state() const;
  std::optional<std::string> whiteboard_url() const;
  std::optional<std::string> active_presenter_id() const;
  std::optional<std::string> active_speaker_id() const;

  // Registers a listener (after those already registered) and gives its id.
  std::uint64_t add_event_listener(std::shared_ptr<MeetingEventListener> listener);
  std::size_t listener_count() const;

  // Starts the meeting event task on the meeting's executor with the room-event
  // receiver. False when the receiver was taken already (a meeting has one task).
  bool spawn_event_task();
  // Applies one room event: the meeting's state first, then the listeners. Never fails.
  Task<void> handle_event(RoomEvent event);

  // Starts the event task, then joins the room.
  Task<Status<SdkError>> join();
  // Leaves the room (the room client's leave; its events reach the meeting as usual).
  Task<void> leave();
  // Ends the room client's connection at once and stops the event task (for an owner
  // whose leave did not finish in its time). The meeting takes no more events after it.
  Task<void> abort();

  MeetingEventCounters event_counters() const;

 private:
  Meeting() = default;
  struct Handlers;  // the event handlers, one per group of room events
  friend struct Handlers;
  friend Task<void> meeting_event_loop(RoomEvents::Receiver, CancellationToken,
                                       std::shared_ptr<Meeting>);

  // Calls `call(listener)` on a snapshot of the listeners, in registration order; a call
  // that throws is counted and logged under `operation`.
  template <class Call>
  void emit(const char* operation, const Call& call);

  std::string meeting_id_;
  RoomClientSetup setup_;
  net::any_io_executor executor_;
  std::shared_ptr<RoomClientLink> room_client_;
  std::shared_ptr<Participant> local_;
  std::shared_ptr<PubSub> pubsub_;
  std::shared_ptr<RealtimeStore> store_;
  CancellationToken cancel_token_;

  // Any thread (the getters); written by the event task. Never two of these locks at once.
  using ParticipantTable = std::map<std::string, std::shared_ptr<Participant>>;
  mutable Guarded<ParticipantTable> participants_{"meeting participants poisoned"};

  struct States {
    std::optional<std::string> session_id;
    std::optional<std::string> recording_state;
    std::optional<std::string> transcription_state;
    std::optional<std::string> livestream_state;
    std::optional<std::string> hls_state;
    std::optional<HlsUrl> hls_urls;
    std::optional<std::string> whiteboard_url;
    std::optional<std::string> active_presenter_id;
    std::int64_t reserved_counter = 0;
    std::optional<std::string> active_speaker_id;
  };
  mutable Guarded<States> states_{"meeting states poisoned"};

  using ListenerList = std::vector<std::pair<std::uint64_t, std::shared_ptr<MeetingEventListener>>>;
  mutable Guarded<ListenerList> listeners_{"meeting listeners poisoned"};
  std::atomic<std::uint64_t> next_listener_id_{1};

  Guarded<std::optional<RoomEvents::Receiver>> receiver_{"meeting event receiver poisoned"};

  std::atomic<std::uint64_t> handled_{0};
  std::atomic<std::uint64_t> lagged_{0};
  std::atomic<std::uint64_t> listener_failures_{0};
  std::atomic<std::uint64_t> handler_failures_{0};
};

// The meeting event task: applies each event of `receiver` with handle_event until the
// token is cancelled or the channel ends; a lag is logged and counted.
Task<void> meeting_event_loop(RoomEvents::Receiver receiver, CancellationToken token,
                              std::shared_ptr<Meeting> meeting);

// The room switch task, started when an entry decision names another room: when the
// switch can run, forgets the old room's consumers, has the meeting remove every remote
// participant (a SwitchRoom room event) and switches; an impossible switch leaves the
// current room as it is. Outcomes are only logged.
Task<void> switch_room_task(std::shared_ptr<RoomClientLink> room_client,
                            std::string target_room_id);

}  // namespace teleop::room
