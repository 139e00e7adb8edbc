// Entering a room: the join sequence, its device-load, entry and join-request steps, the
// join routine shared by the first join and a room switch, and the plain request
// pass-through.
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "room/client/room_client.hpp"
#include "room/signaling/redact.hpp"
#include "room/tracer/backend_output.hpp"
#include "room/tracer/tracer.hpp"

namespace teleop::room {
namespace {

// Whether a byte may stand in a value of the signalling URL's query as it is. The values
// are inserted unescaped (servers read them so), so only bytes that a query may hold
// literally and that cannot end the value qualify: unreserved characters, the
// sub-delimiters but "&", and ":", "@", "/" and "?". "%" is refused as well, since a
// server would decode it into something other than what was configured.
bool query_value_byte(unsigned char c) {
  // Bytes of 0x80 and above match neither the ranges nor the marks, so non-ASCII text is refused:
  // "é" in UTF-8 stops at its first byte, 0xC3.
  constexpr std::string_view kMarks = "-._~!$'()*+,;=:@/?";
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses a value that would change the URL's structure or could not stand in it.
Status<SdkError> check_query_value(std::string_view name, std::string_view value, bool secret) {
  // Stops at the first refused byte: "room 1" gives 0x20 at offset 4. An empty value passes, as
  // the loop never runs.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (query_value_byte(c)) continue;
    // The secret's bytes are never echoed; other values show the refused byte.
    const std::string what =
        secret ? fmt::format("at offset {}", i) : fmt::format("0x{:02X} at offset {}", c, i);
    return err(SdkError::make(
        SdkError::Kind::InvalidMeetingConfigError,
        fmt::format("the {} holds a character that cannot stand in the signalling URL ({}); "
                    "allowed are letters, digits and - . _ ~ ! $ ' ( ) * + , ; = : @ / ?",
                    name, what)));
  }
  return ok_unit;
}

std::string_view peer_type_or_default(std::string_view peer_type) {
  return peer_type.empty() ? std::string_view("normal") : peer_type;
}

std::string json_text(const std::optional<Json>& value, std::string_view fallback) {
  return value ? write_json(*value) : std::string(fallback);
}

}  // namespace

// Returns the first failure in the order room id, peer id, token, peer type. join calls it before
// the configuration request, and signaling_url calls it again, so that function does not depend on
// its caller having checked. The mode is left out because its text comes from meeting_mode_text.
Status<SdkError> check_signaling_values(const JoinCredentials& credentials,
                                        std::string_view peer_id, std::string_view peer_type) {
  if (auto ok = check_query_value("room id", credentials.room_id, false); !ok) return ok;
  if (auto ok = check_query_value("peer id", peer_id, false); !ok) return ok;
  if (auto ok = check_query_value("token", credentials.token, true); !ok) return ok;
  return check_query_value("peer type", peer_type_or_default(peer_type), false);
}

Result<std::string, SdkError> signaling_url(const ServerConfig& config,
                                            const JoinCredentials& credentials,
                                            std::string_view peer_id, std::string_view peer_type) {
  if (auto ok = check_signaling_values(credentials, peer_id, peer_type); !ok)
    return err(std::move(ok).error());
  const std::string base =
      config.signaling_url ? *config.signaling_url : "wss://" + config.base_url;
  return fmt::format("{}/?roomId={}&peerId={}&secret={}&mode={}&peerType={}", base,
                     credentials.room_id, peer_id, credentials.token,
                     meeting_mode_text(credentials.mode), peer_type_or_default(peer_type));
}

// A bad answer does not fail the join here: no array gives an empty list, and an element that
// cannot be read is logged and left out, so three peers with one unreadable give two.
std::vector<PeerData> peers_from_join_response(const Json& data) {
  const Json* peers = json_member(data, "peers");
  if (peers == nullptr || !peers->is_array()) {
    TLOG_WARN(kRoomClientTarget,
              "the join response carried no `peers` array; anyone already in the room will be "
              "invisible and their tracks will not be consumed");
    return {};
  }
  std::vector<PeerData> out;
  out.reserve(peers->size());
  for (const auto& element : *peers) {
    auto peer = read_peer_data(Json(element));
    if (!peer) {
      TLOG_WARN(kRoomClientTarget, "join response listed a peer this SDK cannot read: {}",
                peer.error().message());
      continue;
    }
    out.push_back(std::move(peer).value());
  }
  return out;
}

// Values that may be missing, such as metaData and rtpCapabilities, are sent as null under their
// key instead of being dropped, so the body has the same eight keys whatever the settings.
Json join_request_data(const RoomClient& room_client, std::optional<Json> rtp_capabilities,
                       MeetingMode mode) {
  const RoomClientConfig& client = room_client.settings().config;
  // Device info from the config replaces the default object whole. The two are not merged, so a
  // config that sets only some keys sends only those.
  Json device_info;
  if (client.device_info) {
    device_info = *client.device_info;
  } else {
    device_info = Json{{"platform", "server"},
                       {"sdkMetadata", client.sdk_metadata ? *client.sdk_metadata : Json()},
                       {"sdkType", kDefaultSdkKind},
                       {"sdkVersion", kDefaultSdkVersion}};
  }
  // Objects keep their keys in byte order, so the eight keys go out sorted.
  return Json{{"autoConsume", client.auto_consume},
              {"device", "Unknown"},
              {"deviceInfo", std::move(device_info)},
              {"displayName", client.display_name},
              {"metaData", client.meta_data ? *client.meta_data : Json()},
              {"mode", meeting_mode_text(mode)},
              {"rtpCapabilities", rtp_capabilities ? std::move(*rtp_capabilities) : Json()},
              {"sctpCapabilities", sctp_capabilities()}};
}

// Runs the steps one after another and returns the first error. The order carries data: the
// configuration yields the ICE servers and the signalling address, the device load gives
// handle_join its capabilities, and RoomJoined is emitted only once the earlier steps have passed.
// join_stage is updated on the way for join_waiting_on to report.
Task<Status<SdkError>> RoomClient::join(JoinCredentials credentials, TraceSpan parent_span) {
  // Values that cannot stand in the signalling URL are refused before anything is sent.
  const RoomClientConfig& settings = settings_.config;
  if (auto ok = check_signaling_values(credentials, settings.peer_id, settings.peer_type); !ok) {
    TLOG_ERROR(kRoomClientTarget, "join refused: {}", ok.error().message());
    co_return ok;
  }

  // 1. The room configuration.
  connection_.join_stage = "fetching the room configuration";
  auto fetched = co_await fetch_server_config(*this, credentials);
  if (!fetched) co_return err(std::move(fetched).error());
  ServerConfig config = std::move(fetched).value();

  // 2-4. Keep what the rest of the session reads, and point the trace upload at it.
  connection_.base_url = config.base_url;
  {
    // Filled key by key, so other keys already in the object survive. A value of another type is
    // replaced first, since indexing a string or number by name would throw. The jwt goes under
    // "observability", as null when there is none.
    Json& obs = connection_.observability;
    if (!obs.is_object()) obs = Json::object();
    obs["logs"] = Json(config.observability.logs);
    obs["observability"] =
        config.observability.jwt ? Json(*config.observability.jwt) : Json(nullptr);
    obs["traces"] = Json(config.observability.traces);
  }
  tracer().configure_backend(BackendClientInfo{settings.peer_id, settings.device_info},
                             credentials.room_id,
                             Json{{"traces", Json(config.observability.traces)},
                                  {"logs", Json(config.observability.logs)},
                                  {"metaData", Json(config.observability.meta_data)}},
                             UploaderOptions{.ca_file = settings.extra_ca_file});

  // 5-6.
  tracer().log("Meeting State: CONNECTING", {}, &parent_span, TraceComponent::Meeting,
               TraceSeverity::Info);
  emit(room_event::MeetingStateChanged{"CONNECTING"});

  // 7-9. Signalling; the token is in the URL, never in the log.
  std::vector<IceServerConfig> ice_servers = std::move(config.ice_servers);
  auto built = signaling_url(config, credentials, settings.peer_id, settings.peer_type);
  if (!built) co_return err(std::move(built).error());
  const std::string url = std::move(built).value();
  TLOG_INFO(kRoomClientTarget, "Connecting to signaling server: {}", redact_secret(url));
  ProtooConnectOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  connection_.join_stage = "connecting to the room's signalling";
  auto connected = co_await ProtooClient::connect(url, options);
  if (!connected) co_return err(std::move(connected).error());
  std::shared_ptr<ProtooClient> client = std::move(connected).value();

  // 10-11.
  connection_.join_stage = "joining the room";
  // Stored before the loops start and the first request goes out, so a handler that calls
  // request() or ensure_recv_data_transport finds the connection.
  connection_.signaling = client;
  emit(room_event::MeetingStateChanged{"CONNECTED"});

  // 12. The loops get a fresh token; any loops of an earlier connection end with theirs.
  co_await start_message_loops(client, renew_loop_token());

  // 13-16.
  if (auto loaded = co_await handle_device_load(client, std::move(ice_servers)); !loaded) {
    co_return loaded;
  }
  if (settings.can_produce) {
    if (auto made = co_await handle_send_transport(client); !made) co_return made;
  }
  if (settings.can_consume) {
    if (auto made = co_await handle_recv_transport(client); !made) co_return made;
  }
  if (auto entered = co_await handle_request_entry(client); !entered) co_return entered;

  // 17-19.
  if (auto joined_room = co_await handle_join(client); !joined_room) co_return joined_room;
  if (settings.can_produce) {
    if (auto produced = co_await handle_produce(); !produced) co_return produced;
  }
  if (auto data = co_await handle_data_producers(); !data) co_return data;

  // 20-21.
  emit(room_event::RoomJoined{});
  TLOG_INFO(kRoomClientTarget, "RoomClient::join complete");
  co_return ok_unit;
}

// Tells what a join is waiting for. An unanswered request wins over the stage text and is flagged
// true: while the router capabilities are awaited it gives that method, although join_stage says
// "joining the room". With no request pending the stage comes back flagged false, as during the
// configuration fetch; nullopt means that no stage is set.
Task<std::optional<JoinWait>> RoomClient::join_waiting_on() {
  if (auto client = connection_.signaling) {
    if (auto method = client->oldest_pending_method()) co_return JoinWait{true, std::move(*method)};
  }
  if (connection_.join_stage.empty()) co_return std::nullopt;
  co_return JoinWait{false, connection_.join_stage};
}

Task<void> RoomClient::start_message_loops(const std::shared_ptr<ProtooClient>& client,
                                           CancellationToken token) {
  auto executor = co_await net::this_coro::executor;
  // Each loop is handed a shared pointer, which keeps the client alive while the loop holds it.
  // shared_from_this requires the RoomClient to be owned by a shared_ptr already.
  auto self = shared_from_this();
  // Both subscriptions are made here, as arguments, before join sends its first request, so a
  // message that arrives early has a subscriber even if its loop has not run yet.
  net::co_spawn(executor, notification_loop(self, client->subscribe_notifications(executor), token),
                net::detached);
  net::co_spawn(
      executor,
      server_request_loop(self, client, client->subscribe_server_requests(executor), token),
      net::detached);
  net::co_spawn(executor, bitrate_sampler_loop(self, token), net::detached);
  net::co_spawn(executor, lane_path_loop(self, token), net::detached);
}

Task<Status<SdkError>> RoomClient::handle_device_load(const std::shared_ptr<ProtooClient>& client,
                                                      std::vector<IceServerConfig> ice_servers) {
  TLOG_DEBUG(kRoomClientTarget, "handle_device_load");
  const auto parent = connection_.join_span;
  // The fallback carries its own quotes because it stands where JSON text is expected, and a JSON
  // string needs them.
  TraceAttributes attributes{{"device", TraceJson{json_text(settings_.config.device_info,
                                                            "\"device info not provided\"")}}};
  auto span =
      tracer().start_span("Loading device capabilities", std::move(attributes),
                          parent ? &*parent : nullptr, TraceComponent::Media, TraceSeverity::Info);
  // Both failure exits below go through this, so the span is ended with the error before the error
  // is returned.
  const auto fail = [&span](SdkError error) -> Status<SdkError> {
    tracer().end_span(&span, TraceSeverity::Error, TraceAttributes{{"error", error.message()}},
                      false, "Failed to load device capabilities with an error.");
    return err(std::move(error));
  };

  auto capabilities =
      co_await client->request(as_str(RequestMethod::GetRouterRtpCapabilities), Json::object());
  if (!capabilities) co_return fail(std::move(capabilities).error());
  // Loaded as a local and moved into transports_.device only on success, so a failed load does not
  // leave a half-loaded device for handle_join to read.
  Device loaded(settings_.config.engine);
  loaded.set_ice_servers(std::move(ice_servers));
  if (auto ok = loaded.load(*capabilities); !ok) co_return fail(std::move(ok).error());
  transports_.device = std::move(loaded);
  tracer().end_span(
      &span, TraceSeverity::Own,
      TraceAttributes{{"routerRTPCapabilities", TraceJson{write_json(*capabilities)}}}, true,
      "Device Capabilities Loaded");
  co_return ok_unit;
}

Task<Status<SdkError>> RoomClient::handle_request_entry(
    const std::shared_ptr<ProtooClient>& client) {
  TLOG_DEBUG(kRoomClientTarget, "handle_request_entry");
  const auto parent = connection_.join_span;
  auto span = tracer().start_span("Requesting Entry", {}, parent ? &*parent : nullptr,
                                  TraceComponent::Meeting, TraceSeverity::Info);
  // Stored before the request is awaited, so the span can be reached through connection_ while the
  // answer is outstanding. On failure the exchange takes it out, and if it is already gone nothing
  // is ended twice. After a successful answer this method leaves it open.
  connection_.entry_span = span;
  Json data{{"displayName", settings_.config.display_name}};
  auto answer = co_await client->request(as_str(RequestMethod::RequestEntry), std::move(data));
  if (!answer) {
    if (auto taken = std::exchange(connection_.entry_span, std::nullopt)) {
      tracer().end_span(&*taken, TraceSeverity::Error, {}, false,
                        "Entry request failed with error: " + answer.error().message());
    }
    co_return err(std::move(answer).error());
  }
  co_return ok_unit;
}

Task<Status<SdkError>> RoomClient::handle_join(const std::shared_ptr<ProtooClient>& client) {
  TLOG_DEBUG(kRoomClientTarget, "handle_join");
  std::optional<Json> capabilities;
  // Missing capabilities are no error: with no device, no receive capabilities or a writer that
  // throws, the optional stays empty and join_request_data writes rtpCapabilities as null.
  if (const auto& device = transports_.device; device && device->recv_rtp_capabilities) {
    try {
      capabilities = write_rtp_capabilities(*device->recv_rtp_capabilities);
    } catch (const std::exception&) {
      capabilities.reset();  // written as null
    }
  }
  const MeetingMode current = co_await mode();
  Json data = join_request_data(*this, std::move(capabilities), current);

  auto answer = co_await client->request(as_str(RequestMethod::Join), std::move(data));
  if (!answer) co_return err(std::move(answer).error());
  // Each readable peer gets its own NewPeer event, and since join emits RoomJoined after this
  // method returns, these events go out first. The log line must stay ahead of the move, which may
  // empty peer.id.
  for (auto& peer : peers_from_join_response(*answer)) {
    TLOG_DEBUG(kRoomClientTarget, "peer already in the room at join: {}", peer.id);
    emit(room_event::NewPeer{std::move(peer)});
  }
  co_return ok_unit;
}

Task<Status<SdkError>> RoomClient::run_join() {
  // The flag is read and set in one step with no co_await between, so of two calls interleaved on
  // one thread only the first goes on. The other does not join: it clears switching_in_progress
  // and reports success at once.
  if (std::exchange(connection_.joined, true)) {
    connection_.switching_in_progress = false;
    co_return ok_unit;
  }
  // A copy, not a reference: join suspends many times, and the log, the span and the signalling
  // URL must name the same room even if room_credentials is replaced meanwhile.
  const JoinCredentials credentials = connection_.room_credentials;
  TLOG_DEBUG(kRoomClientTarget, "RoomClient::join starting for room={}",
             redact(credentials.room_id, credentials.token));
  TraceAttributes attributes{
      {"mode", std::string(meeting_mode_text(credentials.mode))},
      {"displayName", settings_.config.display_name},
      {"meetingId", credentials.room_id},
      {"localParticipantId", settings_.config.peer_id},
      {"micEnabled", settings_.config.mic_enabled},
      {"webcamEnabled", settings_.config.webcam_enabled},
      {"signalingUrl", settings_.config.signaling_base_url},
  };
  auto span = tracer().start_span("Joining the meeting", std::move(attributes), nullptr,
                                  TraceComponent::Meeting, TraceSeverity::Info);
  // handle_device_load and handle_request_entry read this member as the parent of their own spans,
  // so it must be set before join runs. The exchange afterwards takes it out again, which ends it
  // once and leaves no stale parent behind.
  connection_.join_span = span;
  auto result = co_await join(credentials, span);
  if (auto stored = std::exchange(connection_.join_span, std::nullopt)) {
    if (result) {
      tracer().end_span(&*stored, TraceSeverity::Own, {}, true, "Meeting Joined");
    } else {
      const std::string text = result.error().message();
      tracer().end_span(&*stored, TraceSeverity::Error, TraceAttributes{{"error", text}}, false,
                        "Could not join the room: " + text);
    }
  }
  co_return result;
}

// For callers that need only success or failure: the answer's body is dropped and an error from
// request is passed on.
Task<Status<SdkError>> RoomClient::send_request(RequestMethod method, Json data) {
  auto answer = co_await request(method, std::move(data));
  if (!answer) co_return err(std::move(answer).error());
  co_return ok_unit;
}

Task<Result<Json, SdkError>> RoomClient::request(RequestMethod method, Json data) {
  const std::string_view text = as_str(method);
  // The local shared pointer keeps this connection alive until the answer arrives, even if
  // connection_.signaling is replaced or reset during the wait. With no connection the error comes
  // back at once and nothing is sent.
  std::shared_ptr<ProtooClient> client = connection_.signaling;
  if (!client) co_return err(SdkError::websocket("Not connected"));
  co_return co_await client->request(text, std::move(data));
}

}  // namespace teleop::room
