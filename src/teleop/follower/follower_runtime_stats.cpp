// Statistics of the follower runtime: its own records, the periodic report, the
// one-per-second summary and the video bitrate split.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/control/stats_reports.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/stats_parts.hpp"
#include "core/protocol/wire.hpp"
#include "media/image.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/link_stats.hpp"

namespace teleop {
namespace {

// Turns the runtime's counters into two outputs: a report of full records, sent in parts on the
// unreliable lane, and a shorter summary message published at least one second apart.
// schedule_stats takes one snapshot of the core's records and keeps it in stats_work_; later
// advance_stats calls spend it, the report first and the summary after. Both outputs read the same
// snapshot, so the report has to hand it back with nothing of its own left in it. publish_stats is
// the direct route that builds a summary within one call. A core or inbox fault ends the work in
// hand and goes back to the caller. The last function divides the video bitrate among the cameras,
// and the camera records show the result.
constexpr std::string_view kFollowerRuntimeStatsLogTarget = "zentrova_teleop::follower";

// A copy of a member, or null.
Json value_or_null(const Json& record, std::string_view key) {
  const Json* v = json_member(record, key);
  return v ? *v : Json(nullptr);
}

}  // namespace

// The records are built inside one with_core call, so they all describe the same state of the
// core.
Result<std::vector<Json>, RuntimeFault> FollowerRuntime::core_report(double now_s, double wall_ms) {
  return events_->with_core(
      [&](FollowerCore& core) { return follower_report(core, now_s, wall_ms); });
}

// The core is read first and left before the inbox is entered, so the two are not nested here. The
// price is that nonHolderRepliesDropped may be slightly older than the queue counts beside it.
Result<Json, RuntimeFault> FollowerRuntime::runtime_record() {
  auto stranger_drops =
      events_->with_core([](FollowerCore& core) { return core.view().stranger_replies.refused(); });
  if (!stranger_drops.ok()) return err(stranger_drops.error());
  return events_->with_inbox([&](FollowerInbox& in) {
    return Json{{"type", "teleopRuntime"},
                {"rejectedSender", events_->rejected_senders()},
                {"nonHolderRepliesDropped", *stranger_drops},
                {"nonHolderMessagesDropped", events_->stranger_messages_dropped()},
                {"queueHeld", in.held()},
                {"queueDropped", in.dropped()},
                {"jointReadFaults", joint_read_faults_},
                {"imageFaults", image_faults()},
                {"torqueCutLockTimeouts", torque_cut_lock_timeouts()},
                {"rpcRepliesDropped", rpc_replies_dropped_},
                {"cloudRecordingState", cloud_state_name(gate_.state())},
                {"jpegDecoder", jpeg_decoder_from_env()}};
  });
}

// pinnedKbps is added only for a label still in pinned_kbps_, which means the transport accepted
// its limit in apply_bitrate_split. A record without a label passes through unchanged.
std::vector<Json> FollowerRuntime::camera_label_stat(double wall_ms) {
  auto records = cameras_->stats(wall_ms);
  for (auto& r : records) {
    const auto label = json_string(r, "label");
    if (!label) continue;
    auto pin = pinned_kbps_.find(*label);
    if (pin != pinned_kbps_.end()) r["pinnedKbps"] = static_cast<std::uint64_t>(pin->second);
  }
  return records;
}

// The last round trip is divided by 1000 to give milliseconds: 12500 becomes 12.5. No sample yet
// is not a failure: the empty value is passed on, and only a core fault returns an error.
Result<Json, RuntimeFault> FollowerRuntime::link_record(double wall_ms) {
  auto rtt = events_->with_core([](FollowerCore& core) -> std::optional<double> {
    if (auto us = core.view().rtt.last()) return static_cast<double>(*us) / 1000.0;
    return std::nullopt;
  });
  if (!rtt.ok()) return err(rtt.error());
  return teleop::link_record(transport_->link_stats(), *rtt, wall_ms);
}

Json FollowerRuntime::rtc_stats_records(double wall_ms) {
  return link_stats_summary(transport_->request_stats(), transport_->link_stats(), wall_ms);
}

std::optional<Json> FollowerRuntime::recorder_record(double wall_ms) const {
  if (!recorder_) return std::nullopt;
  return recorder_stats_report(recorder_->counters(), wall_ms);
}

// Builds the core's records only when the caller's slot is empty, so a report and a summary given
// the same slot share one snapshot. On a fault the slot stays empty and a later call can try
// again.
RuntimeStatus FollowerRuntime::core_records(double now_s, double wall_ms,
                                            std::optional<std::vector<Json>>& core) {
  if (core) return ok_unit;
  auto built = core_report(now_s, wall_ms);
  if (!built.ok()) return err(built.error());
  core = std::move(*built);
  return ok_unit;
}

RuntimeStatus FollowerRuntime::periodic_report(double now_s, double wall_ms,
                                               std::optional<std::vector<Json>>& core) {
  // After this check the slot is known to be filled, which the dereference below relies on.
  if (auto r = core_records(now_s, wall_ms, core); !r.ok()) return r;
  // The runtime's records go after the core's for the frame and come off again after,
  // so the core's part is left for the summary of the same tick.
  std::vector<Json>& records = *core;
  const std::size_t core_count = records.size();
  // A destructor does the trimming so that the early error returns below restore the vector too.
  // With 12 core records and 5 added, it is back at 12 on every way out.
  struct Trim {
    std::vector<Json>& records;
    std::size_t n;
    ~Trim() { records.resize(n); }
  } trim{records, core_count};
  for (auto& r : camera_label_stat(wall_ms)) records.push_back(std::move(r));
  for (auto& r : transport_->request_stats()) records.push_back(std::move(r));
  auto rt = runtime_record();
  if (!rt.ok()) return err(rt.error());
  records.push_back(std::move(*rt));
  auto link = link_record(wall_ms);
  if (!link.ok()) return err(link.error());
  records.push_back(std::move(*link));
  records.push_back(
      link_stats_summary(transport_->request_stats(), transport_->link_stats(), wall_ms));
  // On the unreliable lane, as the leader's statistics and the state frames: the report
  // spans several packets, and on the reliable lane a lossy path has the association
  // resend it fragment by fragment, one packet's worth per round trip, doubling its
  // retransmission timer at each lost try, while every state frame waits behind it in the
  // same association (a direct pair of endpoints stalls 18 s after 60 s of 30 % loss
  // ends). As one message there it would arrive only when every one of its packets did,
  // and hold the state frames behind it: so it goes in parts of one packet each, the first
  // now and one after each state frame. A part lost is replaced by the next report's.
  auto frames = stats_report_frames(records, wall_ms);
  // Assigning, not appending, drops what is left of the previous report, so the queue never holds
  // parts of two reports.
  stats_parts_.assign(std::make_move_iterator(frames.begin()),
                      std::make_move_iterator(frames.end()));
  send_stats_part();
  // Has to run before trim is destroyed: the recording then gets the same full set of records as
  // the frames.
  if (recorder_) recorder_->record_metrics(stats_frame_body(records, wall_ms), wall_ms / 1000.0);
  return ok_unit;
}

// Sends at most one part per call, and leaves the queue as it is when the lane has refused
// something since the previous call.
void FollowerRuntime::send_stats_part() {
  if (stats_parts_.empty()) return;
  // Under loss the association's window closes for a second or more at a time; a lane then
  // refuses sends once its allowance is queued. A part sent into that would take the place
  // of a state frame: it waits for a state frame after which nothing more was refused (a
  // newer report replaces the parts still waiting).
  const LinkStats link = transport_->link_stats();
  // Both counters are running totals, so only a change since the last call matters. With 7 seen
  // and 9 now, this call sends nothing and remembers 9; if the next call still reads 9, the part
  // goes out.
  const std::uint64_t refusals = link.send_errors + link.dropped_local;
  const bool clear = refusals == lane_refusals_seen_;
  // Stored before the early return: otherwise a single refusal would differ from the old value at
  // every later call and hold the parts back for good.
  lane_refusals_seen_ = refusals;
  if (!clear) return;
  (void)transport_->send(Lane::Unreliable, stats_parts_.front());
  // The part is removed whatever the send returned, so it is not tried a second time.
  stats_parts_.pop_front();
}

// Asking has a side effect: when a summary is due, the base time moves and the intervals are
// handed over, so the caller has to use the result.
std::optional<FollowerRuntime::SummaryDue> FollowerRuntime::summary_due(double mono_s) {
  // The first call only sets the base time, as there is no span yet to compute rates over.
  if (!last_summary_s_) {
    last_summary_s_ = mono_s;
    return std::nullopt;
  }
  const double dt = mono_s - *last_summary_s_;
  if (dt < 1.0) return std::nullopt;
  // The next span starts now and not at the old base plus one second. A call after 1.3 s gives dt
  // 1.3, and the next summary is due no sooner than 1 s after this one, with no catching up.
  last_summary_s_ = mono_s;
  // The intervals travel with dt because publish_summary divides their count by it.
  return SummaryDue{dt, tick_intervals_ms_.take()};
}

// Uses the same base time as schedule_stats through summary_due, so a summary taken by one is not
// due again in the other until a second has passed.
RuntimeStatus FollowerRuntime::publish_stats(double mono_s, double wall_ms,
                                             std::optional<std::vector<Json>>& core) {
  auto due = summary_due(mono_s);
  if (!due) return ok_unit;
  if (auto r = core_records(mono_s, wall_ms, core); !r.ok()) return r;
  return publish_summary(wall_ms, *core, std::move(*due));
}

// On a tick with something due, this only takes the snapshot; the building and sending fall to
// later calls. On other ticks it moves the waiting work on by one piece.
RuntimeStatus FollowerRuntime::schedule_stats(bool periodic_due, double now_s, double wall_ms) {
  // Asked on every call, even when a periodic report is due, so that both can share one snapshot.
  auto summary = summary_due(now_s);
  if (!periodic_due && !summary) return advance_stats(false);
  // Statistics due again before the last ones were built (stats at nearly the tick
  // rate): those are finished first, so none is skipped.
  if (stats_work_) {
    if (auto r = advance_stats(true); !r.ok()) return r;
  }
  // The times are stored with the work, so output built some ticks later still carries the time of
  // its snapshot.
  stats_work_ = StatsWork{now_s, wall_ms, std::nullopt, periodic_due, std::move(summary)};
  if (auto r = core_records(now_s, wall_ms, stats_work_->core); !r.ok()) {
    // Work without a snapshot must not stay behind: advance_stats dereferences core for the
    // summary.
    stats_work_.reset();
    return r;
  }
  return ok_unit;
}

// With finish false one piece is done per call, with finish true all that is left. If both are
// due, the first call sends the report, the second publishes the summary and clears the work, and
// a third does nothing.
RuntimeStatus FollowerRuntime::advance_stats(bool finish) {
  while (stats_work_) {
    StatsWork& work = *stats_work_;
    if (work.periodic) {
      // Cleared before the work is done, so the next pass goes on to the summary.
      work.periodic = false;
      if (auto r = periodic_report(work.now_s, work.wall_ms, work.core); !r.ok()) {
        stats_work_.reset();
        return r;
      }
    } else if (work.summary) {
      SummaryDue due = std::move(*work.summary);
      // Moving out of an optional leaves it engaged; without this reset the same summary would be
      // published again.
      work.summary.reset();
      if (auto r = publish_summary(work.wall_ms, *work.core, std::move(due)); !r.ok()) {
        stats_work_.reset();
        return r;
      }
    }
    // The reference work is dead after this reset; the loop condition looks at stats_work_ itself.
    if (!work.periodic && !work.summary) stats_work_.reset();
    if (!finish) break;
  }
  return ok_unit;
}

// Keys fall into two kinds: plain counters default to 0, while measurements are left out when
// there is nothing to measure, so a reader can tell absent from zero.
RuntimeStatus FollowerRuntime::publish_summary(double wall_ms, const std::vector<Json>& records,
                                               SummaryDue due) {
  const double dt = due.dt;
  const Json& control = find_report(records, "teleop-control");
  const Json& transport = find_report(records, "teleop-transport");
  const Json& session = find_report(records, "teleop-session");
  const Json& observation = find_report(records, "teleop-observation");
  const Json& latency = find_report(records, "teleop-latency");
  const Json& glass = find_report(records, "teleop-control-glass");
  const Json& dataloss = find_report(records, "teleop-dataloss");
  auto link_r = link_record(wall_ms);
  if (!link_r.ok()) return err(link_r.error());
  const Json& link = *link_r;

  const std::uint64_t obs = json_u64(control, "observations").value_or(0);
  const std::uint64_t rx = json_u64(transport, "framesReceived").value_or(0);
  // Rate since the previous summary: from 100 to 150 observations over 1.25 s gives 40 Hz. A
  // counter lower than before yields 0, since the unsigned subtraction would wrap to a huge
  // number.
  const double obs_hz =
      static_cast<double>(obs >= last_summary_observations_ ? obs - last_summary_observations_
                                                            : 0) /
      dt;
  const double rx_hz =
      static_cast<double>(rx >= last_summary_frames_received_ ? rx - last_summary_frames_received_
                                                              : 0) /
      dt;
  // Stored even when the counter went down, so the next summary measures from the new value.
  last_summary_observations_ = obs;
  last_summary_frames_received_ = rx;

  Json msg{{"op", "stats"},
           {"v", 1},
           {"role", "follower"},
           {"peer", transport_->local_id()},
           {"t", saturating_cast<std::int64_t>(wall_ms)}};
  std::vector<double>& intervals = due.intervals;
  if (!intervals.empty()) {
    const double n = static_cast<double>(intervals.size());
    std::sort(intervals.begin(), intervals.end(), [](double a, double b) {
      // Total order: NaN sorts last, never UB.
      if (std::isnan(a)) return false;
      if (std::isnan(b)) return true;
      return a < b;
    });
    // For 50 intervals, 0.95 * 50 = 47.5 is floored to index 47, the 48th smallest; for one
    // interval the index is 0.
    const std::size_t idx =
        std::min(intervals.size() - 1, static_cast<std::size_t>(std::floor(0.95 * n)));
    msg["controlHz"] = round_dp(n / dt, 1);
    msg["tickP95Ms"] = round_dp(intervals[idx], 2);
    // The last element is the largest only because of the sort above.
    msg["tickMaxMs"] = round_dp(intervals.back(), 2);
  }
  msg["obsHz"] = round_dp(obs_hz, 1);
  msg["rxHz"] = round_dp(rx_hz, 1);
  msg["rejected"] = json_u64(control, "commandsRejectedStale").value_or(0);
  if (auto state = json_string(control, "safeStateCurrent")) msg["safeState"] = *state;
  {
    const auto holder = json_string(session, "leaseHolderCurrent");
    // A missing holder and an empty one both become null, and the key is present either way.
    msg["lease"] = holder && !holder->empty() ? Json(*holder) : Json(nullptr);
  }
  if (auto v = json_number(link, "transportRttMs")) msg["rttMs"] = *v;
  // Here and in the blocks below, the sample count is checked first, so a value backed by no
  // samples is not sent as if it were measured.
  if (json_u64(observation, "camerasCurrent").value_or(0) > 0) {
    if (auto v = json_number(observation, "cameraSkewMsCurrent")) msg["skewMs"] = *v;
  }
  if (json_u64(latency, "obsToAppliedSamples").value_or(0) > 0) {
    if (auto v = json_number(latency, "obsToAppliedP95")) msg["o2aMs"] = *v;
    if (auto v = json_number(latency, "obsToAppliedP50")) msg["o2aP50Ms"] = *v;
  }
  if (json_u64(latency, "samples").value_or(0) > 0) {
    if (auto v = json_number(latency, "stalenessP95")) msg["stalenessP95Ms"] = *v;
    if (auto v = json_number(latency, "correlationRateCurrent"))
      msg["correlationPct"] = round_dp(*v * 100.0, 1);
  }
  if (json_u64(glass, "commandsMeasured").value_or(0) > 0) {
    if (auto v = json_number(glass, "controlG2gMsP95")) msg["ctlG2gMsP95"] = *v;
  }
  msg["overruns"] = json_u64(control, "tickOverruns").value_or(0);
  msg["watchdogTrips"] = json_u64(control, "watchdogTrips").value_or(0);
  msg["estops"] = json_u64(session, "estops").value_or(0);
  msg["leaseChanges"] = json_u64(session, "leaseChanges").value_or(0);
  msg["disconnects"] = json_u64(transport, "disconnects").value_or(0);
  msg["dataBytesIn"] = json_u64(transport, "bytesReceived").value_or(0);
  msg["dataBytesOut"] = json_u64(link, "bytesSent").value_or(0);
  if (auto v = json_number(dataloss, "dataLossPercentInCurrent")) msg["dataLossPctIn"] = *v;
  // Built afresh, because records holds only the core's part: the report trims its own link
  // summary off again.
  const Json summary =
      link_stats_summary(transport_->request_stats(), transport_->link_stats(), wall_ms);
  if (auto v = json_number(summary, "bitrateKbpsInCurrent")) msg["videoKbpsIn"] = *v;
  if (auto v = json_number(summary, "bitrateKbpsOutCurrent")) msg["videoKbpsOut"] = *v;
  if (auto v = json_number(summary, "packetsLostPercentInCurrent")) msg["videoLossPctIn"] = *v;
  if (auto v = json_number(summary, "packetsLostPercentOutCurrent")) msg["videoLossPctOut"] = *v;
  Json joints = Json::array();
  for (const auto& r : records) {
    // A record without a type compares unequal as well and is skipped.
    if (json_string(r, "type") != "teleop-joint") continue;
    if (json_u64(r, "samples").value_or(0) == 0) continue;
    joints.push_back(Json{{"j", value_or_null(r, "joint")},
                          {"errP95", value_or_null(r, "trackingErrorP95")},
                          {"clampPos", value_or_null(r, "clampPositionCount")},
                          {"clampSlew", value_or_null(r, "clampSlewCount")}});
  }
  if (!joints.empty()) msg["joints"] = std::move(joints);
  Json cams = Json::array();
  for (const auto& r : camera_label_stat(wall_ms)) {
    cams.push_back(Json{{"label", value_or_null(r, "label")},
                        {"capFps", value_or_null(r, "fps")},
                        {"pubFps", value_or_null(r, "publishFps")},
                        {"missed", value_or_null(r, "missedReads")},
                        {"reopens", value_or_null(r, "reopens")}});
  }
  if (!cams.empty()) msg["cameras"] = std::move(cams);
  msg["jpeg"] = jpeg_decoder_from_env();
  // The recording block appears if there is a local recorder or the cloud gate has left Idle;
  // either one is enough.
  if (recorder_ || gate_.state() != CloudRecordingState::Idle) {
    Json rec;
    const bool open = recorder_ && recorder_->episode_open();
    // An open local episode takes precedence over the gate's state.
    rec["state"] = open ? std::string("recording") : std::string(cloud_state_name(gate_.state()));
    rec["episode"] = open ? Json(*recorder_->episode_id()) : Json(nullptr);
    if (recorder_) {
      auto rr = recorder_record(wall_ms);
      rec["rows"] = rr ? json_u64(*rr, "observationsRecorded").value_or(0) : 0;
    }
    msg["recording"] = std::move(rec);
  }
  msg["sendErrors"] = json_u64(link, "sendErrors").value_or(0);
  msg["droppedLocal"] = json_u64(link, "droppedLocal").value_or(0);
  if (auto v = json_u64(transport, "framesSent")) msg["framesSent"] = *v;
  {
    // Tells "no counter present", where the key is left out, from "counters present and all zero",
    // which sends 0.
    bool any = false;
    std::uint64_t sum = 0;
    const auto add = [&](const Json& rec, const char* key) {
      if (auto v = json_u64(rec, key)) {
        // Saturating addition: comparing with max - v avoids the overflow it tests for. A sum of
        // max - 1 plus 5 stays at max.
        any = true;
        sum = (sum > std::numeric_limits<std::uint64_t>::max() - *v)
                  ? std::numeric_limits<std::uint64_t>::max()
                  : sum + *v;
      }
    };
    for (const char* k : {"framesDroppedLocal", "framesSkippedInflight", "framesRejectedSeq",
                          "framesRejectedLease", "framesRejectedSchema", "framesRejectedUnknown"})
      add(transport, k);
    add(control, "commandsRejectedStale");
    if (any) msg["dropped"] = sum;
  }
  (void)transport_->publish_stats(msg);
  return ok_unit;
}

// Shares the limit by picture area. 6,000,000 bit/s is 6000 kbps; cameras of 1280x720 and 640x480
// have areas 921600 and 307200, so they get 4500 and 1500.
void FollowerRuntime::apply_bitrate_split() {
  if (!config_.video_bitrate) return;
  const std::uint64_t kbps = *config_.video_bitrate / 1000;
  // Each width is widened before it is multiplied, and the product of rate and area is also taken
  // in 128 bits, where 64 could wrap.
  unsigned __int128 total = 0;
  for (const auto& c : config_.cameras) total += static_cast<unsigned __int128>(c.width) * c.height;
  std::map<std::string, std::uint32_t, std::less<>> shares;
  for (const auto& c : config_.cameras) {
    std::uint64_t share = 0;
    if (total > 0) {
      const unsigned __int128 area = static_cast<unsigned __int128>(c.width) * c.height;
      const unsigned __int128 s = static_cast<unsigned __int128>(kbps) * area / total;
      share = s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint64_t>(s);
    } else {
      // Reached when every configured size has zero area: the rate is split evenly instead of
      // dividing by zero.
      share = config_.cameras.empty() ? 0 : kbps / config_.cameras.size();
      if (share > 0xFFFFFFFFu) share = 0xFFFFFFFFu;
    }
    // A share rounded down to nothing becomes 1 kbps, so with very low limits the shares can add
    // up to more than the limit.
    if (share == 0) share = 1;
    // Keyed by label: if two cameras carry the same one, the later share replaces the earlier.
    shares[c.label] = static_cast<std::uint32_t>(share);
  }
  // The loop below walks the local copy, which is why it may erase from pinned_kbps_ as it goes.
  pinned_kbps_ = shares;
  for (const auto& [label, share] : shares) {
    auto r = transport_->set_camera_bitrate(label, share);
    if (!r.ok()) {
      TLOG_WARN(kFollowerRuntimeStatsLogTarget,
                "camera \"{}\": the video bitrate limit could not be applied, so it streams at the "
                "default quality",
                label);
      TLOG_DEBUG(kFollowerRuntimeStatsLogTarget, "set_bitrate({}, {} kbps): {}", label, share,
                 r.error().message());
      // A refused limit is forgotten, so camera_label_stat does not report a rate that is not in
      // force.
      pinned_kbps_.erase(label);
    }
  }
}

}  // namespace teleop
