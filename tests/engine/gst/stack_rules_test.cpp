// The adapter's own rules, apart from the engine: statistics condensing, SDP and candidate
// checks, the RTCP diagnostic line, the enum maps and the native capability records.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "core/log.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/gst/rtcp_diagnostic.hpp"
#include "engine/gst/sdp_check.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_peer_connection.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "engine/gst/stats_condense.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace teleop::engine::gst {
namespace {

using T = StackStat::Type;

StackStat pair(double rtt_s, bool nominated) {
  StackStat s;
  s.type = T::CandidatePair;
  s.round_trip_time = rtt_s;
  s.nominated = nominated;
  return s;
}

// An rtt_s of nullopt is a report that carries no time, which is not the same as 0.0. The loss is
// signed because RTCP lets a receiver report a negative total when duplicates arrive.
StackStat remote_inbound(std::uint32_t ssrc, std::optional<double> rtt_s, std::int64_t lost = 0,
                         std::string kind = "video", double fraction = 0) {
  StackStat s;
  s.type = T::RemoteInboundRtp;
  s.ssrc = ssrc;
  s.round_trip_time = rtt_s;
  s.packets_lost = lost;
  s.kind = std::move(kind);
  s.fraction_lost = fraction;
  return s;
}

// The track id is derived from the ssrc ("t5" for 5), so a test can tell that an entry took its id
// from its own stream.
StackStat rtp(T type, std::uint32_t ssrc, std::string kind, std::uint64_t bytes,
              std::uint64_t packets) {
  StackStat s;
  s.type = type;
  s.ssrc = ssrc;
  s.kind = std::move(kind);
  s.bytes = bytes;
  s.packets = packets;
  s.track_id = "t" + std::to_string(ssrc);
  return s;
}

StackStat codec(std::string mime) {
  StackStat s;
  s.type = T::Codec;
  s.mime_type = std::move(mime);
  return s;
}

TEST(StatsCondenseTest, CandidatePairRoundTripRules) {
  struct Case {
    std::vector<StackStat> report;
    std::optional<std::uint32_t> rtt;
  };
  // The pair's time is rounded to whole milliseconds: 0.4 ms becomes 0 and counts as no time, 0.5
  // ms becomes 1. Exactly 5000 ms is still accepted, 5000.6 ms is not. A nominated pair wins
  // wherever it stands in the report, and without one a pair that is not nominated still gives its
  // time. A remote time of 0.0 is accepted, unlike a pair's, and so hides the pair's 30 ms.
  const Case cases[] = {
      {{}, std::nullopt},
      {{pair(0.0004, true)}, std::nullopt},  // rounds to 0 ms
      {{pair(0.0005, true)}, 1U},
      {{pair(5.0, true)}, 5000U},
      {{pair(5.0006, true)}, std::nullopt},
      {{pair(0.040, false), pair(0.060, true)}, 60U},
      {{pair(0.060, true), pair(0.040, false)}, 60U},
      {{pair(0.040, false), pair(0.060, false)}, 40U},
      // Any accepted remote time wins over the pair; the largest of them.
      {{remote_inbound(1, 0.120), remote_inbound(2, 0.080), pair(0.030, true)}, 120U},
      {{remote_inbound(1, 0.0), pair(0.030, true)}, 0U},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(condense_stats(cases[i].report).rtt_ms, cases[i].rtt) << "case " << i;
}

// The kind is matched exactly as "audio", and what does not match is added to video: 1000 + 7
// bytes and 10 + 1 packets. For the loss, the audio report's 9 and 0.75 stay out, and the negative
// total of ssrc 7 takes nothing off the 3 lost on ssrc 5.
TEST(StatsCondenseTest, CountersSplitByKindAndLossFromVideoOnly) {
  std::vector<StackStat> report = {
      rtp(T::InboundRtp, 1, "audio", 100, 2),
      rtp(T::InboundRtp, 2, "video", 1000, 10),
      rtp(T::InboundRtp, 3, "Audio", 7, 1),
      rtp(T::OutboundRtp, 4, "audio", 50, 1),
      rtp(T::OutboundRtp, 5, "video", 5000, 40),
      remote_inbound(5, std::nullopt, 3, "video", 0.25),
      remote_inbound(6, std::nullopt, 9, "audio", 0.75),
      remote_inbound(7, std::nullopt, -4, "video", 0.1),
  };
  auto s = condense_stats(report);
  EXPECT_EQ(s.audio_bytes_received, 100U);
  EXPECT_EQ(s.video_bytes_received, 1007U);  // "Audio" counts as video
  EXPECT_EQ(s.video_packets_received, 11U);
  EXPECT_EQ(s.audio_bytes_sent, 50U);
  EXPECT_EQ(s.video_bytes_sent, 5000U);
  EXPECT_EQ(s.video_packets_sent, 40U);
  EXPECT_EQ(s.video_packets_lost, 3U);
  EXPECT_FLOAT_EQ(s.video_fraction_lost, 0.25F);
  // Sums saturate.
  report = {rtp(T::OutboundRtp, 1, "video", UINT64_MAX, 1), rtp(T::OutboundRtp, 2, "video", 5, 1)};
  // Plain unsigned addition would wrap round to 4 here, and the counter would seem to have started
  // over.
  EXPECT_EQ(condense_stats(report).video_bytes_sent, UINT64_MAX);
}

// Both reports lie above the 5000 ms ceiling, so neither gives a time. Only the first is logged as
// a warning; the second drops to debug level with a shorter text, which is why the filter has to
// let debug lines through for both to be captured.
TEST(StatsCondenseTest, ImplausibleRoundTripIsDroppedAndWarnedOncePerProcess) {
  std::vector<std::pair<log::Level, std::string>> lines;
  log::reset_for_tests();
  log::install_filter(log::parse_filter("zentrova_engine=debug"));
  log::set_sink([&](log::Level l, std::string_view, std::string_view m) {
    lines.emplace_back(l, std::string(m));
  });
  auto s = condense_stats({remote_inbound(42, 7.0)});
  EXPECT_FALSE(s.rtt_ms.has_value());
  (void)condense_stats({remote_inbound(43, 9.0)});
  // The sink holds a reference to the local vector, so it is removed before the assertions: a
  // failing ASSERT leaves the test at once, and a later log line would then write into a vector
  // that is gone.
  log::set_sink(nullptr);
  log::reset_for_tests();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].first, log::Level::Warn);
  EXPECT_NE(lines[0].second.find(
                "[stats] dropping implausible rtt_ms=7000 ms (ceiling 5000 ms); ssrc=42"),
            std::string::npos);
  EXPECT_EQ(lines[1].first, log::Level::Debug);
  EXPECT_EQ(lines[1].second, "[stats] dropped implausible rtt_ms=9000 ms; ssrc=43");
}

// One entry comes out for each RTP stream, in report order; codecs, pairs and remote reports only
// fill in its fields. The retransmission codecs, in either letter case, and telephone-event are
// passed over, so the first real media codec, VP8, names the codec of the first entry.
TEST(StatsCondenseTest, TrackEntries) {
  std::vector<StackStat> report = {
      codec("video/rtx"),
      codec("VIDEO/RTX"),
      codec("audio/telephone-event"),
      codec("video/VP8"),
      codec("video/H264"),
      codec("noslash"),
      pair(9.0, true),  // no ceiling for the pair here
      remote_inbound(5, std::nullopt, 12),
      remote_inbound(6, 9.0, 1),  // above the ceiling: not used
      rtp(T::OutboundRtp, 5, "video", 5000, 40),
      rtp(T::OutboundRtp, 6, "video", 1, 1),
      rtp(T::InboundRtp, 9, "video", 700, 7),
  };
  auto entries = condense_track_stats(report, 1234.5);
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].direction, "outbound");
  EXPECT_EQ(entries[0].codec, "video/VP8");
  EXPECT_EQ(entries[0].rtt, 9000.0);  // remote report without a time: the pair's
  EXPECT_EQ(entries[0].lost_total, 12U);
  EXPECT_EQ(entries[0].bytes_total, 5000U);
  EXPECT_EQ(entries[0].packets_total, 40U);
  EXPECT_EQ(entries[0].ssrc, 5U);
  EXPECT_EQ(entries[0].track_id, "t5");
  EXPECT_EQ(entries[0].timestamp_ms, 1234.5);
  EXPECT_EQ(entries[1].rtt, 9000.0);
  // The loss count is taken from the remote report even when that report's round trip time is
  // above the ceiling.
  EXPECT_EQ(entries[1].lost_total, 1U);
  EXPECT_EQ(entries[2].direction, "inbound");
  // Ssrc 9 has no remote report, so its loss stays at zero and does not pick up the 12 or the 1 of
  // the outbound streams.
  EXPECT_EQ(entries[2].lost_total, 0U);
  EXPECT_FALSE(entries[2].rid.has_value());
  EXPECT_TRUE(condense_track_stats({}, 1.0).empty());
}

// The counters are rewritten in place in the report. A value below the previous one is taken as a
// restart, and the total reached so far is added from then on: after 150, a raw 20 gives 170 and a
// raw 30 gives 180, not 200. Packets follow the same rule, 12 + 2 and then 12 + 3.
TEST(StatsCondenseTest, CountersNeverGoBackwards) {
  MonotonicCounters counters;
  auto sample = [&](std::uint64_t bytes, std::uint64_t packets) {
    std::vector<StackStat> r = {rtp(T::OutboundRtp, 5, "video", bytes, packets)};
    counters.apply(r);
    return std::make_pair(r[0].bytes, r[0].packets);
  };
  EXPECT_EQ(sample(100, 10), std::make_pair(std::uint64_t{100}, std::uint64_t{10}));
  EXPECT_EQ(sample(150, 12), std::make_pair(std::uint64_t{150}, std::uint64_t{12}));
  // The engine restarted the stream's counters: what was counted is kept.
  EXPECT_EQ(sample(20, 2), std::make_pair(std::uint64_t{170}, std::uint64_t{14}));
  EXPECT_EQ(sample(30, 3), std::make_pair(std::uint64_t{180}, std::uint64_t{15}));
}

TEST(SdpCheckTest, RefusesWhatTheEngineWouldMisread) {
  // 32 colon-separated bytes, the length of a SHA-256 digest. The line ending is left off so that
  // each case can add its own.
  const std::string fp =
      "a=fingerprint:sha-256 " + std::string(
                                     "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:"
                                     "23:45:67:89:AB:CD:EF:01:23:45:67:89");
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n";
  struct Case {
    std::string sdp;
    bool ok;
  };
  // A lone LF is accepted as a line ending, but a lone CR inside a line is refused, and so is a
  // line that lacks the "x=" form, such as the one a stray LF splits off. The NUL case passes an
  // explicit length of 7, because a string built from the bare literal would stop at the NUL and
  // never contain it.
  const Case cases[] = {
      {head + fp + "\r\n" + media, true},
      {head + media + fp + "\n", true},  // LF only, media-level fingerprint
      {head, true},                      // no media: no fingerprint needed
      {head + media, false},             // media without any fingerprint
      {head + "a=fingerprint:\r\n" + media, false},
      {head + "a=fingerprint:sha-256 \r\n" + media, false},
      {head + "a=fingerprint:sha-256 XY:ZZ\r\n" + media, false},
      {head + fp + "\r\n" + media + "a=mid:0\rinjected\r\n", false},
      {head + fp + "\r\n" + media + "a=mid:0\ninjected line\r\n", false},
      {head + fp + "\r\n" + std::string("a=x\0y\r\n", 7) + media, false},
      {"hello", false},
      {"", false},
  };
  // The check returns a value only when it refuses the text, hence the negation.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(!check_sdp_text(cases[i].sdp).has_value(), cases[i].ok) << "case " << i;
}

// A returned value means refusal, so EXPECT_FALSE marks the accepted forms: with or without the
// "candidate:" prefix, and the empty string, which WebRTC uses to signal the end of candidates.
// The last case is a valid candidate followed by a line break, which would add a line of its own
// once placed in an SDP.
TEST(SdpCheckTest, CandidateForms) {
  EXPECT_FALSE(check_candidate_text("candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"));
  EXPECT_FALSE(check_candidate_text("1 1 UDP 2122252543 127.0.0.1 40000 typ host"));
  EXPECT_FALSE(check_candidate_text(""));
  EXPECT_TRUE(check_candidate_text("candidate:1 1 UDP x 127.0.0.1 40000 typ host"));
  EXPECT_TRUE(check_candidate_text("garbage"));
  EXPECT_TRUE(check_candidate_text("candidate:1 1 UDP 1 127.0.0.1 40000 typ host\r\na=x"));
}

TEST(RtcpDiagnosticTest, OneLinePerBatchNamingEachPacket) {
  // RR with two reports, then a PLI.
  std::vector<std::uint8_t> b = {0x82, 201, 0, 13, 0, 0, 0, 1};
  for (int r = 0; r < 2; ++r) {
    std::vector<std::uint8_t> rep = {0, 0, 0, static_cast<std::uint8_t>(10 + r),
                                     5, 0, 0, 3,
                                     0, 0, 0, 9,
                                     0, 0, 0, 4,
                                     0, 0, 0, 7,
                                     0, 1, 0, 0};
    b.insert(b.end(), rep.begin(), rep.end());
  }
  // The length of 2 gives 12 bytes: the header, the sender's ssrc 1 and the media ssrc 10.
  std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 10};
  b.insert(b.end(), pli.begin(), pli.end());
  auto line = rtcp_batch_line("pc-1", b);
  ASSERT_TRUE(line.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check. The n=2 counts
  // the packets of the batch, not the two reports inside the first one.
  EXPECT_EQ(
      line->rfind("[rtcp-diagnostic] pc-1 batch n=2: types=[RR{sender_ssrc=1 reports=[ssrc=10 ", 0),
      0U)
      << *line;
  EXPECT_NE(line->find("; ssrc=11 "), std::string::npos) << *line;
  EXPECT_NE(line->find(", PLI]"), std::string::npos) << *line;
  EXPECT_FALSE(rtcp_batch_line("pc-1", {}).has_value());
  // Three bytes are fewer than the four of an RTCP header, so there is no packet to name and no
  // line.
  EXPECT_FALSE(rtcp_batch_line("pc-1", std::vector<std::uint8_t>{1, 2, 3}).has_value());
}

TEST(EngineMapsTest, EngineStatesMapByName) {
  EXPECT_EQ(map_connection_state(GST_WEBRTC_PEER_CONNECTION_STATE_NEW), PeerConnectionState::New);
  EXPECT_EQ(map_connection_state(GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED),
            PeerConnectionState::Disconnected);
  EXPECT_EQ(map_connection_state(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED),
            PeerConnectionState::Failed);
  EXPECT_EQ(map_connection_state(GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED),
            PeerConnectionState::Closed);
  // A number outside the engine's enum maps to Unspecified here and for the ICE state below, but
  // an unknown data channel state maps to Closed.
  EXPECT_EQ(map_connection_state(99), PeerConnectionState::Unspecified);
  EXPECT_EQ(map_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED),
            IceConnectionState::Failed);
  // The numbers are pinned as well as the names: if Failed and Disconnected changed places in the
  // enum, comparisons by name would still pass.
  EXPECT_EQ(static_cast<int>(map_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)), 4);
  EXPECT_EQ(
      static_cast<int>(map_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED)), 5);
  EXPECT_EQ(map_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED),
            IceConnectionState::Completed);
  EXPECT_EQ(map_ice_connection_state(-1), IceConnectionState::Unspecified);
  EXPECT_EQ(map_direction(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV),
            TransceiverDirection::Sendrecv);
  EXPECT_EQ(map_direction(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY),
            TransceiverDirection::Sendonly);
  EXPECT_EQ(map_direction(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY),
            TransceiverDirection::Recvonly);
  EXPECT_EQ(map_direction(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE),
            TransceiverDirection::Inactive);
  EXPECT_EQ(map_direction(GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE),
            TransceiverDirection::Unspecified);
  EXPECT_EQ(map_ready_state(GST_WEBRTC_DATA_CHANNEL_STATE_OPEN), DataChannelState::Open);
  EXPECT_EQ(map_ready_state(GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING), DataChannelState::Closing);
  EXPECT_EQ(map_ready_state(77), DataChannelState::Closed);
}

// Packets that arrived before a handler was set are not stranded in the queue: the handler
// gets them first, in order, and packets delivered meanwhile from the engine's thread come
// after them; after the handler is removed, packets queue again.
TEST(RemoteRtpSourceTest, LateHandlerGetsTheQueuedPacketsFirstAndInOrder) {
  RemoteRtpSource source("video", "video0", 1234, "t", "s");
  for (std::uint8_t i = 0; i < 100; ++i) source.deliver(std::vector<std::uint8_t>{i});
  std::vector<std::uint8_t> seen;
  std::mutex m;
  // These deliveries race with set_handler on purpose. Packets 100 to 199 may land in the queue or
  // go straight to the handler, and the order must be the same either way.
  std::thread engine([&] {
    for (int i = 100; i < 200; ++i)
      source.deliver(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  });
  source.set_handler([&](std::span<const std::uint8_t> p) {
    std::lock_guard lock(m);
    seen.push_back(p[0]);
  });
  // Joined before the handler is removed; otherwise late packets would go to the queue, and fewer
  // than 200 would reach the handler.
  engine.join();
  source.set_handler(nullptr);
  for (int i = 200; i < 210; ++i)
    source.deliver(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 200U);
  // Each packet carries its own index as its single byte, which works because the indices stay
  // below 256.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i) << i;
  std::size_t queued = 0;
  while (source.try_read()) ++queued;
  EXPECT_EQ(queued, 10U);  // after the handler was removed
  EXPECT_EQ(source.received(), 210U);
  EXPECT_EQ(source.dropped(), 0U);
  EXPECT_EQ(source.rid(), "");
}

// Without a handler the queue keeps the newest packets within its count and byte bounds:
// what goes is the oldest, counted, and what stays comes out in order.
TEST(RemoteRtpSourceTest, QueueWithoutHandlerIsBoundedByCountAndBytes) {
  // The third case has packets one byte over the whole byte bound: each new one pushes out the one
  // before, so of three packets one stays and two are dropped.
  struct Case {
    const char* name;
    std::size_t packet_bytes;
    std::size_t packets;
  };
  const Case cases[] = {
      {"small packets: the count bound", 16, RemoteRtpSource::kQueueLimit + 300},
      {"large packets: the byte bound", 60000, 200},
      {"one packet over the byte bound still queues, alone", RemoteRtpSource::kQueueBytes + 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRtpSource source("video", "video0", 1234, "t", "s");
    for (std::size_t i = 0; i < c.packets; ++i) {
      std::vector<std::uint8_t> packet(c.packet_bytes, 0);
      // Stamps the packet with its index so that the reading loop can tell which ones survived;
      // the min keeps the copy inside packets shorter than a size_t.
      std::memcpy(packet.data(), &i, std::min(sizeof i, packet.size()));
      source.deliver(packet);
      // Checked after every delivery, so the queue may not exceed its bound even for a while; the
      // one exception is a single packet that is larger than the bound by itself.
      EXPECT_LE(source.queued_bytes(), std::max(RemoteRtpSource::kQueueBytes, c.packet_bytes));
    }
    // The tightest of three limits applies. For the oversized packet the division gives 0, and the
    // max raises it to the one packet that is still kept.
    const std::size_t kept =
        std::min({c.packets, RemoteRtpSource::kQueueLimit,
                  std::max<std::size_t>(1, RemoteRtpSource::kQueueBytes / c.packet_bytes)});
    EXPECT_EQ(source.received(), c.packets);
    EXPECT_EQ(source.dropped(), c.packets - kept);
    EXPECT_EQ(source.queued_bytes(), kept * c.packet_bytes);
    // The oldest go first, so the first index left equals the number dropped: 2 in the oversized
    // case. Counting up from there to c.packets shows that no packet is missing and that the
    // newest is last.
    std::size_t expected = c.packets - kept;
    while (auto p = source.try_read()) {
      std::size_t index = 0;
      std::memcpy(&index, p->data(), std::min(sizeof index, p->size()));
      EXPECT_EQ(index, expected++);
    }
    EXPECT_EQ(expected, c.packets);
    EXPECT_EQ(source.queued_bytes(), 0u);
  }
}

// Codecs and extensions are checked by position, so their order is part of what is pinned: a new
// entry placed before the others fails the test even when its content is right.
TEST(NativeCapabilitiesTest, ThreeCodecsAndThreeExtensions) {
  StackFactory factory;
  auto caps = factory.rtp_capabilities();
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, native_rtp_capabilities());  // fresh and equal at every call
  ASSERT_EQ(caps->codecs.size(), 3U);
  EXPECT_EQ(caps->codecs[0].mime_type, "audio/opus");
  EXPECT_EQ(caps->codecs[0].channels, 2U);
  EXPECT_EQ((*caps->codecs[0].parameters)["minptime"], 10U);
  EXPECT_EQ(caps->codecs[1].mime_type, "video/VP8");
  EXPECT_EQ(caps->codecs[1].preferred_payload_type, 96);
  EXPECT_FALSE(caps->codecs[1].parameters.has_value());
  ASSERT_EQ(caps->codecs[1].rtcp_feedback->size(), 4U);
  EXPECT_EQ((*caps->codecs[1].rtcp_feedback)[2].parameter, "fir");
  // An absent parameter is not the same as an empty one, and this entry must have none at all.
  EXPECT_FALSE((*caps->codecs[1].rtcp_feedback)[3].parameter.has_value());
  EXPECT_EQ(caps->codecs[2].preferred_payload_type, 125);
  EXPECT_EQ((*caps->codecs[2].parameters)["profile-level-id"], "42e01f");
  ASSERT_EQ(caps->header_extensions.size(), 3U);
  EXPECT_EQ(caps->header_extensions[2].uri, kAbsCaptureTimeUri);
  // The preferred id is independent of the place in the list: the third extension asks for 7.
  EXPECT_EQ(caps->header_extensions[2].preferred_id, 7);
  auto prefs = factory.codec_preferences();
  EXPECT_EQ(prefs.video_codecs, (std::vector<std::string>{"VP8", "H264"}));
  EXPECT_EQ(prefs.audio_codecs, (std::vector<std::string>{"opus"}));
  // The flags are compared by index, so reordering them breaks this table; only the sixth is off.
  const bool flags[8] = {true, true, true, true, true, false, true, true};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(prefs.flags[i], flags[i]) << i;
}

}  // namespace
}  // namespace teleop::engine::gst
