/*
 * Runs a follower handle and a leader handle against simulated devices, using the calls a host
 * would make. The first test walks a whole session, from connecting and claiming control to moving
 * the arm, remote calls and shutdown, and then looks for the recorded files on disk. The second
 * drives the robot's clock by hand and follows pushed camera frames through a tick into the frame
 * slot. Work moves forward when a handle is ticked, so the tests tick both sides themselves or let
 * a helper thread do it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "ffi/c_callbacks.hpp"
#include "handle_fixture.hpp"
#include "support/temp_dir.hpp"

namespace teleop::end_to_end_test {
namespace {

namespace fs = std::filesystem;
using testing::HandleTest;
using testing::SimHostArm;
using testing::SimHostOperator;
using testing::test_camera;

// Splices the payload into the answer as raw JSON, so the payload must itself be valid JSON. The
// text is built with "method" first, yet the caller sees "got" first, because the answer reaches
// it with its keys sorted.
struct EchoRpc : RpcCallback {
  TeleopResult<std::string> call(const std::string& method, const std::string& payload) override {
    return std::string(R"({"method":")") + method + R"(","got":)" + payload + "}";
  }
};

// A C host's handler: answers from storage it keeps, counting its calls in user data.
bool c_park(void* user_data, const char* /*method*/, const char* /*payload*/, char** out_json) {
  // Static storage keeps the answer alive after the handler returns, since the caller is handed a
  // bare pointer to it.
  static char answer[] = R"({"parked":true})";
  ++*static_cast<int*>(user_data);
  *out_json = answer;
  return true;
}

// Three bytes per pixel, so 64 by 48 needs 9216 bytes. The width is widened to size_t first so
// that the product is not computed in 32 bits.
PushedFrame rgb_frame(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  return PushedFrame{
      "front", std::vector<std::uint8_t>(std::size_t{w} * h * 3, shade), w, h, PixelFormat::Rgb, 0};
}

class EndToEndTest : public HandleTest {
 protected:
  testing::TempDir root_{"teleop-e2e"};
};

TEST_F(EndToEndTest, OperatorDrivesTheRobotAndBothSidesRecord) {
  FollowerSettings fs_;
  fs_.observation_hz = 20.0;
  fs_.cameras = {test_camera("front", 64, 48, 10, true)};
  auto arm = std::make_shared<SimHostArm>();
  FollowerHandle robot(cfg("robot"), fs_, arm);
  auto op_dev = std::make_shared<SimHostOperator>();
  LeaderHandle op(cfg("op"), LeaderSettings{}, op_dev);

  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  ASSERT_TRUE(robot.start_recording((root_ / "robot").string()).ok());
  ASSERT_TRUE(
      robot.start_recording("/ignored/when/recording").ok());  // the second call changes nothing
  ASSERT_TRUE(op.start_recording((root_ / "op").string()).ok());
  // Fetched while recording runs, because the files under it are checked after both handles have
  // disconnected.
  const std::string op_dir = op.recording_dir();
  ASSERT_FALSE(op_dir.empty());

  std::uint8_t shade = 0;
  // One round of the session: the robot gets a new frame and ticks, then the operator ticks. The
  // shade wraps from 255 to 0, which does no harm as it only varies the picture.
  const auto step = [&] {
    robot.push_frame(rgb_frame(64, 48, shade++));
    (void)robot.tick(0);
    (void)op.tick(0);
  };
  ASSERT_TRUE(claim_control(op, step));
  ASSERT_TRUE(op.hold_deadman(true).ok());

  const auto episode = robot.start_episode("pick");
  ASSERT_TRUE(episode.has_value());
  ASSERT_TRUE(op.start_episode("pick", std::nullopt).ok());
  {
    // The joints are changed under the device's mutex, and the inner scope gives it back before
    // the loop below ticks the operator again.
    std::lock_guard lock(op_dev->mu);
    op_dev->joints = {{"j1", 0.3}, {"j2", -0.2}};
  }
  // Remembers that some tick carried a target, since the tick that ends the wait need not be the
  // one that did.
  bool planned = false;
  ASSERT_TRUE(HandleTest::wait_for([&] {
    robot.push_frame(rgb_frame(64, 48, shade++));
    auto plan = robot.tick(0);
    if (plan.ok() && plan->target) planned = true;
    (void)op.tick(0);
    (void)op.observation();
    // Taken after both ticks, so the arm's mutex is not held by this thread while the robot may be
    // writing joints.
    std::lock_guard lock(arm->mu);
    // Waits for the arm to reach 0.3 and -0.2 (adding 0.2 to the second gives zero) and also for
    // the operator to hear of an applied command, which takes a further trip back.
    return std::abs(arm->joints["j1"] - 0.3) < 1e-6 && std::abs(arm->joints["j2"] + 0.2) < 1e-6 &&
           op.applied_seq() > 0;
  }));
  EXPECT_TRUE(planned);
  EXPECT_EQ(robot.state(), SafeState::Active);
  EXPECT_EQ(robot.lease_holder(), op.peer_id());
  EXPECT_EQ(op.robot_safe_state(), "active");

  // Newest observation and rows as the host reads them.
  const auto obs = robot.observation();
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->joints.size(), 2u);
  EXPECT_TRUE(obs->frames.count("front"));
  const auto rows = robot.last_rows();
  ASSERT_TRUE(rows);
  auto parsed = read_json(*rows);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->at("observation").contains("frames"));
  EXPECT_EQ(parsed->at("state").at("safe_state"), "active");
  EXPECT_EQ(parsed->at("state").at("reason"), nullptr);
  // Finding the text at position 0 makes this a prefix check, which also fixes the order of the
  // first keys in the row.
  EXPECT_EQ(rows->rfind(R"({"observation":{"capture_mono":)", 0), 0u);
  const auto slot_frame = robot.frame_slot()->get("front");
  ASSERT_TRUE(slot_frame);
  // The frame was pushed as RGB, so the slot holds a converted picture.
  EXPECT_EQ(slot_frame->format, kSlotFormatI420);
  EXPECT_EQ(slot_frame->width, 64u);

  const auto counters = op.counters();
  EXPECT_EQ(counters.size(), 7u);
  EXPECT_GT(counters.at("commands_sent"), 0u);
  EXPECT_EQ(op.schema().size(), 8u);
  auto alignment = op.alignment();
  ASSERT_TRUE(alignment);
  // The arm has followed the operator to 0.3, so no pose difference remains on this joint.
  EXPECT_NEAR(alignment->at("j1"), 0.0, 1e-6);
  for (const auto& text : {robot.stats().json, op.stats().json, op.remote_stats()}) {
    auto j = read_json(text);
    ASSERT_TRUE(j.ok()) << text;
    EXPECT_TRUE(j->is_array());
  }
  EXPECT_TRUE(read_json(robot.metrics())->is_object());

  // A remote procedure call from the operator to a host handler on the robot.
  robot.register_rpc("echo", std::make_shared<EchoRpc>());
  int c_calls = 0;
  register_c_rpc(robot, "park", &c_park, &c_calls);
  std::atomic<bool> stop{false};
  // A remote call blocks the calling thread until its answer arrives, and the robot answers only
  // while it is ticked, so the ticks come from a second thread.
  std::thread ticker([&] {
    while (!stop.load()) {
      (void)robot.tick(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto answer = op.perform_rpc(op.robot_peer(), "echo", R"({"x":1})", 10.0);
  auto parked = op.perform_rpc(op.robot_peer(), "park", "{}", 10.0);
  auto missing = op.perform_rpc(op.robot_peer(), "nobody-home", "{}", 10.0);
  // The thread is stopped and joined before any ASSERT on the answers: an early return with the
  // thread still joinable would end the whole program.
  stop = true;
  ticker.join();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, R"({"got":{"x":1},"method":"echo"})");
  ASSERT_TRUE(parked.ok()) << parked.error().message();
  EXPECT_EQ(*parked, R"({"parked":true})");
  // A plain int is enough for the count because it is read after the join.
  EXPECT_EQ(c_calls, 1);
  ASSERT_FALSE(missing.ok());
  // The State kind alone does not tell a refused call from one that timed out, as both map to it.
  EXPECT_EQ(missing.error().kind, TeleopErrorKind::State);

  robot.end_episode(true);
  op.end_episode(true);
  // The session id names the directory checked below, so it is read before recording stops.
  const auto session = robot.session_id();
  ASSERT_TRUE(session);
  robot.stop_recording();
  op.stop_recording();
  op.disconnect();
  robot.disconnect();

  const fs::path robot_session = root_ / "robot" / *session;
  EXPECT_TRUE(fs::exists(robot_session / "manifest.json"));
  EXPECT_TRUE(fs::exists(robot_session / "episodes" / *episode / "episode.json"));
  EXPECT_TRUE(fs::exists(fs::path(op_dir) / "manifest.json"));
  bool leader_episode = false;
  // The leader's episode id was not kept, so its directories are scanned and one episode.json is
  // enough.
  for (const auto& e : fs::directory_iterator(fs::path(op_dir) / "episodes")) {
    leader_episode |= fs::exists(e.path() / "episode.json");
  }
  EXPECT_TRUE(leader_episode);
  EXPECT_EQ(members_present(), 0u);
}

TEST_F(HandleTest, PushedFramesReachTheFrameSlot) {
  FollowerSettings s;
  // With a host clock, time is whatever the test passes to tick, which makes the capture stamps
  // below exact.
  s.host_clock = true;
  s.observation_hz = 10.0;
  s.cameras = {test_camera("front", 640, 480, 10, true)};
  FollowerHandle robot(cfg("robot"), s, std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  // Handle numbers rise in order of creation, and the robot was made first. Both kinds can be
  // looked up, but only the follower's accepts pushed frames.
  EXPECT_LT(robot.frame_handle(), op.frame_handle());
  EXPECT_EQ(lookup_frame_slot(robot.frame_handle()), robot.frame_slot());
  EXPECT_TRUE(lookup_push_target(robot.frame_handle()));
  EXPECT_FALSE(lookup_push_target(op.frame_handle()));

  robot.push_frame(rgb_frame(64, 48, 1));  // before connect: dropped
  ASSERT_TRUE(robot.connect().ok());
  std::uint64_t now = 0;
  const auto observe = [&] {
    // Each call moves the clock by 0.2 s while observations are due every 0.1 s, so one is always
    // due. A failed ASSERT in here leaves the lambda, not the test.
    auto plan = robot.tick(now += 200'000);
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(plan->observed);
  };
  observe();
  EXPECT_FALSE(robot.frame_slot()->get("front"));

  struct Case {
    std::string name;
    PushedFrame frame;
    bool stored;
    std::uint32_t width, height, format;
  };
  // A 64 by 48 I420 picture needs 64 * 48 * 3 / 2 = 4608 bytes, so 100 cannot hold its planes.
  std::vector<std::uint8_t> short_i420(100, 0);
  // Raw pictures are checked and converted, so 641 by 481 is stored as 640 by 480, and 10 bytes
  // for a 64 by 48 RGB picture are refused. JPEG bytes are stored undecoded, with size 0 by 0
  // whatever size was pushed.
  const std::vector<Case> cases = {
      {"rgb with odd sides is cropped to even", rgb_frame(641, 481, 9), true, 640, 480,
       kSlotFormatI420},
      {"bgr",
       PushedFrame{"front", std::vector<std::uint8_t>(4 * 4 * 3, 7), 4, 4, PixelFormat::Bgr, 0},
       true, 4, 4, kSlotFormatI420},
      {"rgb too short",
       PushedFrame{"front", std::vector<std::uint8_t>(10, 0), 64, 48, PixelFormat::Rgb, 0}, false,
       0, 0, 0},
      {"i420 shorter than its planes",
       PushedFrame{"front", short_i420, 64, 48, PixelFormat::I420, 0}, false, 0, 0, 0},
      {"jpeg garbage is stored", PushedFrame{"front", {1, 2, 3, 4}, 64, 48, PixelFormat::Jpeg, 0},
       true, 0, 0, kSlotFormatJpeg},
      {"unknown label",
       PushedFrame{"rear", std::vector<std::uint8_t>(4 * 4 * 3, 7), 4, 4, PixelFormat::Rgb, 0},
       false, 0, 0, 0},
  };
  std::uint32_t last_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    robot.push_frame(c.frame);
    observe();
    const auto f = robot.frame_slot()->get("front");
    if (!c.stored) {
      // A refused frame uses up no id: the slot still shows the last stored one, or is empty and
      // counts as 0.
      EXPECT_EQ(f ? f->frame_id : 0u, last_id);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_id, last_id + 1);
    last_id = f->frame_id;
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->format, c.format);
  }
  // A capture instant further back than the session began stamps the frame at 0.
  auto old = rgb_frame(4, 4, 3);
  // This is 1000 s back, while the clock has run for less than 2 s. Plain unsigned subtraction
  // would wrap to a huge stamp.
  old.captured_us_ago = 1'000'000'000;
  robot.push_frame(old);
  observe();
  EXPECT_EQ(robot.frame_slot()->get("front")->t_capture_us, 0u);
  auto fresh = rgb_frame(4, 4, 3);
  fresh.captured_us_ago = 100'000;
  robot.push_frame(fresh);
  observe();
  // The frame was pushed before observe moved the clock on by 200'000, and it was already 100'000
  // old then, so both are taken off the present time.
  EXPECT_EQ(robot.frame_slot()->get("front")->t_capture_us,
            robot.now_capture_us() - 200'000 - 100'000);
  // A tick without an observation leaves the slot as it was.
  for (int i = 0; i < 50; ++i) {  // let the observation schedule catch up with the clock
    auto plan = robot.tick(now);
    ASSERT_TRUE(plan.ok());
    // The clock stands still in this loop, so the overdue observations run out and a tick without
    // one follows.
    if (!plan->observed) break;
  }
  const auto before = robot.frame_slot()->get("front")->frame_id;
  robot.push_frame(rgb_frame(4, 4, 5));
  // The same instant is passed again, so no observation is due and the new frame must not reach
  // the slot yet.
  auto plan = robot.tick(now);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(plan->observed);
  EXPECT_EQ(robot.frame_slot()->get("front")->frame_id, before);
}

}  // namespace
}  // namespace teleop::end_to_end_test
