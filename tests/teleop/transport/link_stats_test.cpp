/*
 * Checks two ways of turning link figures into JSON: link_record, which makes one record from a
 * LinkStats and an optional probe time, and link_stats_summary, which folds a list of per-stream
 * reports and a LinkStats into one object. Most expectations compare the whole written text, so a
 * missing, extra or differently rounded member fails. The remaining tests feed in values that text
 * cases cannot show well, such as NaN and counts at the top of their range.
 */
#include "teleop/transport/link_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace teleop::link_stats_test {
namespace {

// EXPECT is used because ASSERT needs a function returning void. Text that does not parse fails
// the test and yields a default Json, so the caller can go on.
Json parse(std::string_view text) {
  auto r = read_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Json();
}

// The figures all differ, so a counter written under another counter's key changes the text.
LinkStats counters() {
  LinkStats s;
  s.sent_unreliable = 10;
  s.sent_reliable = 4;
  s.dropped_local = 2;
  s.send_errors = 1;
  s.bytes_sent = 1234;
  return s;
}

TEST(LinkRecord, ChoosesTheRoundTripTimeSource) {
  struct Case {
    const char* name;
    std::optional<double> transport_rtt;
    std::optional<double> probe;
    // Members come out in key order, so bytesSent and droppedLocal precede rttSource and are the
    // same in each case; only the rest has to be spelled out here.
    std::string rtt_and_source;  // the tail of the record
  };
  // The transport's own time wins whenever it is present, then the probe, then null with the
  // source "none". Times are rounded to three decimals: 12.34567 becomes 12.346 and 0.12349
  // becomes 0.123.
  const Case cases[] = {
      {"rtc wins over the probe", 40.5, 12.0,
       R"("rttSource":"rtc","sendErrors":1,"sentReliable":4,"sentUnreliable":10,"timestamp":1700.25,"transportRttMs":40.5,"type":"teleopLink"})"},
      {"probe without rtc", std::nullopt, 12.34567,
       R"("rttSource":"probe","sendErrors":1,"sentReliable":4,"sentUnreliable":10,"timestamp":1700.25,"transportRttMs":12.346,"type":"teleopLink"})"},
      {"neither", std::nullopt, std::nullopt,
       R"("rttSource":"none","sendErrors":1,"sentReliable":4,"sentUnreliable":10,"timestamp":1700.25,"transportRttMs":null,"type":"teleopLink"})"},
      {"rtc rounded to 3 decimals", 0.12349, std::nullopt,
       R"("rttSource":"rtc","sendErrors":1,"sentReliable":4,"sentUnreliable":10,"timestamp":1700.25,"transportRttMs":0.123,"type":"teleopLink"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStats s = counters();
    s.transport_rtt_ms = c.transport_rtt;
    EXPECT_EQ(write_json(link_record(s, c.probe, 1700.25)),
              std::string(R"({"bytesSent":1234,"droppedLocal":2,)") + c.rtt_and_source);
  }
}

// The source is chosen by whether a value is present, not by whether it is finite: a NaN transport
// time still reports "rtc", while the figure itself is written as null.
TEST(LinkRecord, NonFiniteFiguresBecomeNull) {
  LinkStats s;
  s.transport_rtt_ms = std::numeric_limits<double>::quiet_NaN();
  const Json r = link_record(s, std::nullopt, std::numeric_limits<double>::infinity());
  const std::string text = write_json(r);
  EXPECT_NE(text.find(R"("transportRttMs":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("timestamp":null)"), std::string::npos) << text;
  EXPECT_EQ(r["rttSource"], "rtc");
}

TEST(LinkStatsSummary, CondensesReportsPerDirection) {
  struct Case {
    const char* name;
    const char* reports;  // JSON array
    LinkStats stats;
    const char* want;
  };
  // The hop time is half the round trip, 40.5 / 2 = 20.25, and the loss fraction becomes a
  // percentage with two decimals, 0.01234 to 1.23.
  LinkStats full;
  full.transport_rtt_ms = 40.5;
  full.bytes_sent_wire = 5000;
  full.bytes_received_wire = 7000;
  full.loss_out = 0.01234;
  LinkStats following;
  following.send_estimate_kbps = 812;
  following.video_target_kbps = 640;
  following.video_frames_skipped = 17;
  // Bitrates and packet counts add up (250.5 + 100 = 350.5), while round trip and jitter keep the
  // largest value and an empty codec gives way to the next one. Reports with an unknown or missing
  // direction add nothing. The loss percentage divides by lost plus totalPackets: 1 lost beside 1
  // gives 50.0, and 1 lost in 1 + 3 + 0 + 4 gives 12.5. With nothing to divide by the percentage
  // is left out, though the sums for that direction still appear as zero.
  const Case cases[] = {
      {"nothing", "[]", LinkStats{}, R"({"id":"network","timestamp":5.0,"type":"teleop-network"})"},
      {"link figures only", "[]", full,
       R"({"bytesReceivedWire":7000,"bytesSentWire":5000,"hopMsTransportCurrent":20.25,"id":"network",)"
       R"("packetsLostPercentOutCurrent":1.23,"rttMsTransportCurrent":40.5,"timestamp":5.0,"type":"teleop-network"})"},
      {"cameras following the bandwidth estimate", "[]", following,
       R"({"bandwidthEstimateKbpsOutCurrent":812,"framesSkippedCongestionOut":17,"id":"network",)"
       R"("targetBitrateKbpsOutCurrent":640,"timestamp":5.0,"type":"teleop-network"})"},
      {"outbound only",
       R"([{"direction":"outbound","rtt":12.345,"jitter":1,"bitrate":250.5,"codec":"","packetsTotal":100},
           {"direction":"outbound","rtt":30,"bitrate":100,"codec":"video/VP8","packetsTotal":50},
           {"direction":"sideways","rtt":999,"bitrate":999,"packetsTotal":999},
           {"rtt":999}])",
       LinkStats{},
       R"({"bitrateKbpsOutCurrent":350.5,"codecOutCurrent":"video/VP8","id":"network","jitterMsOutCurrent":1.0,)"
       R"("packetsSentOut":150,"rttMsOutCurrent":30.0,"timestamp":5.0,"type":"teleop-network"})"},
      {"inbound with loss",
       R"([{"direction":"inbound","jitter":2.5,"bitrate":10,"packetsLost":1,"totalPackets":3,"packetsLostTotal":7,"packetsTotal":900},
           {"direction":"inbound","jitter":4.444,"codec":"video/VP8","packetsLost":0,"totalPackets":4,"packetsLostTotal":1,"packetsTotal":100}])",
       LinkStats{},
       R"({"bitrateKbpsInCurrent":10.0,"codecInCurrent":"video/VP8","id":"network","jitterMsInCurrent":4.44,)"
       R"("packetsLostIn":8,"packetsLostPercentInCurrent":12.5,"packetsReceivedIn":1000,"timestamp":5.0,"type":"teleop-network"})"},
      {"inbound without loss figures",
       R"([{"direction":"inbound","packetsLost":0,"totalPackets":0},{"direction":"inbound"}])",
       LinkStats{},
       R"({"bitrateKbpsInCurrent":0.0,"id":"network","packetsLostIn":0,"packetsReceivedIn":0,"timestamp":5.0,"type":"teleop-network"})"},
      {"float and negative counts are skipped",
       R"([{"direction":"inbound","packetsLost":3.0,"totalPackets":-1,"packetsLostTotal":2.5,"packetsTotal":-4},
           {"direction":"inbound","packetsLost":1,"totalPackets":1,"packetsTotal":5}])",
       LinkStats{},
       R"({"bitrateKbpsInCurrent":0.0,"id":"network","packetsLostIn":0,"packetsLostPercentInCurrent":50.0,)"
       R"("packetsReceivedIn":5,"timestamp":5.0,"type":"teleop-network"})"},
      {"members of the wrong type count as absent",
       R"([{"direction":"outbound","rtt":"12","jitter":null,"bitrate":"9","codec":5,"packetsTotal":"3"},
           "not an object", 42, {"direction":7}])",
       LinkStats{},
       R"({"bitrateKbpsOutCurrent":0.0,"id":"network","packetsSentOut":0,"timestamp":5.0,"type":"teleop-network"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports are parsed from text so that numbers keep the kind they were written with: 3.0 is a
    // float and is skipped as a count, where 3 would be taken.
    const Json arr = parse(c.reports);
    std::vector<Json> reports(arr.begin(), arr.end());
    EXPECT_EQ(write_json(link_stats_summary(reports, c.stats, 5.0)), c.want);
  }
}

// Comparisons with NaN are false, so a careless maximum could keep a NaN that came first or be
// replaced by a later one. Jitter puts the NaN first and round trip puts it second; the results
// must still be 3.0 and 10.0. The reports are built directly because JSON text has no NaN.
TEST(LinkStatsSummary, NotANumberNeverReplacesALargestValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Json> reports{
      Json{{"direction", "outbound"}, {"rtt", 10.0}, {"jitter", nan}},
      Json{{"direction", "outbound"}, {"rtt", nan}, {"jitter", 3.0}},
      Json{{"direction", "outbound"}, {"rtt", 7.0}},
  };
  const Json out = link_stats_summary(reports, LinkStats{}, 1.0);
  EXPECT_EQ(out["rttMsOutCurrent"], 10.0);
  EXPECT_EQ(out["jitterMsOutCurrent"], 3.0);
}

// Unsigned addition would wrap the largest value plus 5 round to 4; the sum must stay at the
// largest value instead.
TEST(LinkStatsSummary, HugeCountsSaturateInsteadOfWrapping) {
  std::vector<Json> reports{
      Json{{"direction", "inbound"}, {"packetsTotal", std::numeric_limits<std::uint64_t>::max()}},
      Json{{"direction", "inbound"}, {"packetsTotal", 5u}},
  };
  const Json out = link_stats_summary(reports, LinkStats{}, 1.0);
  EXPECT_EQ(out["packetsReceivedIn"].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace teleop::link_stats_test
