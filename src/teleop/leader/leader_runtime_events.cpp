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

constexpr std::string_view kTarget = "zentrova_teleop::leader";
constexpr double kReadoptSilenceS = 3.0;

// Runs a transport-thread handler body; a poisoned lock or any other failure is logged
// and the call dropped (the transport thread must never see an exception).
template <class F>
void guarded_handler(std::string_view what, F&& f) noexcept {
  try {
    f();
  } catch (const LockPoisoned& p) {
    TLOG_ERROR(kTarget, "{} dropped: {}", what, p.message);
  } catch (const std::exception& e) {
    TLOG_ERROR(kTarget, "{} dropped: {}", what, e.what());
  } catch (...) {
    TLOG_ERROR(kTarget, "{} dropped", what);
  }
}

}  // namespace

std::int64_t ntp_to_unix_us(std::uint64_t ntp) noexcept {
  const std::uint64_t secs = ntp >> 32;
  const std::uint64_t frac = ntp & 0xFFFF'FFFFull;
  const std::uint64_t frac_us = (frac * 1'000'000ull + (std::uint64_t{1} << 31)) >> 32;
  const std::uint64_t unix_us = secs * 1'000'000ull + frac_us - 2'208'988'800'000'000ull;  // wraps
  return static_cast<std::int64_t>(unix_us);
}

void LeaderQueue::push_outbox(LeaderOutbox&& outbox) {
  for (auto& e : outbox.effects) push(core_events, kCoreEventCap, std::move(e));
  for (auto& f : outbox.messages) push(outgoing, kOutgoingCap, std::move(f));
}

LeaderShared::LeaderShared(const LeaderRuntimeConfig& config, std::shared_ptr<Clock> clk,
                           LeaderCore c, std::shared_ptr<Transport> t)
    : robot_id_filter(config.robot_id && !config.robot_id->empty() ? config.robot_id
                                                                   : std::nullopt),
      clock(std::move(clk)),
      core(kLeaderCorePoisoned, std::move(c)),
      tolerance_floor_ms(config.tol_ms),
      tolerance_factor(config.tolerance_factor),
      transport(kLeaderTransportPoisoned, std::move(t)),
      sync_video(config.sync_video) {
  peer.with([&](PeerState& p) { p.robot_peer = config.robot_peer; });
}

// ---------------------------------------------------------------------------
// Data and control

void LeaderShared::on_data(const std::string& from, std::string_view payload, Lane /*lane*/) {
  guarded_handler("leader data", [&] { on_data_inner(from, payload); });
}

void LeaderShared::on_data_inner(const std::string& from, std::string_view payload) {
  // 1. A descriptor frame announces a robot.
  const std::optional<Announce> announce = read_announce_frame(payload);
  const double now = clock->mono_s();

  // 2. Adoption.
  enum class Verdict { Robot, Adopted, Readopted, Ignored, Dropped };
  std::optional<std::string> previous;
  const Verdict verdict = peer.with([&](PeerState& p) {
    Verdict v = Verdict::Robot;
    const std::optional<std::string> announced_id = announce ? announce->robot_id : std::nullopt;
    if (p.robot_peer && *p.robot_peer == from) {
      v = Verdict::Robot;
    } else if (p.robot_peer) {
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
      v = Verdict::Dropped;
    } else if (!announced_id || (robot_id_filter && *announced_id != *robot_id_filter)) {
      v = Verdict::Ignored;
    } else {
      p.robot_peer = from;
      p.robot_announced_id = announced_id;
      v = Verdict::Adopted;
    }
    if (v == Verdict::Ignored) queue.with([](LeaderQueue& q) { ++q.ignored; });
    if (v != Verdict::Ignored && v != Verdict::Dropped) p.robot_heard_s = now;
    return v;
  });
  if (verdict == Verdict::Ignored || verdict == Verdict::Dropped) return;
  const bool adopted = verdict == Verdict::Adopted || verdict == Verdict::Readopted;

  // 3. A robot back under a new participant id: the old participant's video state goes.
  if (verdict == Verdict::Readopted) {
    TLOG_INFO(kTarget, "robot came back as {} (was {})", from, previous.value_or(""));
    tracks.with([&](auto& map) {
      std::erase_if(map, [&](const auto& entry) {
        return entry.second.track && previous && entry.second.track->peer_id == *previous;
      });
    });
    pixels.with([](PixelStore& p) { p.clear(); });
    parked.with([](ParkedFrames& p) { p.clear(); });
    periods.with([](PeriodState& p) {
      p.periods.clear();
      p.tolerance_ms = 0.0;
    });
    rxvideo.with([](auto& m) { m.clear(); });
    labels.with([](LabelState& l) {
      l.pid_labels.clear();
      l.announced_fps.reset();
    });
  }

  // 4. Camera naming from the announcement's vtracks.
  struct Named {
    std::string label;
    std::optional<RemoteVideoFrame> held;
    std::string peer_id;
  };
  std::vector<Named> named;
  if (announce && announce->vtracks) {
    labels.with([&](LabelState& l) {
      for (const AnnouncedTrack& entry : *announce->vtracks) {
        if (entry.pid && entry.label) l.pid_labels[*entry.pid] = *entry.label;
        if (entry.fps) {
          std::uint32_t fps = static_cast<std::uint32_t>(std::min<std::uint64_t>(*entry.fps, 1000));
          if (fps == 0) fps = 1;
          l.announced_fps = l.announced_fps ? std::min(*l.announced_fps, fps) : fps;
        }
      }
      tracks.with([&](auto& map) {
        for (auto& [id, st] : map) {
          if (st.label || !st.track || !st.track->producer_id) continue;
          auto it = l.pid_labels.find(*st.track->producer_id);
          if (it == l.pid_labels.end()) continue;
          st.label = it->second;
          named.push_back(
              Named{it->second, std::exchange(st.held_frame, std::nullopt), st.track->peer_id});
        }
      });
    });
  }
  for (auto& n : named) {
    push_event(leader_runtime_event::TrackNamed{n.label, "producer_id"});
    if (n.held) handle_frame(n.label, *n.held, n.peer_id);
  }

  // 5. The frame into the core.
  const double mono = clock->mono_s();
  const double wall = clock->wall_ms();
  LeaderOutbox out = core.with([&](LeaderCore& c) {
    if (adopted) c.adopt_robot(from);
    return c.on_frame(from, payload, mono, wall);
  });
  queue.with([&](LeaderQueue& q) { q.push_outbox(std::move(out)); });

  // 6. A claim the operator asked for before this robot was adopted.
  if (adopted && wants_control.load(std::memory_order_relaxed)) {
    const bool holds = core.with([](LeaderCore& c) { return c.lease().has_value(); });
    if (!holds) {
      auto t = transport.with([](auto& p) { return p; });
      if (t) (void)t->publish_ctl(Json{{"op", "claim"}}, std::nullopt);
    }
  }

  // 7. Frames parked until the robot's clock was known.
  drain_parked();
}

void LeaderShared::on_ctl(const std::string& from, const Json& msg) {
  guarded_handler("leader control", [&] { on_ctl_inner(from, msg); });
}

void LeaderShared::on_ctl_inner(const std::string& from, const Json& msg) {
  auto t = transport.with([](auto& p) { return p; });
  const std::string own = t ? t->local_id() : std::string();

  if (json_string(msg, "op") == "_left") {
    const bool was_robot = peer.with([&](PeerState& p) {
      if (p.robot_peer && *p.robot_peer == from) {
        p.robot_heard_s = -std::numeric_limits<double>::infinity();
        return true;
      }
      return false;
    });
    if (was_robot) {
      TLOG_INFO(kTarget, "robot {} left the room", from);
      return;
    }
  }

  auto notice = parse_lease_notice(msg, own);
  if (!notice) return;
  const bool accept = peer.with([&](PeerState& p) {
    if (!p.robot_peer || *p.robot_peer == from) return true;
    queue.with([](LeaderQueue& q) { ++q.ignored; });
    return false;
  });
  if (!accept) return;
  LeaderOutbox out = core.with([&](LeaderCore& c) { return c.on_control(from, *notice); });
  queue.with([&](LeaderQueue& q) { q.push_outbox(std::move(out)); });
}

void LeaderShared::on_rec(const std::string& /*from*/, const Json& msg) {
  guarded_handler("leader recording message", [&] {
    queue.with([&](LeaderQueue& q) { q.push(q.rec_messages, LeaderQueue::kRecCap, msg); });
  });
}

void LeaderShared::on_link(bool up, const std::string& detail) {
  guarded_handler("leader link notice", [&] {
    queue.with([&](LeaderQueue& q) {
      q.push(q.link_events, LeaderQueue::kLinkCap, std::make_pair(up, detail));
    });
  });
}

// ---------------------------------------------------------------------------
// Remote video reception

bool LeaderShared::wants_video(const RemoteVideoTrack& /*track*/) { return sync_video; }

void LeaderShared::on_video_track(RemoteVideoTrack track) {
  guarded_handler("leader video track", [&] {
    std::optional<std::string> label;
    std::string how;
    if (track.label) {
      label = track.label;
      how = "meta_data";
    } else if (track.producer_id) {
      label = labels.with([&](LabelState& l) -> std::optional<std::string> {
        auto it = l.pid_labels.find(*track.producer_id);
        if (it == l.pid_labels.end()) return std::nullopt;
        return it->second;
      });
      how = "producer_id";
    }
    const double now = clock->mono_s();
    const std::string id = track.track_id;
    tracks.with([&](auto& map) {
      RemoteTrackState st;
      st.pacer = KeyframePacer(now);
      st.pacer.asking = true;
      st.pacer.attempts = 0;
      st.track = std::move(track);
      st.label = label;
      map.insert_or_assign(id, std::move(st));
    });
    if (label) {
      push_event(leader_runtime_event::TrackNamed{*label, how});
    } else {
      push_event(leader_runtime_event::TrackUnnamed{id});
    }
    send_ctl();
  });
}

void LeaderShared::on_video_frame(RemoteVideoFrame frame) {
  guarded_handler("leader video frame", [&] { on_video_frame_inner(std::move(frame)); });
}

void LeaderShared::on_video_frame_inner(RemoteVideoFrame frame) {
  const double now = clock->mono_s();
  const std::string track_id = frame.track_id;

  // Only the adopted robot's cameras enter the join; another publisher in the room is
  // counted and dropped before anything of its frame is kept.
  auto publisher = tracks.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(track_id);
    if (it == map.end()) return std::nullopt;
    return it->second.track ? it->second.track->peer_id : std::string();
  });
  if (!publisher) return;
  const bool foreign =
      peer.with([&](PeerState& p) { return p.robot_peer && *p.robot_peer != *publisher; });
  if (foreign) {
    queue.with([](LeaderQueue& q) { ++q.ignored; });
    return;
  }

  bool want_keyframe = false;
  bool present = false;
  std::optional<std::string> label;
  tracks.with([&](auto& map) {
    auto it = map.find(track_id);
    if (it == map.end()) return;
    present = true;
    RemoteTrackState& st = it->second;
    st.frames += 1;
    want_keyframe = keyframe_pacer(st.pacer, frame.rtp_timestamp, frame.source_tag, now);
    if (!st.label) {
      st.frames_before_identity += 1;
      st.held_frame = frame;  // shares the pixels
    } else {
      label = st.label;
    }
  });
  if (!present) return;
  if (want_keyframe) request_keyframe(track_id, label, "recovery");
  if (!label) return;

  auto size = jpeg_info(frame.image);
  rxvideo.with([&](auto& map) {
    ReceivedVideoStats& rx = map[*label];
    rx.frames += 1;
    if (size.ok()) rx.size = *size;
    if (rx.last_arrival_s) {
      const double d = (now - *rx.last_arrival_s) * 1000.0;
      rx.last_arrival_s = now;
      if (d > 0.0 && d < 1000.0)
        rx.interval_ms = rx.interval_ms ? 0.9 * *rx.interval_ms + 0.1 * d : d;
    } else {
      rx.last_arrival_s = now;
    }
  });
  handle_frame(*label, frame, *publisher);
}

void LeaderShared::on_video_ended(const std::string& track_id) {
  guarded_handler("leader video end",
                  [&] { tracks.with([&](auto& map) { map.erase(track_id); }); });
}

// ---------------------------------------------------------------------------
// Video frames into the join

void LeaderShared::handle_frame(const std::string& label, const RemoteVideoFrame& frame,
                                const std::string& publisher) {
  const std::optional<double> epoch = core.with([](LeaderCore& c) { return c.vepoch_wall_ms(); });
  if (epoch) {
    // Once a robot is adopted, a frame another participant published never joins.
    const bool foreign =
        peer.with([&](PeerState& p) { return p.robot_peer && *p.robot_peer != publisher; });
    if (foreign) {
      queue.with([](LeaderQueue& q) { ++q.ignored; });
      return;
    }
  }
  if (!frame.capture_ntp) {
    frame_unsynced(label);
    return;
  }
  if (!epoch) {
    const bool evicted = parked.with([&](ParkedFrames& p) {
      auto& list = p[label];
      list.push_back(ParkedFrame{publisher, frame});
      if (list.size() > kParkedPerCamera) {
        list.pop_front();
        return true;
      }
      return false;
    });
    if (evicted) frame_unsynced(label);
    return;
  }

  const std::int64_t unix_us = ntp_to_unix_us(*frame.capture_ntp);
  const std::int64_t epoch_us = saturating_cast<std::int64_t>(*epoch * 1000.0);
  const std::int64_t t_signed = static_cast<std::int64_t>(static_cast<std::uint64_t>(unix_us) -
                                                          static_cast<std::uint64_t>(epoch_us));
  if (t_signed < 0) {
    frame_unsynced(label);
    return;
  }
  const auto t_us = static_cast<std::uint64_t>(t_signed);

  const std::uint32_t seq = pixels.with([&](PixelStore& p) {
    auto& list = p[label];
    const std::uint32_t s = list.empty() ? 1 : list.back().seq + 1;
    list.push_back(PixelEntry{s, frame.image});
    while (list.size() > kPixelsPerCamera) list.pop_front();
    return s;
  });

  bool interval_valid = false;
  double longest = 0.0;
  periods.with([&](PeriodState& p) {
    auto [it, fresh] = p.periods.try_emplace(label, CameraPeriod{t_us, 0.0});
    CameraPeriod& cp = it->second;
    const double dt_ms = t_us > cp.last_us ? static_cast<double>(t_us - cp.last_us) / 1000.0 : 0.0;
    cp.last_us = t_us;
    (void)fresh;
    if (dt_ms > 0.0 && dt_ms < 1000.0) {
      cp.interval_ms = cp.interval_ms == 0.0 ? dt_ms : 0.9 * cp.interval_ms + 0.1 * dt_ms;
      interval_valid = true;
      for (const auto& [l, q] : p.periods) {
        if (!std::isnan(q.interval_ms) && q.interval_ms > longest) longest = q.interval_ms;
      }
    }
  });

  std::optional<std::uint64_t> new_tol_us;
  if (interval_valid) {
    const std::optional<std::uint32_t> fps =
        labels.with([](LabelState& l) { return l.announced_fps; });
    const double fps_ms = fps ? 1000.0 / static_cast<double>(*fps) : 0.0;
    const double larger = std::isnan(longest) ? fps_ms : std::max(fps_ms, longest);
    const double target = larger * tolerance_factor;
    periods.with([&](PeriodState& p) {
      const double fresh =
          std::isnan(target) ? tolerance_floor_ms : std::max(tolerance_floor_ms, target);
      if (std::fabs(fresh - p.tolerance_ms) < 1.0) return;
      p.tolerance_ms = fresh;
      new_tol_us = saturating_cast<std::uint64_t>(fresh * 1000.0);
    });
  }

  const std::uint64_t now_us = secs_to_us(clock->mono_s());
  const double wall = clock->wall_ms();
  std::vector<SyncedRow> rows = core.with([&](LeaderCore& c) {
    if (new_tol_us) c.set_sync_tolerance_us(*new_tol_us);
    c.on_video_frame(label, t_us, seq, now_us);
    return c.sync_step(now_us, wall);
  });
  if (!rows.empty()) {
    queue.with([&](LeaderQueue& q) {
      for (auto& row : rows) q.push(q.synced_rows, LeaderQueue::kRowCap, std::move(row));
    });
  }
}

void LeaderShared::drain_parked() {
  const bool any = parked.with([](ParkedFrames& p) { return !p.empty(); });
  if (!any) return;
  const bool ready = core.with(
      [](LeaderCore& c) { return c.vepoch_wall_ms().has_value() && c.join().has_value(); });
  if (!ready) return;
  ParkedFrames taken =
      parked.with([](ParkedFrames& p) { return std::exchange(p, ParkedFrames{}); });
  for (auto& [label, list] : taken) {
    for (auto& entry : list) handle_frame(label, entry.frame, entry.publisher);
  }
}

void LeaderShared::push_event(LeaderRuntimeEvent event) {
  queue.with([&](LeaderQueue& q) { q.push(q.events, LeaderQueue::kEventCap, std::move(event)); });
}

void LeaderShared::request_keyframe(const std::string& track_id, std::optional<std::string> label,
                                    std::string why) {
  auto t = transport.with([](auto& p) { return p; });
  if (t) t->request_keyframe(track_id);
  push_event(leader_runtime_event::Keyframe{std::move(label), std::move(why)});
}

void LeaderShared::frame_unsynced(const std::string& label) {
  frames_unsynced.with([](std::uint64_t& n) { ++n; });
  core.with([&](LeaderCore& c) { c.bump_camera_counter(label); });
  push_event(leader_runtime_event::FrameUnsynced{label});
}

double LeaderShared::join_tolerance_ms() {
  const std::optional<std::uint32_t> fps =
      labels.with([](LabelState& l) { return l.announced_fps; });
  const double fps_ms = fps ? 1000.0 / static_cast<double>(*fps) : 0.0;
  const double longest = periods.with([](PeriodState& p) {
    double m = 0.0;
    for (const auto& [l, q] : p.periods) {
      if (!std::isnan(q.interval_ms) && q.interval_ms > m) m = q.interval_ms;
    }
    return m;
  });
  const double product = tolerance_factor * std::max(fps_ms, longest);
  return std::isnan(product) ? tolerance_floor_ms : std::max(tolerance_floor_ms, product);
}

void LeaderShared::send_ctl() {
  const bool known = core.with([](LeaderCore& c) { return c.vepoch_wall_ms().has_value(); });
  if (known) return;
  auto t = transport.with([](auto& p) { return p; });
  if (t) (void)t->publish_ctl(Json{{"op", "desc_req"}}, std::nullopt);
}

}  // namespace teleop
