// Statistics of the follower runtime: its own records, the periodic report, the
// one-per-second summary and the video bitrate split.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/control/stats_reports.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "core/protocol/wire.hpp"
#include "media/image.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/link_stats.hpp"

namespace teleop {
namespace {

constexpr std::string_view kTarget = "zentrova_teleop::follower";

const Json* first_of_type(const std::vector<Json>& records, std::string_view type) {
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    auto it = r.find("type");
    if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == type) return &r;
  }
  return nullptr;
}

std::optional<std::uint64_t> u64_of(const Json* record, const char* key) {
  if (!record) return std::nullopt;
  auto it = record->find(key);
  if (it == record->end() || !it->is_number_unsigned()) {
    if (it != record->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

std::optional<double> num_of(const Json* record, const char* key) {
  if (!record) return std::nullopt;
  auto it = record->find(key);
  if (it == record->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json value_or_null(const Json* record, const char* key) {
  if (!record) return nullptr;
  auto it = record->find(key);
  return it == record->end() ? Json(nullptr) : *it;
}

}  // namespace

Result<std::vector<Json>, RuntimeFault> FollowerRuntime::core_report(double now_s, double wall_ms) {
  // The core's own records (teleop-transport, teleop-control, ...), built under the core lock.
  return events_->with_core(
      [&](FollowerCore& core) { return follower_report(core, now_s, wall_ms); });
}

Result<Json, RuntimeFault> FollowerRuntime::runtime_record() {
  return events_->with_inbox([&](FollowerInbox& in) {
    return Json{{"type", "teleopRuntime"},
                {"rejectedSender", events_->rejected_senders()},
                {"queueHeld", in.held()},
                {"queueDropped", in.dropped()},
                {"jointReadFaults", joint_read_faults_},
                {"imageFaults", image_faults_},
                {"cloudRecordingState", cloud_state_name(gate_.state())},
                {"jpegDecoder", jpeg_decoder_from_env()}};
  });
}

std::vector<Json> FollowerRuntime::camera_label_stat(double wall_ms) {
  auto records = cameras_->stats(wall_ms);
  for (auto& r : records) {
    if (!r.is_object()) continue;
    auto it = r.find("label");
    if (it == r.end() || !it->is_string()) continue;
    auto pin = pinned_kbps_.find(it->get_ref<const std::string&>());
    if (pin != pinned_kbps_.end()) r["pinnedKbps"] = static_cast<std::uint64_t>(pin->second);
  }
  return records;
}

Result<Json, RuntimeFault> FollowerRuntime::link_record(double wall_ms) {
  auto rtt = events_->with_core([](FollowerCore& core) -> std::optional<double> {
    if (auto us = core.rtt().last()) return static_cast<double>(*us) / 1000.0;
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

RuntimeStatus FollowerRuntime::periodic_report(double now_s, double wall_ms) {
  auto core = core_report(now_s, wall_ms);
  if (!core.ok()) return err(core.error());
  std::vector<Json> records = std::move(*core);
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
  Json body = stats_frame_body(records, wall_ms);
  (void)transport_->send(Lane::Reliable, encode_json_frame(FrameKind::Stats, body));
  if (recorder_) recorder_->record_metrics(std::move(body), wall_ms / 1000.0);
  return ok_unit;
}

RuntimeStatus FollowerRuntime::publish_stats(double mono_s, double wall_ms) {
  if (!last_summary_s_) {
    last_summary_s_ = mono_s;
    return ok_unit;
  }
  const double dt = mono_s - *last_summary_s_;
  if (dt < 1.0) return ok_unit;
  auto core = core_report(mono_s, wall_ms);
  if (!core.ok()) return err(core.error());
  const auto& records = *core;
  const Json* control = first_of_type(records, "teleop-control");
  const Json* transport = first_of_type(records, "teleop-transport");
  const Json* session = first_of_type(records, "teleop-session");
  const Json* observation = first_of_type(records, "teleop-observation");
  const Json* latency = first_of_type(records, "teleop-latency");
  const Json* glass = first_of_type(records, "teleop-control-glass");
  const Json* dataloss = first_of_type(records, "teleop-dataloss");
  auto link_r = link_record(wall_ms);
  if (!link_r.ok()) return err(link_r.error());
  const Json& link = *link_r;

  const std::uint64_t obs = u64_of(control, "observations").value_or(0);
  const std::uint64_t rx = u64_of(transport, "framesReceived").value_or(0);
  const double obs_hz =
      static_cast<double>(obs >= last_summary_observations_ ? obs - last_summary_observations_
                                                            : 0) /
      dt;
  const double rx_hz =
      static_cast<double>(rx >= last_summary_frames_received_ ? rx - last_summary_frames_received_
                                                              : 0) /
      dt;
  last_summary_observations_ = obs;
  last_summary_frames_received_ = rx;
  last_summary_s_ = mono_s;

  Json msg{{"op", "stats"},
           {"v", 1},
           {"role", "follower"},
           {"peer", transport_->local_id()},
           {"t", saturating_cast<std::int64_t>(wall_ms)}};
  std::vector<double> intervals = tick_intervals_ms_.take();
  if (!intervals.empty()) {
    const double n = static_cast<double>(intervals.size());
    std::sort(intervals.begin(), intervals.end(), [](double a, double b) {
      // Total order: NaN sorts last, never UB.
      if (std::isnan(a)) return false;
      if (std::isnan(b)) return true;
      return a < b;
    });
    const std::size_t idx =
        std::min(intervals.size() - 1, static_cast<std::size_t>(std::floor(0.95 * n)));
    msg["controlHz"] = round_dp(n / dt, 1);
    msg["tickP95Ms"] = round_dp(intervals[idx], 2);
    msg["tickMaxMs"] = round_dp(intervals.back(), 2);
  }
  msg["obsHz"] = round_dp(obs_hz, 1);
  msg["rxHz"] = round_dp(rx_hz, 1);
  msg["rejected"] = u64_of(control, "commandsRejectedStale").value_or(0);
  if (control) {
    if (auto it = control->find("safeStateCurrent"); it != control->end() && it->is_string())
      msg["safeState"] = *it;
  }
  {
    Json lease = nullptr;
    if (session) {
      if (auto it = session->find("leaseHolderCurrent");
          it != session->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        lease = *it;
    }
    msg["lease"] = lease;
  }
  if (auto v = num_of(&link, "transportRttMs")) msg["rttMs"] = *v;
  if (u64_of(observation, "camerasCurrent").value_or(0) > 0) {
    if (auto v = num_of(observation, "cameraSkewMsCurrent")) msg["skewMs"] = *v;
  }
  if (u64_of(latency, "obsToAppliedSamples").value_or(0) > 0) {
    if (auto v = num_of(latency, "obsToAppliedP95")) msg["o2aMs"] = *v;
    if (auto v = num_of(latency, "obsToAppliedP50")) msg["o2aP50Ms"] = *v;
  }
  if (u64_of(latency, "samples").value_or(0) > 0) {
    if (auto v = num_of(latency, "stalenessP95")) msg["stalenessP95Ms"] = *v;
    if (auto v = num_of(latency, "correlationRateCurrent"))
      msg["correlationPct"] = round_dp(*v * 100.0, 1);
  }
  if (u64_of(glass, "commandsMeasured").value_or(0) > 0) {
    if (auto v = num_of(glass, "controlG2gMsP95")) msg["ctlG2gMsP95"] = *v;
  }
  msg["overruns"] = u64_of(control, "tickOverruns").value_or(0);
  msg["watchdogTrips"] = u64_of(control, "watchdogTrips").value_or(0);
  msg["estops"] = u64_of(session, "estops").value_or(0);
  msg["leaseChanges"] = u64_of(session, "leaseChanges").value_or(0);
  msg["disconnects"] = u64_of(transport, "disconnects").value_or(0);
  msg["dataBytesIn"] = u64_of(transport, "bytesReceived").value_or(0);
  msg["dataBytesOut"] = u64_of(&link, "bytesSent").value_or(0);
  if (auto v = num_of(dataloss, "dataLossPercentInCurrent")) msg["dataLossPctIn"] = *v;
  const Json summary =
      link_stats_summary(transport_->request_stats(), transport_->link_stats(), wall_ms);
  if (auto v = num_of(&summary, "bitrateKbpsInCurrent")) msg["videoKbpsIn"] = *v;
  if (auto v = num_of(&summary, "bitrateKbpsOutCurrent")) msg["videoKbpsOut"] = *v;
  if (auto v = num_of(&summary, "packetsLostPercentInCurrent")) msg["videoLossPctIn"] = *v;
  if (auto v = num_of(&summary, "packetsLostPercentOutCurrent")) msg["videoLossPctOut"] = *v;
  Json joints = Json::array();
  for (const auto& r : records) {
    if (!r.is_object() || r.value("type", std::string()) != "teleop-joint") continue;
    if (u64_of(&r, "samples").value_or(0) == 0) continue;
    joints.push_back(Json{{"j", value_or_null(&r, "joint")},
                          {"errP95", value_or_null(&r, "trackingErrorP95")},
                          {"clampPos", value_or_null(&r, "clampPositionCount")},
                          {"clampSlew", value_or_null(&r, "clampSlewCount")}});
  }
  if (!joints.empty()) msg["joints"] = std::move(joints);
  Json cams = Json::array();
  for (const auto& r : camera_label_stat(wall_ms)) {
    cams.push_back(Json{{"label", value_or_null(&r, "label")},
                        {"capFps", value_or_null(&r, "fps")},
                        {"pubFps", value_or_null(&r, "publishFps")},
                        {"missed", value_or_null(&r, "missedReads")},
                        {"reopens", value_or_null(&r, "reopens")}});
  }
  if (!cams.empty()) msg["cameras"] = std::move(cams);
  msg["jpeg"] = jpeg_decoder_from_env();
  if (recorder_ || gate_.state() != CloudRecordingState::Idle) {
    Json rec;
    const bool open = recorder_ && recorder_->episode_open();
    rec["state"] = open ? std::string("recording") : std::string(cloud_state_name(gate_.state()));
    rec["episode"] = open ? Json(*recorder_->episode_id()) : Json(nullptr);
    if (recorder_) {
      auto rr = recorder_record(wall_ms);
      rec["rows"] = rr ? u64_of(&*rr, "observationsRecorded").value_or(0) : 0;
    }
    msg["recording"] = std::move(rec);
  }
  msg["sendErrors"] = u64_of(&link, "sendErrors").value_or(0);
  msg["droppedLocal"] = u64_of(&link, "droppedLocal").value_or(0);
  if (auto v = u64_of(transport, "framesSent")) msg["framesSent"] = *v;
  {
    bool any = false;
    std::uint64_t sum = 0;
    const auto add = [&](const Json* rec, const char* key) {
      if (auto v = u64_of(rec, key)) {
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

void FollowerRuntime::apply_bitrate_split() {
  if (!config_.video_bitrate) return;
  const std::uint64_t kbps = *config_.video_bitrate / 1000;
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
      share = config_.cameras.empty() ? 0 : kbps / config_.cameras.size();
      if (share > 0xFFFFFFFFu) share = 0xFFFFFFFFu;
    }
    if (share == 0) share = 1;
    shares[c.label] = static_cast<std::uint32_t>(share);
  }
  pinned_kbps_ = shares;
  for (const auto& [label, share] : shares) {
    auto r = transport_->set_camera_bitrate(label, share);
    if (!r.ok()) {
      TLOG_WARN(kTarget,
                "camera \"{}\": the video bitrate limit could not be applied, so it streams at the "
                "default quality",
                label);
      TLOG_DEBUG(kTarget, "set_bitrate({}, {} kbps): {}", label, share, r.error().message());
      pinned_kbps_.erase(label);
    }
  }
}

}  // namespace teleop
