// The recorder: its names and ids, the manifest, the rows and a whole session read back.

#include "recorder_fixture.hpp"

namespace teleop::recorder_test {
namespace {

// ---------------------------------------------------------------------------
// Names and ids

TEST(RecorderIds, SessionIdFromTime) {
  // Times are seconds since 1970 in UTC. A fraction is cut, not rounded: 1700000000.75 still ends
  // in 221320. Negative, NaN and minus infinity inputs fall back to the epoch's id. The second
  // leap day entry is 951782400 + 86399, the last second of the same day, so it must keep the date
  // 20000229.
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
  // Infinity and 1e300 must clamp to one and the same latest time. NaN, by contrast, goes to the
  // epoch in the table above.
  EXPECT_EQ(far, session_id_from_time(1e300));
  // A four-digit year gives 8 date digits, a dash and 6 time digits, 15 characters. A longer id
  // shows that the upper clamp lies beyond the year 9999.
  EXPECT_GT(far.size(), 15u);
}

TEST(RecorderIds, EpisodeIdFor) {
  // This call and the next differ only in the episode number, 1 and 2, so the number alone must
  // change the id. The literals pin the exact result: a new way of deriving ids fails here even if
  // the ids stay distinct.
  EXPECT_EQ(episode_id_for("20231114-221320", 1, 1700000000.75), "9fd43525");
  EXPECT_EQ(episode_id_for("20231114-221320", 2, 1700000000.75), "b4d05fb6");
  EXPECT_EQ(episode_id_for("", 1, 0.0), "74c845d5");
}

TEST(RecorderIds, PathComponentRule) {
  const struct {
    // A std::string, because one case holds a NUL byte. Built with length 3 it keeps a, NUL and b;
    // a plain literal would end at the NUL and leave "a", which is a valid name.
    std::string text;
    // The dot names are refused as whole names, not for their dots: "." and ".." fail while "..."
    // and "a.b" pass. Control characters and 0x7f fail, but the non-ASCII letter in the third case
    // passes.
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
      // The label given as the second argument has to come back in the message, so that the reader
      // can tell which input was refused.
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
  // Compared as text, so key order, the two-space indent and number forms such as 100.0 against
  // 200 are all fixed, and there is no newline after the last brace. The single default slew of
  // 0.75 is spread over j1 and j2 in slew_resolved, with the units of their group.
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
  // Listing j2 before j1 lets the test tell two orders apart: the group's names keep the order
  // given here, while slew and slew_resolved come out sorted by joint name as g, j1, j2.
  d.groups = {Group{"arm", {"j2", "j1"}, Space::Position, Units::Deg},
              Group{"grip", {"g"}, Space::Position, Units::Normalized}};
  SafetyConfig s;
  // Three joints, three cases. j2 has a limit and keeps 1.5. g has an entry that is NaN, which
  // JSON cannot hold, so it is written as null and gets no default in its place. j1 has no entry
  // and resolves to 5.0.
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
  // The key must be missing altogether; a value of false or null would fail here too.
  EXPECT_FALSE(m["safety"].contains("require_deadman"));
  EXPECT_EQ(m["dataset_fps"], 15);

  // With no entries at all, j1 still resolves to 5.0, so its default does not depend on other
  // joints being listed.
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
  // Non-finite numbers become null inside a joint map as well as in plain fields, so j2 keeps its
  // key in the line.
  plain.action["j2"] = std::numeric_limits<double>::infinity();
  AppliedRow chunk = applied(12);
  chunk.command_id = 5;
  chunk.observation_id = 4;
  chunk.observation_id_local = 3;
  chunk.obs_to_applied_ms = 20.5;
  chunk.write_ok = false;
  // chunk_row appears in the line just when it is set. The plain row above leaves it unset and has
  // no such key, whereas its unset command and observation ids are written as null.
  chunk.chunk_row = 2;
  // The hits are written in the order given here, j2 before j1, and a row without hits gets an
  // empty array.
  chunk.limits = {LimitHit{"j2", 0.3, 0.2, "slew"}, LimitHit{"j1", 9.0, 3.14, "position"}};

  ActionRow with{5, "interp", 33.333, JointMap{{"j1", 0.1235}}};
  // An absent action drops the key from the line instead of writing null.
  ActionRow without{6, "none", 0.0, std::nullopt};

  ShadowCommandRow shadow;
  shadow.sender = "op \"1\"";
  shadow.seq = 9;
  shadow.observation_id = 4;
  shadow.sent_ts = 1.5;
  shadow.recv_mono = 2.0;
  // The target is a bare array, where position tells the values apart. The NaN therefore becomes
  // null and is not left out: [0.5,null] still has two places.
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
    // As the line equals its golden text, parsing it also proves that the golden text is valid
    // JSON.
    EXPECT_TRUE(read_json(c.line).ok()) << c.line;
  }
}

// ---------------------------------------------------------------------------
// A whole session, written and read back

TEST(RecorderSession, FullSessionReadsBack) {
  TempDir tmp;
  // Declared outside the inner block so that the path outlives the recorder, whose files are read
  // after it has stopped and been destroyed.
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
    // Observation 5 gets an action and observation 6 gets none, which is what makes "unlabeled" 1
    // in the summary.
    rec.record_action(ActionRow{5, "hold", 33.333, JointMap{{"j1", 0.1}}});
    rec.record_observation(obs_row(6, 1700000001533.0, 3.0), st_row(10));
    rec.record_image(image("front", 7, 4096));
    // A shadow row goes to its own file and is counted neither in rows_written nor in the
    // summary's counts.
    rec.record_shadow_command(ShadowCommandRow{"op-2", std::nullopt, 4, 5, 1.5, 2.0, {0.5, 0.25}});
    Json metrics = Json::object();
    // The sample brings its own ts, and that one stays: the line read back has 99.0, not the time
    // passed to record_metrics.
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

  // Both lines show state_seq 9 although the second state row is number 10, because obs_row sets
  // that field to 9 whatever state it is recorded with.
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
  // image() derives its bytes from index and frame number, so the same arguments rebuild the
  // picture that was recorded. Frame 7 is stored under its number padded to eight digits.
  const ImageRow img = image("front", 7, 4096);
  EXPECT_EQ(read_file(ep / "cam_front" / "00000007.jpg"),
            std::string(img.jpeg.begin(), img.jpeg.end()));

  // The start and end times come from the observations, not from the calls: 1700000001500 ms and
  // 1700000001533 ms become 1700000001.5 and 1700000001.533, though the calls passed kT0 + 1 and
  // kT0 + 2. start_oid is the 5 given to start_episode, first_oid and last_oid are those recorded,
  // and the skew is the larger of 12.5 and 3.0.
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

  // Unlike the summary, the events carry the times passed to the calls. The oid of episode_start
  // is the given start, 5, and that of episode_end is the last observation's, 6.
  EXPECT_THAT(
      read_lines(session / "events.jsonl"),
      ElementsAre(
          R"({"kind":"note","ts":1700000000.5})",
          R"({"episode":"ep-1","kind":"episode_start","oid":5,"task":"pick","ts":1700000001.0})",
          R"({"episode":"ep-1","kind":"episode_end","observations":2,"oid":6,"success":true,)"
          R"("ts":1700000002.0})"));
  // Keys come out sorted, so stats precedes ts although ts was set first.
  EXPECT_THAT(read_lines(session / "metrics.jsonl"), ElementsAre(R"({"stats":[],"ts":99.0})"));
}

}  // namespace
}  // namespace teleop::recorder_test
