// Records read from the data of signalling notifications and server requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "room/records/record_reader.hpp"

namespace teleop::room {

// A pub-sub message (every field has a default).
struct PubSubMessage {
  std::string topic;
  std::string message;
  std::optional<std::string> sender_id;    // "sender_id" or "senderId"
  std::optional<std::string> sender_name;  // "sender_name" or "senderName"
  std::optional<std::string> timestamp;    // a string, or an integer as its decimal text
  std::optional<Json> payload;
};

// A consumer the forwarding unit asks us to create.
struct ConsumerData {
  std::string id;
  std::string producer_id;
  std::string kind;
  Json rtp_parameters;  // kept unchanged, null included
  std::string peer_id;
  std::optional<Json> app_data;
};

// A data consumer the forwarding unit asks us to create.
struct DataConsumerData {
  std::string id;
  std::string data_producer_id;
  std::string peer_id;
  std::optional<std::string> label;
  std::optional<std::string> protocol;
  Json sctp_stream_parameters;
  Json app_data;  // null when missing
};

struct MediaStateData {
  std::string peer_id;
  std::string kind;
  bool enabled = false;  // "enabled" or "newState"
};

struct ActiveSpeakerData {
  std::optional<std::string> peer_id;
  std::optional<double> volume;
};

struct TranscriptionTextData {
  std::string text;
  std::optional<std::string> peer_id;
  std::optional<std::string> participant_name;
  std::optional<std::int64_t> timestamp;  // a number only
};

// HLS addresses (every field has a default).
struct HlsUrl {
  std::string downstream_url;
  std::string playback_hls_url;
  std::string livestream_url;
};

// Each reader consumes its value; pass a copy when the raw data is still needed.
RecordResult<PubSubMessage> read_pub_sub_message(Json&& value);
RecordResult<ConsumerData> read_consumer_data(Json&& value);
RecordResult<DataConsumerData> read_data_consumer_data(Json&& value);
RecordResult<MediaStateData> read_media_state_data(Json&& value);
RecordResult<ActiveSpeakerData> read_active_speaker_data(Json&& value);
RecordResult<TranscriptionTextData> read_transcription_text_data(Json&& value);
RecordResult<HlsUrl> read_hls_url(Json&& value);

}  // namespace teleop::room
