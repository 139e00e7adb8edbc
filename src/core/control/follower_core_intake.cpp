// Follower core: frame intake (decode, lease, sequence window, one-way delay)
// and the descriptor announce.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"

namespace teleop {

namespace {

constexpr std::uint64_t bit_of(std::uint64_t seq) { return std::uint64_t{1} << (seq % 64); }
constexpr std::size_t word_of(std::uint64_t seq) {
  return static_cast<std::size_t>((seq % 256) / 64);
}

}  // namespace

double FrameIntake::one_way_sample(std::uint64_t sent_us, std::uint64_t now_us) {
  // Exact signed difference of two u64 stamps, then to milliseconds.
  double raw_us;
  if (now_us >= sent_us) {
    raw_us = static_cast<double>(now_us - sent_us);
  } else {
    raw_us = -static_cast<double>(sent_us - now_us);
  }
  const double raw = raw_us / 1000.0;
  // A sample far below the base is a clock step (or a stamp from the future): it
  // moves the base only once kOneWayStepConfirm consecutive samples agree on it.
  if (one_way_base_ms && raw < *one_way_base_ms - kOneWayStepMs) {
    if (step_candidate_ms && std::abs(raw - *step_candidate_ms) <= kOneWayStepMs) {
      ++step_confirmations;
    } else {
      step_candidate_ms = raw;
      step_confirmations = 1;
    }
    if (step_confirmations < kOneWayStepConfirm) {
      ++clock_steps_refused;
      return std::numeric_limits<double>::infinity();
    }
    // Confirmed: the sender's clock really moved; start the estimate afresh.
    one_way_ring.clear();
  }
  step_candidate_ms.reset();
  step_confirmations = 0;
  if (one_way_base_ms && !one_way_ring.empty() && raw > *one_way_base_ms + kOneWayRiseMs) {
    // A backlog still draining reads less old sample by sample: each fall of more than
    // kOneWayRiseMs starts the run again, so that only a level that holds confirms a rise
    // (a backlog drained slowly on a loaded host never becomes the new base).
    // Nor does a stretch without samples count as the level holding: after this process
    // stood still, the first frame read is the oldest of a backlog.
    const bool paused = rise_since_us && now_us - rise_last_us > kOneWayRiseGapUs;
    if (!rise_since_us || paused || raw < rise_start_ms - kOneWayRiseMs ||
        raw > rise_start_ms + kOneWayStepMs) {
      rise_since_us = now_us;
      rise_start_ms = raw;
    }
    rise_last_us = now_us;
    if (now_us - *rise_since_us < kOneWayRiseConfirmUs) {
      ++rises_held_out;
      return raw - *one_way_base_ms;
    }
    // The delay has stayed up for long: the path or the sender's clock changed.
    one_way_ring.clear();
  }
  rise_since_us.reset();
  one_way_ring.push_back(raw);
  double base = std::numeric_limits<double>::infinity();
  for (double v : one_way_ring) base = std::min(base, v);
  one_way_base_ms = base;
  return raw - base;
}

void FrameIntake::reset_stream() {
  last_seq = -1;
  missing = {};
}

void FrameIntake::sample_from(std::string_view peer) {
  if (peer == one_way_peer) return;
  one_way_peer = std::string(peer);
  one_way_base_ms.reset();
  one_way_ring.clear();
  step_candidate_ms.reset();
  step_confirmations = 0;
  rise_since_us.reset();
}

std::int64_t FrameIntake::unwrap_seq(std::uint32_t seq) const noexcept {
  if (last_seq < 0) return seq;
  const auto delta = static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(last_seq));
  return last_seq + delta;
}

IntakeOutcome FollowerCore::intake_frame(std::string_view peer, std::span<const std::uint8_t> bytes,
                                         std::uint64_t now_us) {
  auto& counters = intake_.transport;
  auto decoded = decode_frame(schema_, bytes);
  if (!decoded) {
    if (decoded.error().kind == WireError::Kind::UnknownKind) {
      ++counters.frames_received;
      counters.octets_received += bytes.size();
      ++counters.frames_unrecognised_kind;
      return RejectReason::Kind;
    }
    ++counters.frames_rejected_schema;
    return RejectReason::Schema;
  }
  ++counters.frames_received;
  counters.octets_received += bytes.size();
  Frame frame = std::move(decoded).value();

  auto* command = std::get_if<CommandFrame>(&frame);
  auto* chunk = std::get_if<ChunkFrame>(&frame);
  if (command || chunk) {
    const std::optional<std::uint32_t> lease = command ? command->lease : chunk->lease;
    if (intake_.lease && lease != intake_.lease) {
      ++counters.lease_rejected;
      return RejectReason::Lease;
    }
    const std::int64_t seq = intake_.unwrap_seq(command ? command->seq : chunk->seq);
    const std::int64_t last = intake_.last_seq;
    if (seq > last) {
      if (last >= 0 && seq > last + 1) {
        counters.gaps += static_cast<std::uint64_t>(seq - last - 1);
        for (std::int64_t s = std::max(last + 1, seq - 255); s < seq; ++s) {
          const auto u = static_cast<std::uint64_t>(s);
          intake_.missing[word_of(u)] |= bit_of(u);
        }
      }
      const auto u = static_cast<std::uint64_t>(seq);
      intake_.missing[word_of(u)] &= ~bit_of(u);
      ++counters.in_order;
      intake_.last_seq = seq;
      const std::uint64_t sent_us = command ? command->sent_us : chunk->sent_us;
      intake_.sample_from(peer);
      const double one_way_ms = intake_.one_way_sample(sent_us, now_us);
      if (command) return PendingCommand{std::move(*command), one_way_ms, now_us};
      return PendingChunk{std::move(*chunk), one_way_ms, now_us};
    }
    ++counters.out_of_order;
    if (seq == last) {
      ++counters.duplicates;
      return RejectReason::Duplicate;
    }
    ++counters.reordered;
    const auto u = static_cast<std::uint64_t>(seq);
    if (last - seq <= 255 && (intake_.missing[word_of(u)] & bit_of(u)) != 0) {
      intake_.missing[word_of(u)] &= ~bit_of(u);
      if (counters.gaps > 0) --counters.gaps;
    }
    return RejectReason::Reorder;
  }
  double one_way_ms = 0.0;
  if (const auto* heartbeat = std::get_if<HeartbeatFrame>(&frame)) {
    // Only the holder's heartbeats shape the estimate its commands are measured by.
    if (!intake_.lease || heartbeat->lease == intake_.lease) {
      intake_.sample_from(peer);
      one_way_ms = intake_.one_way_sample(heartbeat->sent_us, now_us);
    }
  }
  return IntakeOther{std::move(frame), one_way_ms};
}

FollowerCore::Outbox FollowerCore::on_frame(std::string_view peer, std::string_view bytes,
                                            double now_s, double mono_s) {
  const double watch = advance_watch(now_s, mono_s);
  const std::uint64_t now_us = secs_to_us(now_s);
  IntakeOutcome outcome =
      intake_frame(peer,
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   now_us);
  if (auto* command = std::get_if<PendingCommand>(&outcome)) {
    pending_command_ = std::move(*command);
  } else if (auto* chunk = std::get_if<PendingChunk>(&outcome)) {
    pending_chunk_ = std::move(*chunk);
  } else if (const auto* reason = std::get_if<RejectReason>(&outcome)) {
    push(follower_effect::Rejected{std::nullopt, *reason});
  } else {
    Frame& frame = std::get<IntakeOther>(outcome).frame;
    if (const auto* heartbeat = std::get_if<HeartbeatFrame>(&frame)) {
      // A heartbeat as old as a stale command (a backlog read after this process stood
      // still) says nothing of the operator now: it neither feeds the watchdog nor holds
      // the deadman. A stale release still releases.
      const bool fresh =
          std::get<IntakeOther>(outcome).one_way_ms <= envelope_.safety.max_staleness_ms;
      if ((!lease_ || heartbeat->lease == lease_) && (fresh || !heartbeat->deadman)) {
        if (fresh && (heartbeat->deadman || !envelope_.safety.require_deadman)) last_feed_ = watch;
        if (heartbeat->deadman != deadman_held_) {
          deadman_held_ = heartbeat->deadman;
          push(follower_effect::DeadmanChanged{heartbeat->deadman});
        }
      }
    } else if (const auto* stats = std::get_if<StatsFrame>(&frame)) {
      // A report in parts is taken once every part is held; parts are put together from
      // one sender at a time (another sender's frame starts over).
      if (peer != remote_stats_sender_) {
        remote_stats_parts_ = StatsParts{};
        remote_stats_sender_ = std::string(peer);
      }
      if (auto reports = remote_stats_parts_.add(stats->value, bytes.size())) {
        remote_stats_ = std::move(*reports);
        remote_stats_at_ms_ = (now_s - vepoch_) * 1000.0 + vepoch_wall_;
        push(follower_effect::RemoteStats{});
      }
    } else if (const auto* ping = std::get_if<PingFrame>(&frame)) {
      // A pong is a reply: members without the lease get theirs within their allowance.
      if (within_allowance(peer)) rtt_.on_ping(ping->t_us, now_s);
    } else if (const auto* pong = std::get_if<PongFrame>(&frame)) {
      rtt_.on_pong(peer, pong->echo_us, pong->hold_us, now_s);
    }
  }
  return drain();
}

bool FollowerCore::admit_episode_request(std::string_view sender) {
  if ((lease_holder_ && *lease_holder_ == sender) ||
      (active_operator_ && *active_operator_ == sender)) {
    return true;
  }
  ++counters_.episode_requests_refused;
  return false;
}

// ---------------------------------------------------------------------------
// Descriptor announce

std::string FollowerCore::announce(const AnnounceInput& input, double now_ms) {
  video_tracks_.clear();
  Json vtracks = Json::array();
  for (const auto& track : input.tracks) {
    video_tracks_.push_back(track.label);
    Json t = Json::object();
    t["label"] = track.label;
    t["w"] = track.w;
    t["h"] = track.h;
    t["fps"] = track.fps;
    if (track.pid) t["pid"] = *track.pid;
    vtracks.push_back(std::move(t));
  }
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json body = Json::object();
  body["v"] = 2;
  body["t"] = "desc";
  body["ts"] = json_f64(now_ms);
  body["robot_id"] = descriptor_.robot_id;
  body["profile"] = descriptor_.profile;
  body["control_hz"] = descriptor_.control_hz;
  body["schema_hash"] = schema_hash_;
  body["schema_fp"] = schema_.schema_id;
  body["groups"] = groups_to_json(descriptor_.groups);
  body["caps"] = descriptor_.caps;
  body["vepoch"] = json_f64(vepoch_);
  body["vepoch_wall"] = json_f64(vepoch_wall_);
  body["vtracks"] = std::move(vtracks);
  body["sid"] = opt_text(input.sid);
  body["eid"] = opt_text(input.eid);
  body["safety"] = safety_to_json(envelope_.safety);
  body["obs_hz"] = json_f64(cfg_.observation_hz);
  if (lease_holder_) body["lh"] = *lease_holder_;
  if (active_operator_) body["ao"] = *active_operator_;
  return encode_json_frame(FrameKind::Descriptor, body);
}

}  // namespace teleop
