// A statistics report in parts.
//
// A robot's report of every record (the core's, its cameras', its connection's) is several
// kilobytes: as one message on the unreliable lane it leaves in several packets, all of which
// must arrive, and holds the state frames behind it in the same stream. A report whose frame
// does not fit `kStatsPartBytes` is therefore sent as several statistics frames ("parts"),
// each a whole statistics object with the report's "ts" and a run of its records in order,
// numbered "part" (from 1) of "parts":
//   {"part":2,"parts":4,"stats":[...],"t":"stats","ts":...,"v":2}
// A report that fits is one frame exactly as before, without those two keys. A reader that
// knows nothing of parts reads each part as a report of fewer records; one that does keeps
// the newest copy of each part (`StatsParts`) and reads the report as their records in part
// order once it has every part: a part lost on the way leaves the one before in its place,
// each record carrying its own time. A report is read when its last part comes, or, when
// that part was lost, as soon as a part of the next report comes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace teleop {

// A frame's bytes, kind byte included: one packet of the unreliable lane with room to spare.
inline constexpr std::size_t kStatsPartBytes = 1000;

// The kind-6 frames of one report: one when it fits `max_frame_bytes`, else parts each
// within it (a record too large for any part goes alone in one).
std::vector<std::string> stats_report_frames(std::span<const Json> reports, double timestamp,
                                             std::size_t max_frame_bytes = kStatsPartBytes);

// The reader's side: the report as its parts last came.
class StatsParts {
 public:
  // Most parts of one report, and most bytes of frames held: a peer's frames beyond them
  // start the report over.
  static constexpr std::size_t kMaxParts = 256;
  static constexpr std::size_t kMaxHeldBytes = 1u << 20;
  // A part stamped this far (ms) behind the newest report starts the reader over: the
  // sender's clock stepped back.
  static constexpr double kClockStepBackMs = 30'000.0;

  // One statistics frame's body and size. The report's records when the frame is a whole
  // report (no parts), or is the last part of the newest report, or is the first part of a
  // report after one whose last part never came (that one is read then): each with every
  // part held. None while parts are missing. A body without a "stats" array is a report of
  // no records.
  std::optional<std::vector<Json>> add(const Json& body, std::size_t frame_bytes);

 private:
  struct Part {
    std::vector<Json> records;
    std::size_t bytes = 0;
    double ts = 0.0;
    bool held = false;
  };
  // Every part's records in order; none while a part is missing.
  std::optional<std::vector<Json>> held_report() const;

  std::vector<Part> parts_;  // by part number - 1; empty: no report in parts under way
  std::size_t held_bytes_ = 0;
  std::optional<double> newest_ts_;  // the newest report a part came of
  bool newest_taken_ = false;        // ... and whether it was read
};

}  // namespace teleop
