/*
 * Covers the small helpers around the room records: writing decisions and track statistics,
 * mapping leave reasons, reading loose truth values, and picking entries out of tables. Most tests
 * call one helper with a few inputs and compare the result or its written JSON. The table helpers
 * change the map they are given, so those tests check what is left behind as well as what is
 * returned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "room/records/enums.hpp"
#include "room/records/written.hpp"

namespace teleop::room::helpers_test {
namespace {

Json parse(const char* text) { return read_json(text).value(); }

TEST(RoomWritten, SwitchDecisionAndTrackStats) {
  // Even an empty decision writes allowed and sessionId, the latter as null. The peer id and the
  // decision text are left out when unset.
  EXPECT_EQ(write_json(write_switch_room_decision({})), R"({"allowed":false,"sessionId":null})");
  EXPECT_EQ(write_json(write_switch_room_decision(
                {.session_id = "s", .allowed = true, .peer_id = "p", .decision = "ok"})),
            R"({"allowed":true,"decision":"ok","peerId":"p","sessionId":"s"})");

  // Two kinds of absence meet here: codec, jitter and rtt are written as null, while size, rid and
  // preferredLayers do not appear at all.
  TrackStatsEntry bare{.track_id = "t", .kind = "video", .direction = "inbound"};
  EXPECT_EQ(write_json(write_track_stats_entry(bare)),
            R"({"bitrate":0.0,"codec":null,"direction":"inbound","jitter":null,"kind":"video",)"
            R"("packetsLost":0,"rtt":null,"totalPackets":0,"trackId":"t"})");

  TrackStatsEntry full = bare;
  // JSON has no number for NaN or infinity, so both are written as null.
  full.bitrate = std::numeric_limits<double>::quiet_NaN();
  // The frame rate is not set, and the written size omits it instead of showing null.
  full.size = TrackSize{.width = 640, .height = 480};
  full.rid = "h";
  // A list that is set but empty is written as [], unlike the unset one in the bare entry.
  full.preferred_layers = std::vector<PreferredLayer>{};
  full.bytes_total = 99;  // counters are never written
  const Json written = write_track_stats_entry(full);
  EXPECT_TRUE(written["bitrate"].is_null());
  EXPECT_EQ(write_json(written["size"]), R"({"height":480,"width":640})");
  EXPECT_EQ(write_json(written["preferredLayers"]), "[]");
  EXPECT_EQ(written["rid"], "h");
  EXPECT_FALSE(written.contains("bytes_total"));
  full.bitrate = INFINITY;
  EXPECT_TRUE(write_track_stats_entry(full)["bitrate"].is_null());

  EXPECT_EQ(write_json(write_track_stats({})), "[]");
  // The list holds pointers, so the entries must live until the call has finished.
  EXPECT_EQ(write_track_stats({&bare, &full}).size(), 2u);
  // The text becomes a JSON string as it stands; the quote inside it is content, not syntax.
  EXPECT_EQ(json_of_text("a\"b"), Json("a\"b"));
}

TEST(RoomEnums, LeaveReasonsFromPayloads) {
  struct Case {
    const char* data;  // the notification's data; its "reason" member is read
    const char* name;
  };
  // A reason has to be an integer with a known code, so 1001.5 and the string "1001" do not count.
  // 66537 is 65536 + 1001: cut down to 16 bits it would pass for 1001, which is why the range has
  // to be checked before narrowing.
  const Case cases[] = {
      {R"({"reason":1011})", "DuplicateParticipant"},
      {R"({"reason":1001})", "WebsocketDisconnected"},
      {R"({"reason":1104})", "SwitchRoomFailed"},
      {R"({"reason":1102})", "Unknown"},
      {R"({"reason":2000})", "Unknown"},
      {R"({"reason":-1})", "Unknown"},
      {R"({"reason":1001.5})", "Unknown"},
      {R"({"reason":"1001"})", "Unknown"},
      {R"({})", "Unknown"},
      {R"({"reason":66537})", "Unknown"},
  };
  for (const auto& c : cases) {
    const Json data = parse(c.data);
    const LeaveReason r = leave_reason_from_json(json_member(data, "reason"));
    EXPECT_EQ(leave_reason_name(r), c.name) << c.data;
  }
  // Checks the numeric code behind the enumerator, which the names in the table do not show. A
  // null pointer stands for a missing member.
  EXPECT_EQ(static_cast<int>(leave_reason_from_json(nullptr)), 1007);
  EXPECT_EQ(transceiver_direction_name(TransceiverDirection::Sendrecv), "Sendrecv");
  EXPECT_EQ(transceiver_direction_name(TransceiverDirection::Recvonly), "Recvonly");
  EXPECT_EQ(data_channel_state_name(DataChannelState::Closing), "Closing");
}

TEST(RoomHelpers, JsonTruthy) {
  EXPECT_FALSE(json_truthy(nullptr));
  // Integers other than 0 count, negative ones included, and so do the strings "1" and "true" in
  // any letter case. 9223372036854775807 is the largest signed 64-bit integer.
  const char* truthy[] = {"true",      "1",         "-1",        R"("1")",
                          R"("true")", R"("TRUE")", R"("tRuE")", "9223372036854775807"};
  // Floating point numbers are false even when whole, as 2.0 shows. Strings are not trimmed, so
  // "true " fails. The last number is one above the signed 64-bit maximum and is false too.
  const char* falsy[] = {"false",      "0",      "2.0",   "0.5",
                         "null",       "[]",     R"("")", R"("yes")",
                         R"("true ")", R"("0")", "{}",    "9223372036854775808"};
  // The cast makes the temporary addressable. It lives until the end of the full expression, which
  // is long enough for the call.
  for (const char* t : truthy)
    EXPECT_EQ(json_truthy(&static_cast<const Json&>(parse(t))), true) << t;
  for (const char* t : falsy)
    EXPECT_EQ(json_truthy(&static_cast<const Json&>(parse(t))), false) << t;
}

TEST(RoomHelpers, TextAndHeaderExtensions) {
  EXPECT_EQ(text_or_empty_object(std::nullopt), "{}");
  // An empty text is still a text and stays empty; the "{}" replaces a missing one.
  EXPECT_EQ(text_or_empty_object(std::string()), "");
  EXPECT_EQ(get_header_extensions(nullptr), nullptr);
  // Neither a longer nor a shorter member name may match.
  const Json none = parse(R"({"headerExtensionsX":1,"header":2})");
  EXPECT_EQ(get_header_extensions(&none), nullptr);
  const Json some = parse(R"({"headerExtensions":[1]})");
  ASSERT_NE(get_header_extensions(&some), nullptr);
  EXPECT_EQ(*get_header_extensions(&some), parse("[1]"));
}

TEST(RoomHelpers, TablesAreTakenAndDrained) {
  std::unordered_map<std::string, std::shared_ptr<int>> consumers{{"a", std::make_shared<int>(1)},
                                                                  {"b", std::make_shared<int>(2)},
                                                                  {"c", std::make_shared<int>(3)}};
  EXPECT_TRUE(take_consumers_by_id({}, consumers).empty());
  EXPECT_TRUE(take_consumers_by_id({"x", "y"}, consumers).empty());
  // Results follow the order of the ids asked for, so 3 comes before 1. The unknown x is skipped,
  // and the second c finds nothing because the first one already took it out of the table.
  auto taken = take_consumers_by_id({"c", "x", "a", "c"}, consumers);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(*taken[0], 3);
  EXPECT_EQ(*taken[1], 1);
  EXPECT_EQ(consumers.size(), 1u);
  EXPECT_TRUE(consumers.count("b"));

  struct Producer {
    std::string kind;
  };
  std::unordered_map<std::string, std::shared_ptr<Producer>> producers;
  auto kind_of = [](const std::shared_ptr<Producer>& p) { return p->kind; };
  EXPECT_TRUE(drain_producers_with_kinds(producers, kind_of).empty());
  for (const char* k : {"audio", "video", "video"}) {
    // The current size serves as the key, giving "0", "1" and "2", so the two video producers do
    // not collide.
    producers.emplace(std::to_string(producers.size()), std::make_shared<Producer>(Producer{k}));
  }
  auto drained = drain_producers_with_kinds(producers, kind_of);
  EXPECT_EQ(drained.size(), 3u);
  EXPECT_TRUE(producers.empty());
  // The table is unordered, so the check is that each producer is paired with its own kind, not
  // where it stands in the result.
  for (const auto& [p, kind] : drained) EXPECT_EQ(p->kind, kind);
}

TEST(RoomHelpers, MatchingStreamEntries) {
  struct Stream {
    int kind;
    bool is_share;
    std::string stream_id;
    std::optional<std::string> consumer_id;
  };
  const std::map<std::string, Stream> streams{
      {"cam", {1, false, "s1", "c1"}},
      {"screen", {1, true, "s2", std::nullopt}},
      {"mic", {0, false, "s3", "c3"}},
  };
  // Of the two entries of kind 1, a last argument of 2 selects the shared one. The map key goes
  // into the output as "key", and the missing consumer id is written as null.
  auto shared = matching_stream_entries(streams, 1, 2);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(write_json(shared[0]),
            R"({"consumerId":null,"isShare":true,"key":"screen","kind":"video","streamId":"s2"})");
  EXPECT_EQ(matching_stream_entries(streams, 1, 1).size(), 1u);
  auto audio = matching_stream_entries(streams, 0, 0);
  ASSERT_EQ(audio.size(), 1u);
  // The numeric kind is written as a word: 0 as audio, 1 as video.
  EXPECT_EQ(audio[0]["kind"], "audio");
}

}  // namespace
}  // namespace teleop::room::helpers_test
