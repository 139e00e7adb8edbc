/*
 * Reads the JSON payloads of room messages into records: chat-like topic messages, consumers,
 * media state, active speaker, transcription text and stream URLs. One constant table per record
 * pairs each key with its absence rule and the function that stores it, and each public function
 * passes its table to the shared read_record. The functions are independent of one another and
 * share only those constant tables.
 */
#include "room/records/payloads.hpp"

namespace teleop::room {
namespace {

using W = WhenMissing;

// Unlike the tables in which keys are required or optional, each row here is marked Default, and
// the length text is empty. The second column holds another spelling of the key, so sender_id is
// paired with senderId. The timestamp has a reader of its own, read_timestamp_text, while the
// transcription timestamp below is read by read_opt_i64.
const RecordSpec<PubSubMessage, 6> kPubSubMessage{
    "struct PubSubMessage",
    "",
    {{
        {"topic", "", W::Default, &store_field<read_text, &PubSubMessage::topic>},
        {"message", "", W::Default, &store_field<read_text, &PubSubMessage::message>},
        {"sender_id", "senderId", W::Default,
         &store_field<read_opt_text, &PubSubMessage::sender_id>},
        {"sender_name", "senderName", W::Default,
         &store_field<read_opt_text, &PubSubMessage::sender_name>},
        {"timestamp", "", W::Default, &store_field<read_timestamp_text, &PubSubMessage::timestamp>},
        {"payload", "", W::Default, &store_field<read_opt_json_value, &PubSubMessage::payload>},
    }},
};

// The order, the 6 in the template argument and the "6 elements" text belong together; change them
// as one. rtpParameters is stored as JSON and not broken down here, so a fault inside it can
// surface only where it is used.
const RecordSpec<ConsumerData, 6> kConsumerData{
    "struct ConsumerData",
    "struct ConsumerData with 6 elements",
    {{
        {"id", "", W::Required, &store_field<read_text, &ConsumerData::id>},
        {"producerId", "", W::Required, &store_field<read_text, &ConsumerData::producer_id>},
        {"kind", "", W::Required, &store_field<read_text, &ConsumerData::kind>},
        {"rtpParameters", "", W::Required,
         &store_field<read_json_value, &ConsumerData::rtp_parameters>},
        {"peerId", "", W::Required, &store_field<read_text, &ConsumerData::peer_id>},
        {"appData", "", W::Optional, &store_field<read_opt_json_value, &ConsumerData::app_data>},
    }},
};

// sctpStreamParameters is required and kept as JSON, like rtpParameters above. Note that appData
// goes through read_json_value here but through read_opt_json_value in kConsumerData, so the two
// rows are not interchangeable.
const RecordSpec<DataConsumerData, 7> kDataConsumerData{
    "struct DataConsumerData",
    "struct DataConsumerData with 7 elements",
    {{
        {"id", "", W::Required, &store_field<read_text, &DataConsumerData::id>},
        {"dataProducerId", "", W::Required,
         &store_field<read_text, &DataConsumerData::data_producer_id>},
        {"peerId", "", W::Required, &store_field<read_text, &DataConsumerData::peer_id>},
        {"label", "", W::Optional, &store_field<read_opt_text, &DataConsumerData::label>},
        {"protocol", "", W::Optional, &store_field<read_opt_text, &DataConsumerData::protocol>},
        {"sctpStreamParameters", "", W::Required,
         &store_field<read_json_value, &DataConsumerData::sctp_stream_parameters>},
        {"appData", "", W::Optional, &store_field<read_json_value, &DataConsumerData::app_data>},
    }},
};

// The flag has two names, enabled and newState, but is one required field filling one member.
const RecordSpec<MediaStateData, 3> kMediaStateData{
    "struct MediaStateData",
    "struct MediaStateData with 3 elements",
    {{
        {"peerId", "", W::Required, &store_field<read_text, &MediaStateData::peer_id>},
        {"kind", "", W::Required, &store_field<read_text, &MediaStateData::kind>},
        {"enabled", "newState", W::Required, &store_field<read_bool, &MediaStateData::enabled>},
    }},
};

// Neither field is required, so code using the record must cope with a missing peer and a missing
// volume.
const RecordSpec<ActiveSpeakerData, 2> kActiveSpeakerData{
    "struct ActiveSpeakerData",
    "struct ActiveSpeakerData with 2 elements",
    {{
        {"peerId", "", W::Optional, &store_field<read_opt_text, &ActiveSpeakerData::peer_id>},
        {"volume", "", W::Optional, &store_field<read_opt_f64, &ActiveSpeakerData::volume>},
    }},
};

// Only the text is required; speaker and time may be absent.
const RecordSpec<TranscriptionTextData, 4> kTranscriptionTextData{
    "struct TranscriptionTextData",
    "struct TranscriptionTextData with 4 elements",
    {{
        {"text", "", W::Required, &store_field<read_text, &TranscriptionTextData::text>},
        {"peerId", "", W::Optional, &store_field<read_opt_text, &TranscriptionTextData::peer_id>},
        {"participantName", "", W::Optional,
         &store_field<read_opt_text, &TranscriptionTextData::participant_name>},
        {"timestamp", "", W::Optional,
         &store_field<read_opt_i64, &TranscriptionTextData::timestamp>},
    }},
};

// No URL is required: each row is marked Default and stores plain text, so users of the record
// should check for an empty URL before opening it.
const RecordSpec<HlsUrl, 3> kHlsUrl{
    "struct HlsUrl",
    "",
    {{
        {"downstreamUrl", "", W::Default, &store_field<read_text, &HlsUrl::downstream_url>},
        {"playbackHlsUrl", "", W::Default, &store_field<read_text, &HlsUrl::playback_hls_url>},
        {"livestreamUrl", "", W::Default, &store_field<read_text, &HlsUrl::livestream_url>},
    }},
};

}  // namespace

// The parameter is itself an lvalue, so std::move is needed to hand it on as an rvalue. Callers of
// this and the functions below should treat their Json as used up, whether or not the read
// succeeds.
RecordResult<PubSubMessage> read_pub_sub_message(Json&& value) {
  return read_record(kPubSubMessage, std::move(value));
}
RecordResult<ConsumerData> read_consumer_data(Json&& value) {
  return read_record(kConsumerData, std::move(value));
}
RecordResult<DataConsumerData> read_data_consumer_data(Json&& value) {
  return read_record(kDataConsumerData, std::move(value));
}
RecordResult<MediaStateData> read_media_state_data(Json&& value) {
  return read_record(kMediaStateData, std::move(value));
}
RecordResult<ActiveSpeakerData> read_active_speaker_data(Json&& value) {
  return read_record(kActiveSpeakerData, std::move(value));
}
RecordResult<TranscriptionTextData> read_transcription_text_data(Json&& value) {
  return read_record(kTranscriptionTextData, std::move(value));
}
RecordResult<HlsUrl> read_hls_url(Json&& value) { return read_record(kHlsUrl, std::move(value)); }

}  // namespace teleop::room
