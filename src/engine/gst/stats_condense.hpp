// Condensing the engine's statistics report into StatsSummary and TrackStatsEntry. The
// report is first read into neutral entries (one per typed report of the six kinds that
// matter), so the rules here do not depend on the engine's own structures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "engine/api/track_stats.hpp"

namespace teleop::engine::gst {

struct StackStat {
  enum class Type {
    CandidatePair,
    Codec,
    InboundRtp,
    OutboundRtp,
    RemoteInboundRtp,
    RemoteOutboundRtp,
    Other
  };
  Type type = Type::Other;
  std::string kind;  // "audio" or "video" as reported
  std::uint32_t ssrc = 0;
  std::string track_id;
  std::optional<std::string> rid;
  std::string mime_type;                     // codec reports
  std::uint64_t bytes = 0;                   // payload bytes sent or received
  std::uint64_t packets = 0;                 // packets sent or received
  std::optional<std::int64_t> packets_lost;  // remote-inbound: cumulative
  std::optional<double> fraction_lost;       // remote-inbound
  std::optional<double> round_trip_time;     // seconds (remote reports, candidate pairs)
  bool nominated = false;                    // candidate pairs
};

inline constexpr std::uint32_t kRttCeilingMs = 5000;
inline constexpr const char* kEngineLogTarget = "zentrova_engine";

// One summary over the report; a remote-inbound round-trip time above the ceiling is
// dropped and logged (warning the first time in the process, debug after).
StatsSummary condense_stats(const std::vector<StackStat>& report);

// One entry per inbound-rtp and outbound-rtp report, in report order, stamped `now_ms`.
std::vector<TrackStatsEntry> condense_track_stats(const std::vector<StackStat>& report,
                                                  double now_ms);

// Keeps the byte and packet counters of each stream from going backwards: the engine may
// rebuild a stream's counters (renegotiation), while the room client takes differences
// between samples. Streams are keyed by direction and SSRC.
class MonotonicCounters {
 public:
  void apply(std::vector<StackStat>& report);

 private:
  struct Last {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes_base = 0;  // added to a counter that restarted below its last value
    std::uint64_t packets_base = 0;
  };
  Guarded<std::map<std::pair<int, std::uint32_t>, Last>> streams_{"stream counters poisoned"};
};

}  // namespace teleop::engine::gst
