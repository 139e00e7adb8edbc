// The leader and follower runtimes end to end over the loopback net: a simulated arm and
// operator, two synthetic cameras, each side ticked from its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/record/recorder.hpp"
#include "media/capture.hpp"
#include "support/eventually.hpp"
#include "support/link_cut_transport.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_operator.hpp"
#include "support/temp_dir.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::leader_runtime_e2e_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::SimArm;
using testing::SimOperator;
using testing::SimOperatorPad;

constexpr double kSlew = 0.5;

RobotDescriptor arm_descriptor(const std::string& robot_id) {
  RobotDescriptor d = SimArm::default_descriptor();
  d.robot_id = robot_id;
  return d;
}

// One robot: a follower runtime over a simulated arm, ticked at 200 Hz on its own thread.
struct Robot {
  std::shared_ptr<SimArm> arm;
  std::shared_ptr<LoopbackTransport> transport;
  std::unique_ptr<FollowerRuntime> rt;
  std::thread thread;
  std::atomic<bool> stop{false};

  Robot(const std::string& meeting, const std::string& robot_id, std::vector<std::string> cameras) {
    arm = std::make_shared<SimArm>(arm_descriptor(robot_id));
    transport = join_loopback(meeting, "robot");
    FollowerRuntimeConfig c;
    c.safety.slew = Slew::uniform(kSlew);
    c.safety.require_deadman = true;
    c.safety.watchdog_timeout_s = 0.5;
    c.safety.max_staleness_ms = 10'000;
    c.control_hz = 200;
    c.observation_hz = 100;
    c.announce_hz = 1;
    c.torque_control = true;
    for (const auto& label : cameras) c.cameras.push_back(CameraSpec{label, 64, 48, 30});
    auto clock = std::make_shared<SystemClock>();
    auto built = FollowerRuntime::build_core(std::move(c), transport, arm, clock);
    EXPECT_TRUE(built.ok());
    rt = std::move(built).value();
    rt->register_rpc("home", [](const std::string&, const Json&) -> RpcOutcome {
      return Json{{"homed", true}};
    });
    EXPECT_TRUE(rt->connect().ok());
    std::vector<std::unique_ptr<CaptureSource>> sources;
    for (const auto& label : cameras) {
      auto cap = SyntheticCapture::create(label, clock, 64, 48, 30);
      EXPECT_TRUE(cap.ok());
      sources.push_back(std::move(cap).value());
    }
    rt->spawn_camera_threads(std::move(sources));
    thread = std::thread([this] {
      while (!stop.load()) {
        (void)rt->tick();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void halt() {
    if (thread.joinable()) {
      stop = true;
      thread.join();
    }
  }
  ~Robot() {
    halt();
    rt.reset();
  }
};

struct Operator {
  std::shared_ptr<SimOperatorPad> pad;
  std::shared_ptr<LoopbackTransport> transport;
  // The runtime's transport: the loopback one, its data-lane frames counted.
  std::shared_ptr<testing::LinkCutTransport> link;
  std::unique_ptr<LeaderRuntime> rt;

  Operator(const std::string& meeting, const std::string& name, LeaderRuntimeConfig cfg) {
    RobotDescriptor mine = SimArm::default_descriptor();
    mine.robot_id = "operator-pad";
    mine.profile = "pad";
    pad = std::make_shared<SimOperatorPad>(mine);
    transport = join_loopback(meeting, name);
    link = std::make_shared<testing::LinkCutTransport>(transport);
    auto built = LeaderRuntime::create(std::move(cfg), link, std::make_unique<SimOperator>(pad),
                                       std::make_shared<SystemClock>());
    EXPECT_TRUE(built.ok());
    rt = std::move(built).value();
    EXPECT_TRUE(rt->attach().ok());
  }
  void tick() {
    EXPECT_TRUE(rt->tick().ok());
    for (auto& e : rt->take_events()) events.push_back(std::move(e));
  }
  bool saw_descriptor(const std::string& hash) const {
    for (const auto& e : events) {
      const auto* core = std::get_if<LeaderCoreEvent>(&e);
      const auto* adopted = core ? std::get_if<leader_event::DescriptorAdopted>(core) : nullptr;
      if (adopted && adopted->schema_hash == hash) return true;
    }
    return false;
  }
  template <class T>
  int count() const {
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  std::vector<LeaderRuntimeEvent> events;
  LeaderShared& sh() { return *rt->shared(); }
};

LeaderRuntimeConfig leader_config() {
  LeaderRuntimeConfig c;
  c.robot_id = "sim-arm";
  c.sync_video = true;
  c.tol_ms = 5.0;
  c.max_wait_ms = 300.0;
  c.hold_ms = 100.0;
  c.publish_hz = 200;
  c.heartbeat_hz = 10;
  return c;
}

TEST(LeaderEndToEnd, OperatorDrivesTheArmAndJoinsVideoAcrossDamageAndReconnect) {
  const testing::LoopbackMeeting meeting("leader-e2e");
  auto robot =
      std::make_unique<Robot>(meeting.id(), "sim-arm", std::vector<std::string>{"front", "wrist"});
  // Another robot publishing in the same meeting, with a camera of the same name.
  Robot intruder(meeting.id(), "other-arm", {"front"});
  Operator op(meeting.id(), "operator", leader_config());

  // Adoption and the schema switch.
  ASSERT_TRUE(
      eventually([&] { return op.rt->robot_peer().value() == robot->transport->local_id(); },
                 [&] { op.tick(); }))
      << "adopted '" << op.rt->robot_peer().value() << "', ignored " << op.sh().ignored()
      << ", robot " << robot->transport->local_id();
  const std::string robot_hash = compute_schema_hash(SimArm::default_descriptor());
  ASSERT_TRUE(eventually([&] { return op.saw_descriptor(robot_hash); }, [&] { op.tick(); }));
  EXPECT_EQ(op.sh().core.with([](LeaderCore& c) { return c.view().descriptor.robot_id; }).value(),
            "sim-arm");

  // Lease and deadman.
  ASSERT_TRUE(op.rt->claim_control(5.0).value());
  EXPECT_EQ(robot->rt->lease_holder().value(), op.transport->local_id());
  ASSERT_TRUE(op.rt->hold_deadman(true).ok());

  // The arm follows the operator, never faster than the slew clamp.
  op.pad->set_all(2.0);
  ASSERT_TRUE(eventually([&] { return std::abs(robot->arm->joints().at("j0") - 2.0) < 1e-6; },
                         [&] { op.tick(); }));
  {
    const auto writes = robot->arm->writes_log();
    ASSERT_GE(writes.size(), 4u);
    double prev = 0.0;
    for (const auto& w : writes) {
      EXPECT_LE(std::abs(w.at("j0") - prev), kSlew + 1e-9);
      prev = w.at("j0");
    }
  }
  EXPECT_EQ(robot->rt->state().value(), SafeState::Active);
  // The robot echoes what it applied.
  ASSERT_TRUE(eventually(
      [&] {
        return op.sh().core.with([](LeaderCore& c) { return c.view().applied_seq > 0; }).value();
      },
      [&] { op.tick(); }));
  EXPECT_LE(
      op.sh()
          .core.with([](LeaderCore& c) { return static_cast<std::int64_t>(c.view().applied_seq); })
          .value(),
      op.sh()
          .core.with([](LeaderCore& c) { return static_cast<std::int64_t>(c.view().seq); })
          .value());

  // Synced observations with both cameras.
  ASSERT_TRUE(eventually([&] { return op.rt->quality().value().rows >= 30; }, [&] { op.tick(); }));
  const SyncQuality q = op.rt->quality().value();
  EXPECT_GT(q.coverage, 0.9);
  EXPECT_TRUE(op.rt->sync_configured());
  LeaderObservation obs = op.rt->observation().value();
  ASSERT_TRUE(obs.view.observation_id.has_value());
  EXPECT_EQ(obs.view.frames.size(), 2u);
  EXPECT_EQ(obs.images.size(), 2u);
  EXPECT_NEAR(obs.view.joints.at("j0"), 2.0, 0.6);
  auto cams = op.rt->cameras().value();
  EXPECT_EQ(cams, (std::vector<std::string>{"front", "wrist"}));

  // The intruder's camera never enters the join: once the robot is adopted its frames are
  // counted as ignored and dropped before reception, pixels or join see them.
  const auto frames_by_publisher = [&](const std::string& peer) {
    std::uint64_t n = 0;
    const std::vector<Json> stats = op.rt->vtrack_stats().value();
    for (const auto& t : stats) {
      if (t["track"].get<std::string>().rfind(peer, 0) == 0) n += t["frames"].get<std::uint64_t>();
    }
    return n;
  };
  const std::uint64_t intruder_frames = frames_by_publisher(intruder.transport->local_id());
  const std::uint64_t robot_frames = frames_by_publisher(robot->transport->local_id());
  const std::uint64_t ignored_before = op.sh().ignored();
  for (int i = 0; i < 60; ++i) {
    op.tick();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(frames_by_publisher(intruder.transport->local_id()), intruder_frames);
  EXPECT_GT(frames_by_publisher(robot->transport->local_id()), robot_frames);
  EXPECT_GT(op.sh().ignored(), ignored_before);

  // Damage on every link: counters rise while commands still apply in order.
  const std::size_t writes_before = robot->arm->writes_log().size();
  damage_loopback(meeting.id(), 7, 5, 3);
  for (int i = 0; i <= 100; ++i) {
    op.pad->set_all(2.0 + 0.01 * i);
    op.tick();
    std::this_thread::sleep_for(5ms);
  }
  damage_loopback(meeting.id(), 0, 0, 0);
  ASSERT_TRUE(eventually([&] { return robot->arm->joints().at("j0") > 2.99; }, [&] { op.tick(); }));
  const LoopbackCounters dmg = robot->transport->net()->counters();
  EXPECT_GT(dmg.dropped, 0u);
  EXPECT_GT(dmg.duplicated, 0u);
  EXPECT_GT(dmg.held, 0u);
  {
    const auto writes = robot->arm->writes_log();
    for (std::size_t i = writes_before + 1; i < writes.size(); ++i) {
      EXPECT_GE(writes[i].at("j0"), writes[i - 1].at("j0") - 1e-9)
          << "a command applied out of order at " << i;
    }
  }

  // RPC answered for the lease holder, refused for a leader without the lease.
  auto answer = op.rt->perform_rpc(robot->transport->local_id(), "home", Json::object(), 5.0);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, (Json{{"homed", true}}));
  {
    LeaderRuntimeConfig cfg = leader_config();
    Operator bystander(meeting.id(), "bystander", cfg);
    auto refused =
        bystander.rt->perform_rpc(robot->transport->local_id(), "home", Json::object(), 5.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, LeaderError::Kind::Rpc);
    EXPECT_EQ(refused.error().message(), "rpc home failed: rpc home requires the lease");
    bystander.rt->disconnect();
  }

  // E-stop: the robot latches and gives the lease back.
  ASSERT_TRUE(op.rt->estop().ok());
  ASSERT_TRUE(eventually([&] { return robot->rt->state().value() == SafeState::Estopped; },
                         [&] { op.tick(); }));
  ASSERT_TRUE(eventually([&] { return !robot->rt->lease_holder().value().has_value(); },
                         [&] { op.tick(); }));

  // The robot leaves and comes back under a new participant id: adopted again at once.
  const std::string old_id = robot->transport->local_id();
  robot.reset();
  op.tick();
  EXPECT_EQ(op.rt->robot_peer().value(), old_id);
  robot =
      std::make_unique<Robot>(meeting.id(), "sim-arm", std::vector<std::string>{"front", "wrist"});
  ASSERT_TRUE(
      eventually([&] { return op.rt->robot_peer().value() == robot->transport->local_id(); },
                 [&] { op.tick(); }));
  const std::vector<Json> tracks_after = op.rt->vtrack_stats().value();
  for (const auto& t : tracks_after) {
    EXPECT_NE(t["track"].get<std::string>().rfind(old_id, 0), 0u)
        << "a track of the departed robot stayed";
  }
  // After an e-stop control is claimed anew (the leader stops wanting it once it has heard
  // of the e-stop, which may be before or after the robot left): the re-adopted robot grants
  // it.
  ASSERT_TRUE(op.rt->claim_control(5.0).value());
  EXPECT_EQ(robot->rt->lease_holder().value(), op.transport->local_id());

  op.rt->disconnect();
  robot->halt();
  intruder.halt();
}

// A leader cut off from the room (its signalling connection gone for good) stops
// commanding at once, even though the data lanes would still carry frames: the lease and
// deadman are dropped, its episode is closed as not successful and the host is told. The
// robot's watchdog then holds the arm. When the link comes back, commanding needs a fresh
// claim and deadman press.
TEST(LeaderEndToEnd, ALostLinkStopsCommandingAndClosesTheEpisodeAsNotSuccessful) {
  const testing::LoopbackMeeting meeting("leader-link-lost");
  Robot robot(meeting.id(), "sim-arm", {});
  Operator op(meeting.id(), "operator", leader_config());
  const auto tick = [&] { op.tick(); };
  ASSERT_TRUE(
      eventually([&] { return op.rt->robot_peer().value() == robot.transport->local_id(); }, tick));
  ASSERT_TRUE(op.rt->claim_control(5.0).value());
  ASSERT_TRUE(op.rt->hold_deadman(true).ok());

  const testing::TempDir tmp("leader-link-lost");
  EpisodeRecorderConfig rc;
  rc.root = tmp.path();
  auto rec = EpisodeRecorder::start(rc, SimArm::default_descriptor(), SafetyConfig{},
                                    std::string("s1"), 1.7e9);
  ASSERT_TRUE(rec.ok());
  op.rt->start_recording(std::move(rec).value());
  ASSERT_TRUE(op.rt->start_episode("sweep", std::string("ep1")).ok());
  op.pad->set_all(1.0);
  ASSERT_TRUE(
      eventually([&] { return std::abs(robot.arm->joints().at("j0") - 1.0) < 1e-6; }, tick));
  ASSERT_EQ(robot.rt->state().value(), SafeState::Active);
  ASSERT_EQ(op.count<leader_runtime_event::LinkLost>(), 0);

  // The room's worker reports the link gone; from then on no frame leaves on the lanes.
  op.link->notify_link(false, "signalling_lost");
  const std::uint64_t frames_at_cut = op.link->data_frames();
  const std::uint64_t commands_at_cut = op.link->frames_of(FrameKind::Command);
  ASSERT_TRUE(eventually([&] { return op.count<leader_runtime_event::LinkLost>() == 1; }, tick,
                         std::chrono::seconds(2)));
  for (const auto& e : op.events) {
    if (const auto* lost = std::get_if<leader_runtime_event::LinkLost>(&e)) {
      EXPECT_EQ(lost->why, "signalling_lost");
    }
  }
  EXPECT_FALSE(op.rt->link_up());
  EXPECT_EQ(op.rt->link_lost_reason(), "signalling_lost");
  EXPECT_FALSE(op.rt->has_control().value());
  EXPECT_FALSE(op.sh().core.with([](LeaderCore& c) { return c.view().deadman; }).value());
  EXPECT_FALSE(op.rt->recorder()->episode_open());
  // The close was queued, not waited for: a later tick says when it is on disk.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : op.events) {
          const auto* c = std::get_if<leader_runtime_event::EpisodeCloseReport>(&e);
          if (c && c->action == "closed" && c->episode_id == "ep1") return true;
        }
        return false;
      },
      tick, std::chrono::seconds(10)));
  {
    std::ifstream in(tmp.path() / "s1" / "episodes" / "ep1" / "episode.json");
    ASSERT_TRUE(in.good());
    const Json summary = Json::parse(in);
    EXPECT_EQ(summary["success"], Json(false));
  }

  // The operator keeps moving and the host keeps trying: nothing is commanded, no new
  // episode starts, and the robot's watchdog holds the arm short of the new pose.
  op.pad->set_all(2.0);
  EXPECT_FALSE(op.rt->send_action_chunk({op.pad->read().value()}, std::nullopt, 0.01).ok());
  const auto refused = op.rt->start_episode("sweep", std::string("ep2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, LeaderError::Kind::LinkLost);
  ASSERT_TRUE(eventually([&] { return robot.rt->state().value() != SafeState::Active; }, tick,
                         std::chrono::seconds(2)));
  for (int i = 0; i < 20; ++i) {
    op.tick();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(op.link->data_frames(), frames_at_cut);
  EXPECT_EQ(op.link->frames_of(FrameKind::Command), commands_at_cut);
  EXPECT_LT(robot.arm->joints().at("j0"), 1.0 + 1e-6);
  EXPECT_GT(op.rt->link_lost_drops(), 0u);  // heartbeats and pings held back
  // A second notice of the same loss says nothing new.
  op.link->notify_link(false, "meeting_left");
  for (int i = 0; i < 3; ++i) op.tick();
  EXPECT_EQ(op.count<leader_runtime_event::LinkLost>(), 1);
  EXPECT_EQ(op.rt->link_lost_reason(), "signalling_lost");

  // The link back: told, heartbeats go out again, commands only after a fresh claim.
  op.link->notify_link(true, "joined");
  ASSERT_TRUE(eventually([&] { return op.count<leader_runtime_event::LinkRestored>() == 1; }, tick,
                         std::chrono::seconds(2)));
  EXPECT_TRUE(op.rt->link_up());
  ASSERT_TRUE(eventually([&] { return op.link->data_frames() > frames_at_cut; }, tick));
  EXPECT_EQ(op.link->frames_of(FrameKind::Command), commands_at_cut);
  ASSERT_TRUE(op.rt->claim_control(5.0).value());
  ASSERT_TRUE(op.rt->hold_deadman(true).ok());
  ASSERT_TRUE(
      eventually([&] { return op.link->frames_of(FrameKind::Command) > commands_at_cut; }, tick));

  op.rt->disconnect();
  robot.halt();
}

// The adopted robot's episode boundaries on the recording topic tell the leader which
// episode the robot records, so the leader can record its side under the same id; what
// other peers say, and ids no robot would send, are not taken.
TEST(LeaderEndToEnd, TheRobotsAnnouncedEpisodeIsKnownUntilItEnds) {
  const testing::LoopbackMeeting meeting("leader-robot-episode");
  Robot robot(meeting.id(), "sim-arm", {});
  Operator op(meeting.id(), "operator", leader_config());
  const auto tick = [&] { op.tick(); };
  ASSERT_TRUE(
      eventually([&] { return op.rt->robot_peer().value() == robot.transport->local_id(); }, tick));
  EXPECT_EQ(op.rt->robot_episode().value(), std::nullopt);

  const std::string robot_id = robot.transport->local_id();
  auto ev = [](const char* kind, const Json& id) {
    return Json{{"op", "ev"}, {"kind", kind}, {"episode_id", id}, {"s", 1.0}};
  };
  struct Step {
    const char* what;
    std::string from;
    Json msg;
    std::optional<std::string> expect;
  };
  const std::vector<Step> steps = {
      {"the robot starts one", robot_id, ev("episode_start", "0a1b2c3d"), "0a1b2c3d"},
      {"another peer's start", "someone-else", ev("episode_start", "ffffffff"), "0a1b2c3d"},
      {"an id that is not text", robot_id, ev("episode_start", 7), "0a1b2c3d"},
      {"an over-long id", robot_id, ev("episode_start", std::string(4096, 'a')), "0a1b2c3d"},
      {"another peer's end", "someone-else", ev("episode_end", "0a1b2c3d"), "0a1b2c3d"},
      {"not an event", robot_id, Json{{"op", "ep_req"}, {"kind", "episode_end"}}, "0a1b2c3d"},
      {"the robot ends it", robot_id, ev("episode_end", "0a1b2c3d"), std::nullopt},
      {"the robot starts the next", robot_id, ev("episode_start", "12345678"), "12345678"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    op.sh().on_rec(step.from, step.msg);
    EXPECT_EQ(op.rt->robot_episode().value(), step.expect);
  }

  // The robot's own announcement of a recorded episode, over the room.
  const testing::TempDir tmp("leader-robot-episode");
  EpisodeRecorderConfig rc;
  rc.root = tmp.path();
  auto rec = EpisodeRecorder::start(rc, SimArm::default_descriptor(), SafetyConfig{},
                                    std::string("s1"), 1.7e9);
  ASSERT_TRUE(rec.ok());
  robot.halt();  // the runtime is driven from this thread from here on
  robot.rt->start_recording(std::move(rec).value());
  const auto id = robot.rt->start_episode("sweep");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(eventually([&] { return op.rt->robot_episode().value() == id; }, tick));
  robot.rt->end_episode(true);
  ASSERT_TRUE(eventually([&] { return !op.rt->robot_episode().value(); }, tick));
  op.rt->disconnect();
}

}  // namespace
}  // namespace teleop::leader_runtime_e2e_test
