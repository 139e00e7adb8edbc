// A statistics report in parts: how a report is cut into frames that each fit one packet,
// and how a reader puts it back together from the newest copy of each part. The bodies are
// read back with the frame decoder a peer uses.
#include "core/protocol/stats_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"

namespace teleop {
namespace stats_parts_test {
namespace {

std::vector<Json> records(int n, std::size_t pad, int generation = 0) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"type", "teleop-joint"},
                       {"joint", "j" + std::to_string(i)},
                       {"generation", generation},
                       {"pad", std::string(pad, 'x')}});
  return out;
}

Json body_of(const std::string& frame) {
  auto decoded = decode_frame(WireSchema{}, frame);
  EXPECT_TRUE(decoded.ok());
  return std::get<StatsFrame>(*decoded).value;
}

TEST(StatsParts, AReportIsCutIntoWholeStatisticsObjectsThatEachFit) {
  struct Case {
    const char* name;
    int records;
    std::size_t pad;
    std::size_t frames;  // how many it takes
  };
  const Case cases[] = {
      {"fits: one frame, as before", 3, 50, 1},
      {"several parts", 30, 150, 0},
      {"a record larger than a part goes alone", 1, 3000, 1},
      {"no records", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = records(c.records, c.pad);
    const auto frames = stats_report_frames(reports, 1234.5);
    if (c.frames != 0) {
      EXPECT_EQ(frames.size(), c.frames);
    }
    std::vector<Json> back;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Json body = body_of(frames[i]);
      EXPECT_EQ(body.at("t"), "stats");
      EXPECT_EQ(body.at("v"), 2);
      EXPECT_EQ(body.at("ts"), 1234.5);
      if (frames.size() == 1) {
        // As a report always was: exactly the body of the whole list.
        EXPECT_EQ(frames[i],
                  encode_json_frame(FrameKind::Stats, stats_frame_body(reports, 1234.5)));
      } else {
        EXPECT_LE(frames[i].size(), kStatsPartBytes);
        EXPECT_EQ(body.at("part"), i + 1);
        EXPECT_EQ(body.at("parts"), frames.size());
      }
      for (const auto& r : body.at("stats")) back.push_back(r);
    }
    EXPECT_EQ(back, reports);  // every record, in order
    if (c.frames == 0) {
      EXPECT_GT(frames.size(), 3u);
    }
  }
}

TEST(StatsParts, AReaderTakesTheReportWhenItsLastPartComesWithEveryPartHeld) {
  const auto first = stats_report_frames(records(30, 150, 1), 1000.0);
  const auto second = stats_report_frames(records(30, 150, 2), 2000.0);
  ASSERT_GT(first.size(), 2u);
  ASSERT_EQ(first.size(), second.size());
  const std::size_t n = first.size();
  StatsParts reader;
  const auto add = [&](const std::string& frame) {
    return reader.add(body_of(frame), frame.size());
  };

  // The first report with its second part lost: nothing yet.
  for (std::size_t i = 0; i < n; ++i)
    if (i != 1) {
      EXPECT_FALSE(add(first[i])) << i;
    }
  // The next report's parts arrive out of order; its last part completes both.
  EXPECT_FALSE(add(second[1]));
  const auto whole = add(second[n - 1]);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 30u);
  // Each part as it last came: part 2 and the last of the second report, the rest of the first.
  const auto generation_of = [&](std::size_t record) { return whole->at(record).at("generation"); };
  EXPECT_EQ(generation_of(0), 1);
  EXPECT_EQ(generation_of(29), 2);
  // A late copy of the first report's last part does not replace the newer one.
  EXPECT_FALSE(add(first[n - 1]));
  const auto third = stats_report_frames(records(30, 150, 3), 3000.0);
  ASSERT_EQ(third.size(), n);
  for (std::size_t i = 0; i < n - 1; ++i) (void)add(third[i]);
  const auto newest = add(third[n - 1]);
  ASSERT_TRUE(newest);
  for (const auto& r : *newest) EXPECT_EQ(r.at("generation"), 3);

  // A whole report is taken at once, as before; one without a list holds nothing.
  const auto single = stats_report_frames(records(2, 10), 3000.0);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(add(single[0])->size(), 2u);
  const std::string no_list = encode_json_frame(FrameKind::Stats, Json{{"stats", 3}});
  EXPECT_EQ(add(no_list)->size(), 0u);
}

// On a lossy path a report often loses a part. A report whose last part is lost is read
// when the first part of the next one comes, with what arrived of it; a report is never read
// twice; on a clean path each is read once, at its last part, all of it fresh.
TEST(StatsParts, AReportWhoseLastPartIsLostIsReadWhenTheNextOneBegins) {
  std::vector<std::vector<std::string>> reports;
  for (int g = 1; g <= 4; ++g) reports.push_back(stats_report_frames(records(30, 150, g), g));
  const std::size_t n = reports[0].size();
  ASSERT_GT(n, 2u);
  StatsParts reader;
  const auto add = [&](int report, std::size_t part) {
    const std::string& frame = reports[report][part];
    return reader.add(body_of(frame), frame.size());
  };
  const auto generations = [](const std::vector<Json>& records) {
    std::vector<int> out;
    for (const auto& r : records) out.push_back(r.at("generation").get<int>());
    return out;
  };

  // Report 1 whole: read at its last part.
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(add(0, i)) << i;
  auto read = add(0, n - 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(generations(*read), std::vector<int>(30, 1));
  // Report 2 without its last part: nothing until report 3 begins (with its second part).
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(add(1, i)) << i;
  read = add(2, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(generations(*read).front(), 2);
  EXPECT_EQ(generations(*read).back(), 1);  // report 1's last part, the newest copy held
  // More of report 3 reads nothing until its last part; then the parts of it that came are
  // its own, the others report 2's.
  EXPECT_FALSE(add(2, 0));
  read = add(2, n - 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(generations(*read).front(), 3);
  EXPECT_EQ(generations(*read).back(), 3);
  if (n > 3) {
    EXPECT_EQ(generations(*read)[15], 2);
  }
  // Its last part again (a copy) is not read twice; report 4's first part reads nothing,
  // report 3 having been read.
  EXPECT_FALSE(add(2, n - 1));
  EXPECT_FALSE(add(3, 0));
}

// The robot's clock steps back (an hour, say): its reports are read again at once, not
// dropped as late copies until the clock catches up; a part only a little late is still
// dropped and changes nothing.
TEST(StatsParts, ReportsAreReadAgainAtOnceAfterTheSendersClockStepsBack) {
  const double hour_ms = 3'600'000.0;
  const double t0 = 1.8e12;
  const auto frames = [](int generation, double ts) {
    return stats_report_frames(records(30, 150, generation), ts);
  };
  StatsParts reader;
  const auto add_all = [&](const std::vector<std::string>& report) {
    std::optional<std::vector<Json>> read;
    for (const auto& frame : report) {
      auto got = reader.add(body_of(frame), frame.size());
      if (got) read = std::move(got);
    }
    return read;
  };
  const auto first = frames(1, t0);
  ASSERT_GT(first.size(), 1u);
  ASSERT_TRUE(add_all(first));
  // A part of a report 2 s older than the one held: a late copy, dropped.
  const auto late = frames(9, t0 - 2'000.0);
  EXPECT_FALSE(reader.add(body_of(late[0]), late[0].size()));
  // The clock steps back an hour: the next report is read whole, and the one after it.
  auto read = add_all(frames(2, t0 - hour_ms));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().at("generation"), 2);
  EXPECT_EQ(read->back().at("generation"), 2);
  read = add_all(frames(3, t0 - hour_ms + 1'000.0));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->back().at("generation"), 3);
}

TEST(StatsParts, PartsOutsideTheBoundsAreRefused) {
  StatsParts reader;
  const auto part = [](Json part, Json parts) {
    return Json{{"part", part}, {"parts", parts}, {"stats", Json::array({1})}, {"ts", 1.0}};
  };
  EXPECT_FALSE(reader.add(part(0, 3), 50));
  EXPECT_FALSE(reader.add(part(4, 3), 50));
  EXPECT_FALSE(reader.add(part(1, StatsParts::kMaxParts + 1), 50));
  EXPECT_FALSE(reader.add(part("1", 3), 50));
  // Parts past the bytes a report may hold start it over: never more than the bound held.
  EXPECT_FALSE(reader.add(part(1, 2), StatsParts::kMaxHeldBytes));
  EXPECT_FALSE(reader.add(part(2, 2), 100));  // part 1 was let go
  EXPECT_TRUE(reader.add(part(1, 2), 100) == std::nullopt);
  const auto whole = reader.add(part(2, 2), 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2u);
}

}  // namespace
}  // namespace stats_parts_test
}  // namespace teleop
