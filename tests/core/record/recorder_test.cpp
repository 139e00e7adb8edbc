#include "core/record/recorder.hpp"
#include "core/record/recorder_shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/log.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_names.hpp"

namespace teleop::recorder_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::threads_named;

constexpr double kT0 = 1700000000.0;

// ---------------------------------------------------------------------------
// Helpers

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Json parse(const std::string& text) {
  auto r = read_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Json();
}

// Waits (generously) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

RobotDescriptor arm_descriptor() { return testing::two_joint_arm("so100-a", "so100"); }

EpisodeRecorderConfig config_in(const fs::path& root) {
  EpisodeRecorderConfig c;
  c.root = root;
  return c;
}

EpisodeRecorder start_in(const fs::path& root, std::optional<std::string> session = "s1",
                         EpisodeRecorderConfig config = {}) {
  config.root = root;
  auto r =
      EpisodeRecorder::start(config, arm_descriptor(), SafetyConfig{}, std::move(session), kT0);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}

// start_in with the images encoded on `encoders` threads, the writer's own among them.
EpisodeRecorder start_with_encoders(const fs::path& root, std::uint32_t encoders) {
  EpisodeRecorderConfig config;
  config.image_encoders = encoders;
  return start_in(root, "s1", config);
}

ObservationRow obs_row(std::uint64_t oid, double capture_ts_ms, double skew = 0.0) {
  ObservationRow r;
  r.oid = oid;
  r.capture_mono = 12.5;
  r.capture_ts = capture_ts_ms;
  r.state_seq = 9;
  r.joint_s = 12.25;
  r.skew_ms = skew;
  r.frames.emplace("front", FrameStamp{42, 12.5, capture_ts_ms});
  return r;
}

StateRow st_row(std::uint32_t seq) {
  StateRow r;
  r.state_seq = seq;
  r.ts = 1700000000500.0;
  r.mono = 12.5;
  r.safe_state = "active";
  r.lease_holder = "op-1";
  r.applied_seq = 3;
  r.command_id = 11;
  r.joints = {{"j1", 0.1}, {"j2", -0.25}};
  return r;
}

AppliedRow applied(std::int32_t seq) {
  AppliedRow r;
  r.applied_seq = seq;
  r.applied_mono = 12.5;
  r.applied_ts = 1700000000501.0;
  r.staleness_ms = 1.5;
  r.write_ok = true;
  r.action = {{"j1", 0.1}, {"j2", 0.2}};
  r.target = {{"j1", 0.1}, {"j2", 0.3}};
  return r;
}

ImageRow image(std::string label, std::uint32_t frame, std::size_t size = 16) {
  ImageRow r;
  r.label = std::move(label);
  r.frame_id = frame;
  r.jpeg.resize(size);
  for (std::size_t i = 0; i < size; ++i) r.jpeg[i] = static_cast<std::uint8_t>(i * 7 + frame);
  return r;
}

// Blocks the writer thread: the next image it writes opens a named pipe (in place
// of its temporary file), which waits for a reader. Release lets it go on.
class WriterStall {
 public:
  ~WriterStall() { release(); }

  // Needs an open episode and an idle writer. Returns once the writer has taken
  // the stalling image. A writer that stores images itself (image_encoders 1) then
  // takes nothing else until released; with helpers, a helper holds the image and the
  // writer waits for it before any message that is not a row and before it idles.
  void arm(EpisodeRecorder& r) {
    const fs::path folder = *r.episode_dir() / "cam_stall";
    fs::create_directories(folder);
    fifo_ = folder / "00000001.jpg.tmp";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    r.record_image(image("stall", 1, 3));
    ASSERT_TRUE(eventually([&] {
      const RecorderCounters c = r.counters();
      return c.queue_depth == 0 && c.image_queue_depth == 0;
    }));
    armed_ = true;
  }

  void release() {
    if (!armed_) return;
    armed_ = false;
    const int fd = ::open(fifo_.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path fifo_;
  bool armed_ = false;
};

// ---------------------------------------------------------------------------
// Names and ids

TEST(RecorderIds, SessionIdFromTime) {
  const struct {
    double now;
    const char* id;
  } cases[] = {
      {1700000000.75, "20231114-221320"},
      {0.0, "19700101-000000"},
      {-5.0, "19700101-000000"},
      {std::numeric_limits<double>::quiet_NaN(), "19700101-000000"},
      {-std::numeric_limits<double>::infinity(), "19700101-000000"},
      {951782400.0, "20000229-000000"},  // leap day of a 400-year year
      {951868799.0, "20000229-235959"},
      {253402300799.0, "99991231-235959"},
      {253402300800.0, "100000101-000000"},  // a fifth year digit is kept
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_time(c.now), c.id) << c.now;
  // Saturates instead of overflowing.
  const std::string far = session_id_from_time(std::numeric_limits<double>::infinity());
  EXPECT_EQ(far, session_id_from_time(1e300));
  EXPECT_GT(far.size(), 15u);
}

TEST(RecorderIds, EpisodeIdFor) {
  EXPECT_EQ(episode_id_for("20231114-221320", 1, 1700000000.75), "9fd43525");
  EXPECT_EQ(episode_id_for("20231114-221320", 2, 1700000000.75), "b4d05fb6");
  EXPECT_EQ(episode_id_for("", 1, 0.0), "74c845d5");
}

TEST(RecorderIds, PathComponentRule) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"ep-1", true},
      {"20231114-221320", true},
      {"épaule", true},
      {"a.b", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"/abs", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) {
    const auto r = check_path_component(c.text, "episode id");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, RecorderError::Kind::InvalidInput);
      EXPECT_THAT(r.error().message(), HasSubstr("episode id"));
      // The offending text is quoted with its control characters escaped.
      EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Manifest

TEST(RecorderManifest, GoldenTextWithDefaultSafety) {
  std::string text;
  ASSERT_TRUE(write_session_manifest(
                  text, session_manifest("s1", arm_descriptor(), SafetyConfig{}, 30, 1700000000.75))
                  .ok());
  EXPECT_EQ(text, R"({
  "session_id": "s1",
  "created_at": 1700000000.75,
  "wire_version": 2,
  "schema": "teleop-staging/3",
  "labels": "v1",
  "robot": {
    "robot_id": "so100-a",
    "profile": "so100",
    "control_hz": 200,
    "schema_hash": "ca410c6b",
    "groups": [
      {
        "name": "arm",
        "names": [
          "j1",
          "j2"
        ],
        "space": "position",
        "units": "rad"
      }
    ]
  },
  "safety": {
    "watchdog_timeout_s": 0.5,
    "max_staleness_ms": 100.0,
    "slew": 0.75,
    "slew_resolved": {
      "j1": {
        "limit": 0.75,
        "units": "rad"
      },
      "j2": {
        "limit": 0.75,
        "units": "rad"
      }
    },
    "on_starvation": "hold",
    "resume_requires_reclaim": false
  },
  "dataset_fps": 30,
  "clocks": {
    "capture_ts": "wall clock ms on the follower",
    "capture_mono": "perf_counter seconds on the follower",
    "note": "all timestamps in this session share one machine's clocks; no cross-machine timestamps are recorded"
  },
  "writer": {
    "version": "0.0.1-beta.5",
    "build": "dev"
  }
})");
}

TEST(RecorderManifest, PerJointSlewResolvedByNameOrder) {
  RobotDescriptor d = arm_descriptor();
  d.groups = {Group{"arm", {"j2", "j1"}, Space::Position, Units::Deg},
              Group{"grip", {"g"}, Space::Position, Units::Normalized}};
  SafetyConfig s;
  s.slew = Slew::per_joint({{"j2", 1.5}, {"g", std::numeric_limits<double>::quiet_NaN()}});
  s.on_starvation = FailsafeAction::TorqueOff;
  s.resume_requires_reclaim = true;
  const OrderedJson m = session_manifest("s", d, s, 15, 1.0);
  EXPECT_EQ(write_json(m["safety"]["slew"]), R"({"g":null,"j2":1.5})");
  EXPECT_EQ(write_json(m["safety"]["slew_resolved"]),
            R"({"g":{"limit":null,"units":"norm"},"j1":{"limit":5.0,"units":"deg"},)"
            R"("j2":{"limit":1.5,"units":"deg"}})");
  EXPECT_EQ(write_json(m["robot"]["groups"][0]["names"]), R"(["j2","j1"])");
  EXPECT_EQ(m["safety"]["on_starvation"], "torque_off");
  EXPECT_EQ(m["safety"]["resume_requires_reclaim"], true);
  EXPECT_FALSE(m["safety"].contains("require_deadman"));
  EXPECT_EQ(m["dataset_fps"], 15);

  s.slew = Slew::per_joint({});
  EXPECT_EQ(
      write_json(session_manifest("s", d, s, 15, 1.0)["safety"]["slew_resolved"]["j1"]["limit"]),
      "5.0");
}

// ---------------------------------------------------------------------------
// Row lines

TEST(RecorderRows, GoldenLines) {
  CommandRow cmd;
  cmd.command_id = 7;
  cmd.seq = 3;
  cmd.sent_ts = 1700000000000.5;
  cmd.recv_mono = 12.25;
  cmd.staleness_ms = 4.0;
  cmd.one_way_ms = std::numeric_limits<double>::quiet_NaN();
  cmd.lease = "0000abcd";

  AppliedRow plain = applied(-1);
  plain.action["j2"] = std::numeric_limits<double>::infinity();
  AppliedRow chunk = applied(12);
  chunk.command_id = 5;
  chunk.observation_id = 4;
  chunk.observation_id_local = 3;
  chunk.obs_to_applied_ms = 20.5;
  chunk.write_ok = false;
  chunk.chunk_row = 2;
  chunk.limits = {LimitHit{"j2", 0.3, 0.2, "slew"}, LimitHit{"j1", 9.0, 3.14, "position"}};

  ActionRow with{5, "interp", 33.333, JointMap{{"j1", 0.1235}}};
  ActionRow without{6, "none", 0.0, std::nullopt};

  ShadowCommandRow shadow;
  shadow.sender = "op \"1\"";
  shadow.seq = 9;
  shadow.observation_id = 4;
  shadow.sent_ts = 1.5;
  shadow.recv_mono = 2.0;
  shadow.target = {0.5, std::numeric_limits<double>::quiet_NaN()};

  const struct {
    std::string line;
    const char* golden;
  } cases[] = {
      {command_row_line(cmd),
       R"({"command_id":7,"seq":3,"observation_id":null,"sent_ts":1700000000000.5,"recv_mono":12.25,)"
       R"("staleness_ms":4.0,"one_way_ms":null,"lease":"0000abcd"})"},
      {command_row_line(CommandRow{}),
       R"({"command_id":null,"seq":0,"observation_id":null,"sent_ts":0.0,"recv_mono":0.0,)"
       R"("staleness_ms":0.0,"one_way_ms":0.0,"lease":null})"},
      {applied_row_line(plain),
       R"({"applied_seq":-1,"applied_mono":12.5,"applied_ts":1700000000501.0,"command_id":null,)"
       R"("observation_id":null,"observation_id_local":null,"obs_to_applied_ms":null,"staleness_ms":1.5,)"
       R"("write_ok":true,"action":{"j1":0.1,"j2":null},"target":{"j1":0.1,"j2":0.3},"limits":[]})"},
      {applied_row_line(chunk),
       R"({"applied_seq":12,"applied_mono":12.5,"applied_ts":1700000000501.0,"command_id":5,)"
       R"("observation_id":4,"observation_id_local":3,"obs_to_applied_ms":20.5,"staleness_ms":1.5,)"
       R"("write_ok":false,"chunk_row":2,"action":{"j1":0.1,"j2":0.2},"target":{"j1":0.1,"j2":0.3},)"
       R"("limits":[{"joint":"j2","requested":0.3,"applied":0.2,"rule":"slew"},)"
       R"({"joint":"j1","requested":9.0,"applied":3.14,"rule":"position"}]})"},
      {action_row_line(with), R"({"oid":5,"kind":"interp","dt_ms":33.333,"action":{"j1":0.1235}})"},
      {action_row_line(without), R"({"oid":6,"kind":"none","dt_ms":0.0})"},
      {shadow_command_row_line(shadow),
       R"({"sender":"op \"1\"","command_id":null,"seq":9,"observation_id":4,"sent_ts":1.5,)"
       R"("recv_mono":2.0,"target":[0.5,null]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.golden);
    EXPECT_TRUE(read_json(c.line).ok()) << c.line;
  }
}

// ---------------------------------------------------------------------------
// A whole session, written and read back

TEST(RecorderSession, FullSessionReadsBack) {
  TempDir tmp;
  fs::path session;
  {
    EpisodeRecorder rec = start_in(tmp.path());
    session = rec.session_dir();
    EXPECT_EQ(session, tmp.path() / "s1");
    rec.record_event("note", Json(3), kT0 + 0.5);  // not an object: only kind and ts

    auto id = rec.start_episode("pick", std::string("ep-1"), 5, kT0 + 1.0);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id.value(), "ep-1");

    rec.record_observation(obs_row(5, 1700000001500.0, 12.5), st_row(9));
    CommandRow cmd;
    cmd.command_id = 11;
    cmd.seq = 3;
    cmd.observation_id = 5;
    cmd.sent_ts = 1700000001490.0;
    cmd.recv_mono = 12.4;
    cmd.staleness_ms = 2.0;
    cmd.one_way_ms = 1.0;
    cmd.lease = "0000abcd";
    rec.record_command(cmd);
    rec.record_applied(applied(3));
    rec.record_action(ActionRow{5, "hold", 33.333, JointMap{{"j1", 0.1}}});
    rec.record_observation(obs_row(6, 1700000001533.0, 3.0), st_row(10));
    rec.record_image(image("front", 7, 4096));
    rec.record_shadow_command(ShadowCommandRow{"op-2", std::nullopt, 4, 5, 1.5, 2.0, {0.5, 0.25}});
    Json metrics = Json::object();
    metrics["ts"] = 99.0;
    metrics["stats"] = Json::array();
    rec.record_metrics(std::move(metrics), kT0 + 1.5);
    rec.end_episode(true, kT0 + 2.0);
    rec.stop(kT0 + 3.0);
    const RecorderCounters c = rec.counters();
    EXPECT_EQ(c.rows_written, 7u);  // 2 observations, 2 states, command, applied, action
    EXPECT_EQ(c.write_errors, 0u);
  }

  const fs::path ep = session / "episodes" / "ep-1";
  const std::string manifest = read_file(session / "manifest.json");
  EXPECT_EQ(read_file(ep / "manifest.json"), manifest);
  const Json m = parse(manifest);
  EXPECT_EQ(m["schema"], "teleop-staging/3");
  EXPECT_EQ(m["robot"]["schema_hash"], "ca410c6b");
  EXPECT_EQ(m["created_at"], kT0);

  EXPECT_THAT(
      read_lines(ep / "observations.jsonl"),
      ElementsAre(R"({"oid":5,"capture_mono":12.5,"capture_ts":1700000001500.0,"state_seq":9,)"
                  R"("video_pts":null,"joint_s":12.25,"skew_ms":12.5,"frames":{"front":)"
                  R"({"frame_id":42,"capture_mono":12.5,"capture_ts":1700000001500.0}}})",
                  R"({"oid":6,"capture_mono":12.5,"capture_ts":1700000001533.0,"state_seq":9,)"
                  R"("video_pts":null,"joint_s":12.25,"skew_ms":3.0,"frames":{"front":)"
                  R"({"frame_id":42,"capture_mono":12.5,"capture_ts":1700000001533.0}}})"));
  EXPECT_THAT(
      read_lines(ep / "states.jsonl"),
      ElementsAre(R"({"state_seq":9,"ts":1700000000500.0,"mono":12.5,"safe_state":"active",)"
                  R"("reason":null,"lease_holder":"op-1","applied_seq":3,"command_id":11,)"
                  R"("joints":{"j1":0.1,"j2":-0.25},"load":{},"temp_c":{}})",
                  R"({"state_seq":10,"ts":1700000000500.0,"mono":12.5,"safe_state":"active",)"
                  R"("reason":null,"lease_holder":"op-1","applied_seq":3,"command_id":11,)"
                  R"("joints":{"j1":0.1,"j2":-0.25},"load":{},"temp_c":{}})"));
  EXPECT_THAT(
      read_lines(ep / "commands.jsonl"),
      ElementsAre(R"({"command_id":11,"seq":3,"observation_id":5,"sent_ts":1700000001490.0,)"
                  R"("recv_mono":12.4,"staleness_ms":2.0,"one_way_ms":1.0,"lease":"0000abcd"})"));
  EXPECT_THAT(
      read_lines(ep / "applied.jsonl"),
      ElementsAre(R"({"applied_seq":3,"applied_mono":12.5,"applied_ts":1700000000501.0,)"
                  R"("command_id":null,"observation_id":null,"observation_id_local":null,)"
                  R"("obs_to_applied_ms":null,"staleness_ms":1.5,"write_ok":true,)"
                  R"("action":{"j1":0.1,"j2":0.2},"target":{"j1":0.1,"j2":0.3},"limits":[]})"));
  EXPECT_THAT(read_lines(ep / "actions.jsonl"),
              ElementsAre(R"({"oid":5,"kind":"hold","dt_ms":33.333,"action":{"j1":0.1}})"));
  EXPECT_THAT(read_lines(ep / "shadow-commands.jsonl"),
              ElementsAre(R"({"sender":"op-2","command_id":null,"seq":4,"observation_id":5,)"
                          R"("sent_ts":1.5,"recv_mono":2.0,"target":[0.5,0.25]})"));
  const ImageRow img = image("front", 7, 4096);
  EXPECT_EQ(read_file(ep / "cam_front" / "00000007.jpg"),
            std::string(img.jpeg.begin(), img.jpeg.end()));

  EXPECT_EQ(read_file(ep / "episode.json"), R"({
  "episode_id": "ep-1",
  "task": "pick",
  "started_at": 1700000001.5,
  "ended_at": 1700000001.533,
  "start_oid": 5,
  "end_oid": null,
  "first_oid": 5,
  "last_oid": 6,
  "success": true,
  "counts": {
    "actions": 1,
    "applied": 1,
    "commands": 1,
    "images": 1,
    "observations": 2,
    "states": 2
  },
  "dropped": {
    "actions": 0,
    "applied": 0,
    "commands": 0,
    "images": 0,
    "observations": 0,
    "orphan_labels": 0,
    "orphan_rows": 0,
    "states": 0,
    "structure": 0,
    "unlabeled": 1
  },
  "camera_skew_ms_max": 12.5,
  "images_per_label": {
    "front": 1
  }
})");

  EXPECT_THAT(
      read_lines(session / "events.jsonl"),
      ElementsAre(
          R"({"kind":"note","ts":1700000000.5})",
          R"({"episode":"ep-1","kind":"episode_start","oid":5,"task":"pick","ts":1700000001.0})",
          R"({"episode":"ep-1","kind":"episode_end","observations":2,"oid":6,"success":true,)"
          R"("ts":1700000002.0})"));
  EXPECT_THAT(read_lines(session / "metrics.jsonl"), ElementsAre(R"({"stats":[],"ts":99.0})"));
}

// ---------------------------------------------------------------------------
// Episodes

TEST(RecorderEpisodes, EndWithoutEpisodeDoesNothing) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  rec.end_episode(false, kT0);
  rec.stop(kT0);
  EXPECT_EQ(read_file(rec.session_dir() / "events.jsonl"), "");
  EXPECT_TRUE(fs::is_empty(rec.session_dir() / "episodes"));
}

TEST(RecorderEpisodes, RestartClosesPreviousFirstAndMintsIds) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path(), "20231114-221320");
  auto first = rec.start_episode("a", std::nullopt, std::nullopt, 1700000000.75);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "9fd43525");  // the first minted id uses episode number 1
  auto second = rec.start_episode("b", std::nullopt, std::nullopt, 1700000000.75);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "b4d05fb6");
  EXPECT_EQ(rec.episode_number(), 2u);
  rec.stop(1700000001.0);

  const std::vector<std::string> events = read_lines(rec.session_dir() / "events.jsonl");
  ASSERT_EQ(events.size(), 4u);
  const Json e0 = parse(events[0]), e1 = parse(events[1]), e2 = parse(events[2]),
             e3 = parse(events[3]);
  EXPECT_EQ(e0["kind"], "episode_start");
  EXPECT_EQ(e1["kind"], "episode_end");
  EXPECT_EQ(e1["episode"], "9fd43525");
  EXPECT_TRUE(e1["success"].is_null());
  EXPECT_EQ(e2["kind"], "episode_start");
  EXPECT_EQ(e2["episode"], "b4d05fb6");
  EXPECT_EQ(e3["kind"], "episode_end");  // closed by stop

  const fs::path episodes = rec.session_dir() / "episodes";
  for (const char* id : {"9fd43525", "b4d05fb6"}) {
    const Json summary = parse(read_file(episodes / id / "episode.json"));
    EXPECT_TRUE(summary["success"].is_null());
  }
}

TEST(RecorderEpisodes, EpisodeWithoutObservationsUsesCallTimes) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0 + 1.25).ok());
  EXPECT_EQ(rec.episode_span(kT0 + 9.0), std::make_pair(kT0 + 1.25, kT0 + 9.0));
  rec.end_episode(false, kT0 + 2.5);
  rec.stop(kT0 + 3.0);
  const Json s = parse(read_file(rec.session_dir() / "episodes" / "e" / "episode.json"));
  EXPECT_EQ(s["started_at"], kT0 + 1.25);
  EXPECT_EQ(s["ended_at"], kT0 + 2.5);
  EXPECT_TRUE(s["first_oid"].is_null());
  EXPECT_TRUE(s["last_oid"].is_null());
  EXPECT_TRUE(s["start_oid"].is_null());
  EXPECT_EQ(s["success"], false);
  const std::vector<std::string> events = read_lines(rec.session_dir() / "events.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            R"({"episode":"e","kind":"episode_end","observations":0,"oid":null,"success":false,)"
            R"("ts":1700000002.5})");
}

TEST(RecorderEpisodes, UnlabeledObservationsAndEndOid) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), 10, kT0).ok());
  rec.record_observation(obs_row(10, 1.0), st_row(1));
  rec.record_observation(obs_row(11, 2.0), st_row(2));
  rec.set_end_oid(11);
  rec.end_episode(true, kT0 + 1);
  EXPECT_EQ(rec.dropped().at("unlabeled"), 2u);  // kept after the end
  EXPECT_EQ(rec.counts().at("observations"), 2u);
  rec.stop(kT0 + 2);
  const Json s = parse(read_file(rec.session_dir() / "episodes" / "e" / "episode.json"));
  EXPECT_EQ(s["dropped"]["unlabeled"], 2);
  EXPECT_EQ(s["end_oid"], 11);
  EXPECT_EQ(s["start_oid"], 10);
}

TEST(RecorderEpisodes, FailedFolderStillClosesPreviousAndCountsNumber) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("first"), std::nullopt, kT0).ok());
  // A plain file where the episode folder would go.
  std::ofstream(rec.session_dir() / "episodes" / "blocked") << "x";
  auto r = rec.start_episode("t", std::string("blocked"), std::nullopt, kT0 + 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RecorderError::Kind::Io);
  EXPECT_FALSE(rec.episode_open());
  EXPECT_EQ(rec.episode_number(), 2u);
  rec.stop(kT0 + 2);
  EXPECT_TRUE(fs::exists(rec.session_dir() / "episodes" / "first" / "episode.json"));
  EXPECT_EQ(read_lines(rec.session_dir() / "events.jsonl").size(), 2u);  // start and end of "first"
}

TEST(RecorderEpisodes, ReusedEpisodeIdIsRefusedAndNothingIsOverwritten) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("ep"), std::nullopt, kT0).ok());
  rec.record_applied(applied(1));
  rec.end_episode(true, kT0 + 1);
  // Make sure the first episode is on disk before trying again.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(rec.session_dir() / "episodes" / "ep" / "episode.json"); }));
  const std::string summary = read_file(rec.session_dir() / "episodes" / "ep" / "episode.json");

  auto again = rec.start_episode("t2", std::string("ep"), std::nullopt, kT0 + 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, RecorderError::Kind::AlreadyExists);
  EXPECT_THAT(again.error().message(), HasSubstr("already holds data"));
  EXPECT_FALSE(rec.episode_open());
  rec.record_applied(applied(2));  // no episode: leaves no trace
  rec.stop(kT0 + 3);

  const fs::path ep = rec.session_dir() / "episodes" / "ep";
  EXPECT_EQ(read_file(ep / "episode.json"), summary);
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 1u);

  // An empty folder that already exists is fine.
  TempDir tmp2;
  EpisodeRecorder rec2 = start_in(tmp2.path());
  fs::create_directories(rec2.session_dir() / "episodes" / "empty");
  EXPECT_TRUE(rec2.start_episode("t", std::string("empty"), std::nullopt, kT0).ok());
}

TEST(RecorderEpisodes, CraftedNamesNeverLeaveTheSession) {
  const std::string crafted[] = {"",           ".",        "..",   "../escape",
                                 "a/b",        "/tmp/abs", "a\\b", std::string("nul\0x", 5),
                                 "line\nbreak"};
  for (const std::string& name : crafted) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // Session id.
    auto bad = EpisodeRecorder::start(config_in(root), arm_descriptor(), SafetyConfig{}, name, kT0);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().kind, RecorderError::Kind::InvalidInput);
    EXPECT_FALSE(fs::exists(root));

    EpisodeRecorder rec = start_in(root);
    // Episode id.
    auto ep = rec.start_episode("t", name, std::nullopt, kT0);
    ASSERT_FALSE(ep.ok()) << name;
    EXPECT_EQ(ep.error().kind, RecorderError::Kind::InvalidInput);
    EXPECT_FALSE(rec.episode_open());
    // Camera label.
    ASSERT_TRUE(rec.start_episode("t", std::string("ok"), std::nullopt, kT0).ok());
    rec.record_image(image(name, 1));
    EXPECT_EQ(rec.dropped().at("images"), 1u) << name;
    EXPECT_EQ(rec.counts().at("images"), 0u);
    rec.stop(kT0 + 1);

    // Only the session folder exists under the temporary folder.
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path());
    EXPECT_THAT(top, ElementsAre(root));
    std::vector<std::string> in_episode;
    for (const auto& e : fs::directory_iterator(rec.session_dir() / "episodes" / "ok"))
      in_episode.push_back(e.path().filename().string());
    std::sort(in_episode.begin(), in_episode.end());
    EXPECT_THAT(in_episode,
                ElementsAre("actions.jsonl", "applied.jsonl", "commands.jsonl", "episode.json",
                            "manifest.json", "observations.jsonl", "states.jsonl"));
  }
}

TEST(RecorderEpisodes, WriterLossesStayWithTheirEpisode) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("one"), std::nullopt, kT0).ok());
  // A file where the camera folder would go makes the image write fail.
  std::ofstream(*rec.episode_dir() / "cam_front") << "x";
  rec.record_image(image("front", 1));
  ASSERT_TRUE(eventually([&] { return rec.dropped_snapshot().at("images") == 1; }));
  EXPECT_EQ(rec.dropped().at("images"), 0u);  // the stored map is not changed
  ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 1).ok());
  EXPECT_EQ(rec.dropped_snapshot().at("images"), 0u);
  rec.stop(kT0 + 2);
  const fs::path episodes = rec.session_dir() / "episodes";
  EXPECT_EQ(parse(read_file(episodes / "one" / "episode.json"))["dropped"]["images"], 1);
  EXPECT_EQ(parse(read_file(episodes / "two" / "episode.json"))["dropped"]["images"], 0);
}

TEST(RecorderEpisodes, ImagesEncodedOnTheWriterThread) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_elsewhere{false};
  rec.record_image_encoded("front", 3, [&]() -> std::optional<std::vector<std::uint8_t>> {
    ran_elsewhere = std::this_thread::get_id() != caller;
    return std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
  });
  rec.record_image_encoded(
      "front", 3, [] { return std::optional<std::vector<std::uint8_t>>{}; });  // same id: skipped
  rec.record_image_encoded(
      "wrist", 4, [] { return std::optional<std::vector<std::uint8_t>>{}; });  // encoder fails
  rec.record_image_encoded(
      "wrist", 5, []() -> std::optional<std::vector<std::uint8_t>> { throw std::bad_alloc(); });
  EXPECT_EQ(rec.counts().at("images"), 3u);
  ASSERT_TRUE(eventually([&] { return rec.dropped_snapshot().at("images") == 2; }));
  // Encoding failures reach the counters the host reads.
  EXPECT_EQ(rec.counters().image_faults, 2u);
  rec.stop(kT0 + 1);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_TRUE(ran_elsewhere.load());
  EXPECT_EQ(read_file(ep / "cam_front" / "00000003.jpg"), std::string("\xFF\xD8\xFF\xD9"));
  EXPECT_FALSE(fs::exists(ep / "cam_wrist" / "00000004.jpg"));
  const Json summary = parse(read_file(ep / "episode.json"));
  EXPECT_EQ(summary["dropped"]["images"], 2);
  // A closed episode counts the images that reached the disk, not those queued.
  EXPECT_EQ(summary["counts"]["images"], 1);
  EXPECT_EQ(summary["images_per_label"]["front"], 1);
  EXPECT_EQ(summary["images_per_label"]["wrist"], 0);
  EXPECT_EQ(rec.counts().at("images"), 1u);
  EXPECT_EQ(rec.counters().image_faults, 2u);
}

// Every image handed over is written byte for byte and counted, whether the writer
// encodes alone or with helpers.
TEST(RecorderEpisodes, EveryEncodedImageIsWrittenAndCounted) {
  for (const std::uint32_t encoders : {1u, 3u}) {
    SCOPED_TRACE(encoders);
    TempDir tmp;
    EpisodeRecorder rec = start_with_encoders(tmp.path(), encoders);
    ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
    const char* const labels[] = {"front", "wrist", "top"};
    const auto bytes_of = [](int label, std::uint32_t frame) {
      std::vector<std::uint8_t> b(1000 + static_cast<std::size_t>(frame) * 7 + label);
      for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + frame * 3 + static_cast<std::size_t>(label));
      return b;
    };
    constexpr std::uint32_t kFrames = 40;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      for (int l = 0; l < 3; ++l) {
        rec.record_image_encoded(labels[l], f, [&bytes_of, l, f] {
          return std::optional<std::vector<std::uint8_t>>(bytes_of(l, f));
        });
      }
      if (f % 10 == 9) {
        // Give the writer time to take what is queued: nothing is refused for room.
        ASSERT_TRUE(eventually([&] { return rec.counters().image_queue_depth == 0; }));
      }
    }
    rec.stop(kT0 + 1);
    const fs::path ep = rec.session_dir() / "episodes" / "e";
    for (int l = 0; l < 3; ++l) {
      for (std::uint32_t f = 0; f < kFrames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "%08u.jpg", f);
        const auto want = bytes_of(l, f);
        ASSERT_EQ(read_file(ep / (std::string("cam_") + labels[l]) / name),
                  std::string(want.begin(), want.end()))
            << labels[l] << " " << f;
      }
    }
    const Json summary = parse(read_file(ep / "episode.json"));
    EXPECT_EQ(summary["counts"]["images"], 3 * kFrames);
    EXPECT_EQ(summary["dropped"]["images"], 0);
    for (const char* label : labels) EXPECT_EQ(summary["images_per_label"][label], kFrames);
    EXPECT_EQ(rec.counters().image_faults, 0u);
  }
}

// Images that wait together are encoded side by side on helper threads; a failure among
// them is counted for that image alone, and the helpers end with the writer.
TEST(RecorderEpisodes, ImagesWaitingTogetherAreEncodedSideBySide) {
  TempDir tmp;
  EpisodeRecorder rec = start_with_encoders(tmp.path(), 3);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false;
  bool gate_open = false;
  int at_rendezvous = 0;
  std::set<std::thread::id> encoder_threads;
  // The first image holds the writer until the others are queued behind it.
  rec.record_image_encoded("front", 1, [&]() -> Bytes {
    std::unique_lock lock(mu);
    first_running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
    return std::vector<std::uint8_t>{1};
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_running; }));
  }
  // Each of the next three returns only once all three are running at once.
  const auto side_by_side = [&](bool fails) {
    return [&, fails]() -> Bytes {
      std::unique_lock lock(mu);
      encoder_threads.insert(std::this_thread::get_id());
      ++at_rendezvous;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return at_rendezvous >= 3; }))
        return std::nullopt;
      if (fails) return std::nullopt;
      return std::vector<std::uint8_t>{2};
    };
  };
  rec.record_image_encoded("front", 2, side_by_side(false));
  rec.record_image_encoded("wrist", 2, side_by_side(true));
  rec.record_image_encoded("top", 2, side_by_side(false));
  {
    std::lock_guard lock(mu);
    gate_open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return threads_named("teleop-rec-jpeg") == 2; }));
  rec.stop(kT0 + 1);
  EXPECT_EQ(threads_named("teleop-rec-jpeg"), 0);
  EXPECT_EQ(at_rendezvous, 3);
  EXPECT_EQ(encoder_threads.size(), 3u);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_EQ(read_file(ep / "cam_front" / "00000001.jpg"), std::string("\x01"));
  EXPECT_EQ(read_file(ep / "cam_front" / "00000002.jpg"), std::string("\x02"));
  EXPECT_EQ(read_file(ep / "cam_top" / "00000002.jpg"), std::string("\x02"));
  EXPECT_FALSE(fs::exists(ep / "cam_wrist" / "00000002.jpg"));
  const Json summary = parse(read_file(ep / "episode.json"));
  EXPECT_EQ(summary["counts"]["images"], 3);
  EXPECT_EQ(summary["dropped"]["images"], 1);
  EXPECT_EQ(summary["images_per_label"]["wrist"], 0);
  EXPECT_EQ(rec.counters().image_faults, 1u);
}

// ---------------------------------------------------------------------------
// Row streams

TEST(RecorderStreams, RowsOutsideAnEpisodeLeaveNoTrace) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  const auto record_all = [&] {
    rec.record_observation(obs_row(1, 1.0), st_row(1));
    rec.record_command(CommandRow{});
    rec.record_applied(applied(1));
    rec.record_action(ActionRow{1, "none", 0.0, std::nullopt});
    rec.record_shadow_command(ShadowCommandRow{});
    rec.record_image(image("front", 1));
  };
  record_all();
  for (const auto& [name, n] : rec.counts()) EXPECT_EQ(n, 0u) << name;
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  rec.end_episode(std::nullopt, kT0);
  record_all();
  for (const auto& [name, n] : rec.counts()) EXPECT_EQ(n, 0u) << name;
  rec.stop(kT0);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  for (const char* f :
       {"observations.jsonl", "states.jsonl", "commands.jsonl", "applied.jsonl", "actions.jsonl"})
    EXPECT_EQ(fs::file_size(ep / f), 0u) << f;
  EXPECT_FALSE(fs::exists(ep / "shadow-commands.jsonl"));
  EXPECT_FALSE(fs::exists(ep / "cam_front"));
  EXPECT_EQ(rec.counters().rows_written, 0u);
}

TEST(RecorderStreams, ImageDeduplicationPerCamera) {
  const struct {
    std::vector<std::pair<const char*, std::uint32_t>> images;
    std::map<std::string, std::uint64_t, std::less<>> per_label;
    std::vector<std::string> files;
  } cases[] = {
      {{{"a", 7}, {"a", 7}}, {{"a", 1}}, {"cam_a/00000007.jpg"}},
      {{{"a", 7}, {"a", 8}, {"a", 7}}, {{"a", 3}}, {"cam_a/00000007.jpg", "cam_a/00000008.jpg"}},
      {{{"a", 7}, {"b", 7}}, {{"a", 1}, {"b", 1}}, {"cam_a/00000007.jpg", "cam_b/00000007.jpg"}},
      {{{"a", 123456789}}, {{"a", 1}}, {"cam_a/123456789.jpg"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    EpisodeRecorder rec = start_in(tmp.path());
    ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
    for (const auto& [label, frame] : c.images) rec.record_image(image(label, frame));
    EXPECT_EQ(rec.images_per_label(), c.per_label);
    std::uint64_t total = 0;
    for (const auto& [l, n] : c.per_label) total += n;
    EXPECT_EQ(rec.counts().at("images"), total);
    rec.stop(kT0);
    std::vector<std::string> files;
    const fs::path ep = rec.session_dir() / "episodes" / "e";
    for (const auto& e : fs::recursive_directory_iterator(ep)) {
      if (e.path().extension() == ".jpg") files.push_back(fs::relative(e.path(), ep).string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
  }
}

TEST(RecorderStreams, ImagesOffCountsNothing) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.record_images = false;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  rec.record_image(image("front", 1));
  EXPECT_EQ(rec.counts().at("images"), 0u);
  EXPECT_TRUE(rec.images_per_label().empty());
  EXPECT_EQ(rec.counters().image_queue_depth, 0u);
  rec.stop(kT0);
  EXPECT_FALSE(fs::exists(rec.session_dir() / "episodes" / "e" / "cam_front"));
}

TEST(RecorderStreams, LabelsMeetObservationsInEitherOrder) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), 5, kT0).ok());
  // Below the start oid: orphan, no row. Equal: written.
  rec.record_action(ActionRow{4, "none", 0.0, std::nullopt});
  EXPECT_EQ(rec.dropped().at("orphan_labels"), 1u);
  EXPECT_EQ(rec.counts().at("actions"), 0u);

  rec.record_observation(obs_row(5, 1.0), st_row(1));
  EXPECT_TRUE(rec.awaits_label(5));
  rec.record_action(ActionRow{5, "none", 0.0, std::nullopt});
  EXPECT_FALSE(rec.awaits_label(5));

  rec.record_action(ActionRow{6, "none", 0.0, std::nullopt});  // label first
  EXPECT_FALSE(rec.awaits_label(6));
  rec.record_observation(obs_row(6, 2.0), st_row(2));
  EXPECT_FALSE(rec.awaits_label(6));  // the observation found its label

  rec.record_observation(obs_row(7, 3.0), st_row(3));
  EXPECT_TRUE(rec.awaits_label(7));
  EXPECT_EQ(rec.counts().at("actions"), 2u);
  rec.end_episode(true, kT0 + 1);
  EXPECT_EQ(rec.dropped().at("unlabeled"), 1u);  // only 7
  rec.stop(kT0 + 1);
  EXPECT_EQ(read_lines(rec.session_dir() / "episodes" / "e" / "actions.jsonl").size(), 2u);
}

TEST(RecorderStreams, SkewMaximumIgnoresNaN) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  rec.record_observation(obs_row(1, 1.0, 4.0), st_row(1));
  rec.record_observation(obs_row(2, 2.0, std::numeric_limits<double>::quiet_NaN()), st_row(2));
  EXPECT_EQ(rec.camera_skew_ms_max(), 4.0);
  rec.record_observation(obs_row(3, 3.0, 1.23456), st_row(3));
  EXPECT_EQ(rec.camera_skew_ms_max(), 4.0);
  rec.stop(kT0);
  const auto lines = read_lines(rec.session_dir() / "episodes" / "e" / "observations.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr(R"("skew_ms":null)"));
}

TEST(RecorderStreams, EventAndMetricsPayloads) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  Json own = Json::object();
  own["ts"] = 5;
  own["kind"] = "mine";
  own["z"] = Json::array({1, 2});
  rec.record_event("rpc", own, kT0);
  rec.record_event("nan", Json(), std::numeric_limits<double>::quiet_NaN());
  rec.record_metrics(Json("text"), 2.5);
  rec.stop(kT0);
  EXPECT_THAT(read_lines(rec.session_dir() / "events.jsonl"),
              ElementsAre(R"({"kind":"mine","ts":5,"z":[1,2]})", R"({"kind":"nan","ts":null})"));
  EXPECT_THAT(read_lines(rec.session_dir() / "metrics.jsonl"), ElementsAre(R"({"ts":2.5})"));
}

// ---------------------------------------------------------------------------
// Writer thread and queues

TEST(RecorderWriter, TakesAtMost32RowsBetweenImages) {
  RecorderQueues s;
  for (int i = 1; i <= 100; ++i)
    s.row_queue.push_back(recorder_msg::Row{std::to_string(i), "states"});
  for (int i = 1; i <= 3; ++i)
    s.image_queue.push_back(recorder_msg::Image{{}, "c", {}, static_cast<std::uint32_t>(i)});
  std::vector<std::string> order;
  while (auto m = s.take_next()) {
    if (auto* row = std::get_if<recorder_msg::Row>(&*m)) order.push_back(row->line);
    if (auto* img = std::get_if<recorder_msg::Image>(&*m))
      order.push_back("img" + std::to_string(img->frame_id));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 100; ++i) {
    expected.push_back(std::to_string(i));
    if (i % 32 == 0) expected.push_back("img" + std::to_string(i / 32));
  }
  EXPECT_EQ(order, expected);

  // An image whenever the row queue is empty.
  s.image_queue.push_back(recorder_msg::Image{{}, "c", {}, 9});
  auto m = s.take_next();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<recorder_msg::Image>(*m));
}

TEST(RecorderWriter, NamedWriterThreadIsJoinedByStopAndByDestruction) {
  TempDir tmp;
  ASSERT_EQ(threads_named("teleop-recorder"), 0);
  {
    EpisodeRecorder rec = start_in(tmp.path(), "a");
    EXPECT_TRUE(rec.running());
    ASSERT_TRUE(eventually([] { return threads_named("teleop-recorder") == 1; }));
    rec.stop(kT0);
    EXPECT_FALSE(rec.running());
    EXPECT_EQ(threads_named("teleop-recorder"), 0);
    rec.stop(kT0);  // a second stop is harmless
  }
  {
    EpisodeRecorder rec = start_in(tmp.path(), "b");
    ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0 + 1.5).ok());
    for (int i = 0; i < 500; ++i) rec.record_applied(applied(i));
    // Moving keeps one running recorder; the destructor of the moved-to one stops it.
    EpisodeRecorder moved(std::move(rec));
    EXPECT_FALSE(rec.running());
    // The moved-from recorder holds no session: it refuses episodes, writes nothing.
    EXPECT_FALSE(rec.start_episode("t", std::string("x"), std::nullopt, kT0).ok());
    EXPECT_FALSE(fs::exists("episodes"));
    EXPECT_TRUE(moved.episode_open());
  }
  EXPECT_EQ(threads_named("teleop-recorder"), 0);
  // Destruction closed the episode with its start time and wrote every row.
  const fs::path ep = tmp.path() / "b" / "episodes" / "e";
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 500u);
  const Json s = parse(read_file(ep / "episode.json"));
  EXPECT_EQ(s["ended_at"], kT0 + 1.5);
  EXPECT_TRUE(s["success"].is_null());
}

TEST(RecorderWriter, FullRowQueueDropsAndCountsByKind) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 2;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);

  rec.record_observation(obs_row(1, 1.0), st_row(1));  // fills the queue: observation + state
  rec.record_observation(obs_row(2, 2.0), st_row(2));  // both dropped
  rec.record_event("x", Json::object(), kT0);
  rec.record_metrics(Json::object(), kT0);
  rec.record_shadow_command(ShadowCommandRow{});
  rec.record_command(CommandRow{});

  EXPECT_EQ(rec.counts().at("observations"), 2u);  // counted when accepted
  EXPECT_EQ(rec.dropped().at("observations"), 1u);
  EXPECT_EQ(rec.dropped().at("states"), 1u);
  EXPECT_EQ(rec.dropped().at("events"), 1u);
  EXPECT_EQ(rec.dropped().at("metrics"), 1u);
  EXPECT_EQ(rec.dropped().at("commands"), 1u);
  EXPECT_EQ(rec.dropped().size(),
            12u);  // the ten names, "events" and "metrics"; shadow lines are not counted

  const RecorderCounters c = rec.counters();
  EXPECT_EQ(c.queue_depth, 2u);
  const Json report = recorder_stats_report(c, 1.5);
  EXPECT_EQ(report["observationsRecorded"], 2);
  EXPECT_EQ(report["commandsRecorded"], 1);
  EXPECT_EQ(report["rowsDropped"], 5);
  EXPECT_EQ(report["queueDepthCurrent"], 2);
  EXPECT_EQ(report["queueCapacityCurrent"], 2);
  stall.release();
  rec.stop(kT0);
}

// An image stuck on its way to the disk on a helper is waited for: a close does not
// report the episode on disk before it, and once it lands every row and image is there.
TEST(RecorderWriter, ImageStuckOnAHelperIsWaitedForByAClose) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 3;
  cfg.episode_close_wait_s = 0.1;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  for (int i = 0; i < 100; ++i) rec.record_applied(applied(i));
  const auto closed = rec.close_episode(true, kT0 + 1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().os_error, ETIMEDOUT);
  stall.release();
  rec.stop(kT0 + 2);
  EXPECT_EQ(rec.counters().rows_written, 100u);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 100u);
  EXPECT_TRUE(fs::exists(ep / "cam_stall" / "00000001.jpg"));  // the pipe, renamed
  EXPECT_TRUE(fs::exists(ep / "episode.json"));
}

TEST(RecorderWriter, StructureMessageWaitsHalfASecondThenDrops) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 2;
  cfg.episode_close_wait_s = 0.05;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_applied(applied(1));
  rec.record_applied(applied(2));  // queue full

  const auto before = std::chrono::steady_clock::now();
  const auto closed = rec.close_episode(true, kT0 + 1);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().os_error, ENOSPC);
  EXPECT_THAT(closed.error().message(), HasSubstr("the recorder queue stayed full for 0.5 s"));
  EXPECT_EQ(rec.dropped().at("structure"), 1u);
  EXPECT_EQ(rec.dropped().at("events"), 1u);  // the episode_end event found no room either
  stall.release();
  rec.stop(kT0 + 2);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_FALSE(fs::exists(ep / "episode.json"));
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 2u);  // closed at the writer's end
}

TEST(RecorderWriter, StructureMessageGetsRoomOnceTheWriterMovesOn) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 1;
  cfg.episode_close_wait_s = 0.01;  // the close gives up on the stalled writer first
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_applied(applied(1));  // queue full
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stall.release();
  });
  rec.end_episode(true, kT0 + 1);  // waits for room, then queues
  releaser.join();
  EXPECT_EQ(rec.dropped().at("structure"), 0u);
  rec.stop(kT0 + 2);
  EXPECT_TRUE(fs::exists(rec.session_dir() / "episodes" / "e" / "episode.json"));
}

TEST(RecorderWriter, ImageTakenAfterItsEpisodeClosedLandsInThatEpisode) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;           // the stall holds the writer itself
  cfg.episode_close_wait_s = 0.05;  // the close gives up on the stalled writer
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("one"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_image(image("front", 3));
  ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 1).ok());
  rec.record_image(image("front", 3));  // a new episode keeps its own frames
  stall.release();
  rec.stop(kT0 + 2);
  const fs::path episodes = rec.session_dir() / "episodes";
  EXPECT_TRUE(fs::exists(episodes / "one" / "cam_front" / "00000003.jpg"));
  EXPECT_TRUE(fs::exists(episodes / "two" / "cam_front" / "00000003.jpg"));
}

TEST(RecorderWriter, RowWithoutOpenStreamIsCountedNotWritten) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  rec.enqueue(recorder_msg::Row{"{}", "states"});
  ASSERT_TRUE(
      eventually([&] { return rec.shared()->counters_snapshot().rows_without_stream == 1; }));
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  EXPECT_EQ(rec.dropped_snapshot().at("orphan_rows"), 0u);  // an earlier loss is not this episode's
  rec.stop(kT0);
  EXPECT_EQ(rec.counters().rows_written, 0u);
}

TEST(RecorderWriter, StopWritesEverythingQueuedBeforeIt) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 100000;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  for (int i = 0; i < 5000; ++i) rec.record_applied(applied(i));
  for (std::uint32_t f = 10; f < 20; ++f) rec.record_image(image("front", f));
  std::thread stopper([&] { rec.stop(kT0 + 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stall.release();
  stopper.join();
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  const auto lines = read_lines(ep / "applied.jsonl");
  ASSERT_EQ(lines.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(parse(lines[i])["applied_seq"], i);
  EXPECT_EQ(std::distance(fs::directory_iterator(ep / "cam_front"), fs::directory_iterator()), 10);
  EXPECT_TRUE(fs::exists(ep / "episode.json"));
  const RecorderCounters c = rec.counters();
  EXPECT_EQ(c.rows_written, 5000u);
  EXPECT_EQ(c.write_errors, 0u);
}

TEST(RecorderWriter, EventLogThatCannotOpenCountsEveryLine) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "events.jsonl");  // a folder in the way
  const fs::path ep = tmp.path() / "ep";
  fs::create_directories(ep);
  auto shared = std::make_shared<RecorderShared>(100, 10);
  ASSERT_TRUE(
      shared->queue
          .with([&](RecorderQueues& q) {
            q.row_queue.push_back(recorder_msg::OpenEpisode{ep});
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"episode_start"})"});
            q.row_queue.push_back(recorder_msg::Row{applied_row_line(applied(1)), "applied"});
            q.row_queue.push_back(recorder_msg::Metrics{R"({"ts":1})"});
            q.row_queue.push_back(recorder_msg::CloseEpisode{ep / "episode.json", "{}"});
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"episode_end"})"});
            q.closed = true;
          })
          .ok());
  recorder_writer_loop(tmp.path() / "events.jsonl", tmp.path() / "metrics.jsonl", shared);
  const WriterCounters c = shared->counters_snapshot();
  EXPECT_EQ(c.write_errors, 2u);
  EXPECT_EQ(c.events_lost, 2u);
  EXPECT_EQ(c.rows_written, 1u);
  EXPECT_EQ(read_lines(tmp.path() / "metrics.jsonl").size(), 1u);
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 1u);
  EXPECT_EQ(read_file(ep / "episode.json"), "{}");
}

TEST(RecorderWriter, SessionFolderIsNeverReused) {
  const struct {
    std::optional<std::string> given;
    const char* first;
  } cases[] = {
      {"same", "same"}, {std::nullopt, "20231114-221320"},  // two recordings within one second
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<std::string> ids;
    for (int run = 0; run < 3; ++run) {
      EpisodeRecorderConfig cfg;
      cfg.dataset_fps = 10 + run;
      cfg.root = tmp.path();
      auto started = EpisodeRecorder::start(cfg, arm_descriptor(), SafetyConfig{}, c.given,
                                            1700000000.25 + run * 0.25);
      ASSERT_TRUE(started.ok()) << started.error().message();
      EpisodeRecorder rec = std::move(started).value();
      ids.push_back(rec.session_id());
      EXPECT_EQ(rec.session_dir(), tmp.path() / rec.session_id());
      rec.record_event("run", Json::object(), kT0 + run);
      rec.stop(kT0);
    }
    const std::string first = c.first;
    EXPECT_EQ(ids, (std::vector<std::string>{first, first + "-2", first + "-3"}));
    for (int run = 0; run < 3; ++run) {
      const fs::path dir = tmp.path() / ids[run];
      const Json manifest = parse(read_file(dir / "manifest.json"));
      EXPECT_EQ(manifest["dataset_fps"], 10 + run);
      EXPECT_EQ(manifest["session_id"], ids[run]);
      EXPECT_EQ(read_lines(dir / "events.jsonl").size(), 1u);
    }
  }
}

TEST(RecorderWriter, EndEpisodeReturnsWithTheEpisodeOnDisk) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  for (int i = 0; i < 5; ++i) rec.record_applied(applied(i));
  rec.record_image(image("front", 1));
  const auto closed = rec.close_episode(true, kT0 + 1);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  // No waiting here: the files are complete when the call returns.
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_EQ(parse(read_file(ep / "episode.json"))["counts"]["applied"], 5);
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 5u);
  EXPECT_EQ(read_file(ep / "cam_front" / "00000001.jpg").size(), 16u);
  const auto events = read_lines(rec.session_dir() / "events.jsonl");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(parse(events.back())["kind"], "episode_end");
  EXPECT_EQ(rec.counters().rows_written, 5u);
  EXPECT_TRUE(rec.close_episode(true, kT0 + 2).ok());  // nothing open: nothing to do
  rec.stop(kT0 + 2);
}

// The writer takes rows in batches on its timer rather than being woken for each: rows
// queued below a batch, at a batch, across several batches, with the writer awake or
// dozing, all reach the file, and closing the episode writes them at once.
TEST(RecorderWriter, BatchedRowsAreAllWrittenAndClosingTheEpisodeFlushesThem) {
  const std::uint64_t batch = row_batch(EpisodeRecorderConfig{}.row_queue_capacity);
  struct Case {
    const char* name;
    std::uint64_t rows;
    bool after_doze;  // the writer found nothing for a while before the first row
    bool wait_timer;  // the rows reach the file on the timer, before the close
  };
  const Case cases[] = {
      {"one row, closed at once", 1, false, false},
      {"one short of a batch", batch - 1, false, false},
      {"one batch", batch, false, false},
      {"several batches and a rest", 5 * batch + 3, false, false},
      {"one row on the timer", 1, false, true},
      {"rows after a doze", batch / 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EpisodeRecorder rec = start_in(tmp.path());
    ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
    if (c.after_doze) std::this_thread::sleep_for(kWriterBatchWait * (kWriterDozeRounds + 3));
    for (std::uint64_t i = 0; i < c.rows; ++i)
      rec.record_applied(applied(static_cast<std::int32_t>(i)));
    if (c.wait_timer) {
      // Nothing wakes the writer for a part batch: its timer (or the doze's end) does.
      ASSERT_TRUE(eventually([&] { return rec.counters().rows_written == c.rows; }));
    }
    const auto closed = rec.close_episode(true, kT0 + 1);
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    const fs::path ep = rec.session_dir() / "episodes" / "e";
    const auto lines = read_lines(ep / "applied.jsonl");
    ASSERT_EQ(lines.size(), c.rows);
    EXPECT_EQ(parse(lines.back())["applied_seq"], c.rows - 1);
    EXPECT_EQ(parse(read_file(ep / "episode.json"))["counts"]["applied"], c.rows);
    EXPECT_EQ(rec.counters().rows_written, c.rows);
    rec.stop(kT0 + 2);
  }
}

// The owner's thread never waits for the disk to end or start an episode: with the writer
// held by the disk, both return at once, the close says it is under way, and once the
// disk moves the episode is finished with what reached it.
TEST(RecorderWriter, StartingOrEndingAnEpisodeNeverWaitsForTheDisk) {
  for (const std::uint32_t encoders : {1u, 3u}) {
    SCOPED_TRACE(encoders);
    TempDir tmp;
    EpisodeRecorder rec = start_with_encoders(tmp.path(), encoders);
    ASSERT_TRUE(rec.start_episode("t", std::string("one"), std::nullopt, kT0).ok());
    WriterStall stall;
    stall.arm(rec);
    for (int i = 0; i < 5; ++i) rec.record_applied(applied(i));
    rec.record_image(image("front", 1));
    // Still queued when the episode ends: an image whose encoding fails.
    rec.record_image_encoded("wrist", 2, [] { return std::optional<std::vector<std::uint8_t>>{}; });
    const auto before = std::chrono::steady_clock::now();
    rec.end_episode(true, kT0 + 1);
    ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 2).ok());
    rec.record_image(image("front", 1));
    rec.end_episode(false, kT0 + 3);
    // Gross check only: the calls queue and return; the writer is held for good.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    ASSERT_TRUE(rec.last_close());
    const EpisodeClose second = *rec.last_close();
    EXPECT_EQ(second.episode_id(), "two");
    const auto pending = second.wait_for(0.0);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().os_error, ETIMEDOUT);
    const fs::path episodes = rec.session_dir() / "episodes";
    EXPECT_FALSE(fs::exists(episodes / "one" / "episode.json"));
    // Starting one leaves its files to the writer as well: the manifest's copy comes later.
    EXPECT_FALSE(fs::exists(episodes / "two" / "manifest.json"));

    stall.release();
    const auto closed = second.wait_for(10.0);
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    // On disk now, without a stop: the summary counts what reached it.
    const Json one = parse(read_file(episodes / "one" / "episode.json"));
    EXPECT_EQ(one["counts"]["applied"], 5);
    EXPECT_EQ(one["counts"]["images"], 2);  // the stall's image and front's
    EXPECT_EQ(one["dropped"]["images"], 1);
    EXPECT_EQ(one["images_per_label"]["wrist"], 0);
    EXPECT_EQ(one["success"], true);
    EXPECT_EQ(read_lines(episodes / "one" / "applied.jsonl").size(), 5u);
    const Json two = parse(read_file(episodes / "two" / "episode.json"));
    EXPECT_EQ(two["counts"]["images"], 1);
    EXPECT_EQ(two["dropped"]["images"], 0);
    EXPECT_EQ(two["success"], false);
    EXPECT_TRUE(fs::exists(episodes / "two" / "cam_front" / "00000001.jpg"));
    const std::string manifest = read_file(rec.session_dir() / "manifest.json");
    EXPECT_EQ(read_file(episodes / "one" / "manifest.json"), manifest);
    EXPECT_EQ(read_file(episodes / "two" / "manifest.json"), manifest);
    const auto events = read_lines(rec.session_dir() / "events.jsonl");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(parse(events.back())["kind"], "episode_end");
    rec.stop(kT0 + 4);
  }
}

// A close whose summary cannot be written says so, and a close behind a writer that has
// stopped says that.
TEST(RecorderWriter, CloseReportsAFailedSummaryAndAStoppedWriter) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  // A folder where episode.json would go makes its write fail.
  fs::create_directories(*rec.episode_dir() / "episode.json" / "x");
  rec.end_episode(true, kT0 + 1);
  const EpisodeClose close = *rec.last_close();
  const auto failed = close.wait_for(10.0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_error, EIO);
  EXPECT_THAT(failed.error().message(), HasSubstr("episode e has no episode.json"));
  rec.stop(kT0 + 2);
  EXPECT_EQ(close.wait_for(0.0).error().os_error, EIO);  // still known after the end
}

TEST(RecorderWriter, EndEpisodeGivesUpOnAStalledDiskWithAClearError) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.episode_close_wait_s = 0.2;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_applied(applied(1));
  const auto before = std::chrono::steady_clock::now();
  const auto closed = rec.close_episode(true, kT0 + 1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, RecorderError::Kind::Io);
  EXPECT_EQ(closed.error().os_error, ETIMEDOUT);
  EXPECT_THAT(closed.error().message(), HasSubstr("episode e is not on disk after 0.2 s"));
  EXPECT_FALSE(rec.episode_open());
  // The writer goes on once the disk does; nothing queued is lost.
  stall.release();
  rec.stop(kT0 + 2);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_TRUE(fs::exists(ep / "episode.json"));
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 1u);
}

// ---------------------------------------------------------------------------
// A full device behind a link

TEST(RecorderFailure, FullDeviceIsCountedNeverWritten) {
  TempDir tmp;
  const fs::path ep = tmp.path() / "ep";
  // Line files are links to the full device; where the image and the summary go,
  // a folder is in the way.
  fs::create_directories(ep / "cam_front" / "00000001.jpg");
  fs::create_directories(ep / "episode.json");
  for (const char* f : {"observations.jsonl", "states.jsonl", "commands.jsonl", "applied.jsonl",
                        "actions.jsonl", "shadow-commands.jsonl"})
    fs::create_symlink("/dev/full", ep / f);
  fs::create_symlink("/dev/full", tmp.path() / "events.jsonl");

  auto shared = std::make_shared<RecorderShared>(1000, 10);
  ASSERT_TRUE(
      shared->queue
          .with([&](RecorderQueues& q) {
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"a"})"});
            q.row_queue.push_back(recorder_msg::OpenEpisode{ep});
            for (int i = 0; i < 10; ++i)
              q.row_queue.push_back(recorder_msg::Row{applied_row_line(applied(i)), "applied"});
            q.row_queue.push_back(recorder_msg::Row{"{}", "observations"});
            q.row_queue.push_back(recorder_msg::Row{"{}", "states"});
            q.row_queue.push_back(recorder_msg::Shadow{ep, "{}"});
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"b"})"});
            q.row_queue.push_back(recorder_msg::Metrics{R"({"ts":1})"});
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"c"})"});
            q.row_queue.push_back(recorder_msg::CloseEpisode{ep / "episode.json", "{}"});
            q.row_queue.push_back(recorder_msg::Event{R"({"kind":"d"})"});
            q.image_queue.push_back(recorder_msg::Image{ep, "front", {1, 2, 3}, 1, {}});
            q.closed = true;
          })
          .ok());
  recorder_writer_loop(tmp.path() / "events.jsonl", tmp.path() / "metrics.jsonl", shared);

  const WriterCounters c = shared->counters_snapshot();
  EXPECT_EQ(c.rows_written, 0u);  // nothing reached a file: the failed flushes lost every row
  EXPECT_EQ(c.rows_lost, (std::array<std::uint64_t, 5>{1, 0, 10, 0, 1}));
  // 4 events, 1 shadow line, 3 stream flushes (applied, observations, states), 1 summary.
  EXPECT_EQ(c.write_errors, 9u);
  EXPECT_EQ(c.events_lost, 4u);
  EXPECT_EQ(c.metrics_lost, 0u);
  EXPECT_EQ(c.shadow_rows, 0u);
  EXPECT_EQ(c.image_write_failures, 1u);
  EXPECT_EQ(read_lines(tmp.path() / "metrics.jsonl").size(), 1u);
  // What stood in the way is left as it was, and no temporary file stays behind.
  EXPECT_TRUE(fs::is_directory(ep / "episode.json"));
  EXPECT_TRUE(fs::is_directory(ep / "cam_front" / "00000001.jpg"));
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(RecorderFailure, StartFailuresAreErrors) {
  TempDir tmp;
  // Root under a plain file.
  std::ofstream(tmp.path() / "file") << "x";
  auto r = EpisodeRecorder::start(config_in(tmp.path() / "file"), arm_descriptor(), SafetyConfig{},
                                  "s", kT0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RecorderError::Kind::Io);
  EXPECT_NE(r.error().os_error, 0);
  EXPECT_THAT(r.error().message(), HasSubstr("(os error"));

  // A folder of that name holds a link to the full device: it is left alone and the
  // session takes the next name (a failed manifest write: RecorderDiskFull).
  fs::create_directories(tmp.path() / "root" / "s");
  fs::create_symlink("/dev/full", tmp.path() / "root" / "s" / "manifest.json");
  auto m = EpisodeRecorder::start(config_in(tmp.path() / "root"), arm_descriptor(), SafetyConfig{},
                                  "s", kT0);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value().session_id(), "s-2");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "root" / "s" / "manifest.json"));
  EXPECT_EQ(parse(read_file(tmp.path() / "root" / "s-2" / "manifest.json"))["session_id"], "s-2");
}

// ---------------------------------------------------------------------------
// Counters and report

TEST(RecorderReport, BeforeDuringAndAfterAnEpisode) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  Json r = recorder_stats_report(rec.counters(), 1700000000000.5);
  EXPECT_EQ(
      write_json(r),
      R"({"appliedRecorded":0,"commandsRecorded":0,"episodeIdCurrent":"","id":"recorder",)"
      R"("imagesRecorded":0,"observationsRecorded":0,"queueCapacityCurrent":2048,"queueDepthCurrent":0,)"
      R"("recordingCurrent":false,"rowsDropped":0,"rowsWritten":0,"timestamp":1700000000000.5,)"
      R"("type":"teleop-recorder","writeErrors":0})");

  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  rec.record_applied(applied(1));
  rec.record_image(image("front", 1));
  r = recorder_stats_report(rec.counters(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r["recordingCurrent"], true);
  EXPECT_EQ(r["episodeIdCurrent"], "e");
  EXPECT_EQ(r["appliedRecorded"], 1);
  EXPECT_EQ(r["imagesRecorded"], 1);
  EXPECT_TRUE(r["timestamp"].is_null());

  rec.end_episode(true, kT0);
  const RecorderCounters c = rec.counters();
  EXPECT_FALSE(c.recording);
  EXPECT_FALSE(c.episode_id.has_value());
  EXPECT_EQ(c.counts.at("applied"), 1u);  // the last episode's values stay
  EXPECT_EQ(c.image_queue_capacity, 64u);
  r = recorder_stats_report(c, 0.0);
  EXPECT_EQ(r["episodeIdCurrent"], "");
  EXPECT_EQ(r["appliedRecorded"], 1);

  RecorderCounters empty;  // missing names count as 0
  empty.dropped = {{"a", 2}, {"events", 3}};
  r = recorder_stats_report(empty, 0.0);
  EXPECT_EQ(r["observationsRecorded"], 0);
  EXPECT_EQ(r["rowsDropped"], 5);
  EXPECT_EQ(r.size(), 14u);
  rec.stop(kT0);
}

TEST(RecorderReport, QueueDepthCountsOnlyTheRowQueue) {
  TempDir tmp;
  EpisodeRecorder rec = start_with_encoders(tmp.path(), 1);  // the stall holds the writer itself
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_image(image("front", 5));
  rec.record_image(image("front", 6));
  rec.record_applied(applied(1));
  const RecorderCounters c = rec.counters();
  EXPECT_EQ(c.queue_depth, 1u);
  EXPECT_EQ(c.image_queue_depth, 2u);
  EXPECT_EQ(recorder_stats_report(c, 0.0)["queueDepthCurrent"], 1);
  stall.release();
  rec.stop(kT0);
}

TEST(RecorderReport, RowsCountAsTheyEnterTheFileBuffer) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  for (int i = 0; i < 3; ++i) rec.record_applied(applied(i));
  // Far less than a file buffer: still in it, and counted.
  ASSERT_TRUE(eventually([&] { return rec.counters().rows_written == 3; }));
  rec.stop(kT0);
  EXPECT_EQ(rec.counters().rows_written, 3u);
}

// The writer holds one message at a time: the rest are still in the queue, shown in
// its depth and held to its bound.
TEST(RecorderReport, QueueDepthAndBoundCountEveryMessageNotYetWritten) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 4;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  // The shadow line opens a named pipe, which holds the writer once it gets there.
  const fs::path fifo = *rec.episode_dir() / "shadow-commands.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rec.record_shadow_command(ShadowCommandRow{});
  for (int i = 0; i < 3; ++i) rec.record_applied(applied(i));
  EXPECT_EQ(rec.counters().queue_depth, 4u);
  stall.release();
  ASSERT_TRUE(eventually([&] { return rec.counters().queue_depth < 4; }));
  EXPECT_EQ(rec.counters().queue_depth, 3u);  // only the shadow line is in the writer's hands
  for (int i = 3; i < 7; ++i) rec.record_applied(applied(i));
  EXPECT_EQ(rec.counters().queue_depth, 4u);
  EXPECT_EQ(rec.dropped().at("applied"), 3u);  // the bound holds: one more found room

  const int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  rec.stop(kT0);
  EXPECT_EQ(rec.counters().rows_written, 4u);
}

TEST(RecorderReport, FullImageQueueCountsUnderImages) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.image_queue_capacity = 1;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_image(image("front", 5));
  rec.record_image(image("front", 6));       // no room
  EXPECT_EQ(rec.counts().at("images"), 3u);  // the stalling image and both of these
  EXPECT_EQ(rec.images_per_label().at("front"), 2u);
  EXPECT_EQ(rec.dropped().at("images"), 1u);
  stall.release();
  rec.stop(kT0);
  EXPECT_TRUE(fs::exists(rec.session_dir() / "episodes" / "e" / "cam_front" / "00000005.jpg"));
  EXPECT_FALSE(fs::exists(rec.session_dir() / "episodes" / "e" / "cam_front" / "00000006.jpg"));
  // Once closed, the refused image no longer counts.
  EXPECT_EQ(rec.counts().at("images"), 2u);
  EXPECT_EQ(rec.images_per_label().at("front"), 1u);
}

// ---------------------------------------------------------------------------
// A queue lock left by a failed holder

TEST(RecorderPoison, PoisonedQueueEndsTheWriterAndCountsEveryLaterMessage) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  rec.record_observation(obs_row(1, 1.0), st_row(1));
  ASSERT_TRUE(eventually([&] { return rec.counters().queue_depth == 0; }));

  std::mutex logged_mu;  // the writer thread logs too
  std::vector<std::string> logged;
  log::set_sink([&](log::Level, std::string_view, std::string_view m) {
    std::lock_guard lock(logged_mu);
    logged.emplace_back(m);
  });
  log::reset_for_tests();
  ASSERT_TRUE(log::install_filter(log::parse_filter("error")));
  rec.shared()->queue.poison_for_tests();  // the writer is waiting for work meanwhile

  rec.record_observation(obs_row(2, 2.0), st_row(2));
  rec.record_image(image("front", 5));
  rec.record_event("x", Json::object(), kT0);
  EXPECT_EQ(rec.dropped().at("observations"), 1u);
  EXPECT_EQ(rec.dropped().at("states"), 1u);
  EXPECT_EQ(rec.dropped().at("images"), 1u);
  EXPECT_EQ(rec.dropped().at("events"), 1u);
  EXPECT_EQ(rec.counts().at("observations"), 2u);
  EXPECT_EQ(rec.counters().queue_depth, 0u);  // still answers

  // The writer sees the poisoned lock at its next look and ends; stop joins it at once
  // instead of waiting for a queue that can no longer drain.
  rec.stop(kT0);
  EXPECT_FALSE(rec.running());
  log::set_sink(nullptr);
  log::reset_for_tests();
  std::lock_guard lock(logged_mu);
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged)
    EXPECT_NE(line.find("recorder queue poisoned"), std::string::npos) << line;
  // The episode written before the failure is still on disk.
  EXPECT_EQ(read_lines(rec.session_dir() / "episodes" / "e" / "observations.jsonl").size(), 1u);
}

}  // namespace
}  // namespace teleop::recorder_test
