/*
 * Checks how running transport totals become per-interval figures, and which tracks each
 * participant reports. The fixture tests queue scripted samples on the link and then ask a
 * participant for its statistics; each request that reaches the link uses up one queued sample, so
 * the number of samples and requests must match. The remaining tests call the peer registry and
 * the sample history directly. The registry is shared by the whole process, so its tests clear it
 * before they start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/meeting/meeting_fixture.hpp"
#include "room/meeting/stream_stats.hpp"

namespace teleop::room::test_meeting::stream_stats_test {
namespace {

// The four counters are running totals, not amounts per interval. The size carries no frame rate
// and the rid stays unset, so a frame rate or rid in the output was filled in along the way.
TrackStatsEntry sample(std::string track, std::string direction, std::uint32_t stream_number,
                       double at_ms, std::uint64_t bytes, std::uint64_t packets, std::uint64_t lost,
                       std::uint64_t frames) {
  TrackStatsEntry e;
  e.track_id = std::move(track);
  e.kind = "video";
  e.direction = std::move(direction);
  e.ssrc = stream_number;
  e.timestamp_ms = at_ms;
  e.bytes_total = bytes;
  e.packets_total = packets;
  e.lost_total = lost;
  e.frames_total = frames;
  e.size = TrackSize{640, 480, std::nullopt};
  return e;
}

class StreamStats : public MeetingFixture {
 protected:
  // One transport sample: the local camera going out and p1's camera coming in.
  void script(double at_ms, std::uint64_t bytes, std::uint64_t packets, std::uint64_t lost,
              std::uint64_t frames) {
    // The outgoing entry has half the bytes and no loss, so figures taken from the wrong entry
    // would not match the expected ones.
    link->stats_script.push_back(
        {sample("local-cam", "outbound", 22, at_ms, bytes / 2, packets, 0, frames),
         sample("t1", "inbound", 11, at_ms, bytes, packets, lost, frames)});
  }
  Json remote_stats() { return runtime.run_sync(meeting->participant("p1")->stream_stats()); }
  Json local_stats() { return runtime.run_sync(meeting->local_participant()->stream_stats()); }
};

// The scripted sequence: figures per interval, a too-close sample, a restarted counter.
TEST_F(StreamStats, IntervalFiguresFromAScriptedSequence) {
  // Declared in bit/s and reported in kbps, so 600000 shows up below as 600. No width or height is
  // declared, and those are reported as 0.
  const Json layers = Json::array({{{"rid", "h"}, {"maxBitrate", 1500000}},
                                   {{"rid", "m"}, {"maxBitrate", 600000}},
                                   {{"rid", "l"}, {"maxBitrate", 150000}}});
  apply(joined("p1"));
  apply(consumer("p1", "c1", video_track("t1"), std::nullopt, Json{{"encodings", layers}}));

  // Before any statistics the remote participant describes its camera stream.
  EXPECT_EQ(remote_stats(), Json::array({{{"consumerId", "c1"},
                                          {"isShare", false},
                                          {"key", "c1"},
                                          {"kind", "video"},
                                          {"streamId", "t1"}}}));

  // The first sample has nothing before it to compare with and serves as the baseline for the
  // next.
  script(1000, 0, 0, 0, 0);
  script(2000, 125000, 100, 2, 30);
  script(2100, 126000, 110, 2, 33);  // 100 ms later: repeats the figures above
  script(3000, 375000, 300, 2, 90);  // measured against the 2000 ms sample
  script(4000, 1000, 5, 0, 3);       // counters restarted: nothing negative
  std::vector<Json> inbound;
  // Five requests for the five queued samples, in the same order.
  for (int i = 0; i < 5; ++i) {
    const Json out = remote_stats();
    ASSERT_TRUE(out.is_array() && out.size() == 1) << out.dump();
    inbound.push_back(out[0]);
  }

  EXPECT_EQ(inbound[0]["trackId"], "t1");
  EXPECT_EQ(inbound[0]["direction"], "inbound");
  EXPECT_EQ(inbound[0]["rid"], "h") << "a rid-less track gains the first declared layer";
  ASSERT_EQ(inbound[0]["preferredLayers"].size(), 3u);
  EXPECT_EQ(inbound[0]["preferredLayers"][1],
            (Json{{"rid", "m"}, {"width", 0}, {"height", 0}, {"maxBitrateKbps", 600}}));

  struct Expect {
    double kbps;
    std::uint64_t packets;
    std::uint64_t lost;
    double fps;
  };
  // Row 0: 125000 bytes are 1000000 bits over one second, so 1000 kbps. Row 1 repeats it. Row 2
  // spans 2000 to 3000 ms: 250000 bytes give 2000 kbps, 300 - 100 is 200 packets and 90 - 30 is 60
  // frames. Had the 2100 ms sample become the baseline, the rate would be about 2213 kbps. Row 3
  // is all zero because the totals fell.
  const Expect expected[] = {
      {1000.0, 100, 2, 30.0}, {1000.0, 100, 2, 30.0}, {2000.0, 200, 0, 60.0}, {0.0, 0, 0, 0.0}};
  // The first result has no interval behind it, so row i belongs to result i + 1.
  for (int i = 0; i < 4; ++i) {
    const Json& e = inbound[i + 1];
    EXPECT_DOUBLE_EQ(e["bitrate"].get<double>(), expected[i].kbps) << i;
    EXPECT_EQ(e["totalPackets"], expected[i].packets) << i;
    EXPECT_EQ(e["packetsLost"], expected[i].lost) << i;
    EXPECT_DOUBLE_EQ(e["size"]["framerate"].get<double>(), expected[i].fps)
        << "inbound frame rate, sample " << i;
  }
}

// The share ts belongs to p1 as well and the audio entry is in the same sample, yet both are left
// out: a participant reports its camera tracks.
TEST_F(StreamStats, EachParticipantSelectsItsOwnCameraTracks) {
  apply(joined("p1"));
  apply(consumer("p1", "c1", video_track("t1")));
  apply(consumer("p1", "s1", video_track("ts"), Json{{"share", true}}));
  TrackStatsEntry share = sample("ts", "inbound", 33, 1000, 0, 0, 0, 0);
  TrackStatsEntry audio = sample("a1", "inbound", 44, 1000, 0, 0, 0, 0);
  audio.kind = "audio";
  // Two identical samples, one for the local request and one for the remote request.
  for (int i = 0; i < 2; ++i) {
    link->stats_script.push_back({sample("local-cam", "outbound", 22, 1000, 0, 0, 0, 0),
                                  sample("t1", "inbound", 11, 1000, 0, 0, 0, 0), share, audio});
  }
  const Json local = local_stats();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["trackId"], "local-cam");
  const Json remote = remote_stats();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["trackId"], "t1");
}

// With no camera stream the answer is an empty array straight away. The queued sample would have
// matched the share's track, and its still being there shows that the link was not read.
TEST_F(StreamStats, AShareOnlyParticipantAsksNothing) {
  apply(joined("p1"));
  apply(consumer("p1", "s1", video_track("ts"), Json{{"share", true}}));
  link->stats_script.push_back({sample("ts", "inbound", 33, 1000, 0, 0, 0, 0)});
  EXPECT_EQ(remote_stats(), Json::array());
  EXPECT_EQ(link->stats_script.size(), 1u) << "the room client was not asked";
}

TEST(PeerRegistry, LayersAndRidsFollowTheirRules) {
  // Entries outlive a single test, so leftovers from an earlier one have to go first.
  peer_registry_clear_for_tests();
  const std::vector<EncodingLimit> three = {{"h", 0, 0, 1500}, {"m", 0, 0, 600}, {"l", 0, 0, 150}};
  const std::vector<EncodingLimit> other = {{"x", 0, 0, 1}, {"y", 0, 0, 2}, {"z", 0, 0, 3}};
  peer_registry_set_layers("t", "h", three);
  // The two parts of an entry follow different rules: the first rid is replaced with x, but three
  // layers do not replace three layers, so the layer list still starts with h.
  peer_registry_set_layers("t", "x", other);  // same length: the layers stay
  auto snap = peer_registry_snapshot("t");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->first_rid, "x");
  EXPECT_EQ((*snap->layers)[0].rid, "h");
  // One layer against three is a different length, so this time the list is replaced.
  peer_registry_set_layers("t", "x", {{"only", 0, 0, 9}});
  EXPECT_EQ(peer_registry_snapshot("t")->layers->size(), 1u);
  // An empty track id is ignored by both setters, and no entry appears under it.
  peer_registry_set_share("", true);
  peer_registry_set_layers("", "h", three);
  EXPECT_FALSE(peer_registry_snapshot(""));

  std::vector<TrackStatsEntry> entries(2);
  entries[0].track_id = "t";
  entries[1].track_id = "t";
  entries[1].rid = "q";
  // Both entries name the same track. The one without a rid gains x and the layers; the one with
  // its own rid gains neither.
  enrich_from_peer_registry(entries);
  EXPECT_EQ(entries[0].rid, "x");
  EXPECT_TRUE(entries[0].preferred_layers);
  EXPECT_EQ(entries[1].rid, "q") << "an entry with its own rid keeps it";
  EXPECT_FALSE(entries[1].preferred_layers);

  // Without a rid the key is the bare track id, with no trailing colon.
  EXPECT_EQ(join_key("t", ""), "t");
  EXPECT_EQ(join_key("t", "h"), "t:h");
}

// Decision: the registry is bounded even when nobody removes entries.
TEST(PeerRegistry, HoldsAtMostItsCapacity) {
  peer_registry_clear_for_tests();
  // Five more than fit, so track-0 to track-4 are pushed out and track-5 is the oldest one left.
  for (std::size_t i = 0; i < kPeerRegistryCapacity + 5; ++i)
    peer_registry_set_share("track-" + std::to_string(i), false);
  EXPECT_EQ(peer_registry_size(), kPeerRegistryCapacity);
  EXPECT_FALSE(peer_registry_snapshot("track-0")) << "the oldest entries went first";
  EXPECT_TRUE(peer_registry_snapshot("track-5"));
  peer_registry_set_share("k", true);
  // The key has the form join_key gives for track k and rid h. Removing k takes this entry along
  // with the plain one, hence the count of 2.
  peer_registry_set_layers("k:h", "h", {});
  EXPECT_EQ(peer_registry_remove("k"), 2u);
  // Leaves no full registry behind for tests that run later in the same process.
  peer_registry_clear_for_tests();
}

// Decision: the sample history forgets streams that stopped reporting.
TEST(StatsHistoryBound, StreamsThatStopReportingAreForgotten) {
  StatsHistory history;
  std::vector<TrackStatsEntry> first = {sample("a", "inbound", 1, 1000, 0, 0, 0, 0),
                                        sample("b", "inbound", 2, 1000, 0, 0, 0, 0)};
  history.apply(first);
  EXPECT_EQ(history.size(), 2u);
  // Stream a reports again one millisecond past the stale limit, counted from b's last sample. Age
  // follows the sample timestamps, so the test needs no waiting.
  std::vector<TrackStatsEntry> later = {
      sample("a", "inbound", 1, 1000 + kStatsStaleMs + 1, 0, 0, 0, 0)};
  history.apply(later);
  EXPECT_EQ(history.size(), 1u);
}

}  // namespace
}  // namespace teleop::room::test_meeting::stream_stats_test
