// The leader runtime: synced rows and their recording, observations, RPC and statistics.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>

#include "core/control/stats_reports.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "media/image.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/support/frame_record.hpp"
#include "teleop/support/loops.hpp"
#include "teleop/transport/link_stats.hpp"

namespace teleop {

namespace {

// Turns rows synced by the core into an episode recording, into observations for the caller and
// into statistics. A batch of rows updates running totals and, while an episode is open, is
// written out with the images found among the robot's kept pixels. Public methods run their work
// through run_leader_op, which turns a RuntimeFault into the leader's own error; the inner methods
// return the raw fault so that they can be chained inside one such call. Core and robot state are
// reached only inside `with` callbacks that copy out what is needed, and recording, flushing and
// publishing happen after those callbacks return. The statistics reuse the totals that the row
// path keeps.
constexpr std::string_view kLeaderRuntimeSyncLogTarget = "zentrova_teleop::leader";

using detail::run_leader_op;

// A member that is a JSON number as f64, or null.
OrderedJson number_or_null(const Json& record, std::string_view key) {
  return OrderedJson(json_opt_f64(json_number(record, key)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Synced rows

LeaderStatus LeaderRuntime::sync_and_record(std::vector<SyncedRow> rows) {
  // Wrapper for callers outside a leader op. observation() calls the inner method directly because
  // it already runs inside run_leader_op.
  return run_leader_op([&] { return sync_and_record_inner(rows); });
}

// Totals are updated row by row, whether or not a recording is open. If recording a row fails, the
// batch stops there: that row and the earlier ones stay counted, the later ones are neither
// counted nor written.
RuntimeStatus LeaderRuntime::sync_and_record_inner(const std::vector<SyncedRow>& rows) {
  if (rows.empty()) return ok_unit;
  // The number of cameras a full row must have: the tracks of the join if there is one, otherwise
  // the known camera labels. It is read once, so the whole batch is judged against the same
  // number.
  auto cameras_known = shared_->core.with([](LeaderCore& c) {
    return c.view().join ? c.view().join->tracks().size() : c.view().camera_labels.size();
  });
  if (!cameras_known.ok()) return err(cameras_known.error());
  for (const SyncedRow& row : rows) {
    rows_ += 1;
    // Microseconds to milliseconds with the fraction kept: a skew of 12500 us is stored as 12.5.
    skew_samples_ms_.push_back(static_cast<double>(row.skew_us) / 1000.0);
    const double interp_ms = static_cast<double>(row.gap_us) / 1000.0;
    interp_sum_ms_ += interp_ms;
    interp_max_ms_ = std::max(interp_max_ms_, interp_ms);
    // Both tests are needed: a row can list nothing as missing and still hold 2 images while 3
    // cameras are known, and such a row is not full.
    if (row.missing.empty() && row.images.size() == *cameras_known) full_rows_ += 1;
    if (recorder_ && recorder_->episode_open()) {
      if (auto r = record_row(row); !r.ok()) return r;
    }
  }
  return ok_unit;
}

// Writes one row and then its images. recorder_ is dereferenced without a check, so the caller
// must have made sure that it exists and has an open episode.
RuntimeStatus LeaderRuntime::record_row(const SyncedRow& row) {
  struct Image {
    std::string label;
    FramePixels pixels;
    std::uint32_t frame_id;
  };
  // The robot's state and clock from the core, then the row's frames from the kept
  // pixels: one lock at a time.
  double epoch = 0.0;
  // Copies, because they are used after the core callback has returned.
  std::string safe_state;
  std::optional<std::string> holder;
  auto read = shared_->core.with([&](LeaderCore& c) {
    // The offset that turns capture milliseconds into wall-clock milliseconds. While it is unknown
    // it is 0, and the row's timestamps then stay on the capture clock.
    epoch = c.view().vepoch_wall_ms.value_or(0.0);
    safe_state = c.view().follower_safe_state;
    holder = c.view().lease_holder;
  });
  if (!read.ok()) return read;

  std::vector<Image> images;
  FrameStamps frames;
  // Taken before the writer decides about the row, so a row that it drops still uses up its number
  // and leaves a gap in the recorded sequence.
  const std::uint32_t seq = ++recorded_rows_;
  for (const auto& [label, ref] : row.images) {
    // Each label has its own count of recorded frames, separate from the id the frame arrived
    // with. It advances even when the pixels turn out to be gone, so a row can name a frame that
    // has no image.
    const std::uint32_t frame_id = ++recorded_frames_[label];
    // Seconds on the capture clock, then wall milliseconds: with an epoch of 1000, a capture at
    // 2500000 us gives 2.5 and 3500.0.
    frames.emplace(label, FrameStamp{frame_id, static_cast<double>(ref.capture_us) / 1'000'000.0,
                                     static_cast<double>(ref.capture_us) / 1000.0 + epoch});
  }
  // Pixels are looked up by the arriving frame id, but the image is stored under the recording's
  // own id so that it matches the row. A frame no longer kept is skipped without an error.
  // `frames.at` cannot throw here, as the loop above stamped these same labels, and `frames` must
  // not be moved into the observation before this is done.
  auto found = shared_->robot.with([&](LeaderRobot& r) {
    for (const auto& [label, ref] : row.images) {
      auto it = r.pixels.find(label);
      if (it == r.pixels.end()) continue;
      for (const auto& entry : it->second) {
        if (entry.seq == ref.frame_id) {
          images.push_back(Image{label, entry.image, frames.at(label).frame_id});
          break;
        }
      }
    }
  });
  if (!found.ok()) return found;

  // The row's own instant, in seconds here and in wall milliseconds below. It can differ from the
  // capture times of the single frames, which keep their own stamps.
  const double mono = static_cast<double>(row.t_capture_us) / 1'000'000.0;
  const double ts = static_cast<double>(row.t_capture_us) / 1000.0 + epoch;
  ObservationRecord obs;
  obs.observation_id = row.observation_id;
  obs.capture_mono = mono;
  obs.capture_ts = ts;
  obs.frames = std::move(frames);
  obs.state_us = row.t_capture_us;
  obs.state_seq = seq;
  // Of the robot's state the leader keeps only the joints (joined to the row's instant) and
  // the newest safe state: every other value the robot reports (command id, applied
  // sequence, telemetry, ...) stays absent in its rows, which number its own recorded rows.
  ReportedState reported;
  reported.observation_id = row.observation_id;
  reported.t_us = row.t_capture_us;
  reported.joints = row.joints;
  reported.state_seq = seq;
  // A safe state text that does not parse, such as an empty one, is recorded as Disconnected.
  reported.safe_state = safe_state_from_text(safe_state).value_or(SafeState::Disconnected);
  const StateRecord state =
      state_record(reported, {.lease_holder = holder, .ts = ts, .mono = mono});
  // A row behind the last one written is dropped by the writer (and counted): its images
  // go with it.
  if (!recorder_->record_observation(observation_row(obs), state_row(state))) return ok_unit;

  // Images are handled only once the row was accepted, so no image is written for a dropped row.
  for (auto& image : images) {
    // Camera labels come from the robot: only a label that is one safe path component
    // may name a folder of the recording.
    if (!check_path_component(image.label, "camera label").ok()) {
      TLOG_DEBUG(kLeaderRuntimeSyncLogTarget,
                 "camera label {} cannot name a recording folder; image skipped", image.label);
      continue;
    }
    record_camera_frame(*recorder_, std::move(image.label), image.frame_id, image.pixels,
                        config_.jpeg_quality, kLeaderRuntimeSyncLogTarget);
  }
  return ok_unit;
}

// ---------------------------------------------------------------------------
// Observations

Result<LeaderObservation, RuntimeFault> LeaderRuntime::synced_observation(NewestObservation view) {
  // Pairs a view with the pixels of its frames. A frame whose pixels are no longer kept is left
  // out of `images` but stays listed in `view.frames`, so a reader must not expect an image for
  // each frame listed.
  LeaderObservation out;
  auto found = shared_->robot.with([&](LeaderRobot& r) {
    for (const auto& [label, seq] : view.frames) {
      auto it = r.pixels.find(label);
      if (it == r.pixels.end()) continue;
      for (const auto& entry : it->second) {
        if (entry.seq == seq) {
          out.images.emplace(label, entry.image);
          break;
        }
      }
    }
  });
  if (!found.ok()) return err(found.error());
  // Moved last, because the lookup above still reads `view.frames`.
  out.view = std::move(view);
  return out;
}

// Steps the sync, counts and records the rows that came out, and only then takes the newest
// observation, so those rows are handled before the caller sees the result. One clock reading
// serves both core calls. Recording sits between them, outside either callback, because record_row
// enters the core itself.
LeaderResult<LeaderObservation> LeaderRuntime::observation() {
  return run_leader_op([&]() -> Result<LeaderObservation, RuntimeFault> {
    const std::uint64_t now_us = secs_to_us(clock_->mono_s());
    const double wall = clock_->wall_ms();
    auto rows = shared_->core.with([&](LeaderCore& c) { return c.sync_step(now_us, wall); });
    if (!rows.ok()) return err(rows.error());
    if (auto r = sync_and_record_inner(*rows); !r.ok()) return err(r.error());
    auto view = shared_->core.with([&](LeaderCore& c) { return c.take_observation(now_us, wall); });
    if (!view.ok()) return err(view.error());
    return synced_observation(std::move(view).value());
  });
}

// Unlike observation(), this neither steps the sync nor records rows, so calling it leaves the row
// totals unchanged.
LeaderResult<LeaderObservation> LeaderRuntime::peek() {
  return run_leader_op([&]() -> Result<LeaderObservation, RuntimeFault> {
    auto view = shared_->core.with([](LeaderCore& c) { return c.peek_observation(); });
    if (!view.ok()) return err(view.error());
    return synced_observation(std::move(view).value());
  });
}

// ---------------------------------------------------------------------------
// RPC

LeaderResult<Json> LeaderRuntime::perform_rpc(const std::string& peer, const std::string& method,
                                              Json payload, double timeout_s) {
  // NaN fails every comparison, so `< 0.0` alone would let it through. Zero is accepted.
  if (std::isnan(timeout_s) || timeout_s < 0.0) {
    return err(LeaderError{
        LeaderError::Kind::InvalidArgument, "rpc timeout must be a non-negative number", {}});
  }
  auto sent = run_leader_op([&]() -> Result<std::uint64_t, RuntimeFault> {
    // The core only queues the call and hands back its id with the outgoing messages; these are
    // flushed after the callback has returned.
    auto call = shared_->core.with(
        [&](LeaderCore& c) { return c.call_rpc(peer, method, std::move(payload)); });
    if (!call.ok()) return err(call.error());
    auto [id, outbox] = std::move(call).value();
    flush_outbox(std::move(outbox));
    return id;
  });
  if (!sent.ok()) return err(sent.error());
  const std::uint64_t id = *sent;
  // The wait drives the runtime itself: tick() runs between checks of the reply table, so the
  // reply can arrive while this call blocks. A fault from tick() ends the wait as an error.
  auto waited = wait_ticking(
      timeout_s, std::chrono::milliseconds(2), [&] { return rpc_replies_.count(id) != 0; },
      [&] { return tick(); });
  if (!waited.ok()) return err(waited.error());
  if (*waited == WaitEnd::TimedOut) {
    RpcError e = RpcError::timeout(peer, method, timeout_s);
    return err(LeaderError{LeaderError::Kind::Rpc, e.message(), e});
  }
  std::optional<RpcOutcome> outcome = take_rpc_reply(id);
  if (!outcome) {  // pushed out of the table by newer replies in the same tick
    RpcError e = RpcError::timeout(peer, method, timeout_s);
    return err(LeaderError{LeaderError::Kind::Rpc, e.message(), e});
  }
  // The peer's answer is returned as it came. Its failure becomes an Rpc error naming the method,
  // with the RpcError attached so that callers can inspect it as they would a timeout.
  if (outcome->ok()) return std::move(*outcome).value();
  RpcError e = RpcError::failed(method, outcome->error().message());
  return err(LeaderError{LeaderError::Kind::Rpc, e.message(), e});
}

// ---------------------------------------------------------------------------
// Statistics

SyncQuality LeaderRuntime::quality_inner() {
  SyncQuality q;
  const double now = clock_->mono_s();
  // Sorts a copy, so the samples keep their order of arrival. The copy is a member so that its
  // storage is reused from call to call.
  std::vector<double>& sorted = skew_sorted_;
  sorted.assign(skew_samples_ms_.begin(), skew_samples_ms_.end());  // within its room
  // std::sort needs a consistent ordering, which plain `<` does not give once a NaN is present;
  // strong_order ranks all doubles, NaN included.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  if (!sorted.empty()) {
    // For an even count this is the upper of the two middle values: with 4 samples, index 2, the
    // third smallest. No averaging is done.
    q.skew_p50_ms = sorted[sorted.size() / 2];
    q.skew_max_ms = sorted.back();
  }
  q.rows = rows_;
  // The floor keeps the division defined when this is asked at the very moment of the start.
  q.rows_per_s = static_cast<double>(rows_) / std::max(now - started_s_, 1e-9);
  // Without rows there is nothing to divide by, and both fields keep their defaults. Coverage is a
  // fraction: 3 full rows of 4 give 0.75, which stats_line shows as 75.
  if (rows_ > 0) {
    q.interp_mean_ms = interp_sum_ms_ / static_cast<double>(rows_);
    q.coverage = static_cast<double>(full_rows_) / static_cast<double>(rows_);
  }
  q.interp_max_ms = interp_max_ms_;
  q.frames_unsynced = shared_->frames_unsynced();
  return q;
}

// Needs no run_leader_op, since quality_inner returns a plain value and has no fault to convert.
LeaderResult<SyncQuality> LeaderRuntime::quality() { return quality_inner(); }

Json LeaderRuntime::rtc_stats_records(double wall_ms) {
  const LinkStats link = transport_->link_stats();
  return link_stats_summary(transport_->request_stats(), link, wall_ms);
}

// Empty without a recorder, so stats() then simply has one record fewer.
std::optional<Json> LeaderRuntime::recorder_record(double wall_ms) const {
  if (!recorder_) return std::nullopt;
  return recorder_stats_report(recorder_->counters(), wall_ms);
}

LeaderResult<std::vector<Json>> LeaderRuntime::vtrack_stats() {
  return run_leader_op([&] {
    return shared_->robot.with([](LeaderRobot& r) {
      std::vector<Json> out;
      for (const auto& [id, st] : r.tracks) {
        OrderedJson o;
        o["type"] = "videoTrack";
        // Named after the label once the track has one, otherwise after the track id. The id can
        // therefore change when the label becomes known, while `track` stays the same.
        o["id"] = "vtrack-" + st.label.value_or(id);
        o["track"] = id;
        o["label"] = st.label ? Json(*st.label) : Json(nullptr);
        o["frames"] = st.frames;
        o["framesBeforeIdentity"] = st.frames_before_identity;
        o["keyframesRequested"] = st.pacer.keyframes_requested;
        o["framesMissing"] = st.pacer.frames_missing;
        o["keyframeRecoveries"] = st.pacer.keyframe_recoveries;
        o["framesSkippedAtCapture"] = st.pacer.frames_skipped_at_capture;
        out.push_back(Json(o));
      }
      return out;
    });
  });
}

// Returns the raw fault so that publish_stats_line can pass it on; rxvideo_stats is the wrapped
// form for outside callers.
Result<std::vector<Json>, RuntimeFault> LeaderRuntime::rxvideo_records(double timestamp) {
  return shared_->robot.with([&](LeaderRobot& r) {
    std::vector<Json> out;
    for (const auto& [label, rx] : r.rxvideo) {
      Json o;
      o["type"] = "teleop-received-video";
      o["id"] = "rxvideo-" + label;
      o["timestamp"] = json_f64(timestamp);
      o["label"] = label;
      o["framesReceived"] = rx.frames;
      // A rate needs a positive interval; without one the key is left out instead of being
      // reported as 0. An interval of 33.3 ms gives 30.03.
      if (rx.interval_ms && *rx.interval_ms > 0.0)
        o["receivedFpsCurrent"] = json_f64(round_dp(1000.0 / *rx.interval_ms, 2));
      if (rx.size) {
        o["frameWidthCurrent"] = rx.size->first;
        o["frameHeightCurrent"] = rx.size->second;
      }
      out.push_back(std::move(o));
    }
    return out;
  });
}

LeaderResult<std::vector<Json>> LeaderRuntime::rxvideo_stats(double timestamp) {
  return run_leader_op([&] { return rxvideo_records(timestamp); });
}

// Joins the core's report, the video tracks, the received video, the link summary and, if there is
// a recorder, its counters, in that order. The parts are read one after another, so they do not
// describe exactly one instant. A failed read returns the error and no partial list.
LeaderResult<std::vector<Json>> LeaderRuntime::stats(double wall_ms) {
  auto base = run_leader_op(
      [&] { return shared_->core.with([&](LeaderCore& c) { return leader_report(c, wall_ms); }); });
  if (!base.ok()) return base;
  std::vector<Json> out = std::move(base).value();
  auto vt = vtrack_stats();
  if (!vt.ok()) return err(vt.error());
  auto rx = rxvideo_stats(wall_ms);
  if (!rx.ok()) return err(rx.error());
  for (auto& j : *vt) out.push_back(std::move(j));
  for (auto& j : *rx) out.push_back(std::move(j));
  out.push_back(rtc_stats_records(wall_ms));
  if (auto rec = recorder_record(wall_ms)) out.push_back(std::move(*rec));
  return out;
}

// ---------------------------------------------------------------------------
// The statistics line

RuntimeStatus LeaderRuntime::publish_stats_line(double now_s, double wall_ms) {
  StatsLineInputs in;
  std::optional<std::uint64_t> rtt_us;
  auto read = shared_->core.with([&](LeaderCore& c) {
    in.leader_report = leader_report(c, wall_ms);
    in.safe_state = c.view().follower_safe_state;
    in.lease_holder = c.view().lease_holder;
    in.deadman = c.view().deadman;
    rtt_us = c.view().rtt.last();
  });
  if (!read.ok()) return read;
  in.quality = quality_inner();
  // One snapshot feeds both the link record and the summary, so their figures agree with each
  // other.
  const LinkStats link = transport_->link_stats();
  in.link_record = link_record(
      link, rtt_us ? std::optional<double>(static_cast<double>(*rtt_us) / 1000.0) : std::nullopt,
      wall_ms);
  in.link_summary = link_stats_summary(transport_->request_stats(), link, wall_ms);
  auto rx = rxvideo_records(wall_ms);
  if (!rx.ok()) return err(rx.error());
  in.rx_video = std::move(rx).value();
  in.peer = transport_->local_id();
  in.wall_ms = wall_ms;

  const Json& leader = find_report(in.leader_report, "teleop-leader");
  const std::uint64_t sent = json_u64(leader, "commandsSent").value_or(0);
  // The counters are unsigned, so a count below the last one would wrap to a huge number; it is
  // taken as 0 instead. Otherwise 150 after 100, over 2 s, gives 25.0 Hz.
  const double diff =
      sent >= last_commands_sent_ ? static_cast<double>(sent - last_commands_sent_) : 0.0;
  in.sent_hz = round_dp(diff / (now_s - *last_stats_s_), 1);
  // Moved on only after the reads above have succeeded: after a failed read, the next line
  // averages over the longer span. The result of publishing is ignored, so a line that could not
  // be sent does not reopen its span.
  last_commands_sent_ = sent;
  last_stats_s_ = now_s;

  (void)transport_->publish_stats(Json(stats_line(in)));
  return ok_unit;
}

// Builds the line from its inputs alone, without touching the runtime. A value that could not be
// measured is null, a missing counter is mostly 0, and some keys are left out entirely; readers of
// the line have to tell these cases apart.
OrderedJson stats_line(const StatsLineInputs& in) {
  const Json& leader = find_report(in.leader_report, "teleop-leader");
  const Json& glass_ctl = find_report(in.leader_report, "teleop-control-glass");
  const Json& glass = find_report(in.leader_report, "teleop-glass");
  const Json& loss = find_report(in.leader_report, "teleop-dataloss");
  const Json& transport = find_report(in.leader_report, "teleop-transport");

  OrderedJson o;
  o["op"] = "stats";
  o["v"] = 1;
  o["role"] = "leader";
  o["peer"] = in.peer;
  o["t"] = saturating_cast<std::int64_t>(in.wall_ms);
  o["safeState"] = in.safe_state.empty() ? OrderedJson(nullptr) : OrderedJson(in.safe_state);
  o["lease"] = in.lease_holder ? OrderedJson(*in.lease_holder) : OrderedJson(nullptr);
  o["rttMs"] = number_or_null(in.link_record, "transportRttMs");
  o["unsynced"] = in.quality.frames_unsynced;
  o["deadman"] = in.deadman ? "up" : "down";
  o["sentHz"] = OrderedJson(json_f64(in.sent_hz));
  // Left out until a row exists, so that the defaults do not pass for measurements. A coverage of
  // 0.9876 becomes 98.8.
  if (in.quality.rows > 0) {
    o["interpMs"] = OrderedJson(json_f64(round_dp(in.quality.interp_mean_ms, 2)));
    o["coverPct"] = OrderedJson(json_f64(round_dp(100.0 * in.quality.coverage, 1)));
  }
  // Copied unchanged when present; a missing counter stays missing and is not turned into 0.
  for (const char* key : {"syncedFrames", "syncedExact", "syncedBracketed"}) {
    if (const Json* v = json_member(leader, key)) o[key] = OrderedJson(*v);
  }
  // The report may carry this value under either name. The first one wins, and the output key is
  // the same for both.
  if (const Json* v = json_member(leader, "interpMsMax")) {
    o["syncInterpMsMax"] = OrderedJson(*v);
  } else if (const Json* w = json_member(leader, "syncInterpMsMax")) {
    o["syncInterpMsMax"] = OrderedJson(*w);
  }
  // Lead times are shown only once there are samples behind them.
  if (json_u64(glass_ctl, "leadSamples").value_or(0) > 0) {
    o["leadMsP95"] = number_or_null(glass_ctl, "leadMsP95");
    o["leadMsMax"] = number_or_null(glass_ctl, "leadMsMax");
  }
  o["g2gMsP95"] = number_or_null(glass, "glassToGlassMsP95");
  o["framesUnstamped"] = json_u64(glass, "framesUnstamped").value_or(0);
  o["readErrors"] = json_u64(leader, "readErrors").value_or(0);
  o["refusedPartial"] = json_u64(leader, "refusedPartial").value_or(0);
  o["disconnects"] = json_u64(transport, "disconnects").value_or(0);
  o["dataBytesIn"] = json_u64(transport, "bytesReceived").value_or(0);
  o["dataBytesOut"] = json_u64(in.link_record, "bytesSent").value_or(0);
  o["dataLossPctIn"] = number_or_null(loss, "dataLossPercentInCurrent");
  o["videoKbpsIn"] = number_or_null(in.link_summary, "bitrateKbpsInCurrent");
  o["videoKbpsOut"] = number_or_null(in.link_summary, "bitrateKbpsOutCurrent");
  o["videoLossPctIn"] = number_or_null(in.link_summary, "packetsLostPercentInCurrent");
  o["videoLossPctOut"] = number_or_null(in.link_summary, "packetsLostPercentOutCurrent");
  // Created as an array so that a line without cameras carries an empty list and not null.
  OrderedJson cams = OrderedJson::array();
  for (const auto& rx : in.rx_video) {
    OrderedJson c;
    if (const Json* v = json_member(rx, "label")) c["label"] = OrderedJson(*v);
    if (const Json* v = json_member(rx, "framesReceived")) c["frames"] = OrderedJson(*v);
    if (const Json* v = json_member(rx, "receivedFpsCurrent")) c["rxFps"] = OrderedJson(*v);
    if (const Json* v = json_member(rx, "frameWidthCurrent")) c["w"] = OrderedJson(*v);
    if (const Json* v = json_member(rx, "frameHeightCurrent")) c["h"] = OrderedJson(*v);
    // An entry with none of these members would still be null; it becomes an empty object so that
    // the list holds only objects.
    if (c.is_null()) c = OrderedJson::object();
    cams.push_back(std::move(c));
  }
  o["rxCameras"] = std::move(cams);
  o["sendErrors"] = json_u64(in.link_record, "sendErrors").value_or(0);
  o["droppedLocal"] = json_u64(in.link_record, "droppedLocal").value_or(0);
  if (const Json* v = json_member(transport, "framesSent")) o["framesSent"] = OrderedJson(*v);
  // Tells "no such counters" from "nothing dropped": the key is written only if at least one of
  // them exists.
  bool any = false;
  std::uint64_t dropped = 0;
  for (const char* key : {"framesDroppedLocal", "framesSkippedInflight", "framesRejectedSeq",
                          "framesRejectedLease", "framesRejectedSchema", "framesRejectedUnknown"}) {
    const Json* v = json_member(transport, key);
    if (v == nullptr) continue;
    // Set before the value is read, so a counter that is present but not a valid number adds 0 and
    // still makes the key appear.
    any = true;
    const std::uint64_t add = json_as_u64(*v).value_or(0);
    // The sum stops at the maximum instead of wrapping. Comparing with the room left avoids an
    // overflow in the test itself: with 5 left, adding 10 gives the maximum.
    dropped = add > std::numeric_limits<std::uint64_t>::max() - dropped
                  ? std::numeric_limits<std::uint64_t>::max()
                  : dropped + add;
  }
  if (any) o["dropped"] = dropped;
  return o;
}

}  // namespace teleop
