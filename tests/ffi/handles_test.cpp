#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/c_callbacks.hpp"
#include "ffi/guard.hpp"
#include "handle_fixture.hpp"

namespace teleop::handles_test {
namespace {

using testing::eventually;
using testing::HandleTest;
using testing::SimHostArm;
using testing::SimHostOperator;
using testing::test_camera;

const TeleopError kNotConnected = TeleopError::state("call connect() before tick()");
const TeleopError kReentrant = TeleopError::state(
    "re-entrant call: this thread is already inside tick(); a driver callback must not call back "
    "into the handle");

bool c_handler_never_called(void*, const char*, const char*, char**) {
  ADD_FAILURE() << "a handler registered without a session was called";
  return false;
}

// Every operation's value without a session; `reentrant` adds the tick rule.
void expect_follower_not_connected(FollowerHandle& h, bool reentrant) {
  auto t = h.tick(1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), reentrant ? kReentrant : kNotConnected);
  EXPECT_EQ(h.ticks(100, 1).error(), kNotConnected);
  EXPECT_TRUE(h.poll_events().empty());
  EXPECT_EQ(h.state(), SafeState::Disconnected);
  EXPECT_FALSE(h.reason());
  EXPECT_FALSE(h.lease());
  EXPECT_FALSE(h.lease_holder());
  EXPECT_FALSE(h.active_operator());
  EXPECT_FALSE(h.observation());
  EXPECT_FALSE(h.last_rows());
  EXPECT_EQ(h.stats().json, "[]");
  EXPECT_EQ(h.metrics(), "{}");
  EXPECT_EQ(h.perform_rpc("p", "m", "{}", 0.1).error(), kNotConnected);
  EXPECT_EQ(h.start_recording("/nonexistent-root").error(), kNotConnected);
  EXPECT_FALSE(h.start_episode("task"));
  EXPECT_FALSE(h.session_id());
  EXPECT_EQ(h.cloud_state(), CloudRecordingState::Idle);
  EXPECT_FALSE(h.cloud_recording_id());
  // Commands without a session do nothing and report nothing.
  h.clear_estop();
  h.arm();
  h.set_active_operator("x");
  h.stop_recording();
  h.end_episode(true);
  h.register_rpc("m", nullptr);
  register_c_rpc(h, "m", &c_handler_never_called, nullptr);
  h.set_cloud_hooks(nullptr);
}

void expect_leader_not_connected(LeaderHandle& h, bool reentrant) {
  auto t = h.tick(1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), reentrant ? kReentrant : kNotConnected);
  EXPECT_EQ(h.ticks(100, 1).error(), kNotConnected);
  EXPECT_TRUE(h.poll_events().empty());
  EXPECT_EQ(h.observation().error(), kNotConnected);
  EXPECT_EQ(h.peek().error(), kNotConnected);
  EXPECT_EQ(h.hold_deadman(true).error(), kNotConnected);
  EXPECT_EQ(h.send_action_chunk({{{"j1", 0.0}}}, 0.1, std::nullopt).error(), kNotConnected);
  EXPECT_EQ(h.perform_rpc("p", "m", "{}", 0.1).error(), kNotConnected);
  EXPECT_EQ(h.start_episode("t", std::nullopt).error(), kNotConnected);
  EXPECT_EQ(h.start_recording("/nonexistent-root").error(), kNotConnected);
  EXPECT_FALSE(h.claim_control(0.0));
  EXPECT_FALSE(h.has_control());
  EXPECT_FALSE(h.active_operator());
  EXPECT_EQ(h.stats().json, "[]");
  const SyncQuality q = h.quality();
  EXPECT_EQ(q.rows, 0u);
  EXPECT_EQ(q.coverage, 0.0);
  EXPECT_TRUE(h.counters().empty());
  EXPECT_EQ(h.remote_stats(), "[]");
  EXPECT_EQ(h.robot_safe_state(), "");
  EXPECT_EQ(h.applied_seq(), -1);
  EXPECT_EQ(h.schema(), "");
  EXPECT_FALSE(h.alignment());
  EXPECT_EQ(h.robot_peer(), "");
  EXPECT_EQ(h.peer_id(), "");
  EXPECT_TRUE(h.cameras().empty());
  EXPECT_TRUE(h.camera_sizes().empty());
  h.claim();
  h.release_control();
  h.set_active_operator("x");
  h.cancel_chunk();
  h.request_episode("start", "t", std::nullopt);
  h.end_episode(false);
  h.stop_recording();
}

TEST_F(HandleTest, FollowerWithoutSessionAnswersNotConnected) {
  FollowerHandle h(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  expect_follower_not_connected(h, false);
  EXPECT_EQ(h.estop("host"), EstopOutcome::Ignored);
  EXPECT_EQ(h.now_capture_us(), 0u);
  // A payload that is not JSON is refused before anything else.
  EXPECT_EQ(h.perform_rpc("p", "m", "{oops", 1.0).error().kind, TeleopErrorKind::Config);
  // After a disconnect the handle is back to the same answers.
  ASSERT_TRUE(h.connect().ok());
  h.disconnect();
  expect_follower_not_connected(h, false);
}

TEST_F(HandleTest, LeaderWithoutSessionAnswersNotConnected) {
  LeaderHandle h(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  expect_leader_not_connected(h, false);
  EXPECT_EQ(h.estop(), EstopOutcome::Ignored);
  auto bad = h.perform_rpc("p", "m", "not json", 1.0);
  EXPECT_EQ(bad.error().kind, TeleopErrorKind::Config);
  EXPECT_EQ(bad.error().detail.rfind("payload is not JSON: ", 0), 0u);
  ASSERT_TRUE(h.connect().ok());
  h.disconnect();
  expect_leader_not_connected(h, false);
}

TEST_F(HandleTest, FollowerCallbackCallingBackInSeesNoSession) {
  FollowerSettings s;
  s.host_clock = true;
  auto arm = std::make_shared<SimHostArm>();
  FollowerHandle h(cfg("robot"), s, arm);
  ASSERT_TRUE(h.connect().ok());
  ASSERT_EQ(h.state(), SafeState::Holding);
  int calls = 0;
  EstopOutcome inner_estop = EstopOutcome::Applied;
  arm->on_read = [&] {
    if (calls++ > 0) return;
    expect_follower_not_connected(h, true);
    EXPECT_EQ(h.connect().error().kind, TeleopErrorKind::State);
    inner_estop = h.estop("from-callback");
  };
  std::uint64_t now = 0;
  for (int i = 0; i < 5 && calls == 0; ++i) ASSERT_TRUE(h.tick(now += 500'000).ok());
  ASSERT_GT(calls, 0);
  arm->on_read = nullptr;
  // The e-stop from inside the callback was held and applied once the tick returned.
  EXPECT_EQ(inner_estop, EstopOutcome::Latched);
  EXPECT_EQ(h.state(), SafeState::Estopped);
  EXPECT_EQ(h.reason(), SafeStateReasonFfi::Estop);
  bool saw = false;
  for (const auto& e : h.poll_events())
    saw |= e.kind == "safe_state" && e.payload.str().find("estopped") != std::string::npos;
  auto more = h.tick(now += 500'000);
  ASSERT_TRUE(more.ok());
  for (const auto& e : more->events)
    saw |= e.kind == "safe_state" && e.payload.str().find("estopped") != std::string::npos;
  EXPECT_TRUE(saw);
}

TEST_F(HandleTest, LeaderCallbackCallingBackInSeesNoSession) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  ASSERT_TRUE(robot.connect().ok());
  auto op = std::make_shared<SimHostOperator>();
  LeaderHandle h(cfg("op"), LeaderSettings{}, op);
  ASSERT_TRUE(h.connect().ok());
  int calls = 0;
  EstopOutcome inner = EstopOutcome::Applied;
  op->on_read = [&] {
    if (calls++ > 0) return;
    expect_leader_not_connected(h, true);
    inner = h.estop();
  };
  ASSERT_TRUE(h.tick(0).ok());
  ASSERT_GT(calls, 0);
  op->on_read = nullptr;
  EXPECT_EQ(inner, EstopOutcome::Latched);
  // The latched e-stop went out on the control topic: the robot is stopped.
  ASSERT_TRUE(HandleTest::wait_for([&] {
    (void)robot.tick(0);
    return robot.state() == SafeState::Estopped;
  }));
}

TEST_F(HandleTest, ConnectTwiceJoinsOnce) {
  auto arm = std::make_shared<SimHostArm>();
  FollowerHandle f(cfg("robot"), FollowerSettings{}, arm);
  ASSERT_TRUE(f.connect().ok());
  ASSERT_TRUE(f.connect().ok());
  LeaderHandle l(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(l.connect().ok());
  ASSERT_TRUE(l.connect().ok());
  EXPECT_EQ(members_present(), 2u);
  EXPECT_EQ(arm->connects.load(), 1);
}

TEST_F(HandleTest, FollowerAsksTheArmForItsRobotIdOnlyWhenTheSessionHasNone) {
  auto arm = std::make_shared<SimHostArm>();
  auto c = cfg("robot");
  c.robot_id.clear();
  FollowerHandle f(c, FollowerSettings{}, arm);
  EXPECT_EQ(arm->descriptor_calls.load(), 0);  // construction reads nothing
  ASSERT_TRUE(f.connect().ok());
  EXPECT_EQ(arm->descriptor_calls.load(), 2);  // for the id, then by the runtime

  auto arm2 = std::make_shared<SimHostArm>();
  FollowerHandle g(cfg("robot2"), FollowerSettings{}, arm2);
  ASSERT_TRUE(g.connect().ok());
  EXPECT_EQ(arm2->descriptor_calls.load(), 1);
}

TEST_F(HandleTest, FailedConnectLeavesTheRoom) {
  struct Case {
    std::string name;
    bool fail_connect;
    bool no_joints;
    bool torque_off_failsafe;
    TeleopErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bus refuses", true, false, false, TeleopErrorKind::Transport, "arm driver: driver: no bus"},
      {"no joints", false, true, false, TeleopErrorKind::Config, "descriptor declares no joints"},
      {"torque-off failsafe without torque control", false, false, true, TeleopErrorKind::Config,
       "on_starvation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arm = std::make_shared<SimHostArm>();
    arm->fail_connect = c.fail_connect;
    if (c.no_joints) arm->descriptor_.groups.clear();
    FollowerSettings s;
    if (c.torque_off_failsafe) s.safety.on_starvation = FailsafeActionFfi::TorqueOff;
    FollowerHandle f(cfg("robot"), s, arm);
    auto r = f.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_NE(r.error().detail.find(c.message), std::string::npos) << r.error().message();
    EXPECT_EQ(members_present(), 0u);
    EXPECT_FALSE(f.connected());
  }
  auto op = std::make_shared<SimHostOperator>();
  op->descriptor_.groups.clear();
  LeaderHandle l(cfg("op"), LeaderSettings{}, op);
  auto r = l.connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TeleopError::config("descriptor declares no joints"));
  EXPECT_EQ(members_present(), 0u);
}

// A host callback that fails while its value is needed ends the call with the host's own
// text: never an arm without limits, never a descriptor error that hides the cause.
TEST_F(HandleTest, AHostCallbackThatFailsEndsTheCallWithItsText) {
  struct FailingArm : SimHostArm {
    DescriptorFfi descriptor() override {
      if (fail == "descriptor") throw std::runtime_error("descriptor: eeprom unreadable");
      return SimHostArm::descriptor();
    }
    std::vector<JointLimit> limits() override {
      if (fail == "limits") throw std::runtime_error("limits: calibration file missing");
      return {{"j1", -1.0, 1.0}, {"j2", -1.0, 1.0}};
    }
    std::vector<PushedFrame> read_images() override {
      if (fail == "read_images") throw std::runtime_error("camera unplugged");
      return {};
    }
    std::optional<Telemetry> telemetry() override {
      if (fail == "telemetry") throw std::runtime_error("thermistor bus down");
      return std::nullopt;
    }
    std::string fail;
  };
  for (const auto& [method, text] : std::vector<std::pair<std::string, std::string>>{
           {"descriptor", "the arm's descriptor() failed: descriptor: eeprom unreadable"},
           {"limits", "the arm's limits() failed: limits: calibration file missing"}}) {
    SCOPED_TRACE(method);
    auto arm = std::make_shared<FailingArm>();
    arm->fail = method;
    for (const bool robot_id : {true, false}) {  // asked for the id, or only for the runtime
      auto c = cfg("robot");
      if (!robot_id) c.robot_id.clear();
      FollowerHandle f(c, FollowerSettings{}, arm);
      auto r = f.connect();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), TeleopError::driver(text));
      EXPECT_EQ(members_present(), 0u);
      EXPECT_FALSE(f.connected());
    }
    arm->fail.clear();  // the same handle connects once the host answers
    FollowerHandle f(cfg("robot"), FollowerSettings{}, arm);
    ASSERT_TRUE(f.connect().ok());
    f.disconnect();
  }

  // A value a tick needs: the tick's work is done, and the call ends with the host's text.
  for (const auto& [method, text] : std::vector<std::pair<std::string, std::string>>{
           {"read_images", "the arm's read_images() failed: camera unplugged"},
           {"telemetry", "the arm's telemetry() failed: thermistor bus down"}}) {
    SCOPED_TRACE(method);
    auto arm = std::make_shared<FailingArm>();
    FollowerSettings s;
    s.telemetry_hz = 100.0;
    s.observation_hz = 100.0;
    FollowerHandle f(cfg("robot"), s, arm);
    ASSERT_TRUE(f.connect().ok());
    ASSERT_TRUE(f.tick(0).ok());
    arm->fail = method;
    std::optional<TeleopError> seen;
    ASSERT_TRUE(wait_for([&] {
      auto r = f.tick(0);
      if (!r.ok()) seen = r.error();
      return seen.has_value();
    }));
    EXPECT_EQ(*seen, TeleopError::driver(text));
    // ticks() ends at the first such period with the same text.
    auto many = f.ticks(200, 400);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), TeleopError::driver(text));
    arm->fail.clear();
    EXPECT_TRUE(f.tick(0).ok());
    EXPECT_TRUE(f.ticks(200, 2).ok());
    f.disconnect();
  }

  struct FailingOperator : SimHostOperator {
    DescriptorFfi descriptor() override { throw std::runtime_error("pedal board not found"); }
  };
  LeaderHandle l(cfg("op"), LeaderSettings{}, std::make_shared<FailingOperator>());
  auto r = l.connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TeleopError::driver(
                           "the operator device's descriptor() failed: pedal board not found"));
  EXPECT_EQ(members_present(), 0u);
}

// The host's end_episode waits (at most half a second) for the episode to be on disk; the
// episode's events are its start and its end, nothing about the close.
TEST_F(HandleTest, EndEpisodeWaitsForTheEpisodeOnDiskAndReportsOnlyItsBoundaries) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("teleop-end-episode-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  ASSERT_TRUE(robot.start_recording((root / "robot").string()).ok());
  ASSERT_TRUE(op.start_recording((root / "op").string()).ok());
  std::vector<TeleopEvent> robot_events;
  const auto keep = [&](std::vector<TeleopEvent> events) {
    for (auto& e : events) robot_events.push_back(std::move(e));
  };
  const auto id = robot.start_episode("pick");
  ASSERT_TRUE(id);
  ASSERT_TRUE(op.start_episode("pick", std::string("op-ep")).ok());
  std::vector<TeleopEvent> op_events;
  for (int i = 0; i < 20; ++i) {
    if (auto t = robot.tick(0); t.ok()) keep(std::move(t->events));
    if (auto t = op.tick(0); t.ok()) op_events.insert(op_events.end(), t->begin(), t->end());
  }
  // end_episode returns once the episode is on disk, or after half a second when the disk is
  // slower than that (a machine busy syncing other files): then the summary follows.
  const auto on_disk_at_return = [](const std::function<void()>& end_episode,
                                    const std::filesystem::path& summary) {
    const auto began = std::chrono::steady_clock::now();
    end_episode();
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(500)) {
      EXPECT_TRUE(std::filesystem::exists(summary))
          << summary << " not on disk when end_episode returned before its half second";
    } else {
      EXPECT_TRUE(
          eventually([&] { return std::filesystem::exists(summary); }, std::chrono::seconds(30)))
          << summary << " never reached the disk";
    }
  };
  const auto session = robot.session_id();
  ASSERT_TRUE(session);
  on_disk_at_return([&] { robot.end_episode(true); },
                    root / "robot" / *session / "episodes" / *id / "episode.json");
  on_disk_at_return([&] { op.end_episode(true); }, std::filesystem::path(op.recording_dir()) /
                                                       "episodes" / "op-ep" / "episode.json");
  for (int i = 0; i < 20; ++i) {  // the ticks that would report a close
    if (auto t = robot.tick(0); t.ok()) keep(std::move(t->events));
    if (auto t = op.tick(0); t.ok()) op_events.insert(op_events.end(), t->begin(), t->end());
  }
  keep(robot.poll_events());
  robot.stop_recording();
  op.stop_recording();
  keep(robot.poll_events());
  for (auto& e : op.poll_events()) op_events.push_back(std::move(e));
  std::vector<std::string> actions;
  for (const auto& e : robot_events) {
    if (e.kind != "episode") continue;
    const Json p = Json::parse(e.payload.str());
    EXPECT_EQ(p.size(), 4u) << e.payload.str();  // action, id, task, success
    actions.push_back(p["action"].get<std::string>());
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"start", "end"}));
  for (const auto& e : op_events) EXPECT_NE(e.kind, "episode") << e.payload.str();
  op.disconnect();
  robot.disconnect();
  std::filesystem::remove_all(root);
}

// Recorder writer threads alive in this process.
int recorder_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "teleop-recorder") ++n;
  }
  return n;
}

// Runs `call` on a thread of its own and says whether it returned within a few seconds.
// The thread is joined when the object goes: keep it past the call that may hold the
// handle lock, so a call held by that lock fails the test, never hangs it.
class OtherThread {
 public:
  explicit OtherThread(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          call();
          done_.store(true);
        }) {}
  ~OtherThread() { thread_.join(); }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;
  // The caller's thread waits here up to 5 s for the call.
  bool returned() const {
    return eventually([&] { return done_.load(); }, std::chrono::seconds(5));
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// start_recording() makes the session folder and syncs its manifest, stop_recording() waits
// for the writer to drain: both with the handle let go, so a tick from another thread goes
// on meanwhile, and a second start meanwhile answers at once without a second recorder.
TEST_F(HandleTest, RecorderStartsAndStopsWithTheHandleLetGo) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("teleop-recorder-io-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const int before = recorder_threads();
  const auto check = [&](auto& h, const std::string& name, const auto& start_episode,
                         const auto& recording) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(h.connect().ok());
    int hooked = 0;
    bool ticked = false;
    bool second_returned = false;
    TeleopStatus second = ok_unit;
    std::vector<std::unique_ptr<OtherThread>> others;
    h.set_recorder_io_hook([&] {
      ++hooked;
      ticked =
          others.emplace_back(std::make_unique<OtherThread>([&] { (void)h.tick(0); }))->returned();
      if (hooked != 1) return;
      second_returned = others
                            .emplace_back(std::make_unique<OtherThread>(
                                [&] { second = h.start_recording((root / "second").string()); }))
                            ->returned();
    });
    ASSERT_TRUE(h.start_recording((root / name).string()).ok());
    others.clear();
    EXPECT_TRUE(ticked) << "a tick waited for the recorder to start";
    EXPECT_TRUE(second_returned);
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(hooked, 1) << "a second recorder was built";
    EXPECT_TRUE(recording(h));
    EXPECT_FALSE(std::filesystem::exists(root / "second"));
    EXPECT_EQ(recorder_threads(), before + 1);
    start_episode(h);
    ticked = false;
    h.stop_recording();
    others.clear();
    EXPECT_EQ(hooked, 2);
    EXPECT_TRUE(ticked) << "a tick waited for the recorder to stop";
    EXPECT_FALSE(recording(h));
    EXPECT_EQ(recorder_threads(), before);
    h.set_recorder_io_hook(nullptr);
    h.disconnect();
  };
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  check(
      robot, "robot", [](FollowerHandle& h) { ASSERT_TRUE(h.start_episode("pick")); },
      [](FollowerHandle& h) { return h.session_id().has_value(); });
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  check(
      op, "op", [](LeaderHandle& h) { (void)h.start_episode("pick", std::string("op-ep")); },
      [](LeaderHandle& h) { return !h.recording_dir().empty(); });
  std::filesystem::remove_all(root);
}

// A session that ends while its recorder is being built or stopped leaves no recorder
// running: the one built for the old session is stopped and never joins the new one.
TEST_F(HandleTest, ReconnectingWhileTheRecorderStartsOrStopsLeavesNoneRunning) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("teleop-recorder-reconnect-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const int before = recorder_threads();
  const auto check = [&](auto& h, const std::string& name, const auto& recording) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(h.connect().ok());
    bool reconnected = false;
    std::vector<std::unique_ptr<OtherThread>> others;
    h.set_recorder_io_hook([&] {
      EXPECT_TRUE(others
                      .emplace_back(std::make_unique<OtherThread>([&] {
                        h.disconnect();
                        reconnected = h.connect().ok();
                      }))
                      ->returned());
    });
    auto started = h.start_recording((root / name).string());
    others.clear();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), kNotConnected);
    EXPECT_TRUE(reconnected);
    EXPECT_FALSE(recording(h));
    EXPECT_EQ(recorder_threads(), before);
    // The new session records as usual, and a disconnect during the stop leaves none.
    h.set_recorder_io_hook(nullptr);
    ASSERT_TRUE(h.start_recording((root / name).string()).ok());
    EXPECT_TRUE(recording(h));
    h.set_recorder_io_hook([&] {
      EXPECT_TRUE(
          others.emplace_back(std::make_unique<OtherThread>([&] { h.disconnect(); }))->returned());
    });
    h.stop_recording();
    others.clear();
    EXPECT_EQ(recorder_threads(), before);
    h.set_recorder_io_hook(nullptr);
    EXPECT_TRUE(h.start_recording((root / name).string()).error() == kNotConnected);
  };
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  check(robot, "robot", [](FollowerHandle& h) { return h.session_id().has_value(); });
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  check(op, "op", [](LeaderHandle& h) { return !h.recording_dir().empty(); });
  std::filesystem::remove_all(root);
}

TEST_F(HandleTest, DestroyingWithoutDisconnectReleasesAndLeaves) {
  auto arm = std::make_shared<SimHostArm>();
  auto robot = std::make_unique<FollowerHandle>(cfg("robot"), FollowerSettings{}, arm);
  ASSERT_TRUE(robot->connect().ok());
  auto op = std::make_unique<LeaderHandle>(cfg("op"), LeaderSettings{},
                                           std::make_shared<SimHostOperator>());
  ASSERT_TRUE(op->connect().ok());
  op->claim();
  ASSERT_TRUE(HandleTest::wait_for([&] {
    (void)robot->tick(0);
    (void)op->tick(0);
    return op->has_control();
  }));
  ASSERT_TRUE(robot->lease_holder());
  op.reset();  // no disconnect()
  ASSERT_TRUE(HandleTest::wait_for([&] {
    (void)robot->tick(0);
    return !robot->lease_holder();
  }));
  EXPECT_EQ(members_present(), 1u);
  robot.reset();
  EXPECT_EQ(members_present(), 0u);
  EXPECT_EQ(arm->disconnects.load(), 1);
}

// The grant reaches the leader's core on a transport thread; claim_control returns only
// after a tick of its own has handed the "granted" event out, so the host finds it in its
// next poll rather than after its next tick.
TEST_F(HandleTest, ClaimControlReturnsWithTheGrantedEventPending) {
  FollowerHandle robot(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  std::atomic<bool> stop{false};
  std::thread robot_loop([&] {
    while (!stop.load()) {
      (void)robot.tick(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool adopted = wait_for([&] {
    (void)op.tick(0);
    return !op.robot_peer().empty();
  });
  (void)op.poll_events();
  const bool granted = adopted && op.claim_control(10.0);
  const auto events = op.poll_events();
  stop = true;
  robot_loop.join();
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(granted);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "granted"), kinds.end())
      << ::testing::PrintToString(kinds);
  // A timeout of 0 answers from the current state without a tick.
  EXPECT_TRUE(op.claim_control(0.0));
}

TEST_F(HandleTest, HostClockAdvancesOnEveryCall) {
  FollowerSettings fs;
  fs.host_clock = true;
  FollowerHandle f(cfg("robot"), fs, std::make_shared<SimHostArm>());
  // A refused tick still moves a driven clock.
  EXPECT_FALSE(f.tick(3'000'000).ok());
  EXPECT_EQ(f.clock()->mono_s(), 3.0);
  ASSERT_TRUE(f.connect().ok());
  ASSERT_TRUE(f.tick(5'000'000).ok());
  double last = f.clock()->mono_s();
  EXPECT_EQ(last, 5.0);
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(f.ticks(200, 3).ok());
    const double now = f.clock()->mono_s();
    EXPECT_GT(now, last) << "call " << call;
    last = now;
  }
  EXPECT_LT(last, 6.0);  // it followed machine time, a few milliseconds per call
  ASSERT_TRUE(f.ticks(0, 0).ok());

  LeaderSettings ls;
  ls.host_clock = true;
  LeaderHandle l(cfg("op"), ls, std::make_shared<SimHostOperator>());
  EXPECT_FALSE(l.tick(2'000'000).ok());
  EXPECT_EQ(l.clock()->mono_s(), 2.0);
  ASSERT_TRUE(l.connect().ok());
  last = l.clock()->mono_s();
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(l.ticks(200, 3).ok());
    EXPECT_GT(l.clock()->mono_s(), last);
    last = l.clock()->mono_s();
  }
}

TEST_F(HandleTest, TicksLetOtherThreadsInBetweenPeriods) {
  // A batch of two seconds; calls from another thread run between its periods instead
  // of waiting for the whole batch.
  FollowerHandle f(cfg("robot"), FollowerSettings{}, std::make_shared<SimHostArm>());
  ASSERT_TRUE(f.connect().ok());
  LeaderHandle l(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(l.connect().ok());
  std::atomic<bool> follower_done{false};
  std::atomic<bool> leader_done{false};
  std::thread follower_batch([&] {
    EXPECT_TRUE(f.ticks(50, 100).ok());
    follower_done = true;
  });
  std::thread leader_batch([&] {
    EXPECT_TRUE(l.ticks(50, 100).ok());
    leader_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.estop("operator"), EstopOutcome::Applied);
  EXPECT_EQ(f.state(), SafeState::Estopped);
  EXPECT_FALSE(l.has_control());
  EXPECT_FALSE(follower_done.load());
  EXPECT_FALSE(leader_done.load());
  follower_batch.join();
  leader_batch.join();

  // A session closed by another thread ends a batch at its next period (a batch that
  // held the lock throughout would finish first and succeed).
  std::thread closing([&] {
    auto r = f.ticks(50, 500);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNotConnected);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.disconnect();
  closing.join();
  EXPECT_FALSE(f.connected());
}

TEST_F(HandleTest, SettingsBecomeRuntimeConfiguration) {
  FollowerSettings s;
  s.control_hz = 0;
  s.keyframe_interval_s = std::nan("");
  s.video_bitrate = 0;
  s.safety.slew = 0.1;
  s.safety.slew_per_joint = {{"j1", 0.3}};
  s.cameras = {test_camera("front", 320, 240, 15, true)};
  auto c = follower_runtime_config(s);
  EXPECT_EQ(c.control_hz, 1u);
  EXPECT_EQ(c.keyframe_interval_s, 2.0);
  EXPECT_FALSE(c.video_bitrate);
  ASSERT_TRUE(c.safety.slew.is_per_joint());
  EXPECT_EQ(c.safety.slew.per_joint_map().size(), 1u);
  // With the arm's joints known, a joint the map leaves out keeps the plain slew.
  const RobotDescriptor arm = descriptor_from_ffi(testing::two_joint_host_descriptor());
  c = follower_runtime_config(s, &arm);
  EXPECT_EQ(c.safety.slew, Slew::per_joint({{"j1", 0.3}, {"j2", 0.1}}));
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_EQ(c.cameras[0].fps, 15u);
  s.keyframe_interval_s = -1.0;
  s.video_bitrate = 800'000;
  s.safety.slew_per_joint.clear();
  c = follower_runtime_config(s);
  EXPECT_EQ(c.keyframe_interval_s, 2.0);
  EXPECT_EQ(c.video_bitrate, 800'000u);
  EXPECT_EQ(c.safety.slew, Slew::uniform(0.1));
  // Real time and memory locking are off unless asked; a priority is kept in 0..99.
  EXPECT_EQ(c.paced.realtime_priority, 0);
  EXPECT_FALSE(c.paced.lock_memory);
  s.realtime_priority = 40;
  s.lock_memory = true;
  c = follower_runtime_config(s);
  EXPECT_EQ(c.paced.realtime_priority, 40);
  EXPECT_TRUE(c.paced.lock_memory);
  s.realtime_priority = 500;
  EXPECT_EQ(follower_runtime_config(s).paced.realtime_priority, 99);
  s.realtime_priority = -3;
  EXPECT_EQ(follower_runtime_config(s).paced.realtime_priority, 0);

  LeaderSettings ls;
  ls.publish_hz = 0;
  ls.heartbeat_hz = 0;
  ls.robot_id = "";
  const auto lc = leader_runtime_config(ls);
  // Passed on as they are: the leader runtime reads 0 as 1 (its own tests show it).
  EXPECT_EQ(lc.publish_hz, 0u);
  EXPECT_EQ(lc.heartbeat_hz, 0u);
  EXPECT_FALSE(lc.robot_id);
  EXPECT_EQ(lc.ping_hz, 1.0);
  EXPECT_EQ(lc.paced.realtime_priority, 0);
  EXPECT_FALSE(lc.paced.lock_memory);
  ls.realtime_priority = 30;
  ls.lock_memory = true;
  EXPECT_EQ(leader_runtime_config(ls).paced.realtime_priority, 30);
  EXPECT_TRUE(leader_runtime_config(ls).paced.lock_memory);
}

// How many members an aggregate is built from: brace initialisation with that many values
// compiles and with one more it does not. An optional member takes its value through its
// own converting constructor.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
struct AnyValue {
  template <class T>
  requires(!IsOptional<T>::value) operator T() const;
};
template <class T, std::size_t... I>
constexpr bool brace_takes(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyValue{})...}; };
}
template <class T, std::size_t N = 0>
constexpr std::size_t field_count() {
  if constexpr (!brace_takes<T>(std::make_index_sequence<N + 1>{}))
    return N;
  else
    return field_count<T, N + 1>();
}

// A field added to one of the three follower records must be copied across (or named as
// left at its default) in follower_runtime_config() and follower_cfg(), and counted here.
static_assert(field_count<FollowerSettings>() == 16,
              "copy the new field in follower_runtime_config");
static_assert(field_count<FollowerRuntimeConfig>() == 17, "copy the new field, then count it here");
static_assert(field_count<FollowerCfg>() == 7, "copy the new field in follower_cfg");

TEST_F(HandleTest, FollowerSettingsReachTheCoreFieldForField) {
  // Made from the defaults, each record holds the next one's defaults.
  const FollowerRuntimeConfig from_defaults = follower_runtime_config(FollowerSettings{});
  const FollowerRuntimeConfig runtime_defaults;
  EXPECT_EQ(from_defaults.control_hz, runtime_defaults.control_hz);
  EXPECT_EQ(from_defaults.observation_hz, runtime_defaults.observation_hz);
  EXPECT_EQ(from_defaults.telemetry_hz, runtime_defaults.telemetry_hz);
  EXPECT_EQ(from_defaults.announce_hz, runtime_defaults.announce_hz);
  EXPECT_EQ(from_defaults.stats_hz, runtime_defaults.stats_hz);
  EXPECT_EQ(from_defaults.ping_hz, runtime_defaults.ping_hz);
  EXPECT_EQ(from_defaults.keyframe_interval_s, runtime_defaults.keyframe_interval_s);
  EXPECT_EQ(from_defaults.cloud_recording_timeout_s, runtime_defaults.cloud_recording_timeout_s);
  EXPECT_EQ(from_defaults.stall_period_s, runtime_defaults.stall_period_s);
  EXPECT_EQ(from_defaults.jpeg_quality, runtime_defaults.jpeg_quality);
  EXPECT_EQ(from_defaults.cloud_recording, runtime_defaults.cloud_recording);
  EXPECT_EQ(from_defaults.auto_episode, runtime_defaults.auto_episode);
  EXPECT_EQ(from_defaults.torque_control, runtime_defaults.torque_control);
  EXPECT_EQ(from_defaults.video_bitrate, runtime_defaults.video_bitrate);
  EXPECT_EQ(from_defaults.paced.realtime_priority, runtime_defaults.paced.realtime_priority);
  EXPECT_EQ(from_defaults.paced.lock_memory, runtime_defaults.paced.lock_memory);

  // Every field set apart from its default arrives as it was set.
  FollowerSettings s;
  s.control_hz = 321;
  s.observation_hz = 12.5;
  s.telemetry_hz = 2.5;
  s.announce_hz = 0.25;
  s.stats_hz = 3.0;
  s.torque_control = true;
  s.cloud_recording = true;
  s.cloud_recording_timeout_s = 33.0;
  s.auto_episode = false;
  s.cameras = {test_camera("front", 320, 240, 15, true)};
  s.video_bitrate = 700'000;
  s.keyframe_interval_s = 4.0;
  s.safety.watchdog_timeout_s = 0.7;
  s.safety.max_staleness_ms = 77.0;
  s.safety.require_deadman = !SafetyFfi{}.require_deadman;
  s.safety.on_starvation = FailsafeActionFfi::TorqueOff;
  s.safety.resume_requires_reclaim = !SafetyFfi{}.resume_requires_reclaim;
  s.realtime_priority = 12;
  s.lock_memory = true;
  const FollowerRuntimeConfig c = follower_runtime_config(s);
  EXPECT_EQ(c.control_hz, 321u);
  EXPECT_EQ(c.observation_hz, 12.5);
  EXPECT_EQ(c.telemetry_hz, 2.5);
  EXPECT_EQ(c.announce_hz, 0.25);
  EXPECT_EQ(c.stats_hz, 3.0);
  EXPECT_TRUE(c.torque_control);
  EXPECT_TRUE(c.cloud_recording);
  EXPECT_EQ(c.cloud_recording_timeout_s, 33.0);
  EXPECT_FALSE(c.auto_episode);
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_EQ(c.cameras[0].label, "front");
  EXPECT_EQ(c.video_bitrate, 700'000u);
  EXPECT_EQ(c.keyframe_interval_s, 4.0);
  EXPECT_EQ(c.safety.watchdog_timeout_s, 0.7);
  EXPECT_EQ(c.safety.max_staleness_ms, 77.0);
  EXPECT_EQ(c.safety.require_deadman, s.safety.require_deadman);
  EXPECT_EQ(c.safety.on_starvation, FailsafeAction::TorqueOff);
  EXPECT_EQ(c.safety.resume_requires_reclaim, s.safety.resume_requires_reclaim);
  EXPECT_EQ(c.paced.realtime_priority, 12);
  EXPECT_TRUE(c.paced.lock_memory);

  FollowerRuntimeConfig r = c;
  r.ping_hz = 4.0;
  const FollowerCfg cfg = follower_cfg(r);
  EXPECT_EQ(cfg.observation_hz, 12.5);
  EXPECT_EQ(cfg.telemetry_hz, 2.5);
  EXPECT_EQ(cfg.announce_hz, 0.25);
  EXPECT_EQ(cfg.stats_hz, 3.0);
  EXPECT_EQ(cfg.ping_hz, 4.0);
  EXPECT_EQ(cfg.control_hz, 321u);
  EXPECT_TRUE(cfg.torque_control);
}

// Callback marks nest to any depth, each handle's innermost mark ends with its own scope, and
// a mark of one thread is invisible to another.
TEST(CallbackScopeTest, MarksNestDeeplyAndStayOnTheirThread) {
  constexpr std::uint64_t kDepth = 20;
  {
    std::vector<std::unique_ptr<CallbackScope>> scopes;
    for (std::uint64_t id = 1; id <= kDepth; ++id) {
      scopes.push_back(std::make_unique<CallbackScope>(id));
      scopes.push_back(std::make_unique<CallbackScope>(id == 1 ? 1 : id - 1));  // a repeat
    }
    for (std::uint64_t id = 1; id <= kDepth; ++id) EXPECT_TRUE(inside_callback_of(id)) << id;
    EXPECT_FALSE(inside_callback_of(kDepth + 1));
    EXPECT_FALSE(inside_callback_of(0));
    std::thread other([&] {
      for (std::uint64_t id = 1; id <= kDepth; ++id) EXPECT_FALSE(inside_callback_of(id)) << id;
    });
    other.join();
    // Unwinding innermost first: each id stays marked while any of its scopes is open.
    while (!scopes.empty()) {
      scopes.pop_back();
      std::vector<int> open(kDepth + 2, 0);
      for (std::size_t i = 0; i < scopes.size(); ++i) {
        const std::uint64_t id = i % 2 == 0 ? i / 2 + 1 : (i / 2 == 0 ? 1 : i / 2);
        ++open[id];
      }
      for (std::uint64_t id = 1; id <= kDepth; ++id)
        EXPECT_EQ(inside_callback_of(id), open[id] > 0) << id << " at " << scopes.size();
    }
  }
  for (std::uint64_t id = 1; id <= kDepth; ++id) EXPECT_FALSE(inside_callback_of(id)) << id;
  { const CallbackScope unmarked(0); }
  EXPECT_FALSE(inside_callback_of(0));
}

}  // namespace
}  // namespace teleop::handles_test
