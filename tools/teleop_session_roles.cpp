// teleop-session: the follower, leader and recorder, each as one role in a room.

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

namespace {

// The leader role's status line: the robot by its id, what it applied, the command rate and
// how well video and joint state are joined.
struct LeaderStatus {
  teleop::tools::RateMeter command_rate, state_rate;
  // The robot's states heard over earlier joins of this run (a fresh join starts the
  // handle's counters again): the status line counts the run's states.
  std::uint64_t states_before = 0;

  std::string text(teleop::LeaderHandle& leader, int episode, int episodes, Clock::time_point now,
                   Clock::time_point run_end, const Options& o, const std::string& held,
                   std::uint64_t robot_reports) {
    char coverage[16];
    std::snprintf(coverage, sizeof coverage, "%.2f", leader.quality().coverage);
    std::string robot = o.robot + " " + leader.robot_safe_state();
    // The runtime's word when the robot takes no command (or its state stopped arriving).
    if (!held.empty()) robot += " (held: " + held + ")";
    return teleop::tools::status_text(
        {.elapsed_s = seconds_between(started_at(run_end, o), now),
         .total_s = o.seconds,
         .episode = episode,
         .episodes = episodes,
         .items = {{"robot", robot},
                   {"applied_seq", std::to_string(leader.applied_seq())},
                   // The robot's state frames heard.
                   {"states",
                    teleop::tools::count_text(
                        state_rate, states_before + counter_of(leader, "observations_seen"), now)},
                   {"commands", teleop::tools::rate_text(
                                    command_rate.rate(counter_of(leader, "commands_sent"), now))},
                   {"coverage", coverage},
                   // The robot's statistics reports that arrived whole so far.
                   {"reports", std::to_string(robot_reports)}}});
  }
};

// What is left of the run for a join, less a moment for a failed join to close what it
// opened: the cap on the handle's join deadline (TELEOP_JOIN_TIMEOUT_S, or the library's
// default, when shorter).
std::chrono::duration<double> join_deadline_cap(Clock::time_point run_end) {
  constexpr double kClosingS = 0.5;
  return std::chrono::duration<double>(
      std::max(0.1, seconds_between(Clock::now(), run_end) - kClosingS));
}

// Joins the room with `handle`'s connect() on a thread of its own, while the main thread
// waits for it, a signal or the run's end. The handle's join deadline is capped by the
// run's time first, so a join that gets no answer fails by itself, naming what the room
// left unanswered. A join cannot be called off inside the room client: on a signal (or past
// the run's end, when a step overran) the process ends right there, the --out folder it
// made removed, and the room sees the connection drop. True once joined; otherwise the
// error and, where one applies, the setting to fix are printed. A join again (after a
// transport broken for good) is capped by what is left of the run then.
template <class Handle>
bool join_room(const char* who, Clock::time_point run_end, Handle& handle) {
  handle.cap_join_deadline(join_deadline_cap(run_end));
  std::optional<teleop::TeleopStatus> result;
  std::atomic<bool> done{false};
  std::thread joining([&] {
    result.emplace(handle.connect());
    done.store(true, std::memory_order_release);
    wake_main();
  });
  // The main thread waits here for the join, a signal or the run's end (and a second past it):
  // the joining thread and the signal handler both wake it.
  const auto give_up = run_end + 1s;
  while (!done.load(std::memory_order_acquire)) {
    const int sig = g_signal.load();
    if (sig != 0 || Clock::now() >= give_up) {
      if (sig != 0)
        std::fprintf(stderr, "teleop-session: %s: the join was called off by %s\n", who,
                     signal_name(sig));
      else
        std::fprintf(stderr, "teleop-session: %s: the join did not end within the run's time\n",
                     who);
      std::fflush(nullptr);
      forget_out_folder();
      _exit(sig != 0 ? 0 : 1);  // the joining thread is still inside the room client
    }
    nap_until(give_up);
  }
  joining.join();
  if (*result) return true;
  const std::string error = result->error().message();
  std::fprintf(stderr, "teleop-session: %s connect: %s\n", who, error.c_str());
  if (const auto hint = teleop::tools::room_error_hint(error); !hint.empty())
    std::fprintf(stderr, "teleop-session: %s\n", hint.c_str());
  return false;
}

// What a room role's ticking thread saw of the link to the room, for the main thread: the
// losses it was told of, whether the link is up now, how far ticking has got and the
// longest time between two ticks.
class LinkWatch {
 public:
  LinkWatch() : caught_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LinkWatch() {
    if (caught_fd_ >= 0) ::close(caught_fd_);
  }
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // The ticking thread, after each tick: when the tick began, whether the link is up now
  // and whether the tick reported a loss ("disconnected"). A change wakes the main thread
  // (a write to its wake-up pipe, which never blocks).
  void ticked(Clock::time_point began, bool up, bool lost) {
    const bool was_up = up_.exchange(up);
    if (lost || (!up && was_up)) losses_.fetch_add(1);
    if (lost || up != was_up) wake_main();
    const auto at = began.time_since_epoch().count();
    const auto previous = last_began_.exchange(at);
    if (previous != 0) {
      const auto gap = at - previous;
      auto longest = longest_gap_.load();
      while (gap > longest && !longest_gap_.compare_exchange_weak(longest, gap)) {
      }
    }
    ticked_through_.store(at);
    // The main thread waits in caught_up() for a tick that began at or after `awaited_`.
    if (const auto awaited = awaited_.load(); awaited != 0 && at >= awaited) {
      awaited_.store(0);
      const std::uint64_t one = 1;
      if (caught_fd_ >= 0) (void)!::write(caught_fd_, &one, sizeof one);
    }
  }

  bool up() const { return up_.load(); }
  std::uint64_t losses() const { return losses_.load(); }
  // The longest time between the starts of two ticks since the last call.
  Clock::duration take_longest_gap() { return Clock::duration(longest_gap_.exchange(0)); }
  // The main thread waits here (at most `limit`; a signal does not cut it short) until a tick
  // that began at or after `t` has ended: from then on every link notice that reached the
  // session before `t` has been counted. The ticking thread says when. False when ticking
  // did not get there in time.
  bool caught_up(Clock::time_point t, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    const auto target = t.time_since_epoch().count();
    // Both sides store, then load the other's (sequentially consistent): the ticking thread
    // sees `awaited_`, or this thread sees the tick.
    awaited_.store(target);
    bool reached = true;
    while (ticked_through_.load() < target) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        reached = false;
        break;
      }
      // Without the eventfd, a look every millisecond.
      pollfd fd{caught_fd_, POLLIN, 0};
      if (::poll(&fd, 1, caught_fd_ >= 0 ? static_cast<int>(left.count()) : 1) > 0) {
        std::uint64_t count = 0;
        (void)!::read(caught_fd_, &count, sizeof count);
      }
    }
    awaited_.store(0);
    return reached;
  }

 private:
  std::atomic<bool> up_{true};
  std::atomic<std::uint64_t> losses_{0};
  std::atomic<Clock::rep> last_began_{0};
  std::atomic<Clock::rep> longest_gap_{0};
  std::atomic<Clock::rep> ticked_through_{0};
  std::atomic<Clock::rep> awaited_{0};  // 0: nobody waits
  const int caught_fd_;                 // the ticking thread's word to caught_up()
};

// True when a tick's events report the link to the room lost.
template <class Events>
bool reports_loss(const Events& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const teleop::TeleopEvent& e) { return e.kind == "disconnected"; });
}

// What the leader's runtime said of the robot's holds ("robot_held" events), for the
// status line and the episode's verdict: written by the ticking thread, read by the main.
class RobotHolds {
 public:
  template <class Events>
  void seen(const Events& events) {
    for (const auto& e : events) {
      if (e.kind != "robot_held") continue;
      const auto payload = teleop::read_json(e.payload.str());
      const std::string why =
          payload.ok() ? teleop::json_string(*payload, "why").value_or("") : std::string();
      std::lock_guard lock(mutex_);
      if (why == "resumed") {
        now_.clear();
      } else {
        now_ = why;
        // A stale state alone does not say the robot stopped: the verdict takes the others.
        if (why != "stale" && episode_hold_.empty()) episode_hold_ = why;
      }
    }
  }
  // The hold in force ("" when none).
  std::string now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The first hold since the last call (a hold in force counts again), "" when none.
  std::string take_episode_hold() {
    std::lock_guard lock(mutex_);
    std::string out = std::exchange(episode_hold_, std::string());
    if (now_ != "" && now_ != "stale") episode_hold_ = now_;
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::string now_;
  std::string episode_hold_;
};

// Says on stderr that the link is lost for good, and that nothing rejoins: a transport broken
// for good too late in the run for a fresh join, or a loss no join mends.
void say_lost_for_good(const char* who, const std::string& reason, const char* what) {
  if (reason == "transport_failed")
    std::fprintf(stderr,
                 "teleop-session: %s: the link to the room was lost for good (%s)%s; no fresh "
                 "join brought it back within the run's time\n",
                 who, reason.c_str(), what);
  else
    std::fprintf(stderr,
                 "teleop-session: %s: the link to the room was lost for good (%s)%s; nothing "
                 "rejoins by itself (a lost signalling connection cannot be resumed): start the "
                 "role again to rejoin\n",
                 who, reason.c_str(), what);
  std::fflush(stderr);
}

// The summary's line of the sessions a role recorded before it joined the room again.
void print_earlier_sessions(const char* who, const std::vector<std::string>& earlier, int rejoins) {
  if (rejoins == 0) return;
  std::printf("  joined again        %d times (the transport broken for good each time)\n",
              rejoins);
  for (const auto& dir : earlier) std::printf("  %-8s earlier    %s\n", who, dir.c_str());
}

// Set by a role's main thread while it leaves and joins the room again: its ticking thread
// then takes the handle's missing session for no loss of its own.
std::atomic<bool> g_rejoining{false};
// Whether this role has heard its peers over the data lanes since it last joined the room:
// the recorder the robot, the follower a leader that took control.
std::atomic<bool> g_heard_since_join{false};
// A fresh join needs at least this much of the run left to be worth starting.
inline constexpr auto kRejoinLeast = 5s;

// Data lanes lost before anything was heard over them since the join: above all lanes that
// never came up, the transports' first ICE checks unanswered (the path was cut as they
// began), when the engine's agent checks again only 7.5, 15.5 and 31.5 s after it began,
// while the room checks nothing itself and offers no ICE restart. After a cut that began
// with the join, a fresh join, whose checks begin at once, is the quicker way back (about
// 10 s a join, the transport's wait for lanes that never came up), and a role that has
// heard nothing loses nothing by it.
bool never_up(const std::string& reason) {
  return reason == "data_lanes_lost" && !g_heard_since_join.load();
}

// Whether a loss of the link is one this role mends by leaving and joining the room again,
// now: the data lanes' transport broken for good (the room offers no ICE restart, so a fresh
// join is the way back) or lanes lost before anything was heard, with enough of the run
// left (`least`) and no signal. A room that closed or turned this peer away, or a lost
// signalling connection, is not joined again.
bool rejoin_worth(const std::string& reason, Clock::time_point run_end,
                  Clock::duration least = kRejoinLeast) {
  return g_signal.load() == 0 && (reason == "transport_failed" || never_up(reason)) &&
         run_end - Clock::now() >= least;
}
bool rejoin_due(const std::string& reason, Clock::time_point run_end) {
  return g_link_lost.load() && rejoin_worth(reason, run_end);
}
// For a ticking thread: whether the link's loss ends this join, a final one or lanes lost
// before anything was heard (with a second more of the run left than the main thread asks, so that
// the main thread, a moment later, still finds the fresh join worth it).
bool join_over(const std::string& reason, Clock::time_point run_end) {
  return teleop::link_loss_is_final(reason) ||
         (never_up(reason) && rejoin_worth(reason, run_end, kRejoinLeast + 1s));
}

// Said at once when the role joins again: the transport found broken for good, or lanes
// lost before anything was heard over them.
void say_rejoining(const char* who, const std::string& reason) {
  if (never_up(reason))
    std::fprintf(stderr,
                 "teleop-session: %s: the data lanes to the room were lost before anything was "
                 "heard over them (%s; a fresh join's ICE checks begin at once, a stalled one's "
                 "are seconds apart); leaving and joining the room again\n",
                 who, reason.c_str());
  else
    std::fprintf(stderr,
                 "teleop-session: %s: the link to the room was lost for good (%s: the room offers "
                 "no ICE restart); leaving and joining the room again\n",
                 who, reason.c_str());
  std::fflush(stderr);
}

// What became of the link during episode `number` when it was lost: it may heal (the episode
// is run again once it is back), the role joins again (run again after that), or nothing
// brings it back (said with the reason when the role ends).
enum class LinkOutcome : std::uint8_t { Heals, Rejoins, Final };

// Says why episode `number` is not a success when the link was lost during it, and the one
// thing that comes of it.
void say_episode_lost(int number, LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Heals:
      std::fprintf(stderr,
                   "teleop-session: episode %d is not a success: the link to the room was lost "
                   "during it; it is run again once the link is back\n",
                   number);
      break;
    case LinkOutcome::Rejoins:
      std::fprintf(stderr,
                   "teleop-session: episode %d is not a success: the link to the room was lost "
                   "for good during it; it is run again once the leader has joined the room "
                   "again\n",
                   number);
      break;
    case LinkOutcome::Final:
      std::fprintf(stderr,
                   "teleop-session: episode %d is not a success: the link to the room was lost "
                   "for good during it\n",
                   number);
      break;
  }
}

// How long, past its own end, a recorder waits for the robot's end of the open episode: the
// roles of one session that end together close the last episode the same way, and the
// robot closes it at once at its own end (with its verdict) when the leader has not.
inline constexpr auto kRecorderVerdictWait = 1s;

// The main thread waits here, at most `limit` and looking every 20 ms, until `done()`;
// a signal does not cut it short (a second one ends the process). True when done.
template <class Done>
bool wait_past_the_end(Done done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A loss of the data lanes, which may come back, as a role waits it out: said when it
// begins and when it ends.
class LanesOutage {
 public:
  explicit LanesOutage(const char* who) : who_(who) {}
  // The role's newest view of its link: up, or down for a reason that may heal.
  void seen(bool up) {
    const auto now = Clock::now();
    if (!up && !since_) {
      since_ = now;
      ++count_;
      std::fprintf(stderr,
                   "teleop-session: %s: warning: the data lanes to the room are lost; waiting "
                   "for them to come back (until the run's end)\n",
                   who_);
    } else if (up && since_) {
      const double lasted = seconds_between(*since_, now);
      total_s_ += lasted;
      since_.reset();
      std::fprintf(stderr, "teleop-session: %s: the data lanes to the room are back after %.1f s\n",
                   who_, lasted);
    }
    std::fflush(stderr);
  }
  bool ongoing() const { return since_.has_value(); }
  // How long the lanes have been lost, when they are.
  double lasting_s() const { return since_ ? seconds_between(*since_, Clock::now()) : 0.0; }
  int count() const { return count_; }
  double total_s() const { return total_s_ + lasting_s(); }

 private:
  const char* who_;
  std::optional<Clock::time_point> since_;
  int count_ = 0;
  double total_s_ = 0.0;
};

}  // namespace

// The follower: the simulated arm and its cameras, recording what the leader asks for,
// until the run's end or a signal.
int run_follower_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  LatencyProbe probe;
  auto arm = std::make_shared<SimArm>(opt.follower_hz, probe, opt.robot);
  teleop::FollowerHandle follower(room_config(opt, "follower"),
                                  follower_settings(opt.follower_hz, opt.cameras, opt.realtime),
                                  arm);
  if (!set_image_encoders(follower, opt, "follower")) return 1;
  if (!join_room("follower", run_end, follower)) return 1;
  std::printf("connected: follower in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  const fs::path out = fs::absolute(opt.out);
  std::string session;
  if (auto r = follower.start_recording((out / "follower").string()); !r)
    std::fprintf(stderr, "teleop-session: follower recording: %s\n", r.error().message().c_str());
  else
    session = (out / "follower" / follower.session_id().value_or("?")).string();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  teleop::tools::EpisodeControl episode;
  LinkWatch link;
  const auto ticking_since = Clock::now();
  std::thread robot([&] {
    run_paced(opt.follower_hz, stop, opt.realtime, "the follower's tick", [&] {
      const auto began = Clock::now();
      bool lost = false;
      if (auto plan = follower.tick(0)) {
        ++ticks;
        lost = reports_loss(plan->events);
        episode.seen(plan->events);
      }
      const bool up = follower.link_up();
      link.ticked(began, up, lost);
      // Lanes lost while the signalling lives may come back: the arm holds meanwhile.
      if (!up && !g_link_lost.load() && !g_rejoining.load() &&
          join_over(follower.link_lost_reason(), run_end)) {
        g_link_lost = true;
        wake_main();
      }
    });
  });
  // A leader holding control whose commands never arrive points at the media transport.
  std::optional<Clock::time_point> lease_seen;
  bool hinted = false, lease_kept = false;
  LanesOutage outage("follower");
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  ArmStatus arm_status;
  std::vector<std::string> earlier_sessions;
  int rejoins = 0;
  bool rejoin_failed = false;
  for (;;) {
    while (!interrupted() && Clock::now() < run_end) {
      nap_until(std::min(run_end, Clock::now() + progress.period()));
      if (interrupted()) break;
      outage.seen(link.up());
      // Held for a while, not a grant given straight back (a leader that claimed this robot
      // by mistake in a room of several).
      if (!follower.lease_holder()) {
        if (lease_seen && !hinted) lease_seen.reset();
      } else {
        g_heard_since_join = true;
        if (!lease_seen) lease_seen = Clock::now();
        if (Clock::now() - *lease_seen >= 1s) lease_kept = true;
        if (!hinted && probe.writes() == 0 && Clock::now() - *lease_seen >= kMediaHintAfter) {
          progress.end();
          hint_media_not_connected("a leader holds control but none of its commands has arrived");
          hinted = true;
        }
      }
      if (const auto now = Clock::now(); progress.due(now))
        progress.show(
            follower_status(arm_status, follower, ticks, probe.writes(), now, run_end, opt));
    }
    // A transport broken for good, or lanes lost before a leader was heard: leave and join
    // again (the arm holds meanwhile), recording into a new session.
    if (!rejoin_due(follower.link_lost_reason(), run_end)) break;
    progress.end();
    say_rejoining("follower", follower.link_lost_reason());
    g_rejoining = true;
    follower.stop_recording();
    follower.disconnect();
    g_link_lost = false;
    g_heard_since_join = false;
    if (!join_room("follower", run_end, follower)) {
      g_rejoining = false;
      rejoin_failed = true;  // the failed join is said; the run ends failed
      break;
    }
    ++rejoins;
    std::printf("connected again: follower in room %s\n", opt.room.c_str());
    std::fflush(stdout);
    if (!session.empty()) earlier_sessions.push_back(session);
    session.clear();
    if (auto r = follower.start_recording((out / "follower").string()); !r)
      std::fprintf(stderr, "teleop-session: follower recording: %s\n", r.error().message().c_str());
    else
      session = (out / "follower" / follower.session_id().value_or("?")).string();
    g_rejoining = false;
  }
  progress.end();
  guard.start();
  // An episode still open under a leader's control at this run's own end is closed here with
  // the robot's verdict, which goes with the close to the leader and the recorders: the
  // session keeps one verdict, and this side does not wait for the leader's end. (A signal
  // cuts the episode short: it closes without one.)
  if (g_signal.load() == 0 && episode.open() && follower.lease_holder() && link.up() &&
      !g_link_lost) {
    const std::string broken = episode.broken();
    if (!broken.empty())
      std::fprintf(stderr,
                   "teleop-session: follower: the episode open at this run's end is not a "
                   "success: %s during it\n",
                   broken.c_str());
    follower.end_episode(broken.empty());
  }
  follower.stop_recording();
  stop = true;
  robot.join();
  const auto ticking_until = Clock::now();
  const bool link_lost = g_link_lost.load();
  int status = 0;
  if (rejoin_failed) {
    status = 1;
  } else if (link_lost) {
    say_lost_for_good("follower", follower.link_lost_reason(), "");
    status = 1;
  } else if (outage.ongoing() && g_signal.load() == 0) {
    std::fprintf(stderr,
                 "teleop-session: follower: the data lanes to the room were lost %.1f s before "
                 "the end and did not come back\n",
                 outage.lasting_s());
    status = 1;
  }
  if (say_recording_lost("follower", follower.recording_failure(), session)) status = 1;
  // Commands come only over the room's media transport: a run in which none reached the arm
  // either had no leader in control or a transport that never connected.
  // A robot no leader took control of (another robot of the room was the one operated) did
  // nothing wrong: said, not failed.
  if (status == 0 && probe.writes() == 0) {
    if (lease_kept) {
      std::fprintf(stderr,
                   "teleop-session: follower: no leader's commands reached this follower during "
                   "its run, though a leader held control: the room's media transport has "
                   "likely not connected (see TELEOP_ICE_ADDRESSES)\n");
      status = 1;
    } else {
      std::printf("no leader took control of this robot during its run\n");
    }
  }
  follower.disconnect();
  if (status != 0 && forget_empty_session(session)) session.clear();

  std::printf("\nsummary\n");
  std::printf("  follower ticks      %llu at %u Hz\n",
              static_cast<unsigned long long>(ticks.load()), opt.follower_hz);
  print_rate_shortfall(ticks.load(), seconds_between(ticking_since, ticking_until),
                       opt.follower_hz);
  std::printf("  arm writes          %llu\n", static_cast<unsigned long long>(probe.writes()));
  print_realtime(opt);
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
  print_earlier_sessions("follower", earlier_sessions, rejoins);
  print_session("follower", session);
  std::fflush(stdout);
  return status;
}

// The leader: adopts the robot, takes control, asks for the episodes and records them.
int run_leader_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  // Lanes lost before the robot was heard make the leader join again only after a fresh
  // join of its own (its first set-up waits for the robot through a loss).
  g_heard_since_join = true;
  LatencyProbe probe;
  auto op = std::make_shared<SimOperator>(opt.follower_hz, probe, opt.robot);
  teleop::LeaderSettings ls = leader_settings(opt);
  ls.robot_id = opt.robot;
  teleop::LeaderHandle leader(room_config(opt, "leader"), ls, op);
  if (!set_image_encoders(leader, opt, "leader")) return 1;
  if (!join_room("leader", run_end, leader)) return 1;
  std::printf("connected: leader in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  LinkWatch link;
  RobotHolds holds;
  std::atomic<std::uint64_t> robot_reports{0};
  std::thread station([&] {
    run_paced(ls.publish_hz, stop, opt.realtime, "the leader's tick", [&] {
      const auto began = Clock::now();
      const auto events = leader.tick(0);
      if (events) {
        holds.seen(*events);
        robot_reports += std::count_if(events->begin(), events->end(),
                                       [](const auto& ev) { return ev.kind == "stats"; });
      }
      const bool up = leader.link_up();
      link.ticked(began, up, events && reports_loss(*events));
      // Lanes lost while the signalling lives may come back: the main thread waits for them
      // (after a fresh join, until the robot is heard again: it joins again).
      if (!up && !g_link_lost.load() && !g_rejoining.load() &&
          join_over(leader.link_lost_reason(), run_end)) {
        g_link_lost = true;
        wake_main();
      }
    });
  });

  const fs::path out = fs::absolute(opt.out);
  std::string session;
  bool claimed = false, controlling = false;
  int status = 0;
  auto set_up_limit = [&] { return std::min(run_end, Clock::now() + kRoomSetUpWait); };
  auto failed = [&](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n", text.c_str());
    status = 1;
  };
  int episodes = 0;
  const auto adopt_limit = set_up_limit();
  auto adopted = [&] { return !leader.robot_peer().empty(); };
  if (!wait_until(adopted, std::min(adopt_limit, Clock::now() + kMediaHintAfter)) &&
      !interrupted() && Clock::now() < adopt_limit) {
    std::fprintf(stderr,
                 "teleop-session: warning: no robot in the room: none has announced itself "
                 "after %lld s (start the follower, or check --robot; a follower already in "
                 "the room that is not heard points at its media transport, see "
                 "TELEOP_ICE_ADDRESSES); waiting\n",
                 static_cast<long long>(kMediaHintAfter.count()));
    std::fflush(stderr);
  }
  if (!wait_until(adopted, adopt_limit)) {
    if (!interrupted()) failed("no robot in the room: none announced itself in time");
  } else {
    std::printf("adopted robot %s (peer %s) with schema %s\n", opt.robot.c_str(),
                leader.robot_peer().c_str(), leader.schema().c_str());
    if (auto r = leader.start_recording((out / "leader").string()); !r)
      failed("leader recording: " + r.error().message());
    else
      session = leader.recording_dir();
    leader.claim();
    claimed = true;
    if (!wait_until([&] { return leader.has_control(); }, set_up_limit())) {
      if (!interrupted()) failed("control was not granted in time");
    } else if (auto r = leader.hold_deadman(true); !r) {
      failed("deadman: " + r.error().message());
    } else {
      controlling = true;
      std::printf("control granted, deadman held\n");
    }
  }
  if (controlling && opt.cameras &&
      !wait_until([&] { return leader.cameras().size() >= 2; }, set_up_limit()) && !interrupted())
    failed("video of both cameras did not arrive in time");
  std::fflush(stdout);

  // The episodes share what set-up left of the run. Each is recorded under the id the
  // robot announces for it, so that the follower's, the leader's and a recorder's folders
  // of one episode carry the same name. Starting and ending one costs a round trip to the
  // robot: when the episodes so far show that the rest cannot all fit, the run records
  // those that do and fails saying how many that is.
  EpisodeBudget budget(opt.follower_hz, opt.episodes);
  int planned = opt.episodes;
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  LeaderStatus leader_status;
  // The robot's episode ids used so far: a late announcement of an old one (a frame held up
  // by loss) is not taken for the next episode's.
  std::set<std::string> used_ids;
  int not_successful = 0;
  LanesOutage outage("leader");
  // Between episodes (waiting for the lanes, for control or for the robot's word on the next
  // episode) the status line goes on, so that the robot's states are seen coming back while
  // control is claimed again. `episode` is the one about to start, 0 for none.
  auto show_between = [&](int episode) {
    if (const auto now = Clock::now(); progress.due(now))
      progress.show(leader_status.text(leader, episode, planned, now, run_end, opt, holds.now(),
                                       robot_reports.load()));
  };
  // A tick loop that stood still this long commanded nothing meanwhile (a frozen station):
  // the episode it falls into is not a success. Three periods, and never under 1 s.
  const auto stall_limit =
      std::max<Clock::duration>(1s, std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(3.0 / ls.publish_hz)));
  // After a loss of the data lanes: waits for them to come back (until the run's end), then
  // claims control and holds the deadman again. False when that did not happen: the run
  // ends (failed, unless a signal ended it).
  auto regain_control = [&] {
    outage.seen(link.up());
    while (!link.up() && !interrupted() && Clock::now() < run_end) {
      // The main thread waits here until the lanes come back (the ticking thread wakes it),
      // a signal, the run's end or the next status line.
      nap_until(std::min(run_end, Clock::now() + progress.period()));
      outage.seen(link.up());
      show_between(0);
    }
    progress.end();
    if (g_signal.load() != 0) return false;
    if (g_link_lost.load()) return false;  // said below, with the reason
    if (!link.up()) {
      failed("leader: the data lanes to the room were lost " +
             std::to_string(static_cast<int>(outage.lasting_s())) +
             " s before the run's end and did not come back");
      return false;
    }
    std::printf("the link to the room is back: claiming control again\n");
    std::fflush(stdout);
    leader.claim();
    if (!wait_until(
            [&] {
              show_between(0);
              return leader.has_control();
            },
            set_up_limit())) {
      progress.end();
      if (!interrupted()) failed("control was not granted again in time after the lanes came back");
      return false;
    }
    progress.end();
    if (auto r = leader.hold_deadman(true); !r) {
      failed("deadman: " + r.error().message());
      return false;
    }
    std::printf("control granted again, deadman held\n");
    std::fflush(stdout);
    return true;
  };
  // After a transport broken for good: leaves the room, joins it again, adopts the robot,
  // records into a new session and takes control again. False when that was not due or did
  // not happen (the run then ends; a failed step is said and fails it).
  std::vector<std::string> earlier_sessions;
  int rejoins = 0;
  auto rejoin = [&] {
    // Lanes lost again before the robot was heard (a join under way through a cut): joined
    // again at once, as often as that happens while the run lasts.
    while (rejoin_due(leader.link_lost_reason(), run_end)) {
      progress.end();
      say_rejoining("leader", leader.link_lost_reason());
      g_rejoining = true;
      leader_status.states_before += counter_of(leader, "observations_seen");
      leader.stop_recording();
      leader.disconnect();
      g_link_lost = false;
      g_heard_since_join = false;
      const bool joined = join_room("leader", run_end, leader);
      if (!joined) {
        g_rejoining = false;
        status = 1;  // join_room said why
        return false;
      }
      ++rejoins;
      std::printf("connected again: leader in room %s\n", opt.room.c_str());
      std::fflush(stdout);
      if (!session.empty()) earlier_sessions.push_back(session);
      session.clear();
      g_rejoining = false;
      if (!wait_until(adopted, set_up_limit())) {
        if (g_link_lost.load()) continue;
        if (!interrupted()) failed("no robot in the room after joining again");
        return false;
      }
      g_heard_since_join = true;
      if (auto r = leader.start_recording((out / "leader").string()); !r)
        failed("leader recording: " + r.error().message());
      else
        session = leader.recording_dir();
      return regain_control();
    }
    return false;
  };
  // `e` counts the episodes done; one a loss of the link cut short is run again while the
  // run's time lasts (`episodes` counts every one started).
  int e = 0;
  while (status == 0 && controlling && e < planned && !interrupted()) {
    // An e-stop (from any station) took control away: nothing is commanded until it is
    // cleared on the robot and control claimed anew, which this run does not do.
    if (link.up() && !leader.has_control() && leader.robot_safe_state() == "estopped") {
      failed("the robot was e-stopped: commanding stopped after " + std::to_string(e) + " of " +
             std::to_string(planned) + " episodes");
      break;
    }
    // Control lost with the lanes (between episodes, or in the one before) comes first; a
    // transport found broken for good meanwhile is mended by a fresh join.
    if ((!link.up() || !leader.has_control()) && !regain_control()) {
      if (g_link_lost && rejoin()) continue;
      break;
    }
    planned = std::min(planned, e + budget.more_fit(e, seconds_between(Clock::now(), run_end)));
    if (e >= planned) break;
    const std::string task = "sweep " + std::to_string(e + 1);
    const auto starting = Clock::now();
    ++episodes;
    const std::uint64_t losses_before = link.losses();
    (void)link.take_longest_gap();
    leader.request_episode("start", task, std::nullopt);
    std::optional<std::string> id;
    (void)wait_until(
        [&] {
          show_between(e + 1);
          id = leader.robot_episode();
          return id && used_ids.count(*id) == 0;
        },
        std::min(run_end, Clock::now() + kSetUpWait));
    if (!id || used_ids.count(*id) != 0) {
      id.reset();
      progress.end();
      std::fprintf(stderr,
                   "teleop-session: the robot did not announce episode %d in time; the leader "
                   "records it under an id of its own\n",
                   e + 1);
    }
    if (id) used_ids.insert(*id);
    if (auto r = leader.start_episode(task, id); !r) {
      progress.end();
      std::fprintf(stderr, "teleop-session: leader episode: %s\n", r.error().message().c_str());
    } else {
      note_open_episode(id ? *id : "number " + std::to_string(e + 1) + " of this run");
    }
    const double start_s = seconds_between(starting, Clock::now());
    (void)holds.take_episode_hold();  // a hold before this episode is not its own
    const auto begin = Clock::now();
    const auto end = begin + (run_end - begin) / (planned - e);
    // A loss of the link ends the episode at once: the runtime has stopped commanding.
    while (!interrupted() && Clock::now() < end && link.losses() == losses_before) {
      // The main thread waits here until the status line is due, the episode's end, a signal
      // or a loss of the link (the ticking thread wakes it).
      nap_until(std::min(end, Clock::now() + progress.period()));
      if (const auto now = Clock::now(); progress.due(now))
        progress.show(leader_status.text(leader, e + 1, planned, now, run_end, opt, holds.now(),
                                         robot_reports.load()));
    }
    // The verdict sees every loss the room reported up to here, and a stand-still of the
    // tick loop, whichever thread noticed first.
    (void)link.caught_up(Clock::now(), std::max<Clock::duration>(500ms, 2 * stall_limit / 3));
    const bool lost = link.losses() != losses_before;
    const auto stalled = link.take_longest_gap();
    const std::string robot_hold = holds.take_episode_hold();
    std::optional<bool> success;
    // The robot closed the episode before this end (its own run ended first), with its own
    // verdict: one session keeps one, the robot's.
    const bool closed_by_robot = id && leader.robot_episode() != id;
    if (closed_by_robot && g_signal.load() == 0 && !lost) {
      success = leader.robot_episode_verdict(*id);
      progress.end();
      std::fprintf(stderr,
                   "teleop-session: episode %d was closed by the robot before the leader's end; "
                   "it is recorded with the robot's verdict (%s)\n",
                   e + 1,
                   !success   ? "none"
                   : *success ? "a success"
                              : "not a success");
      if (success == false) ++not_successful;
    } else if (g_signal.load() == 0) {
      success = !lost && stalled < stall_limit && robot_hold.empty();
      if (!lost && stalled < stall_limit && !robot_hold.empty())
        std::fprintf(stderr,
                     "teleop-session: episode %d is not a success: the robot took no command "
                     "for a while during it (%s)\n",
                     e + 1, robot_hold.c_str());
      if (lost)
        say_episode_lost(e + 1, !g_link_lost.load() ? LinkOutcome::Heals
                                : rejoin_due(leader.link_lost_reason(), run_end)
                                    ? LinkOutcome::Rejoins
                                    : LinkOutcome::Final);
      else if (!*success)
        std::fprintf(stderr,
                     "teleop-session: episode %d is not a success: the leader's control loop "
                     "stood still for %.1f s during it\n",
                     e + 1, std::chrono::duration<double>(stalled).count());
      if (!*success) ++not_successful;
    }
    const auto ending = Clock::now();
    leader.request_episode("end", task, success);
    leader.end_episode(success);
    note_episode_closed();
    budget.add_cost(start_s, seconds_between(ending, Clock::now()));
    if (!lost) ++e;
    // A transport broken for good: leave, join again and take control again; the episode
    // is run again.
    if (g_link_lost && !rejoin()) break;
  }
  progress.end();
  // A recording that lost data fails the run: the episodes it could not record are its
  // doing, not the run's time's.
  bool recording_lost = say_recording_lost("leader", leader.recording_failure(), session);
  if (recording_lost) status = 1;
  if (status == 0 && controlling && !interrupted() && e < opt.episodes && outage.count() > 0) {
    failed("only " + std::to_string(e) + " of the " + std::to_string(opt.episodes) +
           " episodes asked for were done: the data lanes to the room were lost for " +
           std::to_string(static_cast<int>(outage.total_s())) + " s of the run");
  } else if (status == 0 && controlling && !interrupted() && budget.report_short(e, opt)) {
    status = 1;
  }
  // The runtime has already stopped commanding and closed the open episode as not
  // successful; what is left is to say why and fail.
  if (g_link_lost) {
    say_lost_for_good("leader", leader.link_lost_reason(),
                      ": commanding stopped, an open episode was closed as not successful");
    status = 1;
  }

  // What arrived: commands applied, video with capture times, synced observations.
  const auto quality = leader.quality();
  const auto counters = leader.counters();
  const auto sizes = leader.camera_sizes();
  const auto observation = leader.peek();
  const std::int32_t applied = leader.applied_seq();

  guard.start();
  if (controlling) (void)leader.hold_deadman(false);
  if (claimed) leader.release_control();
  leader.stop_recording();
  if (!recording_lost && say_recording_lost("leader", leader.recording_failure(), session))
    status = 1;
  stop = true;
  station.join();
  leader.disconnect();
  if (status != 0 && forget_empty_session(session)) session.clear();

  auto counter = [&](const char* key) {
    auto it = counters.find(key);
    return static_cast<unsigned long long>(it == counters.end() ? 0 : it->second);
  };
  std::printf("\nsummary\n");
  std::printf("  episodes run        %d (%d asked for)", episodes, opt.episodes);
  if (not_successful > 0) std::printf(", %d not a success", not_successful);
  std::printf("\n");
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
  print_earlier_sessions("leader", earlier_sessions, rejoins);
  std::printf("  commands sent       %llu, applied_seq %d\n", counter("commands_sent"), applied);
  std::printf("  observations seen   %llu\n", counter("observations_seen"));
  std::printf("  video               %zu cameras:", sizes.size());
  for (const auto& [label, hw] : sizes)
    std::printf(" %s %ux%u", label.c_str(), hw.size() > 1 ? hw[1] : 0, hw.empty() ? 0 : hw[0]);
  std::printf("\n");
  if (observation && observation->capture_ts_ms)
    std::printf("  newest observation  %zu images, capture time %.3f ms, skew %.2f ms\n",
                observation->images.size(), *observation->capture_ts_ms, observation->skew_ms);
  else
    std::printf("  newest observation  none with a capture time\n");
  std::printf("  synced observations %llu rows, coverage %.2f, camera skew p50 %.2f ms\n",
              static_cast<unsigned long long>(quality.rows), quality.coverage, quality.skew_p50_ms);
  print_session("leader", session);
  std::fflush(stdout);
  return status;
}

// The recorder: records the robot's episodes until the run's end or a signal.
int run_recorder_role(const Options& opt, WindDownGuard& guard, Clock::time_point run_end) {
  const fs::path out = fs::absolute(opt.out);
  teleop::RecorderSettings rs;
  rs.root = (out / "recorder").string();
  teleop::SessionConfig config = room_config(opt, "recorder");
  // Without --robot the recorder adopts the first robot that announces itself.
  teleop::RecorderAdoption adoption;
  if (opt.robot_given) adoption.robot_id = opt.robot;
  auto recorder = std::make_unique<teleop::RecorderHandle>(config, rs, adoption);
  if (!join_room("recorder", run_end, *recorder)) return 1;
  std::printf("connected: recorder in room %s\n", opt.room.c_str());
  std::fflush(stdout);
  int status = 0;
  // What the recorders before a fresh join left: their sessions, closed episodes and the
  // first failure that cost one of them data.
  std::vector<std::string> earlier_sessions;
  std::size_t closed_before = 0;
  std::optional<std::string> failure_before;
  int rejoins = 0;
  LanesOutage outage("recorder");
  teleop::tools::StatusLine progress(stdout, opt.quiet);
  RecorderStatus recorder_status;
  // A recorder that hears no robot says so once, and again when it hears one after all.
  const auto connected_at = Clock::now();
  bool heard = false, hinted = false;
  // Pumps kRecorderHz times a second on this thread; between pumps it naps, and a signal or
  // the run's end cuts the nap short.
  constexpr auto kPumpPeriod = std::chrono::duration_cast<Clock::duration>(1s) / kRecorderHz;
  auto next_pump = Clock::now();
  while (!interrupted() && Clock::now() < run_end) {
    if (auto r = recorder->pump(); !r) {
      progress.end();
      std::fprintf(stderr, "teleop-session: recorder: %s\n", r.error().message().c_str());
      status = 1;
      break;
    }
    const bool up = recorder->link_up();
    if (up && !g_heard_since_join.load() && recorder->descriptor_json().has_value())
      g_heard_since_join = true;
    if (!up && join_over(recorder->link_lost_reason(), run_end)) {
      progress.end();
      const std::string reason = recorder->link_lost_reason();
      if (!rejoin_worth(reason, run_end)) {
        say_lost_for_good("recorder", reason, "");
        status = 1;
        break;
      }
      // A transport broken for good (the recording was closed with it), or lanes lost before
      // the robot was heard: leave, join again with a new recorder, which records into a new
      // session.
      say_rejoining("recorder", reason);
      recorder_status.states_before += states_heard(*recorder);
      recorder->close("failed");
      closed_before += recorder->take_closed_episodes().size();
      if (!failure_before) failure_before = recorder->recording_failure();
      if (const auto dir = recorder->session_dir()) earlier_sessions.push_back(*dir);
      recorder = std::make_unique<teleop::RecorderHandle>(config, rs, adoption);
      g_heard_since_join = false;
      if (!join_room("recorder", run_end, *recorder)) {
        status = 1;  // join_room said why
        break;
      }
      ++rejoins;
      std::printf("connected again: recorder in room %s\n", opt.room.c_str());
      std::fflush(stdout);
      continue;
    }
    // Lanes lost while the signalling lives may come back; the recording stays open.
    outage.seen(up);
    if (!heard && recorder->descriptor_json().has_value()) {
      heard = true;
      if (hinted) {
        progress.end();
        std::fprintf(stderr, "teleop-session: recorder: heard the robot %.1f s after joining\n",
                     seconds_between(connected_at, Clock::now()));
      }
    } else if (!heard && !hinted && Clock::now() - connected_at >= kMediaHintAfter) {
      hinted = true;
      progress.end();
      std::fprintf(stderr,
                   "teleop-session: recorder: warning: no robot heard after %lld s: none has "
                   "announced itself to this recorder (start the follower, or check --robot; "
                   "where the data lanes to the room are said to be lost, they have not come up "
                   "yet); waiting\n",
                   static_cast<long long>(kMediaHintAfter.count()));
    }
    if (const auto now = Clock::now(); progress.due(now))
      progress.show(recorder_status.text(*recorder, now, run_end, opt));
    // The main thread waits here until the next pump (one period at most), the run's end or a
    // signal; a pump that came late is not made up in a burst.
    next_pump = std::max(next_pump + kPumpPeriod, Clock::now());
    nap_until(std::min(run_end, next_pump));
  }
  if (status == 0 && outage.ongoing() && g_signal.load() == 0) {
    std::fprintf(stderr,
                 "teleop-session: recorder: the data lanes to the room were lost %.1f s before "
                 "the end and did not come back\n",
                 outage.lasting_s());
    status = 1;
  }
  progress.end();
  guard.start();
  // At a shared end the robot's end of the open episode (with the leader's verdict) is on its
  // way: it is pumped in rather than the episode closed without one.
  if (status == 0 && recorder->episode_open() && recorder->link_up() &&
      !wait_past_the_end(
          [&] {
            if (auto r = recorder->pump(); !r) return true;
            return !recorder->episode_open() || !recorder->link_up();
          },
          kRecorderVerdictWait))
    std::fprintf(stderr,
                 "teleop-session: recorder: the robot did not end the open episode within %lld s "
                 "of this run's end: it closes without a verdict\n",
                 static_cast<long long>(kRecorderVerdictWait.count()));
  std::string session = recorder->session_dir().value_or("");
  // "left" is the normal end; any other reason marks the recording as failed.
  recorder->close(status == 0 ? "left" : "failed");
  if (say_recording_lost("recorder",
                         failure_before ? failure_before : recorder->recording_failure(), session))
    status = 1;
  const auto closed = recorder->take_closed_episodes();
  if (status != 0 && forget_empty_session(session)) session.clear();
  std::printf("\nsummary\n");
  std::printf("  closed episodes     %zu\n", closed.size() + closed_before);
  if (outage.count() > 0)
    std::printf("  lanes lost          %d times, %.1f s in all\n", outage.count(),
                outage.total_s());
  print_earlier_sessions("recorder", earlier_sessions, rejoins);
  print_session("recorder", session);
  std::fflush(stdout);
  return status;
}

}  // namespace teleop::tools::session
