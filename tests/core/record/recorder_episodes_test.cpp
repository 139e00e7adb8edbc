// The recorder: episodes starting and ending, the images encoded, and the streams of rows.

#include "recorder_fixture.hpp"

namespace teleop::recorder_test {
namespace {

// ---------------------------------------------------------------------------
// Episodes

TEST(RecorderEpisodes, EndWithoutEpisodeDoesNothing) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  // No episode is open here, so the call must leave neither an event line nor an episode folder.
  // Both are checked after stop, once the session is closed.
  rec.end_episode(false, kT0);
  rec.stop(kT0);
  EXPECT_EQ(read_file(rec.session_dir() / "events.jsonl"), "");
  EXPECT_TRUE(fs::is_empty(rec.session_dir() / "episodes"));
}

// The session id and the call times are pinned so that minted ids can be compared literally. Both
// starts use the same time, so the time alone cannot tell the two ids apart.
TEST(RecorderEpisodes, RestartClosesPreviousFirstAndMintsIds) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path(), "20231114-221320");
  auto first = rec.start_episode("a", std::nullopt, std::nullopt, 1700000000.75);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "9fd43525");  // the first minted id uses episode number 1
  // Episode "a" is still open. Starting "b" has to end it first, so the caller need not call
  // end_episode between two episodes.
  auto second = rec.start_episode("b", std::nullopt, std::nullopt, 1700000000.75);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "b4d05fb6");
  EXPECT_EQ(rec.episode_number(), 2u);
  rec.stop(1700000001.0);

  const std::vector<std::string> events = read_lines(rec.session_dir() / "events.jsonl");
  // Two starts and two ends. The second event must be the end of the first episode: if the new
  // start were written before it, a reader of the log would see two episodes open at once.
  ASSERT_EQ(events.size(), 4u);
  const Json e0 = parse(events[0]), e1 = parse(events[1]), e2 = parse(events[2]),
             e3 = parse(events[3]);
  EXPECT_EQ(e0["kind"], "episode_start");
  EXPECT_EQ(e1["kind"], "episode_end");
  EXPECT_EQ(e1["episode"], "9fd43525");
  // Neither a restart nor stop carries an outcome, so success is written as null, which stays
  // distinct from an explicit false.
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
  // While the episode is open and has no observations, its span runs from the start call's time to
  // the time passed in, here 1.25 to 9.0 seconds after kT0.
  EXPECT_EQ(rec.episode_span(kT0 + 9.0), std::make_pair(kT0 + 1.25, kT0 + 9.0));
  // The end time differs from the stop time below (2.5 against 3.0), so the ended_at check shows
  // that the summary keeps the time of the end call.
  rec.end_episode(false, kT0 + 2.5);
  rec.stop(kT0 + 3.0);
  const Json s = parse(read_file(rec.session_dir() / "episodes" / "e" / "episode.json"));
  EXPECT_EQ(s["started_at"], kT0 + 1.25);
  EXPECT_EQ(s["ended_at"], kT0 + 2.5);
  // With no observation recorded and no start oid given, the three ids are null, so a reader
  // cannot mistake them for a real id of 0.
  EXPECT_TRUE(s["first_oid"].is_null());
  EXPECT_TRUE(s["last_oid"].is_null());
  EXPECT_TRUE(s["start_oid"].is_null());
  EXPECT_EQ(s["success"], false);
  const std::vector<std::string> events = read_lines(rec.session_dir() / "events.jsonl");
  ASSERT_EQ(events.size(), 2u);
  // The whole line is compared as text, which also pins the key order and the way the time is
  // printed: kT0 + 2.5 appears as 1700000002.5. The adjacent raw strings join into one line.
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
  // The end oid is handed over while the episode is still open, so that the summary written for
  // this episode can carry it.
  rec.set_end_oid(11);
  // No action row was recorded for 10 or 11, so ending the episode turns both waiting observations
  // into unlabeled ones.
  rec.end_episode(true, kT0 + 1);
  EXPECT_EQ(rec.dropped().at("unlabeled"), 2u);  // kept after the end
  EXPECT_EQ(rec.counts().at("observations"), 2u);
  rec.stop(kT0 + 2);
  const Json s = parse(read_file(rec.session_dir() / "episodes" / "e" / "episode.json"));
  EXPECT_EQ(s["dropped"]["unlabeled"], 2);
  EXPECT_EQ(s["end_oid"], 11);
  EXPECT_EQ(s["start_oid"], 10);
}

// An observation behind the last one recorded (a late or repeated state) is refused, so the
// streams stay in order, and counted both as come and as dropped: the rows on disk are the
// count less the drops, as for every other loss.
TEST(RecorderEpisodes, ALateObservationIsCountedAndDropped) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), 1, kT0).ok());
  rec.record_observation(obs_row(1, 1.0), st_row(1));
  rec.record_observation(obs_row(3, 3.0), st_row(3));
  rec.record_observation(obs_row(2, 2.0), st_row(2));  // late
  // An id equal to the last one recorded is refused as well as a smaller one: after 1 and 3, both
  // the 2 and the second 3 are dropped.
  rec.record_observation(obs_row(3, 3.0), st_row(3));  // again
  rec.end_episode(true, kT0 + 1);
  rec.stop(kT0 + 2);
  const fs::path dir = rec.session_dir() / "episodes" / "e";
  const Json s = parse(read_file(dir / "episode.json"));
  // One record_observation call feeds both streams, so a refused observation must be dropped from
  // both or their rows would no longer pair up. Each shows 4 come, 2 dropped and 2 rows on disk.
  for (const char* stream : {"observations", "states"}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(s["counts"][stream], 4);
    EXPECT_EQ(s["dropped"][stream], 2);
    EXPECT_EQ(read_lines(dir / (std::string(stream) + ".jsonl")).size(), 2u);
  }
}

// However long an episode runs, the observations waiting for their labels stay bounded:
// past kMaxAwaitingRows the oldest is counted unlabeled at once, and the episode's total of
// unlabeled observations is the same as without the bound.
TEST(RecorderEpisodes, ObservationsWaitingForLabelsAreBounded) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), 1, kT0).ok());
  constexpr std::uint64_t kOver = 5;
  // Five observations more than the bound, so ids 1 to 5 are pushed out, and 6 up to last are
  // still waiting when the loop ends.
  const std::uint64_t last = kMaxAwaitingRows + kOver;
  for (std::uint64_t oid = 1; oid <= last; ++oid)
    rec.record_observation(obs_row(oid, 0.001 * static_cast<double>(oid)),
                           st_row(static_cast<std::uint32_t>(oid)));
  EXPECT_FALSE(rec.awaits_label(1));
  // Ids kOver and kOver + 1 are the two sides of the boundary. Checking both catches a bound that
  // is off by one in either direction.
  EXPECT_FALSE(rec.awaits_label(kOver));
  EXPECT_TRUE(rec.awaits_label(kOver + 1));
  EXPECT_TRUE(rec.awaits_label(last));
  // The episode is still open, so these 5 were counted as they were pushed out and not at the end.
  EXPECT_EQ(rec.dropped().at("unlabeled"), kOver);
  rec.record_action(ActionRow{last, "none", 0.0, std::nullopt});
  EXPECT_FALSE(rec.awaits_label(last));
  rec.end_episode(true, kT0 + 1);
  // The 5 pushed out earlier plus the kMaxAwaitingRows - 1 still waiting at the end make last - 1.
  // Only the observation that got its action row is left out, and none is counted twice.
  EXPECT_EQ(rec.dropped().at("unlabeled"), last - 1);
  rec.stop(kT0 + 2);
}

// The episode's folder is made by the writer, never on the caller's thread (a control
// tick). A folder that cannot be made, or one made behind the recorder's back that holds
// data, loses that episode loudly (its rows and images counted, the recording's first
// failure naming it) and is never written into; the episode before it closes whole.
TEST(RecorderEpisodes, AFolderThatCannotBeMadeOrHoldsDataLosesItsEpisodeLoudly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // given the episode's folder
    // Text the first recorded failure must contain. It includes the episode id, so the message
    // tells which episode was lost.
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"a plain file in its place", [](const fs::path& dir) { std::ofstream(dir) << "x"; },
       "episode blocked: cannot create"},
      {"a folder holding data",
       [](const fs::path& dir) {
         // These are the same paths the episode would use for its summary and for image 1 of
         // "front", so writing into the folder would change contents that are compared below.
         fs::create_directories(dir / "cam_front");
         std::ofstream(dir / "episode.json") << "old";
         std::ofstream(dir / "cam_front" / "00000001.jpg") << "old";
       },
       "episode blocked: episode folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EpisodeRecorder rec = start_in(tmp.path());
    ASSERT_TRUE(rec.start_episode("t", std::string("first"), std::nullopt, kT0).ok());
    const fs::path blocked = rec.session_dir() / "episodes" / "blocked";
    // The obstacle is set up after the session has started, and before the episode that needs the
    // folder is opened.
    c.prepare(blocked);
    // The start still succeeds: the folder is made later on the writer thread, so the failure
    // cannot be returned here and shows up in the counters and the first failure. This call also
    // closes "first", which was left open.
    ASSERT_TRUE(rec.start_episode("t", std::string("blocked"), std::nullopt, kT0 + 1).ok());
    EXPECT_EQ(rec.episode_number(), 2u);
    rec.record_applied(applied(1));
    rec.record_image(image("front", 1));
    rec.end_episode(true, kT0 + 1.5);
    // Stop comes before the checks because the losses are found on the writer thread, and its
    // counters are read as final values below.
    rec.stop(kT0 + 2);

    EXPECT_TRUE(fs::exists(rec.session_dir() / "episodes" / "first" / "episode.json"));
    const auto c_now = rec.shared()->counters_snapshot();
    // The single applied row had no stream to go to, since the episode's files were never opened.
    EXPECT_EQ(c_now.rows_without_stream, 1u);
    EXPECT_GE(c_now.write_errors, 2u);  // the folder and the summary
    EXPECT_EQ(c_now.image_write_failures, 1u);
    EXPECT_THAT(rec.shared()->first_failure().value_or(""), HasSubstr(c.failure));
    // Only the second case leaves a directory at this path. In the first case it is still the
    // plain file, whose content must be untouched.
    if (fs::is_directory(blocked)) {
      EXPECT_EQ(read_file(blocked / "episode.json"), "old");
      EXPECT_EQ(read_file(blocked / "cam_front" / "00000001.jpg"), "old");
      EXPECT_FALSE(fs::exists(blocked / "applied.jsonl"));
    } else {
      EXPECT_EQ(read_file(blocked), "x");
    }
  }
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
  // The summary is kept as text so that the comparison after the refused start covers every byte
  // of it.
  const std::string summary = read_file(rec.session_dir() / "episodes" / "ep" / "episode.json");

  auto again = rec.start_episode("t2", std::string("ep"), std::nullopt, kT0 + 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, RecorderError::Kind::AlreadyExists);
  EXPECT_THAT(again.error().message(), HasSubstr("already holds data"));
  // A refused start leaves the recorder without an open episode, so the row recorded next has
  // nowhere to go.
  EXPECT_FALSE(rec.episode_open());
  rec.record_applied(applied(2));  // no episode: leaves no trace
  rec.stop(kT0 + 3);

  const fs::path ep = rec.session_dir() / "episodes" / "ep";
  EXPECT_EQ(read_file(ep / "episode.json"), summary);
  // Only applied(1) is there. A second line would mean the refused start had reopened the stream.
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 1u);

  // An empty folder that already exists is fine.
  TempDir tmp2;
  // What blocks an id is data in its folder, not the folder's existence, so a folder made in
  // advance can be used.
  EpisodeRecorder rec2 = start_in(tmp2.path());
  fs::create_directories(rec2.session_dir() / "episodes" / "empty");
  EXPECT_TRUE(rec2.start_episode("t", std::string("empty"), std::nullopt, kT0).ok());
}

// The ids refused from memory are the last `remembered_episode_ids` opened: an older one
// leaves that memory, counted, and opening it again is refused by the writer instead (its
// folder holds data), so nothing is written over either way.
TEST(RecorderEpisodes, RememberedEpisodeIdsAreBoundedAndForgettingIsCounted) {
  struct Case {
    // The limit given to the recorder. The row with 0 still expects the newest id to be refused,
    // so with three episodes opened only two are forgotten.
    std::size_t remembered;
    int opened;               // episodes "e1".."eN", each ended before the next
    // With a limit of 4 and 10 opened, e1 to e6 leave the memory and 10 - 4 = 6 are counted. With
    // exactly 4 opened nothing has to leave yet.
    std::uint64_t forgotten;  // counted
    // Tells which of the two refusals e1 meets: at once from start_episode, or later from the
    // writer when it finds the folder in use.
    bool first_refused_from_memory;
  };
  const Case cases[] = {
      {.remembered = 4, .opened = 3, .forgotten = 0, .first_refused_from_memory = true},
      {.remembered = 4, .opened = 4, .forgotten = 0, .first_refused_from_memory = true},
      {.remembered = 4, .opened = 10, .forgotten = 6, .first_refused_from_memory = false},
      {.remembered = 0, .opened = 3, .forgotten = 2, .first_refused_from_memory = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.remembered << " remembered, " << c.opened << " opened");
    TempDir tmp;
    EpisodeRecorderConfig config;
    config.remembered_episode_ids = c.remembered;
    EpisodeRecorder rec = start_in(tmp.path(), "s1", config);
    for (int i = 1; i <= c.opened; ++i) {
      const std::string id = "e" + std::to_string(i);
      ASSERT_TRUE(rec.start_episode("t", id, std::nullopt, kT0 + i).ok()) << id;
      // Each episode gets one row, so a later write into e1 would show as a second line in its
      // applied.jsonl.
      rec.record_applied(applied(i));
      rec.end_episode(true, kT0 + i + 0.5);
    }
    EXPECT_EQ(rec.episode_ids_forgotten(), c.forgotten);
    // The newest id is always refused from memory.
    const std::string newest = "e" + std::to_string(c.opened);
    auto again = rec.start_episode("t", newest, std::nullopt, kT0 + 100);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, RecorderError::Kind::AlreadyExists);

    const fs::path first = rec.session_dir() / "episodes" / "e1";
    // The summary is written on the writer thread, so it may not exist yet when end_episode
    // returns. Reading it too early would give a wrong text to compare with.
    ASSERT_TRUE(eventually([&] { return fs::exists(first / "episode.json"); }));
    const std::string summary = read_file(first / "episode.json");
    auto first_again = rec.start_episode("t", std::string("e1"), std::nullopt, kT0 + 101);
    // When e1 was forgotten, the start succeeds even though its folder holds data, because that
    // check is left to the writer.
    EXPECT_EQ(!first_again.ok(), c.first_refused_from_memory);
    if (first_again.ok()) {
      // Forgotten: the writer refuses the folder, loudly, and writes nothing into it.
      rec.record_applied(applied(99));
      rec.end_episode(true, kT0 + 102);
      // The refusal happens on the writer thread, so the test waits for it to be reported rather
      // than reading it right after the calls.
      ASSERT_TRUE(eventually([&] { return rec.write_failure().has_value(); }));
      EXPECT_THAT(rec.write_failure().value_or(""), HasSubstr("e1"));
    }
    rec.stop(kT0 + 103);
    // Both routes must end the same way: the old summary is unchanged and row 99 has not joined
    // the first one.
    EXPECT_EQ(read_file(first / "episode.json"), summary);
    EXPECT_EQ(read_lines(first / "applied.jsonl").size(), 1u);
  }
}

TEST(RecorderEpisodes, CraftedNamesNeverLeaveTheSession) {
  // The length is given for the name with a zero byte, because a plain literal would be cut to
  // "nul", which is not the name meant here. The list also covers an empty name, dot names, both
  // kinds of slash and a line break.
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
    // The session id is checked before any folder is made, so a refused session does not even
    // leave its root behind.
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
    // An image with a bad label is counted as dropped but not as come, unlike a late observation,
    // which is counted as both.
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
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with the list.
    std::sort(in_episode.begin(), in_episode.end());
    // Five stream files, the manifest and the summary, with no camera folder: the refused label
    // left nothing in the episode.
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
  wait_for_episode_folder(rec);
  // The folder has to exist by now, since the stream does not create missing parents and the
  // writer makes the folder at a moment of its own. Opening the file sooner could leave the image
  // write with nothing to fail on.
  std::ofstream(*rec.episode_dir() / "cam_front") << "x";
  rec.record_image(image("front", 1));
  // The loss happens on the writer thread, so the test waits for it. The snapshot adds the
  // writer's losses to the caller's own, which is why it shows 1 while dropped() still shows 0.
  ASSERT_TRUE(eventually([&] { return rec.dropped_snapshot().at("images") == 1; }));
  EXPECT_EQ(rec.dropped().at("images"), 0u);  // the stored map is not changed
  ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 1).ok());
  // The loss of "one" must not leak into "two", although the same writer serves both episodes.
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
  // Atomic because the encoder sets it on another thread while the test thread owns it.
  std::atomic<bool> ran_elsewhere{false};
  // The encoder is only queued here and runs later, so whatever it captures by reference has to
  // outlive that run.
  rec.record_image_encoded("front", 3, [&](std::vector<std::uint8_t>& jpeg) {
    ran_elsewhere = std::this_thread::get_id() != caller;
    jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    return true;
  });
  const auto fails = [](std::vector<std::uint8_t>&) { return false; };
  // This failing encoder must never run: frame 3 of "front" was just queued. Were it not skipped,
  // the count below would be 4 and the drops 3.
  rec.record_image_encoded("front", 3, fails);  // same id: skipped
  rec.record_image_encoded("wrist", 4, fails);  // encoder fails
  // An exception from an encoder is treated like a returned false: it costs that one image, and
  // the writer carries on to close the episode.
  rec.record_image_encoded("wrist", 5,
                           [](std::vector<std::uint8_t>&) -> bool { throw std::bad_alloc(); });
  // Before the episode closes, the count covers images accepted for encoding: front 3, wrist 4 and
  // wrist 5.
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
  // The label stays in the map with 0, so a camera whose images all failed can still be seen in
  // the summary.
  EXPECT_EQ(summary["images_per_label"]["wrist"], 0);
  // Closing corrects the caller's count too: 3 accepted less 2 failed leaves 1.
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
      // Size and content both depend on label and frame, so two images swapped or mixed up between
      // threads would not compare equal. Frame 39 of "top", for example, has 1000 + 273 + 2 = 1275
      // bytes.
      std::vector<std::uint8_t> b(1000 + static_cast<std::size_t>(frame) * 7 + label);
      for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + frame * 3 + static_cast<std::size_t>(label));
      return b;
    };
    constexpr std::uint32_t kFrames = 40;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      for (int l = 0; l < 3; ++l) {
        // The label index and frame are captured by value, because the loop has moved on by the
        // time the encoder runs. bytes_of outlives the recorder's work and can be captured by
        // reference.
        rec.record_image_encoded(labels[l], f, [&bytes_of, l, f](std::vector<std::uint8_t>& jpeg) {
          jpeg = bytes_of(l, f);
          return true;
        });
      }
      // True after frames 9, 19, 29 and 39, so at most 30 images are queued between two waits.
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
        // The frame number is padded to eight digits, so frame 7 is looked up as 00000007.jpg.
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
  // Guards the two flags, the rendezvous count and the set of thread ids, which the test thread
  // and the encoders share.
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false;
  bool gate_open = false;
  int at_rendezvous = 0;
  std::set<std::thread::id> encoder_threads;
  // The first image holds the writer until the others are queued behind it.
  rec.record_image_encoded("front", 1, [&](std::vector<std::uint8_t>& jpeg) {
    std::unique_lock lock(mu);
    // Tells the test thread that the writer has taken this image. It then stays in the wait below
    // until the gate opens.
    first_running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
    jpeg = {1};
    return true;
  });
  {
    std::unique_lock lock(mu);
    // The other images may only be queued once the first is held, or the writer could pick them up
    // before all three are waiting together.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_running; }));
  }
  // Each of the next three returns only once all three are running at once.
  const auto side_by_side = [&](bool fails) {
    // The flag is copied because the parameter ends when side_by_side returns, long before the
    // encoder runs. The rest is captured by reference and lives in the test body.
    return [&, fails](std::vector<std::uint8_t>& jpeg) {
      std::unique_lock lock(mu);
      encoder_threads.insert(std::this_thread::get_id());
      ++at_rendezvous;
      cv.notify_all();
      // The count only grows, so an encoder that wakes late still finds 3. The time limit turns
      // missing parallelism into a failed image instead of a test that hangs.
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return at_rendezvous >= 3; }))
        return false;
      // The failing encoder gives up only after the rendezvous, so its failure falls in the same
      // group as the two images that must survive it.
      if (fails) return false;
      jpeg = {2};
      return true;
    };
  };
  rec.record_image_encoded("front", 2, side_by_side(false));
  rec.record_image_encoded("wrist", 2, side_by_side(true));
  rec.record_image_encoded("top", 2, side_by_side(false));
  {
    // Opened only now, with three images queued behind the first, so the writer finds them
    // together.
    std::lock_guard lock(mu);
    gate_open = true;
  }
  cv.notify_all();
  // Three encoders means the writer itself and two helpers, so only two threads carry the helper
  // name.
  ASSERT_TRUE(eventually([&] { return threads_named("teleop-rec-jpeg") == 2; }));
  rec.stop(kT0 + 1);
  EXPECT_EQ(threads_named("teleop-rec-jpeg"), 0);
  EXPECT_EQ(at_rendezvous, 3);
  // The rendezvous count alone would not prove three threads. Three distinct ids show that the
  // writer encoded one of the images beside its helpers.
  EXPECT_EQ(encoder_threads.size(), 3u);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_EQ(read_file(ep / "cam_front" / "00000001.jpg"), std::string("\x01"));
  EXPECT_EQ(read_file(ep / "cam_front" / "00000002.jpg"), std::string("\x02"));
  EXPECT_EQ(read_file(ep / "cam_top" / "00000002.jpg"), std::string("\x02"));
  EXPECT_FALSE(fs::exists(ep / "cam_wrist" / "00000002.jpg"));
  const Json summary = parse(read_file(ep / "episode.json"));
  // Image 1 and the two good images of the group make 3. The failed "wrist" image appears only
  // among the drops.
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
  // Run once before the first episode and again after it has ended, so both states without an open
  // episode are covered.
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
  // The five main streams exist as empty files even when no row arrives. The shadow command stream
  // and the camera folder are absent in that case, as checked next.
  for (const char* f :
       {"observations.jsonl", "states.jsonl", "commands.jsonl", "applied.jsonl", "actions.jsonl"})
    EXPECT_EQ(fs::file_size(ep / f), 0u) << f;
  EXPECT_FALSE(fs::exists(ep / "shadow-commands.jsonl"));
  EXPECT_FALSE(fs::exists(ep / "cam_front"));
  EXPECT_EQ(rec.counters().rows_written, 0u);
}

TEST(RecorderStreams, ImageDeduplicationPerCamera) {
  const struct {
    // An image is skipped only if its frame equals the last one of the same camera. So 7, 8, 7
    // counts 3 images but leaves two files, the third sharing the first one's name, and frame 7 of
    // "b" is independent of frame 7 of "a".
    std::vector<std::pair<const char*, std::uint32_t>> images;
    std::map<std::string, std::uint64_t, std::less<>> per_label;
    // Paths relative to the episode folder, in sorted order. The frame 123456789 shows that eight
    // digits is a minimum width: a longer number is not cut.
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
    // Read before stop, because closing the episode replaces the count of accepted images with the
    // count of those written.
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
  // With images off, an image is turned away before any bookkeeping: no count, no label entry, no
  // queue slot and no camera folder.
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
  // The episode starts at oid 5, so a label for 4 belongs to an observation it can never hold. It
  // is counted as an orphan and gets no row.
  EXPECT_EQ(rec.dropped().at("orphan_labels"), 1u);
  EXPECT_EQ(rec.counts().at("actions"), 0u);

  rec.record_observation(obs_row(5, 1.0), st_row(1));
  EXPECT_TRUE(rec.awaits_label(5));
  rec.record_action(ActionRow{5, "none", 0.0, std::nullopt});
  EXPECT_FALSE(rec.awaits_label(5));

  rec.record_action(ActionRow{6, "none", 0.0, std::nullopt});  // label first
  // Oid 6 has a label but no observation yet, and only a recorded observation can be waiting for
  // one.
  EXPECT_FALSE(rec.awaits_label(6));
  rec.record_observation(obs_row(6, 2.0), st_row(2));
  EXPECT_FALSE(rec.awaits_label(6));  // the observation found its label

  rec.record_observation(obs_row(7, 3.0), st_row(3));
  EXPECT_TRUE(rec.awaits_label(7));
  // The rows for 5 and 6. A label that comes before its observation is counted as an action all
  // the same.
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
  // A comparison with NaN is false, so a carelessly written maximum could be replaced by it or get
  // stuck on it. The value 4.0 has to survive.
  EXPECT_EQ(rec.camera_skew_ms_max(), 4.0);
  rec.record_observation(obs_row(3, 3.0, 1.23456), st_row(3));
  EXPECT_EQ(rec.camera_skew_ms_max(), 4.0);
  rec.stop(kT0);
  const auto lines = read_lines(rec.session_dir() / "episodes" / "e" / "observations.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  // The row with the NaN skew is still written, with null in its place, since JSON has no NaN.
  EXPECT_THAT(lines[1], HasSubstr(R"("skew_ms":null)"));
}

TEST(RecorderStreams, EventAndMetricsPayloads) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  Json own = Json::object();
  // The payload brings its own "ts" and "kind", which win over the arguments passed to
  // record_event: the line shows "mine" and 5, not "rpc" and kT0.
  own["ts"] = 5;
  own["kind"] = "mine";
  own["z"] = Json::array({1, 2});
  rec.record_event("rpc", own, kT0);
  // An empty payload leaves only the kind and the time, and a time that is not a number is written
  // as null.
  rec.record_event("nan", Json(), std::numeric_limits<double>::quiet_NaN());
  // The payload is a string and not an object, so it has no keys to merge and the row holds the
  // time alone.
  rec.record_metrics(Json("text"), 2.5);
  rec.stop(kT0);
  EXPECT_THAT(read_lines(rec.session_dir() / "events.jsonl"),
              ElementsAre(R"({"kind":"mine","ts":5,"z":[1,2]})", R"({"kind":"nan","ts":null})"));
  EXPECT_THAT(read_lines(rec.session_dir() / "metrics.jsonl"), ElementsAre(R"({"ts":2.5})"));
}

}  // namespace
}  // namespace teleop::recorder_test
