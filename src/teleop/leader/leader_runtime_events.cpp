// The leader's transport handler: robot adoption, camera naming, control notices,
// remote video reception and video frames into the join.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/announce.hpp"
#include "media/image.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop {

namespace {

constexpr std::string_view kLeaderRuntimeEventsLogTarget = "zentrova_teleop::leader";
// Seconds the adopted robot must have been unheard before another participant may take its place.
// Exactly 3.0 is enough, because on_data_inner compares with >=.
constexpr double kReadoptSilenceS = 3.0;
// The longest robot episode id kept (ids are short hex; a longer one is a faulty peer's).
constexpr std::size_t kMaxRobotEpisodeId = 128;

// Runs a transport-thread handler body; a poisoned lock or any other failure is logged
// and the call dropped (the transport thread must never see an exception).
template <class F>
void guarded_handler(std::string_view what, F&& f) noexcept {
  // The function is noexcept, so an exception that got past both catch blocks would end the
  // process through std::terminate.
  try {
    if (RuntimeStatus r = f(); !r.ok())
      TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "{} dropped: {}", what, r.error().message());
  } catch (const std::exception& e) {
    TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "{} dropped: {}", what, e.what());
  } catch (...) {
    TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "{} dropped", what);
  }
}

}  // namespace

// Turns a 32.32 fixed-point NTP time into microseconds since 1970. Adding 2^31 before the shift
// rounds the fraction to the nearest microsecond, and a fraction that rounds up to 1000000 simply
// carries into the seconds. For example, 2208988801 seconds with fraction 0x80000000 give 1500000.
// A time before 1970 wraps in the unsigned subtraction and comes out negative after the cast.
std::int64_t ntp_to_unix_us(std::uint64_t ntp) noexcept {
  const std::uint64_t secs = ntp >> 32;
  const std::uint64_t frac = ntp & 0xFFFF'FFFFull;
  const std::uint64_t frac_us = (frac * 1'000'000ull + (std::uint64_t{1} << 31)) >> 32;
  const std::uint64_t unix_us = secs * 1'000'000ull + frac_us - 2'208'988'800'000'000ull;  // wraps
  return static_cast<std::int64_t>(unix_us);
}

void LeaderQueue::push_outbox(LeaderOutbox&& outbox) {
  for (auto& e : outbox.effects) core_events.push_back(std::move(e));
  for (auto& f : outbox.messages) outgoing.push_back(std::move(f));
}

std::uint64_t LeaderQueue::dropped() const {
  return core_events.dropped() + outgoing.dropped() + events.dropped() + rec_messages.dropped() +
         link_events.dropped() + synced_rows.dropped();
}

// Only the tracks are chosen by publisher; pixels, parked frames, periods, statistics and labels
// are emptied for every camera. Setting tolerance_ms to 0 makes handle_frame pass a tolerance of 1
// ms or more to the core again once a new period has been measured.
void LeaderRobot::forget_cameras_of(const std::string& previous) {
  std::erase_if(tracks, [&](const auto& entry) {
    return entry.second.track && entry.second.track->peer_id == previous;
  });
  pixels.clear();
  parked.clear();
  periods.periods.clear();
  periods.tolerance_ms = 0.0;
  rxvideo.clear();
  labels.pid_labels.clear();
  labels.announced_fps.reset();
}

// Tracks without track data go too, since their publisher cannot be checked. A camera whose parked
// list becomes empty is removed as a whole, because drain_parked takes a non-empty map to mean
// that frames are waiting.
void LeaderRobot::forget_cameras_not_of(const std::string& publisher) {
  std::erase_if(tracks, [&](const auto& entry) {
    return !entry.second.track || entry.second.track->peer_id != publisher;
  });
  for (auto it = parked.begin(); it != parked.end();) {
    std::erase_if(it->second, [&](const ParkedFrame& p) { return p.publisher != publisher; });
    it = it->second.empty() ? parked.erase(it) : std::next(it);
  }
}

bool LeaderRobot::takes_cameras_of(const std::string& publisher) const {
  return !peer.robot_peer || *peer.robot_peer == publisher;
}

// Returns 0 when no camera has a measured period yet; a NaN period is skipped. With cameras at 33
// ms and 66 ms the result is 66.
double LeaderRobot::longest_interval_ms() const {
  double m = 0.0;
  for (const auto& [l, q] : periods.periods) {
    if (!std::isnan(q.interval_ms) && q.interval_ms > m) m = q.interval_ms;
  }
  return m;
}

// An empty robot_id in the configuration counts as no filter, so any announced id can be adopted.
// A configured robot_peer makes on_data_inner treat that participant as the robot from its first
// frame, without waiting for an announcement.
LeaderShared::LeaderShared(const LeaderRuntimeConfig& config, std::shared_ptr<Clock> clk,
                           LeaderCore c, std::shared_ptr<Transport> t)
    : robot_id_filter(config.robot_id && !config.robot_id->empty() ? config.robot_id
                                                                   : std::nullopt),
      clock(std::move(clk)),
      tolerance_floor_ms(config.tol_ms),
      tolerance_factor(config.tolerance_factor),
      sync_video(config.sync_video),
      core(kLeaderCorePoisoned, std::move(c)),
      transport_(t) {
  (void)robot.with([&](LeaderRobot& r) { r.peer.robot_peer = config.robot_peer; });
}

// Gives null once the transport is detached or destroyed, so callers must test the result. The
// returned pointer keeps the transport alive for the length of the call made on it.
std::shared_ptr<Transport> LeaderShared::live_transport() const {
  if (transport_detached_.load(std::memory_order_relaxed)) return nullptr;
  return transport_.lock();
}

// ---------------------------------------------------------------------------
// Data and control

void LeaderShared::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  guarded_handler("leader data", [&] { return on_data_inner(from, payload); });
}

// Who the sender is gets decided under the robot lock, and everything that follows from it happens
// after that lock is released. The robot, core and queue locks are taken one after another and
// never nested here; handle_frame and drain_parked take them again themselves, so neither may be
// called from inside a with() body.
RuntimeStatus LeaderShared::on_data_inner(const std::string& from, std::string_view payload) {
  // 1. A descriptor frame announces a robot.
  const std::optional<Announce> announce = read_announce_frame(payload);
  const double now = clock->mono_s();

  // 2-4. Adoption; a robot back under a new participant id loses the old participant's
  // video state; cameras are named from the announcement's vtracks. One lock round.
  enum class Verdict { Robot, Adopted, Readopted, Ignored, Dropped };
  // Carries a newly named camera out of the robot lock, with the frame held while it had no name,
  // so that the event and the frame can be handled afterwards.
  struct Named {
    std::string label;
    std::optional<RemoteVideoFrame> held;
    std::string peer_id;
  };
  std::optional<std::string> previous;
  std::vector<Named> named;
  auto decided = robot.with([&](LeaderRobot& r) {
    PeerState& p = r.peer;
    Verdict v = Verdict::Robot;
    const std::optional<std::string> announced_id = announce ? announce->robot_id : std::nullopt;
    if (p.robot_peer && *p.robot_peer == from) {
      v = Verdict::Robot;
    } else if (p.robot_peer) {
      // Last heard at 10.0, a matching announcement at 12.9 is ignored and one at 13.0 is adopted.
      // After a "_left" notice the heard time is minus infinity, so the silence is infinite and
      // the wait falls away.
      const double silence = now - p.robot_heard_s;  // NaN compares false: too short
      if (announced_id && p.robot_announced_id && *announced_id == *p.robot_announced_id &&
          silence >= kReadoptSilenceS) {
        previous = p.robot_peer;
        p.robot_peer = from;
        v = Verdict::Readopted;
      } else {
        v = Verdict::Ignored;
      }
    } else if (!announce) {
      // Before a robot is known, ordinary frames are passed over without being counted; only an
      // Ignored verdict reaches count_ignored.
      v = Verdict::Dropped;
    } else if (!announced_id || (robot_id_filter && *announced_id != *robot_id_filter)) {
      v = Verdict::Ignored;
    } else {
      p.robot_peer = from;
      p.robot_announced_id = announced_id;
      v = Verdict::Adopted;
    }
    // Leaves before any state is touched, so a stranger's frame neither refreshes the heard time
    // nor adds camera names.
    if (v == Verdict::Ignored || v == Verdict::Dropped) return v;
    // The robot's announces alone do not count as hearing it: a participant that announces
    // the robot's id and sends nothing else is replaced, after the silence, by one that
    // announces the same id.
    if (v != Verdict::Robot || !announce) p.robot_heard_s = now;

    // Both clean-ups must run before the vtracks below are read: forget_cameras_of empties
    // pid_labels and announced_fps, which this same announcement may fill again.
    if (v == Verdict::Readopted && previous) r.forget_cameras_of(*previous);
    // Cameras seen before the robot was known may be another publisher's: only the
    // adopted robot's stay.
    if (v == Verdict::Adopted || v == Verdict::Readopted) r.forget_cameras_not_of(from);

    if (announce && announce->vtracks) {
      LabelState& l = r.labels;
      for (const AnnouncedTrack& entry : *announce->vtracks) {
        if (entry.pid && entry.label) l.pid_labels[*entry.pid] = *entry.label;
        if (entry.fps) {
          // Limited in 64 bits before the cast, so a huge value becomes 1000 instead of being
          // truncated. Zero becomes 1 because the rate is later used as a divisor. The slowest
          // rate wins: 30 followed by 15 keeps 15, and a later 30 does not raise it.
          std::uint32_t fps = static_cast<std::uint32_t>(std::min<std::uint64_t>(*entry.fps, 1000));
          if (fps == 0) fps = 1;
          l.announced_fps = l.announced_fps ? std::min(*l.announced_fps, fps) : fps;
        }
      }
      // Names the tracks that arrived before their announcement. A track that already has a label
      // keeps it, and the held frame is moved out so that it is handed on only once.
      for (auto& [id, st] : r.tracks) {
        if (st.label || !st.track || !st.track->producer_id) continue;
        auto it = l.pid_labels.find(*st.track->producer_id);
        if (it == l.pid_labels.end()) continue;
        st.label = it->second;
        named.push_back(
            Named{it->second, std::exchange(st.held_frame, std::nullopt), st.track->peer_id});
      }
    }
    return v;
  });
  if (!decided.ok()) return err(decided.error());
  const Verdict verdict = *decided;
  if (verdict == Verdict::Ignored) count_ignored();
  if (verdict == Verdict::Ignored || verdict == Verdict::Dropped) return ok_unit;
  const bool adopted = verdict == Verdict::Adopted || verdict == Verdict::Readopted;
  if (verdict == Verdict::Readopted)
    TLOG_INFO(kLeaderRuntimeEventsLogTarget, "robot came back as {} (was {})", from,
              previous.value_or(""));

  // This runs before the payload reaches the core. If the core has no epoch yet, handle_frame
  // parks the held frame, and drain_parked at the end of this call can pick it up once the payload
  // has supplied one. An error here returns early, and the payload is then not given to the core.
  for (auto& n : named) {
    if (auto r = push_event(leader_runtime_event::TrackNamed{n.label, "producer_id"}); !r.ok())
      return r;
    if (n.held) {
      if (auto r = handle_frame(n.label, *n.held, n.peer_id); !r.ok()) return r;
    }
  }

  // 5. The frame into the core.
  const double mono = clock->mono_s();
  const double wall = clock->wall_ms();
  // Adoption and the frame share one lock round, so the core knows its new robot before it sees
  // the first frame and no other call comes in between.
  auto out = core.with([&](LeaderCore& c) {
    if (adopted) c.adopt_robot(from);
    return c.on_frame(from, payload, mono, wall);
  });
  if (!out.ok()) return err(out.error());
  auto queued = queue.with([&](LeaderQueue& q) { q.push_outbox(std::move(*out)); });
  if (!queued.ok()) return queued;

  // A robot back under a new participant id: its cameras were not taken while the old
  // participant was the robot, so the transport is asked to hand them over again.
  // Not while the link is lost: the handler's renewal reports the link as joined, which
  // it is not.
  if (verdict == Verdict::Readopted && !link_lost()) {
    if (auto t = live_transport()) t->set_event_handler(shared_from_this());
  }

  // 6. A claim the operator asked for before this robot was adopted, naming the robot.
  if (adopted && wants_control.load(std::memory_order_relaxed)) {
    // The lease and the announced id are read in the same lock round so that they belong together.
    // A lease already held needs no new claim.
    auto holds = core.with([](LeaderCore& c) {
      return std::make_pair(c.view().lease.has_value(), c.view().announced_robot_id);
    });
    if (!holds.ok()) return err(holds.error());
    if (!holds->first) {
      if (auto t = live_transport())
        (void)t->publish_ctl(LeaderCore::claim_message(holds->second), std::nullopt);
    }
  }

  // 7. Frames parked until the robot's clock was known.
  return drain_parked();
}

void LeaderShared::on_ctl(const std::string& from, const Json& msg) {
  guarded_handler("leader control", [&] { return on_ctl_inner(from, msg); });
}

RuntimeStatus LeaderShared::on_ctl_inner(const std::string& from, const Json& msg) {
  const auto t = live_transport();
  const std::string own = t ? t->local_id() : std::string();

  if (json_string(msg, "op") == "_left") {
    auto was_robot = robot.with([&](LeaderRobot& r) {
      PeerState& p = r.peer;
      if (p.robot_peer && *p.robot_peer == from) {
        // Lets a participant that announces the same robot id take over at once instead of after
        // the silence. robot_peer stays set, so the cameras of other publishers are still refused
        // in the meantime.
        p.robot_heard_s = -std::numeric_limits<double>::infinity();
        return true;
      }
      return false;
    });
    if (!was_robot.ok()) return err(was_robot.error());
    if (*was_robot) {
      TLOG_INFO(kLeaderRuntimeEventsLogTarget, "robot {} left the room", from);
      return ok_unit;
    }
  }

  auto notice = parse_lease_notice(msg, own);
  if (!notice) return ok_unit;
  // A grant from a robot that is not the adopted one (a claim that named no robot reached
  // every robot of the room), or from any robot before one is adopted: given back at once,
  // so that no robot stays held by an operator that never commands it. The adopted robot
  // is claimed by name on adoption.
  auto ours = robot.with([&](LeaderRobot& r) { return r.peer.robot_peer == from; });
  if (!ours.ok()) return err(ours.error());
  if (const auto* grant = std::get_if<lease_notice::Grant>(&*notice); grant && !*ours) {
    count_ignored();
    TLOG_INFO(kLeaderRuntimeEventsLogTarget,
              "control of {} was granted, which is not the adopted robot: given back", from);
    // The release goes only to the participant that sent the grant and carries the lease it
    // granted. Its result is not waited for or checked.
    if (t)
      (void)t->publish_ctl(Json{{"lease", format_lease(grant->lease)}, {"op", "release"}},
                           std::vector<std::string>{from});
    return ok_unit;
  }
  // Looser than the test for grants above: before adoption, other notices are taken from any
  // participant, and afterwards only from the robot.
  auto accept = robot.with([&](LeaderRobot& r) {
    const PeerState& p = r.peer;
    return !p.robot_peer || *p.robot_peer == from;
  });
  if (!accept.ok()) return err(accept.error());
  if (!*accept) {
    count_ignored();
    return ok_unit;
  }
  notices_in_flight.fetch_add(1);
  // Lowers the counter on every way out, exceptions included. The return expression is evaluated
  // before the destructor runs, so the count stays raised until the outbox of the notice has been
  // put in the queue.
  struct Landed {
    std::atomic<std::uint32_t>& n;
    ~Landed() { n.fetch_sub(1); }
  } landed{notices_in_flight};
  auto out = core.with([&](LeaderCore& c) { return c.on_control(from, *notice); });
  if (!out.ok()) return err(out.error());
  return queue.with([&](LeaderQueue& q) { q.push_outbox(std::move(*out)); });
}

// Only the adopted robot's messages change the peer state, but a message from any sender is queued
// at the end.
void LeaderShared::on_rec(const std::string& from, const Json& msg) {
  guarded_handler("leader recording message", [&]() -> RuntimeStatus {
    // The adopted robot's episode boundaries name the episode it records.
    if (msg.is_object() && json_string(msg, "op") == "ev") {
      const auto kind = json_string(msg, "kind");
      const auto id = json_string(msg, "episode_id");
      if (kind == "safe_state" || kind == "lease_released") {
        auto kept = robot.with([&](LeaderRobot& r) {
          PeerState& p = r.peer;
          if (!p.robot_peer || *p.robot_peer != from) return;
          if (kind == "lease_released") {
            p.robot_lease_releases += 1;
            return;
          }
          // A missing field is stored as empty, so nothing of the previous state remains beside
          // the new one. The event counter rises even when the same state is reported twice.
          p.robot_state = json_string(msg, "state").value_or("");
          p.robot_state_reason = json_string(msg, "reason").value_or("");
          p.robot_state_source = json_string(msg, "source").value_or("");
          p.robot_state_events += 1;
        });
        if (!kept.ok()) return kept;
      }
      if (kind == "episode_start" || kind == "episode_end") {
        auto kept = robot.with([&](LeaderRobot& r) {
          if (!r.peer.robot_peer || *r.peer.robot_peer != from) return;
          if (kind == "episode_end") {
            // The running episode ends whatever id the message carries; the end record is written
            // only for an id of 1 to 128 characters. A start with an unusable id leaves the
            // earlier episode in place.
            r.peer.robot_episode.reset();
            if (id && !id->empty() && id->size() <= kMaxRobotEpisodeId)
              r.peer.robot_episode_end = RobotEpisodeEnd{*id, json_bool(msg, "success")};
          } else if (id && !id->empty() && id->size() <= kMaxRobotEpisodeId)
            r.peer.robot_episode = *id;
        });
        if (!kept.ok()) return kept;
      }
    }
    return queue.with([&](LeaderQueue& q) { q.rec_messages.push_back(msg); });
  });
}

void LeaderShared::on_link(bool up, const std::string& detail) {
  // Closes the data lanes at once, before the host thread gets to the notice.
  if (!up) {
    // Stored before link_lost_, so a thread that reads link_lost_ as true with acquire order also
    // sees that the loss is final.
    if (link_loss_is_final(detail)) link_lost_for_good_.store(true, std::memory_order_release);
    link_lost_.store(true, std::memory_order_release);
  }
  guarded_handler("leader link notice", [&] {
    return queue.with([&](LeaderQueue& q) { q.link_events.push_back(std::make_pair(up, detail)); });
  });
}

// ---------------------------------------------------------------------------
// Remote video reception

bool LeaderShared::wants_video(const RemoteVideoTrack& track) {
  // With video joining off, every offer is answered with false. The checks below do not use
  // guarded_handler because it cannot return a value; a failure there is logged and answered with
  // false as well.
  if (!sync_video) return false;
  // Until a robot is adopted any camera may be its; afterwards only its own are taken.
  try {
    auto wanted = robot.with([&](LeaderRobot& r) { return r.takes_cameras_of(track.peer_id); });
    if (wanted.ok()) return *wanted;
    TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "leader video offer dropped: {}",
               wanted.error().message());
  } catch (const std::exception& e) {
    TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "leader video offer dropped: {}", e.what());
  } catch (...) {
    TLOG_ERROR(kLeaderRuntimeEventsLogTarget, "leader video offer dropped");
  }
  return false;
}

void LeaderShared::on_video_track(RemoteVideoTrack track) {
  guarded_handler("leader video track", [&] { return on_video_track_inner(std::move(track)); });
}

RuntimeStatus LeaderShared::on_video_track_inner(RemoteVideoTrack track) {
  const double now = clock->mono_s();
  // Copied because the track is moved into its state below, before the id is used as the map key
  // and in the event.
  const std::string id = track.track_id;
  std::string how;
  bool foreign = false;
  auto named = robot.with([&](LeaderRobot& r) {
    std::optional<std::string> label;
    // Asked again although wants_video tests the same thing, since a robot may have been adopted
    // between the two calls.
    if (!r.takes_cameras_of(track.peer_id)) {
      foreign = true;  // another publisher than the adopted robot: nothing is kept
      return label;
    }
    if (track.label) {
      label = track.label;
      how = "meta_data";
    } else if (track.producer_id) {
      auto it = r.labels.pid_labels.find(*track.producer_id);
      if (it != r.labels.pid_labels.end()) label = it->second;
      how = "producer_id";
    }
    RemoteTrackState st;
    st.pacer = KeyframePacer(now);
    st.pacer.asking = true;
    st.pacer.attempts = 0;
    st.track = std::move(track);
    st.label = label;
    // A track id that is already known gets a completely new state, so its counters, held frame
    // and keyframe pacing start over.
    r.tracks.insert_or_assign(id, std::move(st));
    return label;
  });
  if (!named.ok()) return err(named.error());
  if (foreign) {
    count_ignored();
    return ok_unit;
  }
  RuntimeStatus pushed = *named ? push_event(leader_runtime_event::TrackNamed{**named, how})
                                : push_event(leader_runtime_event::TrackUnnamed{id});
  if (!pushed.ok()) return pushed;
  return send_ctl();
}

void LeaderShared::on_video_frame(RemoteVideoFrame frame) {
  guarded_handler("leader video frame", [&] { return on_video_frame_inner(std::move(frame)); });
}

RuntimeStatus LeaderShared::on_video_frame_inner(RemoteVideoFrame frame) {
  const double now = clock->mono_s();
  // This reference is valid to the end only because frame is copied below and never moved from.
  const std::string& track_id = frame.track_id;
  // Read outside the robot lock. A failure does not drop the frame; it only leaves the last known
  // size in the statistics.
  const auto size = jpeg_info(frame.image);

  // Only the adopted robot's cameras enter the join; another publisher in the room is
  // counted and dropped before anything of its frame is kept.
  enum class Seen { Unknown, Foreign, Kept };
  bool want_keyframe = false;
  std::optional<std::string> label;
  std::string publisher;
  auto seen = robot.with([&](LeaderRobot& r) {
    auto it = r.tracks.find(track_id);
    if (it == r.tracks.end()) return Seen::Unknown;
    RemoteTrackState& st = it->second;
    publisher = st.track ? st.track->peer_id : std::string();
    if (r.peer.robot_peer && *r.peer.robot_peer != publisher) return Seen::Foreign;
    st.frames += 1;
    // Runs before the label test so that a camera without a name can also ask for a keyframe.
    want_keyframe = keyframe_pacer(st.pacer, frame.rtp_timestamp, frame.source_tag, now);
    if (!st.label) {
      st.frames_before_identity += 1;
      // Only the newest frame is held; each one replaces the one before until the camera is named.
      st.held_frame = frame;  // shares the pixels
      return Seen::Kept;
    }
    label = st.label;
    ReceivedVideoStats& rx = r.rxvideo[*label];
    rx.frames += 1;
    if (size.ok()) rx.size = *size;
    if (rx.last_arrival_s) {
      const double d = (now - *rx.last_arrival_s) * 1000.0;
      rx.last_arrival_s = now;
      // Running average that starts with the first gap: 40 ms followed by 50 ms gives 41. A gap of
      // a second or more is left out as a pause, yet the arrival time has already moved on, so the
      // next gap is measured from this frame.
      if (d > 0.0 && d < 1000.0)
        rx.interval_ms = rx.interval_ms ? 0.9 * *rx.interval_ms + 0.1 * d : d;
    } else {
      rx.last_arrival_s = now;
    }
    return Seen::Kept;
  });
  if (!seen.ok()) return err(seen.error());
  if (*seen == Seen::Unknown) return ok_unit;
  if (*seen == Seen::Foreign) {
    count_ignored();
    return ok_unit;
  }
  if (want_keyframe) {
    if (auto r = request_keyframe(track_id, label, "recovery"); !r.ok()) return r;
  }
  if (!label) return ok_unit;
  return handle_frame(*label, frame, publisher);
}

// Drops the track and any frame it held. Labels, pixels and periods stay, and an unknown id
// changes nothing.
void LeaderShared::on_video_ended(const std::string& track_id) {
  guarded_handler("leader video end",
                  [&] { return robot.with([&](LeaderRobot& r) { r.tracks.erase(track_id); }); });
}

// ---------------------------------------------------------------------------
// Video frames into the join

RuntimeStatus LeaderShared::handle_frame(const std::string& label, const RemoteVideoFrame& frame,
                                         const std::string& publisher) {
  auto epoch_read = core.with([](LeaderCore& c) { return c.view().vepoch_wall_ms; });
  if (!epoch_read.ok()) return err(epoch_read.error());
  const std::optional<double> epoch = *epoch_read;
  if (epoch) {
    // Once a robot is adopted, a frame another participant published never joins.
    auto foreign = robot.with(
        [&](LeaderRobot& r) { return r.peer.robot_peer && *r.peer.robot_peer != publisher; });
    if (!foreign.ok()) return err(foreign.error());
    if (*foreign) {
      count_ignored();
      return ok_unit;
    }
  }
  // Tested before parking, because no later epoch could place a frame that has no capture time.
  if (!frame.capture_ntp) return frame_unsynced(label);
  if (!epoch) {
    auto evicted = robot.with([&](LeaderRobot& r) {
      auto& list = r.parked[label];
      list.push_back(ParkedFrame{publisher, frame});
      // The oldest frame makes room for the new one. The unsynced count made below is for the
      // frame pushed out; the new one stays parked.
      if (list.size() > kParkedPerCamera) {
        list.pop_front();
        return true;
      }
      return false;
    });
    if (!evicted.ok()) return err(evicted.error());
    return *evicted ? frame_unsynced(label) : RuntimeStatus(ok_unit);
  }

  const std::int64_t unix_us = ntp_to_unix_us(*frame.capture_ntp);
  const std::int64_t epoch_us = saturating_cast<std::int64_t>(*epoch * 1000.0);
  // Subtracted as unsigned because signed overflow would be undefined. With an epoch of
  // 1700000000000 ms, a frame captured a quarter of a second later gets 250000; one from before
  // the epoch is negative and counts as unsynced.
  const std::int64_t t_signed = static_cast<std::int64_t>(static_cast<std::uint64_t>(unix_us) -
                                                          static_cast<std::uint64_t>(epoch_us));
  if (t_signed < 0) return frame_unsynced(label);
  const auto t_us = static_cast<std::uint64_t>(t_signed);

  // The frame is kept, the camera's period updated and the join tolerance raised to
  // the slowest camera's period (or the announced rate) when it moved by 1 ms or more.
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> new_tol_us;
  auto kept = robot.with([&](LeaderRobot& r) {
    auto& list = r.pixels[label];
    // Counts on from the last kept entry, so dropping old pixels does not reuse a number. The core
    // is given the same number with the frame.
    seq = list.empty() ? 1 : list.back().seq + 1;
    list.push_back(PixelEntry{seq, frame.image});
    while (list.size() > kPixelsPerCamera) list.pop_front();

    PeriodState& p = r.periods;
    // A camera's first frame sets last_us to its own time, so the difference is 0 and the function
    // leaves before an interval is stored.
    auto [it, fresh] = p.periods.try_emplace(label, CameraPeriod{t_us, 0.0});
    (void)fresh;
    CameraPeriod& cp = it->second;
    const double dt_ms = t_us > cp.last_us ? static_cast<double>(t_us - cp.last_us) / 1000.0 : 0.0;
    cp.last_us = t_us;
    if (!(dt_ms > 0.0 && dt_ms < 1000.0)) return;
    // An interval of 0 means not measured yet. After that, 33 ms followed by a gap of 43 ms gives
    // 34.
    cp.interval_ms = cp.interval_ms == 0.0 ? dt_ms : 0.9 * cp.interval_ms + 0.1 * dt_ms;
    const double longest = r.longest_interval_ms();
    const std::optional<std::uint32_t> fps = r.labels.announced_fps;
    const double fps_ms = fps ? 1000.0 / static_cast<double>(*fps) : 0.0;
    const double larger = std::isnan(longest) ? fps_ms : std::max(fps_ms, longest);
    // With 15 fps announced the period is 66.7 ms; against a measured 33 ms and a factor of 1.5
    // the target is 100 ms, which replaces any lower floor.
    const double target = larger * tolerance_factor;
    const double tolerance =
        std::isnan(target) ? tolerance_floor_ms : std::max(tolerance_floor_ms, target);
    // The comparison is with the value last passed on, so small changes in one direction add up
    // until they reach 1 ms.
    if (std::fabs(tolerance - p.tolerance_ms) < 1.0) return;
    p.tolerance_ms = tolerance;
    new_tol_us = saturating_cast<std::uint64_t>(tolerance * 1000.0);
  });
  if (!kept.ok()) return kept;

  const std::uint64_t now_us = secs_to_us(clock->mono_s());
  const double wall = clock->wall_ms();
  // The tolerance is set first so that this sync_step already uses it. The pixels were stored
  // earlier, so the frame's sequence number has an entry before the core learns of it.
  auto rows = core.with([&](LeaderCore& c) {
    if (new_tol_us) c.set_sync_tolerance_us(*new_tol_us);
    c.on_video_frame(label, t_us, seq, now_us);
    return c.sync_step(now_us, wall);
  });
  if (!rows.ok()) return err(rows.error());
  if (rows->empty()) return ok_unit;
  return queue.with([&](LeaderQueue& q) {
    for (auto& row : *rows) q.synced_rows.push_back(std::move(row));
  });
}

RuntimeStatus LeaderShared::drain_parked() {
  auto any = robot.with([](LeaderRobot& r) { return !r.parked.empty(); });
  if (!any.ok()) return err(any.error());
  if (!*any) return ok_unit;
  // Without an epoch, handle_frame would only park the frames again, so they stay where they are
  // until both values exist.
  auto ready = core.with([](LeaderCore& c) {
    return c.view().vepoch_wall_ms.has_value() && c.view().join.has_value();
  });
  if (!ready.ok()) return err(ready.error());
  if (!*ready) return ok_unit;
  // The whole map is taken out under the lock, because handle_frame locks the robot again and may
  // itself add parked frames. Each camera's frames are then replayed oldest first; an error ends
  // the replay and the remaining ones are lost.
  auto taken = robot.with([](LeaderRobot& r) { return std::exchange(r.parked, ParkedFrames{}); });
  if (!taken.ok()) return err(taken.error());
  for (auto& [label, list] : *taken) {
    for (auto& entry : list) {
      if (auto r = handle_frame(label, entry.frame, entry.publisher); !r.ok()) return r;
    }
  }
  return ok_unit;
}

RuntimeStatus LeaderShared::push_event(LeaderRuntimeEvent event) {
  return queue.with([&](LeaderQueue& q) { q.events.push_back(std::move(event)); });
}

// The event is queued even when there is no live transport to carry the request.
RuntimeStatus LeaderShared::request_keyframe(const std::string& track_id,
                                             std::optional<std::string> label, std::string why) {
  if (auto t = live_transport()) t->request_keyframe(track_id);
  return push_event(leader_runtime_event::Keyframe{std::move(label), std::move(why)});
}

RuntimeStatus LeaderShared::frame_unsynced(const std::string& label) {
  frames_unsynced_.fetch_add(1, std::memory_order_relaxed);
  auto bumped = core.with([&](LeaderCore& c) { c.bump_camera_counter(label); });
  if (!bumped.ok()) return bumped;
  return push_event(leader_runtime_event::FrameUnsynced{label});
}

// Works from the current periods and without the 1 ms step, so the result can differ from the
// tolerance last given to the core.
Result<double, RuntimeFault> LeaderShared::join_tolerance_ms() {
  return robot.with([&](LeaderRobot& r) {
    const std::optional<std::uint32_t> fps = r.labels.announced_fps;
    const double fps_ms = fps ? 1000.0 / static_cast<double>(*fps) : 0.0;
    const double product = tolerance_factor * std::max(fps_ms, r.longest_interval_ms());
    return std::isnan(product) ? tolerance_floor_ms : std::max(tolerance_floor_ms, product);
  });
}

// Sends directly, without the queue and without the robot or core lock, so a busy holder of one
// cannot delay it here. True means the transport accepted the message, not that a robot has acted
// on it.
bool LeaderShared::publish_estop() {
  auto t = live_transport();
  if (!t) return false;
  auto sent = t->publish_ctl(Json{{"op", "estop"}}, std::nullopt);
  if (!sent.ok())
    TLOG_WARN(kLeaderRuntimeEventsLogTarget, "e-stop publish failed: {}", sent.error().message());
  return sent.ok();
}

// Asks for a descriptor only while the core has no epoch. on_video_track_inner calls it for each
// track it keeps, so the request is repeated with new tracks; a failed send is ignored.
RuntimeStatus LeaderShared::send_ctl() {
  auto known = core.with([](LeaderCore& c) { return c.view().vepoch_wall_ms.has_value(); });
  if (!known.ok()) return err(known.error());
  if (*known) return ok_unit;
  if (auto t = live_transport()) (void)t->publish_ctl(Json{{"op", "desc_req"}}, std::nullopt);
  return ok_unit;
}

}  // namespace teleop
