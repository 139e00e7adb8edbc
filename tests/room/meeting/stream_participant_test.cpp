/*
 * Exercises the JSON-reading side of a stream and the listener side of a participant. The stream
 * tests feed small JSON values in and look at the fields, labels or layers that come out. The
 * participant tests add, replace, pause and remove streams under consumer ids, then compare the
 * text lines that a recording listener gathered in call order. A last test covers the helper that
 * lists the other ids in a participant table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/header_extension.hpp"
#include "room/meeting/meeting_fixture.hpp"
#include "room/meeting/participant.hpp"
#include "room/meeting/stream.hpp"
#include "support/log_capture.hpp"

namespace teleop::room::test_meeting::stream_participant_test {
namespace {

using Lines = std::vector<std::string>;

// Both arguments are Json so that a case controls the stored number type: 3, 3.0 and -3 reach the
// reader as different kinds of number.
Json extension(Json uri, Json id) { return Json{{"uri", std::move(uri)}, {"id", std::move(id)}}; }

TEST(StreamHeaderExtensions, TheFirstUsableAbsCaptureTimeEntryWins) {
  const std::string abs = engine::kAbsCaptureTimeUri;
  // When on is false, id is a filler and is not compared.
  struct Case {
    const char* name;
    Json rtp;
    bool on;
    int id;
    std::size_t warnings;
  };
  // In "15 then 4" the first entry is refused with one warning and the search goes on to take 4.
  // An integer id of 0 also warns, while a float or negative id is passed over silently. The URI
  // has to match in full, so one extra character is enough to skip an entry.
  const std::vector<Case> cases = {
      {"id 3", {{"headerExtensions", Json::array({extension(abs, 3)})}}, true, 3, 0},
      {"15 then 4",
       {{"headerExtensions", Json::array({extension(abs, 15), extension(abs, 4)})}},
       true,
       4,
       1},
      {"id 0", {{"headerExtensions", Json::array({extension(abs, 0)})}}, false, 0, 1},
      {"float id", {{"headerExtensions", Json::array({extension(abs, 3.0)})}}, false, 0, 0},
      {"negative id", {{"headerExtensions", Json::array({extension(abs, -3)})}}, false, 0, 0},
      {"other uri", {{"headerExtensions", Json::array({extension("urn:x", 3)})}}, false, 0, 0},
      {"uri prefix only",
       {{"headerExtensions", Json::array({extension(abs + "x", 3)})}},
       false,
       0,
       0},
      {"no member", Json::object(), false, 0, 0},
      {"not an array", {{"headerExtensions", "x"}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the stream is built, so the line count belongs to this
    // case alone.
    teleop::testing::LogCapture logs("zentrova::core::stream=warn");
    Stream s = Stream::make(video_track("t")).with_header_extensions(c.rtp);
    EXPECT_EQ(s.abs_capture_time, c.on) << c.name;
    if (c.on) {
      EXPECT_EQ(s.abs_capture_time_id, c.id) << c.name;
    }
    EXPECT_EQ(logs.lines().size(), c.warnings) << c.name;
  }
}

// A label needs an object whose "label" member is a string. A number there, a bare string as the
// whole app data, or no app data at all gives no label.
TEST(StreamAppData, OnlyAStringLabelIsALabel) {
  EXPECT_EQ(app_data_label(Stream::make(video_track("t")).with_app_data(Json{{"label", "wrist"}})),
            "wrist");
  EXPECT_FALSE(app_data_label(Stream::make(video_track("t")).with_app_data(Json{{"label", 3}})));
  EXPECT_FALSE(app_data_label(Stream::make(video_track("t")).with_app_data(Json("label"))));
  EXPECT_FALSE(app_data_label(Stream::make(video_track("t"))));
}

TEST(StreamEncodings, OnlyEntriesWithARidCountAndBitratesAreWholeKbps) {
  const Json encodings = Json::array({{{"rid", "h"}, {"maxBitrate", 1500000}},
                                      {{"maxBitrate", 900000}},
                                      {{"rid", ""}, {"maxBitrate", 900000}},
                                      {{"rid", "m"}, {"maxBitrate", 999}},
                                      {{"rid", "l"}, {"maxBitrate", 1.5e6}},
                                      {{"rid", "x"}},
                                      {{"rid", "big"}, {"maxBitrate", 9000000000000000ull}}});
  const auto layers = collect_encodings(encodings);
  // Seven entries go in and two drop out, one without a rid and one with an empty rid. The indexes
  // below therefore run h, m, l, x, big. The assertion stops the test before a short list could be
  // indexed past its end.
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[0].rid, "h");
  // 1500000 bit/s divided by 1000 is 1500; the division drops any remainder, which is why 999
  // becomes 0 below.
  EXPECT_EQ(layers[0].max_bitrate_kbps, 1500u);
  EXPECT_EQ(layers[0].width, 0u);
  EXPECT_EQ(layers[0].height, 0u);
  EXPECT_EQ(layers[1].max_bitrate_kbps, 0u);  // 999 bit/s
  EXPECT_EQ(layers[2].max_bitrate_kbps, 0u);  // not an integer
  EXPECT_EQ(layers[3].max_bitrate_kbps, 0u);  // missing
  // 9000000000000000 / 1000 is 9000000000000, far above the 32-bit maximum of 4294967295.
  EXPECT_EQ(layers[4].max_bitrate_kbps, 4294967295u) << "saturates instead of wrapping";
  EXPECT_TRUE(collect_encodings(Json::array()).empty());
}

// Turns each callback into one line of text. The participant's id appears just in the enabled
// lines, so those also check which participant was passed along.
class Recorder : public ParticipantListener {
 public:
  void on_stream_enabled(std::shared_ptr<Stream> s, std::shared_ptr<Participant> p) override {
    lines.push_back("enabled " + s->id + " of " + p->id());
  }
  void on_stream_disabled(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("disabled " + s->id);
  }
  void on_stream_paused(std::shared_ptr<Stream> s, std::shared_ptr<Participant>) override {
    lines.push_back("paused " + s->id);
  }
  // One list for all three callbacks, so comparing it also checks the order between different
  // kinds of event.
  Lines lines;
};

// The share flag is set on the plain value before it moves into the shared pointer. The track id
// given here is what the listener lines show as the stream's id.
std::shared_ptr<Stream> shared_stream(std::string track_id, bool share = false) {
  Stream s = Stream::make(video_track(std::move(track_id)));
  s.is_share = share;
  return std::make_shared<Stream>(std::move(s));
}

TEST(ParticipantStreams, ALateListenerHearsEveryStoredStreamOnce) {
  auto p = Participant::make("p1", "One", "", std::nullopt, nullptr, false, std::nullopt);
  auto early = std::make_shared<Recorder>();
  p->add_listener(early);
  p->add_stream("c1", shared_stream("t1"));
  p->add_stream("c2", shared_stream("t2"));
  p->add_stream("c3", shared_stream("t3"));
  auto late = std::make_shared<Recorder>();
  // Adding a listener replays the stored streams to it before the call returns.
  p->add_listener(late);
  EXPECT_EQ(late->lines, (Lines{"enabled t1 of p1", "enabled t2 of p1", "enabled t3 of p1"}));
  // Still three: the replay reaches the new listener and does not repeat for those already
  // registered.
  EXPECT_EQ(early->lines.size(), 3u);
}

TEST(ParticipantStreams, ReplacingRemovingAndClearing) {
  auto p = Participant::make("p1", "", "", std::nullopt, nullptr, false, std::nullopt);
  auto rec = std::make_shared<Recorder>();
  p->add_listener(rec);
  p->add_stream("c1", shared_stream("t1"));
  p->add_stream("c1", shared_stream("t1b"));  // replaces without a disabled call
  // An unknown consumer id yields an empty result, and the pause for the same id below leaves no
  // line.
  EXPECT_FALSE(p->remove_stream("nope"));
  p->notify_stream_paused("nope");
  p->notify_stream_paused("c1");
  // The removed stream is handed back, and it is the replacement t1b rather than t1.
  EXPECT_EQ(p->remove_stream("c1")->id, "t1b");
  // From here on nothing is recorded, yet c2 is still stored: the count of 1 below is c2 alone, as
  // c1 is gone.
  p->clear_listeners();
  p->add_stream("c2", shared_stream("t2"));
  EXPECT_EQ(p->streams().size(), 1u);
  EXPECT_EQ(rec->lines,
            (Lines{"enabled t1 of p1", "enabled t1b of p1", "paused t1b", "disabled t1b"}));
}

// The removal runs while add_stream is still notifying. A participant that held a non-recursive
// lock during its callbacks would get stuck here.
TEST(ParticipantStreams, AListenerMayCallBackIntoItsParticipant) {
  struct Reentrant : ParticipantListener {
    void on_stream_enabled(std::shared_ptr<Stream> s, std::shared_ptr<Participant> p) override {
      // Removal goes by the consumer id c1, not the stream id t1. It has an effect because the
      // stream is stored before listeners are told; the other way round, the stream would remain
      // at the end.
      if (s->id == "t1") p->remove_stream("c1");
    }
  };
  auto p = Participant::make("p1", "", "", std::nullopt, nullptr, false, std::nullopt);
  p->add_listener(std::make_shared<Reentrant>());
  p->add_stream("c1", shared_stream("t1"));
  EXPECT_TRUE(p->streams().empty());
}

TEST(ParticipantIds, OtherIdsLeaveOutTheGivenOne) {
  std::map<std::string, std::shared_ptr<Participant>> table;
  // Null participants will do, since the result depends on the keys. They come back in the map's
  // sorted order.
  table["me"] = nullptr;
  EXPECT_TRUE(other_participant_ids(table, "me").empty());
  table["a"] = nullptr;
  table["b"] = nullptr;
  EXPECT_EQ(other_participant_ids(table, "me"), (Lines{"a", "b"}));
}

}  // namespace
}  // namespace teleop::room::test_meeting::stream_participant_test
