/*
 * Feeds short JSON texts to the room record readers and pins down both the exact wording of their
 * errors and the values they produce. The first test is a table: each row's text is parsed, handed
 * to one reader, and the outcome is flattened to a string, so success and failure compare the same
 * way. The second test keeps the record itself and looks at its members. Each read starts from a
 * freshly parsed value because the readers take their JSON by rvalue.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.hpp"
#include "room/records/payloads.hpp"

namespace teleop::room::payloads_test {
namespace {

// Unwraps the parse result with no check of its own, so inputs must be well-formed JSON; the
// errors compared below come from the record readers.
Json parse(const char* text) { return read_json(text).value(); }

// The error text of a read, or "" when it succeeded.
template <class R>
std::string error_of(RecordResult<R> (*reader)(Json&&), const char* text) {
  auto r = reader(parse(text));
  return r ? std::string() : r.error().message();
}

// The reader is held as a std::function from text to error text, which hides the record type and
// lets readers of different records share one table.
struct ErrorCase {
  const char* name;
  std::function<std::string(const char*)> read;
  const char* input;
  const char* error;  // "" when the read succeeds
};

// Captures the reader pointer by value, so the returned function can outlive this call; error_of
// deduces the record type from that pointer.
std::function<std::string(const char*)> reader_of(auto reader) {
  return [reader](const char* text) { return error_of(reader, text); };
}

TEST(RoomPayloads, ErrorTextsFollowTheCommonReadingRules) {
  const auto pubsub = reader_of(&read_pub_sub_message);
  const auto consumer = reader_of(&read_consumer_data);
  const auto media = reader_of(&read_media_state_data);
  const auto speaker = reader_of(&read_active_speaker_data);
  const auto transcript = reader_of(&read_transcription_text_data);
  const auto hls = reader_of(&read_hls_url);
  const auto data_consumer = reader_of(&read_data_consumer_data);
  // Records differ in how they treat arrays. PubSubMessage accepts [] and objects only to too many
  // elements, while ConsumerData wants exactly 6, so five good ones fail on length. With ["c",1]
  // the second element fails conversion first, and that error is reported instead of the length.
  // An accepted {} does not imply an accepted [], as the speaker rows show. A duplicate is
  // reported under one fixed name: enabled followed by newState still names `enabled`.
  const ErrorCase cases[] = {
      {"empty object", pubsub, "{}", ""},
      {"empty array", pubsub, "[]", ""},
      {"alias and name", pubsub, R"({"senderId":"a","sender_id":"b"})",
       "duplicate field `sender_id`"},
      {"float timestamp", pubsub, R"({"timestamp":1.5})",
       "invalid type: floating point `1.5`, expected a string or integer timestamp, or null"},
      {"bool timestamp", pubsub, R"({"timestamp":true})",
       "invalid type: boolean `true`, expected a string or integer timestamp, or null"},
      {"null topic", pubsub, R"({"topic":null})", "invalid type: null, expected a string"},
      {"seven elements", pubsub, R"(["a","b",null,null,null,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {"string record", pubsub, R"("x")",
       "invalid type: string \"x\", expected struct PubSubMessage"},
      {"number record", consumer, "5", "invalid type: integer `5`, expected struct ConsumerData"},
      {"no peerId", consumer, R"({"id":"c","producerId":"p","kind":"video","rtpParameters":{}})",
       "missing field `peerId`"},
      {"first missing in declaration order", consumer,
       R"({"producerId":"p","rtpParameters":{},"peerId":"x"})", "missing field `id`"},
      {"five elements", consumer, R"(["c","p","video",{},"x"])",
       "invalid length 5, expected struct ConsumerData with 6 elements"},
      {"conversion error beats length", consumer, R"(["c",1])",
       "invalid type: integer `1`, expected a string"},
      {"earlier member's error wins", consumer, R"({"id":5,"kind":[]})",
       "invalid type: integer `5`, expected a string"},
      {"type error before missing", consumer, R"({"kind":{}})",
       "invalid type: map, expected a string"},
      {"alias fills", media, R"({"peerId":"p","kind":"audio","newState":true})", ""},
      {"both names", media, R"({"peerId":"p","kind":"audio","enabled":true,"newState":false})",
       "duplicate field `enabled`"},
      {"integer flag", media, R"({"peerId":"p","kind":"audio","enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"speaker empty object", speaker, "{}", ""},
      {"speaker empty array", speaker, "[]",
       "invalid length 0, expected struct ActiveSpeakerData with 2 elements"},
      {"volume string", speaker, R"({"volume":"x"})", "invalid type: string \"x\", expected f64"},
      {"no text", transcript, R"({"peerId":"p"})", "missing field `text`"},
      {"string timestamp", transcript, R"({"text":"t","timestamp":"5"})",
       "invalid type: string \"5\", expected i64"},
      {"timestamp above i64", transcript, R"({"text":"t","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative timestamp", transcript, R"({"text":"t","timestamp":-3})", ""},
      {"hls empty", hls, "{}", ""},
      {"hls null text", hls, R"({"playbackHlsUrl":null})", "invalid type: null, expected a string"},
      {"hls long array", hls, R"(["a","b","c","d"])",
       "invalid length 4, expected fewer elements in array"},
      {"unknown keys of any type", hls, R"({"x":[1,{"y":null}],"z":1.5})", ""},
      {"data consumer short", data_consumer, R"(["d","p","x"])",
       "invalid length 3, expected struct DataConsumerData with 7 elements"},
      {"data consumer", data_consumer,
       R"({"id":"d","dataProducerId":"p","peerId":"x","sctpStreamParameters":{"streamId":1}})", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The left side is a
  // std::string, so the texts are compared by content and not by pointer.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.name << ": " << c.input;
}

// Covers what an error text cannot show: defaults for absent members, conversions between number
// and text, and where null counts as a value.
TEST(RoomPayloads, ValuesAreTakenOverAsTheFieldKindsSay) {
  auto m = read_pub_sub_message(parse(R"({"senderName":"n","timestamp":42,"payload":null})"));
  ASSERT_TRUE(m);
  // An absent topic reads as empty text, whereas an absent sender_id below stays unset.
  EXPECT_EQ(m->topic, "");
  EXPECT_EQ(m->sender_name, "n");
  EXPECT_FALSE(m->sender_id);
  EXPECT_EQ(m->timestamp, "42");
  EXPECT_FALSE(m->payload);  // null is absent

  // An integer timestamp becomes its decimal text with the sign kept, and a string passes through
  // unchanged.
  EXPECT_EQ(read_pub_sub_message(parse(R"({"timestamp":-5})"))->timestamp, "-5");
  EXPECT_EQ(read_pub_sub_message(parse(R"({"timestamp":"t1"})"))->timestamp, "t1");
  EXPECT_FALSE(read_pub_sub_message(parse(R"({"timestamp":null})"))->timestamp);

  // Array elements fill members by position, and this record lets the trailing ones be left out.
  auto two = read_pub_sub_message(parse(R"(["a","b"])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->topic, "a");
  EXPECT_EQ(two->message, "b");

  auto c = read_consumer_data(
      parse(R"({"id":"c","producerId":"p","kind":"video","rtpParameters":null,"peerId":"x"})"));
  ASSERT_TRUE(c);
  // An explicit null satisfies the required rtpParameters and is kept as a JSON null, not reported
  // as a missing field.
  EXPECT_TRUE(c->rtp_parameters.is_null());
  EXPECT_FALSE(c->app_data);

  auto s = read_active_speaker_data(parse(R"({"volume":3})"));
  ASSERT_TRUE(s);
  // The integer 3 is accepted for a floating-point member; 3.0 is exactly representable, so plain
  // equality is enough.
  EXPECT_EQ(s->volume, 3.0);
  EXPECT_FALSE(s->peer_id);

  auto t = read_transcription_text_data(parse(R"(["hi",null,null,-7])"));
  ASSERT_TRUE(t);
  // The fourth element lands in timestamp and stays a number here, unlike the pub/sub timestamp,
  // which is turned into text.
  EXPECT_EQ(t->timestamp, -7);

  auto d = read_data_consumer_data(
      parse(R"({"id":"d","dataProducerId":"p","peerId":"x","sctpStreamParameters":{}})"));
  ASSERT_TRUE(d);
  // With no app data in the input, this record holds a JSON null, while the consumer record above
  // leaves its member unset.
  EXPECT_TRUE(d->app_data.is_null());
}

}  // namespace
}  // namespace teleop::room::payloads_test
