// teleop-session: follower and leader in one process on the loopback net.

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

namespace {

// One episode of this run as both sides recorded it.
struct Episode {
  std::string id;
  std::string task;
  bool leader = false;  // the leader recorded it too
  double seconds = 0.0;
};

// The loopback run's status line: the arm, and which of the two peers holds control.
std::string loopback_status(ArmStatus& arm, teleop::FollowerHandle& follower,
                            teleop::LeaderHandle& leader, std::uint64_t ticks, std::uint64_t writes,
                            Clock::time_point now, Clock::time_point started, int episode,
                            int episodes, const Options& o) {
  auto items = arm.items(follower, ticks, writes, now);
  items.emplace_back("control", leader.has_control() ? "operator" : "none");
  items.emplace_back("robot", leader.robot_safe_state());
  return teleop::tools::status_text({.elapsed_s = seconds_between(started, now),
                                     .total_s = o.seconds,
                                     .episode = episode,
                                     .episodes = episodes,
                                     .items = std::move(items)});
}

}  // namespace

// Follower and leader in one process on the loopback net: the simulated arm and operator,
// the episodes recorded on both sides, then the summary.
int run_loopback(const Options& opt, WindDownGuard& guard, Clock::time_point started,
                 Clock::time_point run_end) {
  auto say = [&](const std::string& s) {
    if (!opt.quiet) std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };

  const fs::path out = fs::absolute(opt.out);
  const std::string meeting = "teleop-session-" + std::to_string(::getpid());
  teleop::reset_loopback(meeting);

  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe);
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe);

  const teleop::FollowerSettings fs_ =
      follower_settings(opt.follower_hz, opt.cameras, opt.realtime);
  teleop::LeaderSettings ls = leader_settings(opt);
  ls.robot_id = "sim-arm-1";

  // Both peers on this process's loopback net: no token, no room URL.
  const auto on_loopback = [&](const char* name) {
    return teleop::SessionConfig{.meeting_id = meeting,
                                 .token = "",
                                 .name = name,
                                 .signaling_base_url = "",
                                 .robot_id = "sim-arm-1",
                                 .loopback = true};
  };
  teleop::FollowerHandle follower(on_loopback("robot"), fs_, arm);
  teleop::LeaderHandle leader(on_loopback("operator"), ls, op);

  if (!set_image_encoders(follower, opt, "follower") || !set_image_encoders(leader, opt, "leader"))
    return 1;
  if (auto r = follower.connect(); !r) {
    std::fprintf(stderr, "teleop-session: follower connect: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = leader.connect(); !r) {
    std::fprintf(stderr, "teleop-session: leader connect: %s\n", r.error().message().c_str());
    return 1;
  }
  say("connected: follower and leader on loopback meeting " + meeting);

  // Each side ticks on its own thread, as a robot and an operator station would.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> follower_ticks{0}, leader_ticks{0};
  const auto ticking_since = Clock::now();
  std::optional<Clock::time_point> ticking_until;
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, opt.realtime, "the follower's tick", [&] {
      if (auto plan = follower.tick(0)) {
        ++follower_ticks;
        probe.carried(*plan);
      }
    });
  });
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, opt.realtime, "the leader's tick", [&] {
      if (leader.tick(0)) ++leader_ticks;
    });
  });

  // What set-up and the episodes leave behind is recorded here and closed by wind_down.
  std::string follower_session, leader_session;
  bool claimed = false, controlling = false;
  std::vector<Episode> episodes;
  std::optional<Clock::time_point> winding_down;
  auto wind_down = [&] {
    winding_down = Clock::now();
    guard.start();
    if (controlling) (void)leader.hold_deadman(false);
    if (claimed) leader.release_control();
    follower.stop_recording();  // closes an open episode first
    leader.stop_recording();
    stop = true;
    robot.join();
    ticking_until = Clock::now();
    station.join();
    leader.disconnect();
    follower.disconnect();
    teleop::reset_loopback(meeting);
  };
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n", text.c_str());
    wind_down();
    forget_empty_session(follower_session);
    forget_empty_session(leader_session);
    return 1;
  };
  const std::string out_of_time = " in time (a set-up step waits at most " +
                                  std::to_string(kSetUpWait.count()) +
                                  " s, and never past the run's --seconds)";

  // Set-up steps wait at most kSetUpWait each, and never past the run's end.
  auto set_up_limit = [&] { return std::min(run_end, Clock::now() + kSetUpWait); };
  if (!wait_until([&] { return !leader.robot_peer().empty(); }, set_up_limit()) && !interrupted())
    return fail(std::string("the leader did not adopt the robot") + out_of_time);
  if (!interrupted()) {
    say("adopted robot " + ls.robot_id.value_or("") + " (peer " + leader.robot_peer() +
        ") with schema " + leader.schema());
    if (auto r = follower.start_recording((out / "follower").string()); !r)
      return fail("follower recording: " + r.error().message());
    follower_session = (out / "follower" / follower.session_id().value_or("?")).string();
    if (auto r = leader.start_recording((out / "leader").string()); !r)
      return fail("leader recording: " + r.error().message());
    leader_session = leader.recording_dir();
  }
  if (!interrupted()) {
    leader.claim();
    claimed = true;
    if (!wait_until([&] { return leader.has_control(); }, set_up_limit())) {
      if (!interrupted()) return fail(std::string("control was not granted") + out_of_time);
    } else {
      controlling = true;
      if (auto r = leader.hold_deadman(true); !r) return fail("deadman: " + r.error().message());
      probe.counting(true);
      say("control granted, deadman held");
    }
  }

  // The episodes share what set-up left of the run. Each needs a control period and what
  // starting and ending it costs; when the episodes so far show that the rest cannot all
  // fit, the run records those that do and fails saying how many that is.
  const auto episodes_start = Clock::now();
  int planned = interrupted() ? 0 : opt.episodes;
  EpisodeBudget budget(opt.follower_hz, opt.episodes);
  if (planned > 0) {
    const int fit = budget.more_fit(0, seconds_between(episodes_start, run_end));
    if (fit < planned) {
      std::fprintf(stderr, "teleop-session: set-up took %.2f s; %d of the %d episodes fit\n",
                   seconds_between(started, episodes_start), fit, planned);
      if (fit == 0) return fail("no episode was recorded");
      planned = fit;
    }
  }
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  ArmStatus arm_status;
  for (int e = 0; e < planned && !interrupted(); ++e) {
    if (e > 0) {
      planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
      if (e >= planned) break;
    }
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
    auto id = follower.start_episode(task);
    if (!id) {
      progress.end();
      say("follower episode " + std::to_string(e + 1) + " did not start");
      continue;
    }
    Episode ep{.id = *id, .task = task};
    note_open_episode(*id);
    if (auto r = leader.start_episode(task, id); !r) {
      progress.end();
      say("leader episode: " + r.error().message());
    } else {
      ep.leader = true;
    }
    const double start_s = seconds_between(starting, Clock::now());
    // This episode and the ones after it share what is left, so a slow start or end
    // of one episode is not taken out of the next one alone.
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    while (!interrupted() && Clock::now() < end) {
      std::this_thread::sleep_until(std::min(end, Clock::now() + 10ms));
      if (const auto now = Clock::now(); progress.due(now))
        progress.show(loopback_status(arm_status, follower, leader, follower_ticks, probe.writes(),
                                      now, started, e + 1, planned, opt));
    }
    ep.seconds = seconds_between(begin, Clock::now());
    // An episode cut short by a signal is closed without a verdict on its success.
    const std::optional<bool> success = interrupted() ? std::nullopt : std::optional<bool>(true);
    const auto ending = Clock::now();
    follower.end_episode(success);
    if (ep.leader) leader.end_episode(success);
    note_episode_closed();
    budget.add_cost(start_s, seconds_between(ending, Clock::now()));
    episodes.push_back(std::move(ep));
  }

  progress.end();
  probe.counting(false);
  const auto quality = leader.quality();
  wind_down();
  const auto finished = Clock::now();

  auto lat = probe.samples();
  std::printf("%ssummary\n", opt.quiet ? "" : "\n");
  if (const int sig = g_signal.load(); sig != 0)
    std::printf("  ended early         by %s after %.2f s; open episodes were closed\n",
                signal_name(sig), seconds_between(started, *winding_down));
  std::printf("  run                 %.2f s of %g s, then %.2f s to close the recording\n",
              seconds_between(started, *winding_down), opt.seconds,
              seconds_between(*winding_down, finished));
  std::printf("  follower ticks      %llu at %u Hz, leader ticks %llu at %u Hz\n",
              static_cast<unsigned long long>(follower_ticks.load()), opt.follower_hz,
              static_cast<unsigned long long>(leader_ticks.load()), ls.publish_hz);
  print_rate_shortfall(follower_ticks.load(), seconds_between(ticking_since, *ticking_until),
                       opt.follower_hz);
  std::printf(
      "  commands applied    %llu arm writes; %llu operator commands, %zu reached the "
      "arm (itself or a newer one), %llu never did\n",
      static_cast<unsigned long long>(probe.writes()),
      static_cast<unsigned long long>(probe.reads()), static_cast<std::size_t>(lat.count()),
      static_cast<unsigned long long>(probe.unapplied()));
  if (lat.empty())
    std::printf("  read -> write (ms)  no samples\n");
  else
    std::printf("  read -> write (ms)  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f  (every command)\n",
                lat.percentile(0.5), lat.percentile(0.95), lat.percentile(0.99),
                lat.percentile(1.0));
  print_slew_catch_up(probe);
  print_realtime(opt);
  std::printf("  synced observations %llu rows at %g Hz, coverage %.2f, camera skew p50 %.2f ms\n",
              static_cast<unsigned long long>(quality.rows), fs_.observation_hz, quality.coverage,
              quality.skew_p50_ms);
  std::printf("  follower session    %s\n",
              follower_session.empty() ? "(not recorded)" : follower_session.c_str());
  std::printf("  leader session      %s\n",
              leader_session.empty() ? "(not recorded)" : leader_session.c_str());
  const auto leader_count =
      std::count_if(episodes.begin(), episodes.end(), [](const Episode& e) { return e.leader; });
  if (episodes.empty())
    std::printf("  episodes            none recorded\n");
  else
    std::printf("  episodes            %zu on the follower, %zu on the leader, in order:\n",
                episodes.size(), static_cast<std::size_t>(leader_count));
  for (const auto& ep : episodes) {
    std::string missing;
    if (!fs::exists(fs::path(follower_session) / "episodes" / ep.id / "episode.json"))
      missing += "  (follower: not closed)";
    if (!ep.leader)
      missing += "  (leader: not recorded)";
    else if (!fs::exists(fs::path(leader_session) / "episodes" / ep.id / "episode.json"))
      missing += "  (leader: not closed)";
    std::printf("    episodes/%s  %-9s %6.2f s%s\n", ep.id.c_str(), ep.task.c_str(), ep.seconds,
                missing.c_str());
  }
  std::fflush(stdout);
  // A recording that lost data fails the run, whatever else happened (a signal included);
  // the episodes it could not record are then its doing, not the run's time.
  const bool follower_lost =
      say_recording_lost("follower", follower.recording_failure(), follower_session);
  const bool leader_lost = say_recording_lost("leader", leader.recording_failure(), leader_session);
  if (follower_lost || leader_lost) return 1;
  // A run a signal cut short is done; otherwise every episode asked for must be there.
  if (g_signal.load() == 0 && budget.report_short(static_cast<int>(episodes.size()), opt)) return 1;
  return 0;
}

}  // namespace teleop::tools::session
