// The recorder: its writer thread, failures on the disk, its report and a poisoned queue.

#include "recorder_fixture.hpp"
#include "support/held_file.hpp"

namespace teleop::recorder_test {
namespace {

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

// Opening and closing an episode never wait for room: with the row queue full and the
// writer stalled, they take the reserve beyond the bound, in order behind the rows, and
// only once that reserve is spent too is one dropped (counted, and its close says why).
TEST(RecorderWriter, StructureMessagesNeverWaitAndTakeTheReserve) {
  TempDir tmp;
  EpisodeRecorderConfig cfg;
  cfg.image_encoders = 1;  // the stall holds the writer itself
  cfg.row_queue_capacity = 2;
  EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, kT0).ok());
  WriterStall stall;
  stall.arm(rec);
  rec.record_applied(applied(1));
  rec.record_applied(applied(2));  // queue full

  const auto before = std::chrono::steady_clock::now();
  rec.end_episode(true, kT0 + 1);
  // Openings and closings until the reserve is spent: each pair takes two places.
  int pairs = 0;
  for (; pairs < 100 && rec.dropped().at("structure") == 0; ++pairs) {
    ASSERT_TRUE(rec.start_episode("t", "r" + std::to_string(pairs), std::nullopt, kT0 + 1).ok());
    rec.end_episode(true, kT0 + 1);
  }
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(400)) << "an opening or closing waited for room";
  EXPECT_EQ(pairs, 32);  // 64 places: the first close and 31 pairs, then one more opening
  EXPECT_EQ(rec.dropped().at("structure"), 1u);
  const auto dropped_close = rec.last_close();
  ASSERT_TRUE(dropped_close.has_value());
  const auto closed = dropped_close->wait_for(0.0);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().os_error, ENOSPC);
  EXPECT_THAT(closed.error().message(), HasSubstr("the recorder queue was full"));
  stall.release();
  rec.stop(kT0 + 2);
  const fs::path ep = rec.session_dir() / "episodes" / "e";
  EXPECT_TRUE(fs::exists(ep / "episode.json"));
  EXPECT_EQ(read_lines(ep / "applied.jsonl").size(), 2u);
  EXPECT_TRUE(fs::exists(rec.session_dir() / "episodes" / "r0" / "episode.json"));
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

// A row batch takes rows until its lines would pass kRowBatchBytes; a longer row gets a
// batch of its own. The queue depth counts rows, and the writer's rule counts a batch's
// rows between two images.
TEST(RecorderWriter, RowBatchesHoldRowsUpToTheirBytes) {
  RecorderQueues q;
  const std::string row(1000, 'r');
  const std::size_t per_batch = kRowBatchBytes / row.size();
  for (std::size_t i = 0; i < per_batch + 1; ++i) ASSERT_TRUE(q.add_row(i % 5, row));
  EXPECT_EQ(q.row_queue.size(), 2u);
  EXPECT_EQ(q.row_depth(), per_batch + 1);
  const std::string long_row(kRowBatchBytes + 10, 'L');
  ASSERT_TRUE(q.add_row(2, long_row));
  ASSERT_TRUE(q.add_row(2, "after"));
  EXPECT_EQ(q.row_queue.size(), 4u);
  EXPECT_EQ(q.batched_bytes, (per_batch + 1) * row.size() + long_row.size() + 5);
  q.image_queue.push_back(recorder_msg::Image{{}, "c", {}, 1});

  auto first = q.take_next();
  ASSERT_TRUE(first.has_value());
  const auto& batch = std::get<recorder_msg::RowBatch>(*first);
  EXPECT_EQ(batch.total_rows(), per_batch);
  EXPECT_EQ(batch.bytes.size(), per_batch * row.size());
  std::uint64_t rows = 0;
  for (const std::uint64_t n : batch.rows_per_stream()) rows += n;
  EXPECT_EQ(rows, per_batch);
  // More than 32 rows were taken: the image comes next.
  auto second = q.take_next();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<recorder_msg::Image>(*second));
  EXPECT_EQ(q.row_depth(), 3u);

  // Given back, a batch is kept (with its room) up to the number made up front.
  for (std::size_t i = 0; i < kSpareRowBatches + 2; ++i) {
    recorder_msg::RowBatch spent;
    ASSERT_TRUE(spent.add(0, row));
    q.give_back(std::move(spent));
  }
  ASSERT_EQ(q.spare_batches.size(), kSpareRowBatches);
  EXPECT_TRUE(q.spare_batches.back().bytes.empty());
  EXPECT_TRUE(q.spare_batches.back().rows.empty());
  RecorderQueues prepared;
  prepared.prepare_batches(kSpareRowBatches + 3);
  ASSERT_EQ(prepared.spare_batches.size(), kSpareRowBatches + 3);
  EXPECT_GE(prepared.spare_batches.front().bytes.capacity(), kRowBatchBytes);
  EXPECT_EQ(prepared.spare_limit, kSpareRowBatches + 3);
}

// Rows go to the writer in batches of per-stream lines: across batch boundaries, with a
// row longer than a batch among them and an episode change in between, every stream file
// holds its rows in order, byte for byte, in its own episode.
TEST(RecorderWriter, RowBatchesKeepEveryStreamInOrderAcrossBoundaries) {
  struct Case {
    const char* name;
    int ticks;
    int long_row_at;  // the tick whose command row is longer than a batch; -1: none
    int switch_at;    // the tick that starts episode "two"; -1: none
  };
  const Case cases[] = {
      {"a few rows", 3, -1, -1},
      {"many batches", 600, -1, -1},
      {"a row longer than a batch", 200, 100, -1},
      {"an episode change between batches", 400, 150, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EpisodeRecorderConfig cfg;
    cfg.row_queue_capacity = 100000;
    EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
    ASSERT_TRUE(rec.start_episode("t", std::string("one"), std::nullopt, kT0).ok());
    // The lines each episode's streams must hold, by stream file.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> want;
    std::string episode = "one";
    for (int i = 0; i < c.ticks; ++i) {
      if (i == c.switch_at) {
        ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 1).ok());
        episode = "two";
      }
      const auto oid = static_cast<std::uint64_t>(i);
      const ObservationRow o = obs_row(oid, 1700000000000.0 + i);
      const StateRow st = st_row(static_cast<std::uint32_t>(i));
      CommandRow cmd;
      cmd.command_id = oid;
      cmd.seq = static_cast<std::uint32_t>(i);
      cmd.lease = std::string(i == c.long_row_at ? kRowBatchBytes + 100 : 8, 'x');
      const AppliedRow ap = applied(i);
      ActionRow act;
      act.oid = oid;
      act.kind = "interp";
      rec.record_observation(o, st);
      rec.record_command(cmd);
      rec.record_applied(ap);
      rec.record_action(act);
      auto& files = want[episode];
      std::string line;
      append_observation_row(line, o);
      files["observations"].push_back(std::exchange(line, {}));
      append_state_row(line, st);
      files["states"].push_back(std::exchange(line, {}));
      files["commands"].push_back(command_row_line(cmd));
      files["applied"].push_back(applied_row_line(ap));
      files["actions"].push_back(action_row_line(act));
    }
    rec.stop(kT0 + 2);
    EXPECT_EQ(rec.counters().write_errors, 0u);
    for (const auto& [ep, files] : want) {
      for (const auto& [stream, lines] : files) {
        SCOPED_TRACE(ep + "/" + stream);
        const auto got = read_lines(rec.session_dir() / "episodes" / ep / (stream + ".jsonl"));
        ASSERT_EQ(got.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(got[i], lines[i]) << i;
      }
    }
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
    rec.record_image_encoded("wrist", 2, [](std::vector<std::uint8_t>&) { return false; });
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
  wait_for_episode_folder(rec);
  fs::create_directories(*rec.episode_dir() / "episode.json" / "x");
  rec.end_episode(true, kT0 + 1);
  const EpisodeClose close = *rec.last_close();
  const auto failed = close.wait_for(10.0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_error, EIO);
  EXPECT_THAT(failed.error().message(), HasSubstr("episode e has no episode.json"));
  // With the reason the writer was given, naming the episode and the file.
  EXPECT_THAT(failed.error().message(), HasSubstr("(episode e: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("episode.json"));
  ASSERT_TRUE(rec.write_failure().has_value());
  EXPECT_THAT(*rec.write_failure(), HasSubstr("episode e: "));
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

// While an episode's close waits for the disk (its summary's write held up), the writer goes
// on storing what comes behind it: the next episode's images do not pile up in the image
// queue (whose newest are dropped once it is full), each holding its picture. The close is
// done only once its summary is written, and a drain behind it waits for it.
TEST(RecorderWriter, TheNextEpisodesImagesAreStoredWhileACloseWaitsForTheDisk) {
  for (const std::uint32_t encoders : {1u, 3u}) {
    SCOPED_TRACE(encoders);
    TempDir tmp;
    EpisodeRecorderConfig cfg;
    cfg.image_encoders = encoders;
    cfg.image_queue_capacity = 4;
    EpisodeRecorder rec = start_in(tmp.path(), "s1", cfg);
    ASSERT_TRUE(rec.start_episode("t", std::string("one"), std::nullopt, kT0).ok());
    wait_for_episode_folder(rec);
    const fs::path episodes = rec.session_dir() / "episodes";
    rec.record_image(image("front", 1));
    rec.record_applied(applied(1));
    testing::HeldFile held(episodes / "one" / "episode.json.tmp");
    if (HasFatalFailure()) return;
    rec.end_episode(true, kT0 + 1);
    const EpisodeClose one = *rec.last_close();
    ASSERT_TRUE(rec.start_episode("t", std::string("two"), std::nullopt, kT0 + 2).ok());
    constexpr std::uint32_t kImages = 12;  // three image queues' worth
    bool stored = true;
    for (std::uint32_t i = 1; i <= kImages && stored; ++i) {
      rec.record_image(image("front", i));
      char name[32];
      std::snprintf(name, sizeof name, "%08u.jpg", static_cast<unsigned>(i));
      stored = eventually([&] { return fs::exists(episodes / "two" / "cam_front" / name); });
    }
    EXPECT_TRUE(stored);
    {
      const auto dropped = rec.counters().dropped;
      const auto it = dropped.find("images");
      EXPECT_EQ(it == dropped.end() ? 0u : it->second, 0u);
    }
    // Neither the close nor a drain behind it is done while the summary is held.
    const auto pending = one.wait_for(0.05);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().os_error, ETIMEDOUT);
    rec.end_episode(false, kT0 + 3);
    const EpisodeClose two = *rec.last_close();
    EXPECT_FALSE(two.wait_for(0.05).ok());

    const std::string summary = held.release();
    const auto closed = two.wait_for(10.0);
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    EXPECT_TRUE(one.wait_for(0.0).ok());
    const Json first = parse(summary);
    EXPECT_EQ(first["counts"]["images"], 1);
    EXPECT_EQ(first["counts"]["applied"], 1);
    EXPECT_EQ(first["success"], true);
    const Json second = parse(read_file(episodes / "two" / "episode.json"));
    EXPECT_EQ(second["counts"]["images"], kImages);
    EXPECT_EQ(second["dropped"]["images"], 0);
    EXPECT_EQ(read_file(episodes / "two" / "manifest.json"),
              read_file(rec.session_dir() / "manifest.json"));
    rec.stop(kT0 + 4);
  }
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
            q.row_queue.push_back(recorder_msg::OpenEpisode{ep, {}, /*folder_made=*/true});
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
  // The first failure is kept for the owner: the file and the system's reason.
  EXPECT_EQ(shared->first_failure(),
            std::optional<std::string>("cannot write " + (tmp.path() / "events.jsonl").string() +
                                       ": No space left on device (os error 28)"));
  // What stood in the way is left as it was, and no temporary file stays behind.
  EXPECT_TRUE(fs::is_directory(ep / "episode.json"));
  EXPECT_TRUE(fs::is_directory(ep / "cam_front" / "00000001.jpg"));
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A session folder removed while an episode is open: its close fails naming the episode, the
// file and the reason; the next episode's folder is not made again without the session's
// manifest.
TEST(RecorderFailure, ARemovedSessionFolderIsAFailureNotMadeAgain) {
  TempDir tmp;
  EpisodeRecorder rec = start_in(tmp.path());
  EXPECT_FALSE(rec.write_failure().has_value());
  ASSERT_TRUE(rec.start_episode("t", std::string("e1"), std::nullopt, kT0).ok());
  rec.record_applied(applied(1));
  // The writer may be making the episode's files meanwhile: a removal that meets one made
  // after its listing is tried again.
  std::error_code removed;
  for (int i = 0; i < 1000; ++i) {
    fs::remove_all(rec.session_dir(), removed);
    if (!removed && !fs::exists(rec.session_dir())) break;
  }
  ASSERT_FALSE(fs::exists(rec.session_dir())) << removed.message();
  const auto closed = rec.close_episode(true, kT0 + 1);
  ASSERT_FALSE(closed.ok());
  ASSERT_TRUE(rec.write_failure().has_value());
  EXPECT_THAT(*rec.write_failure(), HasSubstr("episode e1: "));
  EXPECT_THAT(*rec.write_failure(), HasSubstr("No such file or directory"));
  // The next episode's folder is not made either (the writer makes only the folder itself,
  // never the session's): that episode is lost, and its close says so.
  ASSERT_TRUE(rec.start_episode("t", std::string("e2"), std::nullopt, kT0 + 2).ok());
  rec.record_applied(applied(2));
  EXPECT_FALSE(rec.close_episode(true, kT0 + 2.5).ok());
  EXPECT_FALSE(fs::exists(rec.session_dir()));
  rec.stop(kT0 + 3);
  EXPECT_FALSE(fs::exists(rec.session_dir()));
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
