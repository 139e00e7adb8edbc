/*
 * Pins down the rules behind publishing media without needing a client or a network: which bitrate
 * a simulcast encoding gets, which flags count, the exact JSON of the request bodies, and how
 * stream parameters are parsed. A preset and a layer first give one cap, which apply_max_bitrates
 * then spreads over the encodings by position, changing the JSON in place. Malformed input is
 * expected to give a count of 0, an empty id or a distinct variant alternative. Log lines are
 * compared word for word, so a changed message text fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/client/media_rules.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::media_rules_test {
namespace {

// Entries carry only a rid, so a maxBitrate found in them later was written by the code under
// test.
Json encodings_of(std::size_t n) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(Json{{"rid", "r" + std::to_string(i)}});
  return Json{{"encodings", list}};
}

std::vector<std::uint64_t> bitrates(const Json& params) {
  std::vector<std::uint64_t> out;
  for (const auto& e : params["encodings"]) out.push_back(e.value("maxBitrate", 0ULL));
  return out;
}

TEST(SimulcastBitrates, PresetTableCorners) {
  EXPECT_EQ(encoding_max_bitrate(0, 0), 120000U);
  EXPECT_EQ(encoding_max_bitrate(0, 2), 40000U);
  EXPECT_EQ(encoding_max_bitrate(6, 1), 90000U);
  EXPECT_EQ(encoding_max_bitrate(7, 2), 90000U);
  EXPECT_EQ(encoding_max_bitrate(8, 1), 150000U);
  EXPECT_EQ(encoding_max_bitrate(10, 2), 350000U);
  EXPECT_EQ(encoding_max_bitrate(12, 1), 2000000U);
  // The fixed-step presets.
  for (auto [preset, step] : std::vector<std::pair<int, std::uint32_t>>{
           {1, 60000}, {2, 150000}, {3, 300000}, {4, 500000}, {8, 50000}}) {
    const auto p = static_cast<std::uint8_t>(preset);
    // Two equal steps fix all three layers: preset 8 has 150000 at layer 1 and a step of 50000,
    // hence 200000 at layer 0 and 100000 at layer 2.
    EXPECT_EQ(encoding_max_bitrate(p, 0) - encoding_max_bitrate(p, 1), step) << preset;
    EXPECT_EQ(encoding_max_bitrate(p, 1) - encoding_max_bitrate(p, 2), step) << preset;
  }
}

TEST(SimulcastBitrates, LayersByPosition) {
  struct Case {
    std::uint8_t preset, layer;
    std::size_t n;
    std::vector<std::uint64_t> want;
  };
  // The last entry gets the whole cap, the first a fifth and those between two fifths: 2700000
  // gives 540000, 1080000, 2700000. A single entry counts as the last. With the cap of 40000 the
  // shares would be 8000 and 16000, yet 40000 is expected for all three, so low shares are raised.
  const std::vector<Case> cases{
      {5, 0, 3, {540000, 1080000, 2700000}},
      {0, 2, 3, {40000, 40000, 40000}},
      {12, 1, 2, {400000, 2000000}},
      {3, 0, 1, {1200000}},
      {4, 0, 4, {400000, 800000, 800000, 2000000}},
  };
  for (const auto& c : cases) {
    auto params = encodings_of(c.n);
    EXPECT_EQ(apply_max_bitrates(params, "video", encoding_max_bitrate(c.preset, c.layer)), c.n);
    EXPECT_EQ(bitrates(params), c.want) << int(c.preset) << "/" << int(c.layer);
  }
}

TEST(SimulcastBitrates, NothingWrittenOutsideTheRule) {
  testing::LogCapture logs("zentrova::room_client::media=debug");
  // The existing value of 7 makes both an overwrite and a removal visible.
  const Json offered = Json{{"encodings", Json::array({Json{{"maxBitrate", 7}}})}};
  auto params = offered;
  EXPECT_EQ(apply_max_bitrates(params, "Video", 1200000U), 0U);  // kind compared exactly
  EXPECT_EQ(apply_max_bitrates(params, "video", std::nullopt), 0U);
  EXPECT_EQ(params, offered);
  for (Json p : {Json{{"encodings", 3}}, Json{{"encodings", Json::array()}}, Json::object()}) {
    const auto before = p;
    EXPECT_EQ(apply_max_bitrates(p, "video", 1200000U), 0U);
    EXPECT_EQ(p, before);
  }
  // Checked before the mixed list below, whose writes do log into the same capture.
  EXPECT_TRUE(logs.lines().empty());

  // An entry that is no object is skipped; the others keep their positional value.
  Json mixed{{"encodings", Json::array({Json::object(), 5, Json::object()})}};
  EXPECT_EQ(apply_max_bitrates(mixed, "video", 2000000U), 2U);
  EXPECT_EQ(mixed["encodings"][0]["maxBitrate"], 400000);
  EXPECT_EQ(mixed["encodings"][1], 5);
  EXPECT_EQ(mixed["encodings"][2]["maxBitrate"], 2000000);
  EXPECT_EQ(logs.messages_at(log::Level::Debug),
            (std::vector<std::string>{"produce_track: encoding[0] maxBitrate=400000 bps",
                                      "produce_track: encoding[2] maxBitrate=2000000 bps"}));
}

TEST(PublishRules, KindAndShareFlags) {
  EXPECT_FALSE(kind_is_not_audio("audio"));
  // Audio is matched without regard to case, unlike the exact match on video above, so Video is
  // not audio and still gets no bitrates.
  EXPECT_FALSE(kind_is_not_audio("AUDIO"));
  EXPECT_TRUE(kind_is_not_audio("Video"));
  EXPECT_TRUE(kind_is_not_audio(""));
  EXPECT_TRUE(app_data_is_share(Json{{"share", true}}));
  EXPECT_FALSE(app_data_is_share(Json{{"share", "true"}}));
  EXPECT_FALSE(app_data_is_share(Json{{"share", 1}}));
  EXPECT_FALSE(app_data_is_share(Json::array({true})));
  EXPECT_FALSE(app_data_is_share(Json::object()));
}

TEST(RequestBodies, ExactTexts) {
  EXPECT_EQ(write_json(produce_body("t1", "video", Json{{"mid", "0"}}, Json::object())),
            R"({"appData":{},"kind":"video","rtpParameters":{"mid":"0"},"transportId":"t1"})");
  EXPECT_EQ(write_json(connect_transport_body("t1", Json{{"role", "client"}})),
            R"({"dtlsParameters":{"role":"client"},"transportId":"t1"})");
  EXPECT_EQ(write_json(close_producer_body("")), R"({"producerId":""})");
  // Without a retransmit limit the key is left out, while a limit of 0 is written, as the next
  // case shows: 0 means no retransmission, not a missing value.
  EXPECT_EQ(write_json(produce_data_body("t1", "reliable_data_producer", 0, true, std::nullopt)),
            R"({"appData":{},"label":"reliable_data_producer","protocol":"",)"
            R"("sctpStreamParameters":{"ordered":true,"streamId":0},"transportId":"t1"})");
  EXPECT_EQ(write_json(produce_data_body("t1", "unreliable_data_producer", 1, false, 0)),
            R"({"appData":{},"label":"unreliable_data_producer","protocol":"",)"
            R"("sctpStreamParameters":{"maxRetransmits":0,"ordered":false,"streamId":1},)"
            R"("transportId":"t1"})");
}

TEST(RequestBodies, ResponseIdOnlyFromAString) {
  EXPECT_EQ(response_id(Json{{"id", "abc"}}), "abc");
  EXPECT_EQ(response_id(Json{{"id", 42}}), "");
  EXPECT_EQ(response_id(Json{{"id", nullptr}}), "");
  EXPECT_EQ(response_id(Json(nullptr)), "");
}

TEST(SctpStreamParameters, Forms) {
  auto ok = [](const Json& j) { return std::get<SctpStreamParams>(parse_sctp_stream_params(j)); };
  auto p = ok(Json{{"streamId", 65535}});
  EXPECT_EQ(p.stream_id, 65535);
  EXPECT_TRUE(p.ordered);
  EXPECT_FALSE(p.max_retransmits);
  p = ok(Json{{"streamId", 3}, {"ordered", "false"}, {"maxRetransmits", 0}});
  EXPECT_TRUE(p.ordered);  // a string counts as missing
  EXPECT_EQ(p.max_retransmits, std::optional<std::uint16_t>(0));
  p = ok(Json{{"streamId", 3}, {"ordered", false}, {"maxRetransmits", 70000}});
  EXPECT_FALSE(p.ordered);
  EXPECT_EQ(p.max_retransmits, std::optional<std::uint16_t>(65535));  // held, never wrapped
  // A negative limit is dropped, whereas one above the range, such as 70000, is held at 65535.
  p = ok(Json{{"streamId", 3}, {"maxRetransmits", -1}});
  EXPECT_FALSE(p.max_retransmits);

  // 65535 is the largest id that fits; the next number gets its own error, which keeps the refused
  // value for the caller.
  EXPECT_EQ(std::get<StreamIdTooLarge>(parse_sctp_stream_params(Json{{"streamId", 65536}})).value,
            65536U);
  for (Json bad : {Json{{"streamId", "3"}}, Json{{"streamId", -1}}, Json{{"streamId", 1.5}},
                   Json{{"streamId", nullptr}}, Json::object(), Json::array({3}), Json(3)}) {
    EXPECT_TRUE(std::holds_alternative<StreamIdMissing>(parse_sctp_stream_params(bad)))
        << bad.dump();
  }
}

TEST(SctpStreamParameters, ReliabilityWordAndDebugForms) {
  // Only the exact lower-case label gives UNRELIABLE; a different case or no label falls back to
  // RELIABLE.
  EXPECT_EQ(reliability_word(std::string("unreliable_data_producer")), "UNRELIABLE");
  EXPECT_EQ(reliability_word(std::string("Unreliable_data_producer")), "RELIABLE");
  EXPECT_EQ(reliability_word(std::string("reliable_data_producer")), "RELIABLE");
  EXPECT_EQ(reliability_word(std::nullopt), "RELIABLE");
  EXPECT_EQ(debug_optional(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::uint16_t>(0)), "Some(0)");
  EXPECT_EQ(debug_optional(std::optional<std::uint16_t>()), "None");
}

TEST(ProduceDiagnostics, OfferAndAnswerVideoSections) {
  testing::LogCapture logs("zentrova::room_client::media=debug");
  const std::string offer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=extmap:4 urn:a \r\na=extmap:5 urn:b\r\n"
      "a=rid:h send\r\na=rid:l send\r\na=ssrc:1 cname:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  // The m number counts sections of every kind, so the audio section takes 0 and the videos are 1
  // and 2. The second video has no attributes, which gives an empty mid and zero counts.
  log_offer_video_sections(offer);
  const std::string answer =
      "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\nm=video 7 UDP 96\r\n";
  // Port 0 marks a refused section in SDP, and a section with no direction line counts as
  // sendrecv.
  log_answer_video_sections(answer);
  EXPECT_EQ(
      logs.messages_at(log::Level::Debug),
      (std::vector<std::string>{
          "produce_track: OFFER m=1 mid=1 (video) rids=2 ssrcs=1 extmaps=2 (4 urn:a | 5 urn:b)",
          "produce_track: OFFER m=2 mid= (video) rids=0 ssrcs=0 extmaps=0 ()",
          "produce_track: ANSWER m=0 (video) REJECTED (port=0) direction=recvonly",
          "produce_track: ANSWER m=1 (video) accepted direction=sendrecv(default)",
      }));
}

}  // namespace
}  // namespace teleop::room::media_rules_test
