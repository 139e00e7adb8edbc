// Publishing local tracks: one offer/answer exchange per track on the send transport,
// closing producers, and the microphone and webcam the join publishes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/guarded.hpp"
#include "core/id.hpp"
#include "core/log.hpp"
#include "room/client/default_tracks.hpp"
#include "room/client/media_rules.hpp"
#include "room/client/room_client.hpp"
#include "room/sdp/producer_params.hpp"
#include "room/sdp/send_answer.hpp"
#include "room/tracer/tracer.hpp"

// GCC takes Asio's paired coroutine frame allocation (its aligned allocation, then its own
// sized delete) for a mismatch in long coroutines; the pairing is Asio's and sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::room {

namespace {

// Puts the failed step before the engine's own text, as in "createOffer failed: " followed by the
// detail.
SdkError engine_failure(std::string_view what, const engine::WebRtcError& e) {
  return SdkError::rtc(fmt::format("{}: {}", what, e.detail));
}

// This handler and the next are plain functions without captures, so the peer connection that
// keeps them holds no reference to the client.
void log_send_ice_state(engine::IceConnectionState state) {
  TLOG_INFO(kRoomClientMediaTarget, "send transport ICE state: {}", engine::display(state));
}

void log_send_pc_state(engine::PeerConnectionState state) {
  TLOG_INFO(kRoomClientMediaTarget, "send transport PC state: {}", engine::display(state));
}

// Set from any thread (set_sample_track_maker), read by every default track.
Guarded<SampleTrackMaker>& maker_slot() {
  // Created at the first call, which the language makes thread-safe, so the maker can be installed
  // before any other part of this code has run.
  static Guarded<SampleTrackMaker> maker{"sample track maker poisoned"};
  return maker;
}

// Tries the installed maker first and falls back to the codec-only placeholder when there is none
// or when it returns null.
std::shared_ptr<engine::LocalTrack> make_silent(const engine::CodecCapability& codec,
                                                engine::MediaKind kind) {
  // The maker is copied out and runs without the guard held, so a slow one does not block
  // set_sample_track_maker.
  const SampleTrackMaker maker =
      maker_slot().with([](const SampleTrackMaker& m) { return m; }).value_or(nullptr);
  auto id = uuid_v4();
  auto stream = uuid_v4();
  if (maker) {
    // The ids are passed as copies because the fallback below still needs them if the maker
    // returns null.
    if (auto track = maker(codec, id, stream)) return track;
  }
  return std::make_shared<SilentLocalTrack>(codec, std::move(id), std::move(stream), kind);
}

// The texts that tell the webcam's publication from the microphone's.
struct DeviceTexts {
  // More than a label: publish_device compares it with "video" to choose its branches and passes
  // it on as the producer's kind.
  std::string_view kind;
  std::string_view outer_span;
  std::string_view outer_success;
  std::string_view outer_failure;
  std::string_view config_custom;
  std::string_view config_default;
  std::string_view track_span_default;
  std::string_view track_end_default;
};

// The texts are matched to the fields by position, so both tables must follow the order of the
// struct when a field is added or moved.
constexpr DeviceTexts kWebcamTexts{
    "video",
    "Generating configurations for video stream",
    "Video stream configurations generated",
    "Failed to generate video stream configurations",
    "Custom video track provided",
    "Custom Video Track not provided",
    "Creating Video Track",
    "Video track created",
};
constexpr DeviceTexts kMicTexts{
    "audio",
    "Starting Audio Stream transmission",
    "Audio stream transmission started",
    "Failed to start audio stream transmission",
    "Custom audio track provided",
    "Custom Audio is not provided",
    "Creating Audio Track",
    "Audio track created",
};

}  // namespace

void set_sample_track_maker(SampleTrackMaker maker) {
  (void)maker_slot().with([&](SampleTrackMaker& m) { m = std::move(maker); });
}

engine::CodecCapability default_audio_codec() {
  // RTP describes Opus with a 48000 Hz clock and two channels even when the sound itself is mono.
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
}

// 90000 Hz is the usual RTP clock for video, not a frame rate. The channel count has no meaning
// here and stays 0.
engine::CodecCapability default_video_codec() { return {"video/VP8", 90000, 0, "", {}}; }

std::shared_ptr<engine::LocalTrack> create_default_audio_track() {
  return make_silent(default_audio_codec(), engine::MediaKind::Audio);
}

std::shared_ptr<engine::LocalTrack> create_default_video_track() {
  return make_silent(default_video_codec(), engine::MediaKind::Video);
}

// Sends the DTLS parameters for the send transport a single time, whichever of the tracks or data
// lanes gets here first. Several parameters are references, so the caller must await the task
// while they are alive, as both callers do.
Task<Status<SdkError>> connect_send_transport_once(
    std::atomic<bool>& connected, ProtooClient& signaling, const std::string& transport_id,
    const std::string& offer_sdp, std::function<void()> announce, std::function<void()> done) {
  // The flag goes up before the request is sent, so a later caller returns success without asking
  // again. That caller does not wait for a request in flight; the callers avoid this by holding
  // send_negotiation across the call.
  if (connected.exchange(true)) co_return ok_unit;
  announce();
  auto response = co_await signaling.request(
      as_str(RequestMethod::ConnectWebRtcTransport),
      connect_transport_body(transport_id, extract_dtls_parameters(offer_sdp)));
  if (!response) {
    // Lowered again so that the next publication retries the connection instead of taking it as
    // done.
    connected = false;
    co_return err(std::move(response).error());
  }
  done();
  co_return ok_unit;
}

// Adds the track to the peer connection, offers it, registers it with the forwarding unit, and
// completes the exchange with an answer built locally. The new producer is only returned: storing
// it and announcing it is the caller's part, as publish_device does with its slot and event.
Task<Result<std::shared_ptr<Producer>, SdkError>> RoomClient::produce_track(
    Json app_data, std::shared_ptr<engine::LocalTrack> track,
    std::vector<std::shared_ptr<engine::LocalTrack>> extra_encodings, std::string kind) {
  // Held to the end, so the offer still matches the state of the peer connection when its answer
  // is applied.
  auto negotiation = co_await transports_.send_negotiation.lock();
  auto transport = transports_.send_transport;
  if (!transport) co_return err(SdkError::rtc("No send transport"));
  // A copy of the pointer: switching_room may empty the member while this coroutine is suspended,
  // and the client object must last until the requests return.
  auto sig = connection_.signaling;
  if (!sig) co_return err(SdkError::websocket("Not connected"));
  const auto& pc = transport->pc;

  // Worked out once at the start, since app_data is moved into the producer at the end.
  const bool is_share = app_data_is_share(app_data);
  TLOG_DEBUG(kRoomClientMediaTarget,
             "produce_track: adding {} track to PC (is_share={}, extra_encodings={})", kind,
             is_share, extra_encodings.size());
  auto added = co_await pc->add_track(track, {});
  if (!added) co_return err(engine_failure("add_track failed", added.error()));
  auto sender = std::move(added).value();
  // The main track is the first encoding and these come on top of it. With two extras the log
  // counts #1 and #2 of 2, while the error text uses the index from zero, so a failure of the
  // first reads add_encoding[0].
  for (std::size_t i = 0; i < extra_encodings.size(); ++i) {
    auto layer = co_await sender->add_encoding(extra_encodings[i]);
    if (!layer) {
      co_return err(
          SdkError::rtc(fmt::format("add_encoding[{}] failed: {}", i, layer.error().detail)));
    }
    TLOG_DEBUG(kRoomClientMediaTarget, "produce_track: registered simulcast encoding #{} of {}",
               i + 1, extra_encodings.size());
  }
  pc->on_ice_connection_state_change(log_send_ice_state);
  pc->on_connection_state_change(log_send_pc_state);

  // Must come after the track and its extra encodings are added, because the offer describes what
  // the sender holds at this moment.
  auto offer = co_await pc->create_offer();
  if (!offer) co_return err(engine_failure("createOffer failed", offer.error()));
  const std::string offer_sdp = std::move(offer).value();
  log_offer_video_sections(offer_sdp);
  // Applied locally before anything is signaled, so an offer the engine rejects does not reach the
  // forwarding unit.
  auto local = co_await pc->set_local_description(engine::SessionDescription::offer(offer_sdp));
  if (!local) co_return err(engine_failure("setLocalDescription failed", local.error()));

  auto connected = co_await connect_send_transport_once(
      transports_.send_transport_connected, *sig, transport->id, offer_sdp,
      [] {
        TLOG_INFO(kRoomClientMediaTarget,
                  "produce_track: connecting send transport (DTLS handshake)");
      },
      [] { TLOG_INFO(kRoomClientMediaTarget, "produce_track: send transport connected"); });
  if (!connected) co_return err(std::move(connected).error());

  // Looks up the media section by kind alone. The result may be empty and is handed on as it is to
  // the extraction, which reports its own error.
  const auto mid = sdp_find_mid(offer_sdp, kind);
  TLOG_DEBUG(kRoomClientMediaTarget,
             "produce_track: extracting RTP params for kind={} target_mid={}", kind,
             debug_optional(mid));
  auto extracted = extract_rtp_params_from_offer(offer_sdp, kind, mid);
  if (!extracted) co_return err(std::move(extracted).error());
  Json rtp_parameters = std::move(extracted).value();
  // Stays empty when no device is loaded or it has no router capabilities; the repair step then
  // works without them.
  std::optional<Json> router;
  if (const auto& device = transports_.device; device && device->router_rtp_capabilities) {
    router = device->router_rtp_capabilities;
  }
  repair_header_extensions(rtp_parameters, offer_sdp, kind, is_share, router);
  // Without an encoder configuration the parameters keep the bitrates they came with from the
  // offer.
  if (const auto& encoder = settings_.config.video_encoder_config) {
    apply_max_bitrates(rtp_parameters, kind, encoding_max_bitrate(encoder->preset, encoder->layer));
  }

  // app_data is passed without a move because the Producer built at the end needs it too.
  auto body = produce_body(transport->id, kind, std::move(rtp_parameters), app_data);
  if (is_share) {
    TLOG_DEBUG(kRoomClientMediaTarget, "produce_track: SHARE signaling produce payload: {}",
               write_json(body));
  }
  // The request goes out before the remote description is set, so the producer id is known by the
  // time a later step can fail and has to close it.
  auto produced = co_await sig->request(as_str(RequestMethod::Produce), std::move(body));
  if (!produced) co_return err(std::move(produced).error());
  const std::string producer_id = response_id(produced.value());
  TLOG_DEBUG(kRoomClientMediaTarget,
             "produce_track: server assigned producer_id={} kind={} is_share={} resp={}",
             producer_id, kind, is_share, write_json(produced.value()));

  // From here on a failure closes the producer the forwarding unit has just made.
  auto params = transports_.send_transport_params;
  if (!params) {
    co_await close_producer(producer_id);
    co_return err(SdkError::rtc("No send transport params"));
  }
  // The answer is derived from this very offer and the stored transport parameters, so the offer
  // text must not change between the two.
  auto answer = build_send_answer_sdp(offer_sdp, *params);
  if (!answer) {
    co_await close_producer(producer_id);
    co_return err(std::move(answer).error());
  }
  log_answer_video_sections(answer.value());
  auto remote =
      co_await pc->set_remote_description(engine::SessionDescription::answer(answer.value()));
  if (!remote) {
    TLOG_DEBUG(kRoomClientMediaTarget,
               "produce_track: setRemoteDescription failed for kind={} producer_id={} — closing "
               "orphaned server-side producer before erroring: {}",
               kind, producer_id, remote.error().detail);
    co_await close_producer(producer_id);
    co_return err(engine_failure("setRemoteDescription failed", remote.error()));
  }
  TLOG_DEBUG(kRoomClientMediaTarget,
             "produce_track: setRemoteDescription(answer) succeeded for kind={} is_share={}", kind,
             is_share);
  // The producer takes over the track and its sender, so both live as long as it does.
  co_return Producer::make(producer_id, kind, std::move(track), std::move(sender),
                           std::move(app_data));
}

Task<void> RoomClient::add_published_producer(std::shared_ptr<Producer> producer) {
  // std::move is only a cast here; the pointer is emptied inside the assignment, after
  // producer->id has served as the key. A producer already stored under the same id is replaced.
  if (producer) producers_.producers[producer->id] = std::move(producer);
  co_return;
}

Task<void> RoomClient::set_custom_tracks(std::shared_ptr<engine::LocalTrack> audio,
                                         std::shared_ptr<engine::LocalTrack> video) {
  // Null leaves an earlier track in place, so one of the two can be set without clearing the
  // other. The tracks wait here until handle_produce takes them.
  if (audio) producers_.custom_audio_track = std::move(audio);
  if (video) producers_.custom_video_track = std::move(video);
  co_return;
}

// Best effort: no failure is returned, and callers drop their producer regardless of the answer.
// The id is taken by value because the coroutine may be spawned and outlive the caller's string,
// as in close_all_producers.
Task<void> RoomClient::close_producer(std::string producer_id) {
  auto sig = connection_.signaling;
  if (!sig) co_return;
  auto closed = co_await with_timeout(
      sig->request(as_str(RequestMethod::CloseProducer), close_producer_body(producer_id)),
      kClosingRequestTimeout);
  // Two layers: an empty outer value means that the time ran out, an error inside it that the
  // request was answered with a failure or could not be completed.
  if (!closed) {
    TLOG_DEBUG(kRoomClientMediaTarget, "closeProducer {} got no answer within {} s", producer_id,
               kClosingRequestTimeout.count());
  } else if (!*closed) {
    TLOG_DEBUG(kRoomClientMediaTarget, "closeProducer {} failed: {}", producer_id,
               closed->error().message());
  }
}

namespace {

// The publication of one device, the steps the webcam and the microphone share.
Task<Status<SdkError>> publish_device(RoomClient& client, const DeviceTexts& texts,
                                      std::shared_ptr<Producer>& slot,
                                      std::shared_ptr<engine::LocalTrack> custom_track,
                                      std::vector<std::shared_ptr<engine::LocalTrack>> extra) {
  const bool video = texts.kind == "video";
  // A copy, because parent_ptr is used after suspension points and clear_spans may reset the
  // client's own span in the meantime.
  std::optional<TraceSpan> parent = RoomClientAreas::producers(client).media_span;
  const TraceSpan* parent_ptr = parent ? &*parent : nullptr;
  auto outer = tracer().start_span(std::string(texts.outer_span), std::nullopt, parent_ptr,
                                   TraceComponent::Media, TraceSeverity::Info, false);
  {
    // The slot is emptied before the close is awaited, so close_all_producers running meanwhile
    // does not find the same producer and close it a second time.
    if (auto old = std::exchange(slot, nullptr)) {
      if (video) {
        TLOG_WARN(kRoomClientMediaTarget,
                  "enable_webcam: closing prior video producer {} before publishing a new one",
                  old->id);
      } else {
        TLOG_WARN(kRoomClientMediaTarget,
                  "enable_mic: closing prior audio producer {} before publishing a new one",
                  old->id);
      }
      co_await client.close_producer(old->id);
      client.emit(room_event::ProducerClosed{old->id, std::string(texts.kind)});
    }
  }
  // Noted before custom_track is moved away, since the texts further down still depend on it.
  const bool custom = custom_track != nullptr;
  TraceAttributes attributes;
  attributes["config"] = std::string(custom ? texts.config_custom : texts.config_default);
  auto track_span = tracer().start_span(
      custom ? "Utilising provided custom track" : std::string(texts.track_span_default),
      std::move(attributes), parent_ptr, TraceComponent::Media, TraceSeverity::Info, false);
  std::shared_ptr<engine::LocalTrack> track = std::move(custom_track);
  // Without a track from the application the device is still published, with a default track of
  // the matching kind, so the room sees a producer.
  if (!track) {
    if (!video) {
      TLOG_WARN(kRoomClientMediaTarget,
                "enable_mic: no custom track — producing silence. Pass a MicrophoneTrack for real "
                "audio.");
    }
    track = video ? create_default_video_track() : create_default_audio_track();
  }
  tracer().end_span(&track_span, TraceSeverity::Own, std::nullopt, true,
                    custom ? "Custom track applied" : std::string(texts.track_end_default), false);

  auto produced = co_await client.produce_track(Json::object(), std::move(track), std::move(extra),
                                                std::string(texts.kind));
  trace_error(&outer, produced, texts.outer_success, texts.outer_failure);
  if (!produced) co_return err(std::move(produced).error());
  auto producer = std::move(produced).value();
  // Filled only on success. After a failure the slot stays empty, because the prior producer was
  // closed before the new one was tried. The slot refers to a member of the client, which must
  // therefore outlive this task.
  slot = producer;
  if (!video) TLOG_INFO(kRoomClientMediaTarget, "enable_mic: producer_id={}", producer->id);
  client.emit(room_event::NewProducer{producer->id, std::string(texts.kind)});
  co_return ok_unit;
}

}  // namespace

// Publishes the webcam first and then the microphone. An error from the webcam ends the step, so
// the microphone is not tried in that case.
Task<Status<SdkError>> RoomClient::handle_produce() {
  // switching_room raises this flag around its run_join, so a join made for a switch succeeds here
  // without publishing anything.
  if (connection_.switching_in_progress) {
    TLOG_INFO(kRoomClientTarget, "handle_produce: skipped — switching_room in progress");
    co_return ok_unit;
  }
  TLOG_INFO(kRoomClientTarget, "handle_produce: mic_enabled={} webcam_enabled={}",
            settings_.config.mic_enabled, settings_.config.webcam_enabled);
  if (settings_.config.webcam_enabled) {
    // Taken out of the client, so a custom track serves one join. A later join gets the default
    // track unless set_custom_tracks is called again.
    auto custom = std::exchange(producers_.custom_video_track, nullptr);
    TLOG_INFO(kRoomClientTarget, "handle_produce: enabling webcam (custom_track={})",
              custom != nullptr);
    if (auto r = co_await enable_webcam(std::move(custom)); !r) co_return r;
  }
  if (settings_.config.mic_enabled) {
    auto custom = std::exchange(producers_.custom_audio_track, nullptr);
    TLOG_INFO(kRoomClientTarget, "handle_produce: enabling mic (custom_track={})",
              custom != nullptr);
    if (auto r = co_await enable_mic(std::move(custom)); !r) co_return r;
  }
  co_return ok_unit;
}

// The single-encoding form: an empty list of extra encodings leaves the main track as the only
// layer.
Task<Status<SdkError>> RoomClient::enable_webcam(std::shared_ptr<engine::LocalTrack> custom_track) {
  std::vector<std::shared_ptr<engine::LocalTrack>> no_layers;
  auto published =
      co_await enable_webcam_with_encodings(std::move(custom_track), std::move(no_layers));
  co_return published;
}

Task<Status<SdkError>> RoomClient::enable_webcam_with_encodings(
    std::shared_ptr<engine::LocalTrack> custom_track,
    std::vector<std::shared_ptr<engine::LocalTrack>> extra_encodings) {
  const bool permitted = co_await mode_permits_produce();
  // A mode that may not produce is no error: the call reports success, publishes nothing and lets
  // go of the given track. A producer already in the slot is left alone, since the replacement
  // happens only in publish_device.
  if (!permitted) {
    const MeetingMode current = co_await mode();
    TLOG_WARN(kRoomClientMediaTarget, "enable_webcam: skipped — mode={} does not permit produce",
              meeting_mode_text(current));
    co_return ok_unit;
  }
  TLOG_DEBUG(kRoomClientMediaTarget, "enable_webcam_with_encodings: extra_layer_count={}",
             extra_encodings.size());
  auto published = co_await publish_device(*this, kWebcamTexts, producers_.video_producer,
                                           std::move(custom_track), std::move(extra_encodings));
  co_return published;
}

Task<Status<SdkError>> RoomClient::enable_mic(std::shared_ptr<engine::LocalTrack> custom_track) {
  // The mode is asked at every call, so a microphone refused under one mode can be enabled by
  // calling again once the mode permits it.
  const bool permitted = co_await mode_permits_produce();
  if (!permitted) {
    const MeetingMode current = co_await mode();
    TLOG_WARN(kRoomClientMediaTarget, "enable_mic: skipped — mode={} does not permit produce",
              meeting_mode_text(current));
    co_return ok_unit;
  }
  TLOG_INFO(kRoomClientMediaTarget, "enable_mic: custom_track={}", custom_track != nullptr);
  std::vector<std::shared_ptr<engine::LocalTrack>> no_layers;
  auto published = co_await publish_device(*this, kMicTexts, producers_.audio_producer,
                                           std::move(custom_track), std::move(no_layers));
  co_return published;
}

}  // namespace teleop::room
