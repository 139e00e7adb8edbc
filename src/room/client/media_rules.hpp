// The fixed rules of publishing a track and of the data channels: simulcast bitrates,
// the bodies of the requests sent to the forwarding unit, the SCTP stream parameters of
// a data consumer, and the offer/answer diagnostics of the produce path. Nothing here
// holds state or does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace teleop::room {

inline constexpr std::string_view kClientLogTarget = "zentrova::room_client";
inline constexpr std::string_view kServicesLogTarget = "zentrova::room_client::services";

inline constexpr std::string_view kReliableLabel = "reliable_data_producer";
inline constexpr std::string_view kUnreliableLabel = "unreliable_data_producer";

// ---- Simulcast bitrates ----------------------------------------------------------------

inline constexpr std::uint8_t kVideoPresetCount = 13;
inline constexpr std::uint8_t kVideoLayerCount = 3;
// The floor of the lower simulcast layers, bits per second.
inline constexpr std::uint32_t kMinLayerBitrate = 40000;

// Top bitrate (bits per second) of a quality preset (0..12) at a layer (0 highest ..
// 2). Values beyond the last preset or layer read the last row or column.
std::uint32_t encoding_max_bitrate(std::uint8_t preset, std::uint8_t layer) noexcept;

// Writes "maxBitrate" into the encodings of a video producer's RTP parameters: one
// encoding gets `top`; with n > 1 the first gets max(top/5, 40000), the last `top` and
// every one between max(2*top/5, 40000). Only when `kind` is exactly "video", a top
// bitrate is given and "encodings" is a non-empty array; entries that are no object are
// skipped. Returns how many entries were written (each is logged at debug level).
std::size_t apply_max_bitrates(Json& rtp_parameters, std::string_view kind,
                               std::optional<std::uint32_t> top);

// ---- Publishing ----------------------------------------------------------------------

// True unless the kind, lower-cased, is "audio".
bool kind_is_not_audio(std::string_view kind);
// True exactly when `app_data` is an object whose "share" is the JSON boolean true.
bool app_data_is_share(const Json& app_data);

// {"dtlsParameters", "transportId"}
Json connect_transport_body(std::string_view transport_id, Json dtls_parameters);
// {"appData", "kind", "rtpParameters", "transportId"}
Json produce_body(std::string_view transport_id, std::string_view kind, Json rtp_parameters,
                  Json app_data);
// {"producerId"}
Json close_producer_body(std::string_view producer_id);
// The id of a produce or produceData response: its "id" when that is a string, else "".
std::string response_id(const Json& response);

// Debug lines describing the video sections of the local offer and of the synthesised
// answer; they change nothing and cost nothing unless the media target logs at debug.
void log_offer_video_sections(std::string_view sdp);
void log_answer_video_sections(std::string_view sdp);

// ---- Data channels -------------------------------------------------------------------

// {"appData": {}, "label", "protocol": "", "sctpStreamParameters": {"maxRetransmits"
// (only when given), "ordered", "streamId"}, "transportId"}
Json produce_data_body(std::string_view transport_id, std::string_view label,
                       std::uint16_t stream_id, bool ordered,
                       std::optional<std::uint16_t> max_retransmits);

// The SCTP stream parameters of a newDataConsumer.
struct SctpStreamParams {
  std::uint16_t stream_id = 0;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
};
struct StreamIdMissing {};
struct StreamIdTooLarge {
  std::uint64_t value = 0;
};
using SctpStreamParamsResult = std::variant<SctpStreamParams, StreamIdMissing, StreamIdTooLarge>;

// "streamId" must be a non-negative integer of at most 65535; "ordered" is a boolean
// (true otherwise); "maxRetransmits" a non-negative integer (absent otherwise), held at
// 65535 when it is larger (the channel cannot count further; it never wraps).
SctpStreamParamsResult parse_sctp_stream_params(const Json& params);

// "UNRELIABLE" for exactly "unreliable_data_producer", "RELIABLE" otherwise.
std::string_view reliability_word(const std::optional<std::string>& label);

// Debugging form of an optional: None, Some("text"), Some(3).
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_optional(const std::optional<std::uint16_t>& value);

}  // namespace teleop::room
