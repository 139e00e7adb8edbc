// The room client: this SDK's client of one room on the selective forwarding unit.
//
// The meeting builds exactly one per meeting (RoomClient::create) and shares it with the
// three message loops, the transport and data-channel handlers and the room transport
// adapter. Its state sits in five areas, each a struct that owns its part: the connection
// (signalling, the join's credentials, spans and once-only flags, the loops' token), the
// transports (device, send and receive transport with their parameters and negotiation),
// the producers, the consumers and the data (data producers, lanes, data consumers). The
// client's public surface is its operations; the steps behind them are private, reached by
// tests through one door (RoomClientTestDoor, tests/room/client/test_door.hpp), and the
// areas only by the client's own code and by tests (RoomClientAreas).
//
// Threading: every coroutine here runs on the room runtime's main strand, which owns the
// areas: a step reads and writes them directly, and nothing else runs between two of its
// suspensions. Engine callbacks arrive on engine threads: they only push into thread-safe
// queues, emit room events or hop onto the runtime. What any thread may call (send_data,
// data_queue_stats, loop_token, set_lane_path_listener, emit) touches only state behind a
// Guarded lock, an atomic or a thread-safe queue. The few async locks that serialise a
// multi-step exchange across suspensions, and their order, are written where they are
// declared (ClientTransports).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/environment.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/api/data_channel.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "engine/api/remote_track.hpp"
#include "engine/api/rtp_sender.hpp"
#include "engine/api/webrtc_error.hpp"
#include "room/client/consumer.hpp"
#include "room/client/data_consumer.hpp"
#include "room/client/data_lanes.hpp"
#include "room/client/data_producer.hpp"
#include "room/client/lane_path.hpp"
#include "room/client/producer.hpp"
#include "room/records/capabilities.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/async_mutex.hpp"
#include "room/runtime/async_queue.hpp"
#include "room/runtime/broadcast.hpp"
#include "room/runtime/cancellation.hpp"
#include "room/runtime/runtime.hpp"
#include "room/sdp/device.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/signaling/protoo_client.hpp"
#include "room/signaling/protoo_message.hpp"
#include "room/signaling/vocabulary.hpp"
#include "room/tracer/room_events.hpp"
#include "room/tracer/trace_types.hpp"

namespace teleop::room {

// Log targets of the room client.
inline constexpr std::string_view kRoomClientTarget = "zentrova::room_client";
inline constexpr std::string_view kRoomClientServicesTarget = "zentrova::room_client::services";
inline constexpr std::string_view kRoomClientMediaTarget = "zentrova::room_client::media";
inline constexpr std::string_view kMessageLoopTarget = "zentrova::room_client::message_loop";

// Requests whose answer nobody needs (closeProducer, and the close of a leave) are waited
// for at most this long: a forwarding unit that stopped answering cannot hold a leave.
inline constexpr std::chrono::seconds kClosingRequestTimeout{2};
// How long a leave or a room switch waits for the engine to report the data producers'
// channels closed, all of them together, so that what they queued goes out first (a room
// that has already torn the transports down never answers; the transports' own close ends
// the channels then anyway).
inline constexpr std::chrono::milliseconds kDataChannelsCloseWait{250};

// ---------------------------------------------------------------------------------------
// Small companions

// An engine error as the room SDK reports it: the engine's generic kind becomes Other,
// every other kind RtcError, the text unchanged.
SdkError to_sdk_error(const engine::WebRtcError& error);

enum class MeetingMode : std::uint8_t {
  CONFERENCE = 0,
  VIEWER = 1,
  SEND_AND_RECV = 2,
  RECV_ONLY = 3,
  SIGNALLING_ONLY = 4,
};
// "CONFERENCE" ... "SIGNALLING_ONLY".
std::string_view meeting_mode_text(MeetingMode mode) noexcept;
// Exactly one of the five names (case-sensitive), else none.
std::optional<MeetingMode> meeting_mode_from_text(std::string_view text) noexcept;

enum class PreferredProtocol : std::uint8_t { UdpOverTcp = 0, UdpOnly = 1, TcpOnly = 2 };
std::string_view preferred_protocol_text(PreferredProtocol protocol) noexcept;

// The spelling "Recieve" is the one the trace records carry.
enum class TransportDirection : std::uint8_t { Send = 0, Recieve = 1 };
std::string_view transport_direction_text(TransportDirection direction) noexcept;

// The join's second argument.
struct JoinCredentials {
  std::string room_id;
  std::string token;  // Authorization of the configuration request, secret of the URL
  MeetingMode mode = MeetingMode::CONFERENCE;
};

// A room to switch to, stored ahead of RoomClient::switching_room.
struct PendingSwitch {
  std::string room_id;
  std::string token;
  std::string mode;  // the text form of a MeetingMode
};

// The encoder preset of published video: preset 0..12, layer 0..2 (0 is the highest).
struct VideoEncoderConfig {
  std::uint8_t preset = 0;
  std::uint8_t layer = 0;
};

// What the meeting hands the room client at construction.
struct RoomClientConfig {
  std::string peer_id;
  std::string display_name;
  std::string signaling_base_url;  // base of the room-configuration request
  std::string peer_type;           // sent as "normal" when empty
  std::optional<VideoEncoderConfig> video_encoder_config;
  std::optional<Json> meta_data;
  std::optional<Json> sdk_metadata;
  std::optional<Json> device_info;
  bool can_produce = false;
  bool can_consume = false;
  bool mic_enabled = false;
  bool webcam_enabled = false;
  bool auto_consume = true;
  PreferredProtocol preferred_protocol = PreferredProtocol::UdpOverTcp;
  std::shared_ptr<engine::PeerConnectionFactory> engine;

  // The room of the first join and the mode of the room state.
  JoinCredentials credentials;

  // Deciphering the configuration's ICE server list: a 32-character AES-256 key and a
  // 16-character initialisation vector. Empty: taken from ZENTROVA_ICE_SERVERS_KEY and
  // ZENTROVA_ICE_SERVERS_IV; without either an enciphered list fails the join.
  std::string ice_servers_key;
  std::string ice_servers_iv;
  // A PEM file of certificate authorities trusted beside the system's store, for the
  // configuration request and the signalling websocket (a private deployment, a test).
  std::string extra_ca_file;
};

// Sets the flags that follow from the mode: can_produce for CONFERENCE and
// SEND_AND_RECV, can_consume for all but SIGNALLING_ONLY, the microphone and webcam
// wishes forced off when nothing may be produced; also stores the mode.
void apply_meeting_mode(RoomClientConfig& config, MeetingMode mode);

// The room state behind `RoomClient::room_state`.
struct RoomState {
  MeetingMode mode = MeetingMode::CONFERENCE;
};

// A remote track as the receive transport's on-track handler reports it.
struct ReceivedTrack {
  std::vector<std::string> stream_ids;
  std::shared_ptr<engine::RemoteTrack> track;
};
using TrackChannel = AsyncQueue<ReceivedTrack>;

// ---------------------------------------------------------------------------------------
// Room configuration (the first step of every join)

inline constexpr std::string_view kDefaultApiHost = "api.zentrova.io";
inline constexpr std::string_view kServerInitConfigPath = "/infra/v1/meetings/server-init-config";
inline constexpr std::string_view kIceServersKeyVariable = env_name(EnvVar::IceServersKey);
inline constexpr std::string_view kIceServersIvVariable = env_name(EnvVar::IceServersIv);

struct ObservabilityConfig {
  std::optional<std::string> jwt;
  JsonMap traces;
  JsonMap logs;
  JsonMap meta_data;
};

struct ServerConfig {
  std::string base_url;
  std::vector<IceServerConfig> ice_servers;
  ObservabilityConfig observability;
  std::optional<std::string> signaling_url;
};

// The AES-256-CBC key (32 bytes) and initialisation vector (16 bytes) of the enciphered
// ICE server list.
struct IceServerCipher {
  std::string key;
  std::string iv;
};

// The configuration's own key and IV, else the environment's; none when either is missing
// or of the wrong length.
std::optional<IceServerCipher> ice_server_cipher(const RoomClientConfig& config);

// The normalised base (the default API host when the base gives none) followed by
// "/infra/v1/meetings/server-init-config".
std::string server_init_config_url(std::string_view base);

// Connects the send transport (connectWebRtcTransport with the DTLS parameters of the
// offer) unless `connected` says an earlier exchange did: only the caller that turns it
// true sends the request. `announce` runs just before the request and `done` after it
// succeeded (the callers' own log lines). A failed request turns `connected` back, so
// the next exchange on the transport tries again.
Task<Status<SdkError>> connect_send_transport_once(
    std::atomic<bool>& connected, ProtooClient& signaling, const std::string& transport_id,
    const std::string& offer_sdp, std::function<void()> announce, std::function<void()> done);

// base64 (strict), AES-256-CBC with PKCS#7 padding, UTF-8, then a JSON array of
// IceServerConfig. DecryptionError "Base64 decode failed: {}", "AES decrypt failed: {}",
// "UTF-8 decode failed: {}" or "JSON parse failed: {}". Without a cipher the list cannot
// be read: "AES decrypt failed: no key configured ...".
Result<std::vector<IceServerConfig>, SdkError> decrypt_ice_servers(
    std::string_view text, const std::optional<IceServerCipher>& cipher);

// A copy of a JSON object's members; anything else gives an empty map.
JsonMap object_to_map(const Json* value);

// A fresh {"numStreams":{"MIS":1024,"OS":1024}}.
Json sctp_capabilities();

// Reads the configuration request's response body (the object under "data").
Result<ServerConfig, SdkError> parse_server_config(std::string_view body,
                                                   const std::optional<IceServerCipher>& cipher);

class RoomClient;

// POSTs {"roomId"} with the room token as Authorization to server_init_config_url of the
// client's signalling base and reads the answer. MeetingInitializationError for a failed
// exchange, DecryptionError for an ICE server list that cannot be deciphered.
Task<Result<ServerConfig, SdkError>> fetch_server_config(const RoomClient& client,
                                                         const JoinCredentials& credentials);

// The room id, peer id, token and peer type ("normal" when empty) go into the signalling
// URL as they are, so each may hold only letters, digits and - . _ ~ ! $ ' ( ) * + , ; =
// : @ / ? (no "&", "#", "%", space, control or non-ASCII byte); anything else is an
// InvalidMeetingConfigError that names the value (never the token's bytes).
Status<SdkError> check_signaling_values(const JoinCredentials& credentials,
                                        std::string_view peer_id, std::string_view peer_type);

// The signalling URL of a join: "{base}/?roomId=&peerId=&secret=&mode=&peerType=" with
// the values inserted as they are, once check_signaling_values accepts them.
Result<std::string, SdkError> signaling_url(const ServerConfig& config,
                                            const JoinCredentials& credentials,
                                            std::string_view peer_id, std::string_view peer_type);

// The peers a join response lists; unreadable entries are skipped with a warning.
std::vector<PeerData> peers_from_join_response(const Json& data);

// The join request's data object.
Json join_request_data(const RoomClient& client, std::optional<Json> rtp_capabilities,
                       MeetingMode mode);

// ---------------------------------------------------------------------------------------
// Transports

// One WebRTC transport towards the forwarding unit.
class SfuTransport {
 public:
  SfuTransport(std::string id, TransportDirection direction,
               std::shared_ptr<engine::PeerConnection> pc)
      : id(std::move(id)), pc(std::move(pc)), direction(direction) {}

  static std::shared_ptr<SfuTransport> make(std::string id, TransportDirection direction,
                                            std::shared_ptr<engine::PeerConnection> pc) {
    return std::make_shared<SfuTransport>(std::move(id), direction, std::move(pc));
  }

  // A negotiated data channel on this transport's peer connection.
  Task<Result<std::shared_ptr<engine::DataChannel>, SdkError>> create_data_channel(
      std::string label, std::uint16_t stream_id, bool ordered,
      std::optional<std::uint16_t> max_retransmits) const;

  // Installs the connection-state and ICE-state handlers that write the trace logs
  // "{} Media Transport State: {}" and "{} Media Transport ICE State: {}".
  static void trace_state_changes(const std::shared_ptr<engine::PeerConnection>& pc,
                                  TransportDirection direction, std::optional<TraceSpan> parent);

  const std::string id;
  const std::shared_ptr<engine::PeerConnection> pc;
  bool connected = false;  // the transport's own flag; the join never changes it
  const TransportDirection direction;
};

// Installs the open and close logging of a data producer's channel.
void trace_producer_channel_state(const std::shared_ptr<engine::DataChannel>& channel,
                                  std::string label);

// Body of the receive transport's on-track handler: logs the kind and queues the track
// for the waiting consume; a closed channel drops it.
void on_recv_track(const std::shared_ptr<TrackChannel>& sender, std::vector<std::string> stream_ids,
                   std::shared_ptr<engine::RemoteTrack> track);

class RoomClient;
// The receive transport's on-track handler: on_recv_track, then a hop onto `strand` (the
// client's) that sweeps the new track against the consumes given up on
// (RoomClient::sweep_late_tracks), so that a late track is announced without waiting for
// another consume. Holds the client weakly and the strand only while its runtime lives: the
// engine may call it after the client and the runtime have ended, and then it only queues.
engine::TrackCallback recv_track_handler(const std::shared_ptr<RoomClient>& client,
                                         net::any_io_executor strand);

// What an unfinished join waits for: the method of a signalling request that has no answer
// yet, or else the step it is in ("fetching the room configuration", "connecting to the
// room's signalling").
struct JoinWait {
  bool request = false;  // `what` is a request method
  std::string what;
};

// ---------------------------------------------------------------------------------------
// The client's areas. Each is owned by the runtime's main strand unless a member says
// otherwise; none is shared outside its client.

// The configuration handed over at construction; never changes. `config.credentials` is the
// room of the first join; ClientConnection keeps the room the next join enters.
struct ClientSettings {
  RoomClientConfig config;
  // The ICE server list's cipher, resolved once at construction (see ice_server_cipher).
  std::optional<IceServerCipher> ice_cipher;
};

// The connection to the room: signalling, what the join was given and learnt, its spans
// and once-only flags, and the message loops' token.
struct ClientConnection {
  std::shared_ptr<ProtooClient> signaling;
  std::optional<std::string> base_url;
  Json observability = Json::object();
  std::optional<TraceSpan> join_span;   // stored by the join's caller before it runs
  std::optional<TraceSpan> entry_span;  // "Requesting Entry", open until the entry decision
  RoomState room_state;
  // Room id, token and mode of the room the next join enters; a switch overwrites them.
  JoinCredentials room_credentials;
  std::optional<PendingSwitch> pending_switch;
  std::optional<std::string> session_id;
  bool joined = false;  // a join routine has been started on this client
  bool switching_in_progress = false;
  std::string join_stage;  // the join's current step, for join_waiting_on

  // The loops' token: any thread (the destructor, a caller that checks the loops), so
  // behind its own lock, held for a copy or an exchange.
  mutable Guarded<CancellationToken> loop_token{"room loop token poisoned"};
};

// The device and the two transports with what the forwarding unit returned for them.
//
// Async locks. Two are held across a whole offer/answer exchange, so that exchanges on one
// transport never interleave; a step holds at most one of them, never both:
//   `send_negotiation`       every offer/answer on the send transport (produce_track,
//                            the join's data-producer set-up);
//   `recv_sctp_negotiation`  every offer/answer on the receive transport (the SCTP
//                            negotiation, each consume's media section).
// The third, ClientConsumers::track_wait, is taken with neither of them held.
struct ClientTransports {
  std::optional<Device> device;
  std::shared_ptr<SfuTransport> send_transport;
  std::shared_ptr<SfuTransport> recv_transport;
  std::optional<Json> send_transport_params;
  std::optional<Json> recv_transport_params;
  // Parents of each transport's trace records; stored by the transport step.
  std::optional<TraceSpan> send_transport_span;
  std::optional<TraceSpan> recv_transport_span;
  // The receive side's synthetic remote description.
  std::optional<RemoteSdp> recv_remote_sdp;

  AsyncMutex send_negotiation;
  AsyncMutex recv_sctp_negotiation;

  // Once-only steps: the caller that turns a flag true does the step; a failure turns it
  // back. Only a room switch (or a leave) clears them.
  std::atomic<bool> send_transport_connected{false};
  std::atomic<bool> recv_transport_connected{false};
  std::atomic<bool> recv_sctp_negotiated{false};
};

// Publishing: the producer registry and the join's own media.
struct ClientProducers {
  // Producers the room transport adapter published, by id.
  std::map<std::string, std::shared_ptr<Producer>> producers;
  std::shared_ptr<Producer> audio_producer;
  std::shared_ptr<Producer> video_producer;
  std::shared_ptr<Producer> share_producer;
  // The application's own tracks for the join's media (taken by their publication).
  std::shared_ptr<engine::LocalTrack> custom_audio_track;
  std::shared_ptr<engine::LocalTrack> custom_video_track;
  std::optional<TraceSpan> media_span;  // parent of the publications' spans
};

// Consuming: the consumer registry, its spans and the remote tracks on their way from the
// receive transport's on-track handler to the waiting consume.
struct ClientConsumers {
  explicit ClientConsumers(std::shared_ptr<TrackChannel> tracks)
      : track_sender(tracks), track_receiver(std::move(tracks)) {}

  std::map<std::string, std::shared_ptr<Consumer>> consumers;
  std::unordered_map<std::string, TraceSpan> stream_spans;       // by consumer id
  std::unordered_map<std::string, TraceSpan> participant_spans;  // by peer id

  // Both ends of one thread-safe queue: a clone of the sender goes into each on-track
  // handler; only a consume takes from the receiver.
  const std::shared_ptr<TrackChannel> track_sender;
  std::shared_ptr<TrackChannel> track_receiver;
  // Async lock: held while one consume waits for its track (bounded by the consume's
  // deadline), so that two waits never take each other's tracks. Taken with no other
  // async lock held.
  AsyncMutex track_wait;
  // Consumers whose consume gave up waiting for their track (the engine reports a track
  // only once its first packet is in, and a producer may be slow to send one). A track
  // that names one of them later is still theirs: the sweep its arrival starts (or the
  // consume waiting at that moment) moves the pair to `late` and announces it at once.
  // At most kMaxGivenUpConsumers, oldest out.
  std::deque<ConsumerData> given_up;
  std::vector<std::pair<ConsumerData, std::shared_ptr<engine::RemoteTrack>>> late;
  // Read by the on-track handler (engine threads): whether a new track is worth a sweep.
  // Set before a wait that gives up drains the channel a last time, cleared by a sweep
  // that finds `given_up` empty; a stale true costs one empty sweep.
  const std::shared_ptr<std::atomic<bool>> sweep_wanted = std::make_shared<std::atomic<bool>>();
  // Set by the on-track handler that posts a sweep, cleared as that sweep starts: at most
  // one sweep waits on the strand however fast the engine reports tracks.
  const std::shared_ptr<std::atomic<bool>> sweep_posted = std::make_shared<std::atomic<bool>>();
};

// Takes received data-channel messages in place of the room event channel, on the engine
// thread that received each one (one channel's messages come in the order they arrived).
// That thread waits meanwhile, and with it every later message of the connection: it must
// return soon and never wait for the room client or the engine.
class DataMessageSink {
 public:
  virtual ~DataMessageSink() = default;
  // `from`: the sending peer's id; `channel`: "RELIABLE" or "UNRELIABLE", as in the room
  // event.
  virtual void on_data_message(std::span<const std::uint8_t> data, const std::string& from,
                               const std::string& channel, bool is_binary) = 0;
};
using DataMessageSinkSlot = Guarded<std::shared_ptr<DataMessageSink>>;

// Data: the two data producers with their lanes, and the data consumers.
struct ClientData {
  std::shared_ptr<DataProducer> reliable_data_producer;
  std::shared_ptr<DataProducer> unreliable_data_producer;
  // Next SCTP stream id of a data producer channel; 0 again after a room switch.
  std::atomic<std::uint16_t> next_send_stream_id{0};

  // Lane 0 reliable, lane 1 unreliable; kept for the client's whole life. Thread-safe
  // (any thread queues on them).
  const std::array<std::shared_ptr<DataSendQueue>, kDataLaneCount> data_queues{
      std::make_shared<DataSendQueue>(), std::make_shared<DataSendQueue>()};

  std::map<std::string, std::shared_ptr<DataConsumer>> data_consumers;
  // Data channels of the receive transport reserved ahead of their consumers, by SCTP
  // stream id.
  std::map<std::uint16_t, std::shared_ptr<engine::DataChannel>> reserved_recv_channels;
  // The size limit of received data-channel messages and its count of drops (engine
  // threads).
  const std::shared_ptr<ReceivedDataLimit> received_data = std::make_shared<ReceivedDataLimit>();

  // The listener of the lane path samples: set from any thread, behind its own lock.
  Guarded<LanePathListener> lane_path_listener{"lane path listener poisoned"};

  // Where received data-channel messages go instead of the room event channel (none: as room
  // events). Read by the consumers' message hooks on engine threads, set from any thread.
  const std::shared_ptr<DataMessageSinkSlot> data_message_sink =
      std::make_shared<DataMessageSinkSlot>("data message sink poisoned");
};

// ---------------------------------------------------------------------------------------
// The client

class RoomClient : public std::enable_shared_from_this<RoomClient> {
  struct Private {};

 public:
  // `events`: the room-event channel, whose receiver the meeting keeps.
  static std::shared_ptr<RoomClient> create(RoomClientConfig config,
                                            std::shared_ptr<RoomEvents> events);
  RoomClient(Private, RoomClientConfig config, std::shared_ptr<RoomEvents> events);
  RoomClient(const RoomClient&) = delete;
  RoomClient& operator=(const RoomClient&) = delete;
  ~RoomClient();

  // The configuration handed over at construction (fixed; read freely).
  const ClientSettings& settings() const noexcept { return settings_; }
  // Sends one room event to the meeting, ignoring the send result; any thread.
  void emit(RoomEvent event) const;

  // ===== Session =========================================================================
  // Joins the room named by `credentials`; `parent_span` is the caller's "Joining the
  // meeting" span, a copy of which it stored as the join span before.
  Task<Status<SdkError>> join(JoinCredentials credentials, TraceSpan parent_span);
  // The join routine of the first join and of a switch: claims the join (a second call
  // succeeds at once), opens "Joining the meeting" as the join span, joins with the stored
  // room credentials and ends the span.
  Task<Status<SdkError>> run_join();
  Task<MeetingMode> mode();
  // What the join (or the last one) waits for; none when nothing is known.
  Task<std::optional<JoinWait>> join_waiting_on();
  // Closes every producer, the lanes, the loops, the signalling client, the transports
  // and the consumers; tells the meeting; never fails.
  Task<void> leave();
  // Stops the lanes and the message loops, closes the signalling client and takes both
  // transports' pipelines down (side by side), asking the room nothing and waiting for
  // nothing from it: what an owner runs when a leave or a join did not finish in its time.
  // Never fails; may run after leave.
  Task<void> abort();
  // Moves the client to the stored pending switch's room.
  Task<Status<SdkError>> switching_room();
  Task<void> set_pending_switch(PendingSwitch next);
  // A copy of the stored pending switch.
  Task<std::optional<PendingSwitch>> pending_switch();
  // Forgets every consumer (a room switch's first step); how many there were.
  Task<std::size_t> drop_consumers();
  // One request on the current signalling client: plain success, or the response data.
  Task<Status<SdkError>> send_request(RequestMethod method, Json data);
  Task<Result<Json, SdkError>> request(RequestMethod method, Json data);
  // The per-track statistics of both transports' peer connections (a transport whose
  // engine gives none contributes nothing).
  Task<std::vector<engine::TrackStatsEntry>> transport_track_stats();

  // ===== Publishing ======================================================================
  Task<Result<std::shared_ptr<Producer>, SdkError>> produce_track(
      Json app_data, std::shared_ptr<engine::LocalTrack> track,
      std::vector<std::shared_ptr<engine::LocalTrack>> extra_encodings, std::string kind);
  // Keeps a producer the caller published in the registry (by its id), for
  // close_published_producer and the leave.
  Task<void> add_published_producer(std::shared_ptr<Producer> producer);
  Task<Status<SdkError>> close_published_producer(std::string producer_id);
  // Sends closeProducer for the id and waits at most kClosingRequestTimeout for the
  // answer; always completes (failures are logged).
  Task<void> close_producer(std::string producer_id);
  // Stores the application's own tracks for the join's media (a null one is left as it
  // was).
  Task<void> set_custom_tracks(std::shared_ptr<engine::LocalTrack> audio,
                               std::shared_ptr<engine::LocalTrack> video);
  Task<Status<SdkError>> enable_webcam(std::shared_ptr<engine::LocalTrack> custom_track);
  Task<Status<SdkError>> enable_webcam_with_encodings(
      std::shared_ptr<engine::LocalTrack> custom_track,
      std::vector<std::shared_ptr<engine::LocalTrack>> extra_encodings);
  Task<Status<SdkError>> enable_mic(std::shared_ptr<engine::LocalTrack> custom_track);
  Task<bool> mode_permits_produce();

  // ===== Data lanes ======================================================================
  // Queues one payload on lane 0 or 1 without waiting; any thread.
  Status<SdkError> send_data(LanePayload payload, std::uint8_t lane);
  // The same for a binary payload the caller keeps: copied only when it has to wait.
  Status<SdkError> send_binary(std::span<const std::uint8_t> bytes, std::uint8_t lane);
  // Received data-channel messages go to `sink` from the next one on, on the engine thread
  // that received each, instead of as DataChannelMessage room events; none sends them as room
  // events again. Any thread; a message being handed to the sink replaced may still reach it.
  void set_data_message_sink(std::shared_ptr<DataMessageSink> sink);
  // Any thread.
  LaneStats data_queue_stats(std::uint8_t lane) const;
  // Installs (or, with an empty one, removes) the listener of the lane path samples; any
  // thread.
  void set_lane_path_listener(LanePathListener listener);

 private:
  // The steps behind the operations, reached by the client's own code (these helpers of
  // room/client among it) and, in tests, through RoomClientTestDoor.
  friend struct RoomClientAreas;
  friend struct RoomClientTestDoor;
  friend engine::TrackCallback recv_track_handler(const std::shared_ptr<RoomClient>& client,
                                                  net::any_io_executor strand);
  friend Task<void> start_data_senders(std::shared_ptr<RoomClient> client);
  friend Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> wait_for_consumer_track(
      RoomClient& client, const ConsumerData& consumer, std::string mid,
      std::shared_ptr<engine::PeerConnection> pc, std::chrono::steady_clock::duration wait);

  // Both ends of the track channel are one queue.
  RoomClient(Private, RoomClientConfig config, std::shared_ptr<RoomEvents> events,
             std::shared_ptr<TrackChannel> tracks);

  // The loops' token. Every join makes a fresh one (cancelling the one before); leave
  // cancels it. A cancelled token is never handed out again. Any thread.
  CancellationToken loop_token() const;
  // Replaces the token with a fresh one, cancels the old one and returns the new one.
  CancellationToken renew_loop_token();

  // ----- Join steps
  Task<Status<SdkError>> handle_device_load(const std::shared_ptr<ProtooClient>& signaling,
                                            std::vector<IceServerConfig> ice_servers);
  Task<Status<SdkError>> handle_send_transport(const std::shared_ptr<ProtooClient>& signaling);
  Task<Status<SdkError>> handle_recv_transport(const std::shared_ptr<ProtooClient>& signaling);
  Task<Status<SdkError>> handle_request_entry(const std::shared_ptr<ProtooClient>& signaling);
  Task<Status<SdkError>> handle_join(const std::shared_ptr<ProtooClient>& signaling);
  // Opens the reliable and unreliable data producers and starts both lane senders.
  Task<Status<SdkError>> handle_data_producers();
  Task<Status<SdkError>> handle_produce();
  // Starts the notification loop, the server-request loop, the bitrate sampler and the lane
  // path sampler on the current executor with clones of `token`.
  Task<void> start_message_loops(const std::shared_ptr<ProtooClient>& signaling,
                                 CancellationToken token);

  // ----- Leave and switch steps
  Task<void> teardown();
  Task<void> close_all_producers();
  // Drops everything of the current connection: data channels, data consumers and
  // producers, device, transports (closed), consumers, producer slots (not closed at the
  // forwarding unit), session id and the per-connection flags.
  Task<void> close_connection_state();
  // Closes both transports' peer connections side by side, keeping the transports.
  Task<void> close_peer_connections();
  // Closes the data channels (reserved ones, data consumers', data producers') all at once
  // and drops them; waits at most kDataChannelsCloseWait for the data producers' open
  // channels, which may still hold what this peer sent (not at all for the others, nor when
  // both transports are already closed or failed). Runs again as a no-op.
  Task<void> close_data_channels();
  Task<void> clear_spans();

  // ----- Data producers and lanes
  Task<Result<std::string, SdkError>> produce_data(std::shared_ptr<ProtooClient> signaling,
                                                   std::string transport_id, std::string label,
                                                   std::uint16_t stream_id, bool ordered,
                                                   std::optional<std::uint16_t> max_retransmits);
  void close_data_queues();
  static void spawn_data_sender(const std::shared_ptr<RoomClient>& client, std::uint8_t lane);
  static Task<void> data_sender_task(std::weak_ptr<RoomClient> client,
                                     std::shared_ptr<DataSendQueue> queue, std::uint8_t lane);

  // ----- Data consumers
  Task<Result<std::shared_ptr<DataConsumer>, SdkError>> consume_data(DataConsumerData data);
  Task<Status<SdkError>> ensure_recv_data_transport();
  static Task<void> data_consumer_task(std::shared_ptr<RoomClient> client, DataConsumerData data);

  // ----- Message loops
  static Task<void> notification_loop(std::shared_ptr<RoomClient> client,
                                      Broadcast<ProtoNotification>::Receiver receiver,
                                      CancellationToken token);
  Task<void> handle_notification(ProtoNotification notification);
  static Task<void> server_request_loop(std::shared_ptr<RoomClient> client,
                                        std::shared_ptr<ProtooClient> signaling,
                                        Broadcast<ProtoServerRequest>::Receiver receiver,
                                        CancellationToken token);
  Task<void> handle_server_request(std::shared_ptr<ProtooClient> signaling,
                                   ProtoServerRequest request);
  static Task<void> bitrate_sampler_loop(std::shared_ptr<RoomClient> client,
                                         CancellationToken token);
  // Samples the lanes' path every kLanePathSamplePeriod and hands each sample to the lane
  // path listener, until `token` is cancelled or the client is gone.
  static Task<void> lane_path_loop(std::shared_ptr<RoomClient> client, CancellationToken token);
  Task<LanePathSample> sample_lane_path();
  // Sends {"topic", "messages"} as room event TopicMessages.
  void emit_topic_messages(std::string topic, Json messages);

  // ----- Consuming
  Task<void> handle_new_consumer(ConsumerData consumer_data);
  // Registers and announces the late tracks a consume's wait met (see ClientConsumers).
  void announce_late_tracks();
  // Keeps a consumer whose track has come (replacing one of the same id).
  void register_consumer(const ConsumerData& data, std::shared_ptr<engine::RemoteTrack> track);
  // Takes the tracks of consumers given up on out of the track channel and announces them;
  // leaves the others in it. Nothing while a consume waits (its wait does the same).
  void sweep_late_tracks();
  Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> consume(
      const ConsumerData& consumer_data);

  const ClientSettings settings_;
  const std::shared_ptr<RoomEvents> events_;
  ClientConnection connection_;
  ClientTransports transports_;
  ClientProducers producers_;
  ClientConsumers consumers_;
  ClientData data_;
};

// The areas of one client, for the client's own code and for tests that set up or
// inspect one area; callers of the client use its operations.
struct RoomClientAreas {
  static ClientConnection& connection(RoomClient& client) noexcept { return client.connection_; }
  static ClientTransports& transports(RoomClient& client) noexcept { return client.transports_; }
  static ClientProducers& producers(RoomClient& client) noexcept { return client.producers_; }
  static ClientConsumers& consumers(RoomClient& client) noexcept { return client.consumers_; }
  static ClientData& data(RoomClient& client) noexcept { return client.data_; }
  static RoomEvents& events(RoomClient& client) noexcept { return *client.events_; }
  static const std::shared_ptr<RoomEvents>& event_sender(RoomClient& client) noexcept {
    return client.events_;
  }
};

}  // namespace teleop::room
