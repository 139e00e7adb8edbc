// teleop-session: what a role in a room is set up with and prints.

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

// ---------------------------------------------------------------------------
// One role in a room

teleop::SessionConfig room_config(const Options& o, const char* role) {
  teleop::SessionConfig c;
  c.meeting_id = o.room;
  if (auto token = teleop::read_env(teleop::EnvVar::ApiToken)) c.token = std::move(*token);
  c.name = o.name.empty() ? std::string(role) : o.name;
  c.signaling_base_url = o.room_url;
  c.robot_id = o.robot;
  c.loopback = false;
  return c;
}

namespace {

// What one recorded episode folder holds: its rows (lines of its .jsonl files), its
// images and whether it was closed (episode.json written).
struct EpisodeOnDisk {
  std::string id;
  std::uint64_t rows = 0;
  std::uint64_t images = 0;
  bool closed = false;
};

std::vector<EpisodeOnDisk> episodes_on_disk(const fs::path& session) {
  std::vector<EpisodeOnDisk> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(session / "episodes", ec)) {
    if (!entry.is_directory(ec)) continue;
    EpisodeOnDisk e;
    e.id = entry.path().filename().string();
    e.closed = fs::is_regular_file(entry.path() / "episode.json", ec);
    for (auto it = fs::recursive_directory_iterator(entry.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto ext = it->path().extension();
      if (ext == ".jpg") {
        ++e.images;
      } else if (ext == ".jsonl") {
        std::FILE* f = std::fopen(it->path().c_str(), "rb");
        if (f == nullptr) continue;
        // Read in blocks: a byte at a time costs the summary a noticeable part of the exit.
        char block[1 << 16];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
          e.rows += static_cast<std::uint64_t>(std::count(block, block + n, '\n'));
        std::fclose(f);
      }
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const EpisodeOnDisk& a, const EpisodeOnDisk& b) { return a.id < b.id; });
  return out;
}

}  // namespace

void print_wind_down(const WindDownGuard& guard) {
  if (const auto s = guard.seconds_so_far())
    std::printf("  wind-down           %.2f s from the run's end to out of the room\n", *s);
}

void print_session(const char* who, const std::string& dir) {
  std::printf("  %-8s session    %s\n", who, dir.empty() ? "(not recorded)" : dir.c_str());
  if (dir.empty()) return;
  const auto episodes = episodes_on_disk(dir);
  std::printf("  %-8s episodes   %zu\n", who, episodes.size());
  for (const auto& e : episodes)
    std::printf("    episodes/%s  rows %llu  images %llu  %s\n", e.id.c_str(),
                static_cast<unsigned long long>(e.rows), static_cast<unsigned long long>(e.images),
                e.closed ? "closed" : "not closed");
}

// Says that the room's media transport has likely not connected, and what to set.
void hint_media_not_connected(const char* what) {
  std::fprintf(stderr,
               "teleop-session: warning: %s after %lld s: the room's media transport has likely "
               "not connected. For a room on this host, or one reached through one network "
               "interface only, set TELEOP_ICE_ADDRESSES to the local address to use (for "
               "example TELEOP_ICE_ADDRESSES=127.0.0.1)\n",
               what, static_cast<long long>(kMediaHintAfter.count()));
  std::fflush(stderr);
}

// One of the leader's counters (0 when it has none by that name).
std::uint64_t counter_of(teleop::LeaderHandle& leader, const char* key) {
  const auto counters = leader.counters();
  const auto it = counters.find(key);
  return it == counters.end() ? 0 : it->second;
}

// When a room role's run started: its end less its --seconds.
Clock::time_point started_at(Clock::time_point run_end, const Options& o) {
  return run_end -
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
}

// The follower role's status line. The room names peers by id only: the lease holder is
// shown by its id, shortened.
std::string follower_status(ArmStatus& arm, teleop::FollowerHandle& follower, std::uint64_t ticks,
                            std::uint64_t writes, Clock::time_point now, Clock::time_point run_end,
                            const Options& o) {
  auto items = arm.items(follower, ticks, writes, now);
  const auto holder = follower.lease_holder();
  items.emplace_back("control", holder ? "peer " + holder->substr(0, 8) : "none");
  return teleop::tools::status_text({.elapsed_s = seconds_between(started_at(run_end, o), now),
                                     .total_s = o.seconds,
                                     .items = std::move(items)});
}

// The robot's states the recorder has heard: each made a row, or was let go between
// episodes or for want of a time.
std::uint64_t states_heard(teleop::RecorderHandle& recorder) {
  const auto stats = teleop::Json::parse(recorder.stats(), nullptr, false);
  std::uint64_t n = 0;
  if (!stats.is_object()) return n;
  for (const char* key : {"observationsWritten", "obsDroppedBetweenEpisodes", "obsDroppedNoTime"})
    if (const auto it = stats.find(key); it != stats.end() && it->is_number_unsigned())
      n += it->get<std::uint64_t>();
  return n;
}

std::string RecorderStatus::text(teleop::RecorderHandle& recorder, Clock::time_point now,
                                 Clock::time_point run_end, const Options& o) {
  const char* state = "?";
  switch (recorder.state()) {
    case teleop::RecorderStateFfi::Idle:
      state = "idle";
      break;
    case teleop::RecorderStateFfi::Running:
      state = "running";
      break;
    case teleop::RecorderStateFfi::Completed:
      state = "completed";
      break;
    case teleop::RecorderStateFfi::Failed:
      state = "failed";
      break;
  }
  return teleop::tools::status_text(
      {.elapsed_s = seconds_between(started_at(run_end, o), now),
       .total_s = o.seconds,
       .items = {{"state", state},
                 {"states", teleop::tools::count_text(state_rate,
                                                      states_before + states_heard(recorder), now)},
                 {"session", recorder.session_id().value_or("none")}}});
}

}  // namespace teleop::tools::session
