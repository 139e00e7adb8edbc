#include "core/protocol/stats_parts.hpp"

#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"

namespace teleop {

namespace {

std::string part_frame(std::span<const Json> reports, double timestamp, std::size_t part,
                       std::size_t parts) {
  Json body = stats_frame_body(reports, timestamp);
  body["part"] = part;
  body["parts"] = parts;
  return encode_json_frame(FrameKind::Stats, body);
}

}  // namespace

std::vector<std::string> stats_report_frames(std::span<const Json> reports, double timestamp,
                                             std::size_t max_frame_bytes) {
  std::string whole = encode_json_frame(FrameKind::Stats, stats_frame_body(reports, timestamp));
  if (whole.size() <= max_frame_bytes || reports.size() <= 1) return {std::move(whole)};
  // The envelope of a part with no records, its numbers written at their widest.
  const std::size_t envelope =
      part_frame({}, timestamp, StatsParts::kMaxParts, StatsParts::kMaxParts).size();
  std::vector<std::span<const Json>> runs;
  std::size_t start = 0;
  std::size_t bytes = envelope;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const std::size_t size = write_json(reports[i]).size() + 1;  // with its comma
    if (i > start && bytes + size > max_frame_bytes) {
      runs.push_back(reports.subspan(start, i - start));
      start = i;
      bytes = envelope;
    }
    bytes += size;
  }
  runs.push_back(reports.subspan(start));
  std::vector<std::string> frames;
  frames.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i)
    frames.push_back(part_frame(runs[i], timestamp, i + 1, runs.size()));
  return frames;
}

std::optional<std::vector<Json>> StatsParts::add(const Json& body, std::size_t frame_bytes) {
  const Json* records = json_member(body, "stats");
  std::vector<Json> got;
  if (records && records->is_array()) got.assign(records->begin(), records->end());
  const auto parts = json_u64(body, "parts");
  const auto part = json_u64(body, "part");
  if (!parts || *parts <= 1) return got;  // a whole report
  if (!part || *part < 1 || *part > *parts || *parts > kMaxParts) return std::nullopt;
  const Json* ts_value = json_member(body, "ts");
  const double ts = ts_value && ts_value->is_number() ? ts_value->get<double>() : 0.0;
  // A report cut differently, held parts past their bound, or a part stamped far behind the
  // newest report (the robot's clock stepped back; a part that late is of no use either):
  // start over. Without the last, every part after a step back would count as a late copy
  // and be dropped until the clock caught up again.
  if (parts_.size() != *parts || (newest_ts_ && ts < *newest_ts_ - kClockStepBackMs) ||
      held_bytes_ - parts_[*part - 1].bytes + frame_bytes > kMaxHeldBytes) {
    parts_.assign(*parts, Part{});
    held_bytes_ = 0;
    newest_ts_.reset();
    newest_taken_ = false;
  }
  Part& slot = parts_[*part - 1];
  // A copy older than the one held comes late: dropped.
  if (slot.held && ts < slot.ts) return std::nullopt;
  // The first part of a newer report: the one before it, if its last part never came, is
  // taken now, as its parts last came (on a lossy path, most reports lose some part).
  std::optional<std::vector<Json>> earlier;
  if (!newest_ts_ || ts > *newest_ts_) {
    if (newest_ts_ && !newest_taken_) earlier = held_report();
    newest_ts_ = ts;
    newest_taken_ = false;
  }
  held_bytes_ = held_bytes_ - slot.bytes + frame_bytes;
  slot = Part{std::move(got), frame_bytes, ts, true};
  // Taken when the last part of the newest report comes and every part is held.
  if (*part == *parts && ts == *newest_ts_ && !newest_taken_) {
    if (auto report = held_report()) {
      newest_taken_ = true;
      return report;
    }
  }
  return earlier;
}

std::optional<std::vector<Json>> StatsParts::held_report() const {
  std::vector<Json> report;
  for (const Part& p : parts_) {
    if (!p.held) return std::nullopt;
    report.insert(report.end(), p.records.begin(), p.records.end());
  }
  return report;
}

}  // namespace teleop
