// The leader runtime against a scripted transport: adoption, queues, the video path,
// control messages, quality and the statistics line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/numeric.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "media/image.hpp"
#include "support/alloc_counter.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/null_transport.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_operator.hpp"
#include "support/temp_dir.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop::leader_runtime_test {
namespace {

using testing::ManualClock;
using testing::SimArm;
using testing::SimOperator;
using testing::SimOperatorPad;

// Milliseconds since the Unix epoch, used both as the manual clock's wall time and as the default
// clock epoch in a robot's announcement. Video frames carry instants counted from it, so a frame
// stamped kWallBase plus 33 ms sits at 33,000 us on the robot's clock.
constexpr double kWallBase = 1.7e12;

// A transport that records what the runtime sends and lets the test play the peers.
class ScriptedTransport final : public testing::NullTransport {
 public:
  // The grants in these tests name "op-1" as their participant. Changing this id without changing
  // them would leave the grants addressed to somebody else.
  std::string local_id() const override { return "op-1"; }
  // The camera list is copied under the lock and the callbacks run after it is released. The order
  // matters: on_video_track makes the runtime publish a desc_req, which comes back into
  // publish_ctl and takes mu again, and a std::mutex locked twice by one thread deadlocks.
  void set_event_handler(std::shared_ptr<TransportEvents> h) override {
    std::vector<RemoteVideoTrack> known;
    {
      std::lock_guard l(mu);
      handler = h;
      ++handlers_set;
      known = cameras;
    }
    // As the contract asks: the remote cameras already known, then the link.
    for (auto& t : known) {
      if (h->wants_video(t)) h->on_video_track(t);
    }
    // Installing a handler reports a joined link each time, so a runtime that renewed its handler
    // while the link was lost would be told that it is back. The lost-link test counts
    // handlers_set for this reason.
    h->on_link(true, "joined");
  }
  TransportStatus send(Lane lane, std::string_view payload) override {
    std::lock_guard l(mu);
    // The payload is a view that need not outlive the call, so its bytes are copied before being
    // kept.
    sent.emplace_back(lane, std::string(payload));
    return ok_unit;
  }
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>&) override {
    std::lock_guard l(mu);
    // Only the message is recorded. The second argument is left unnamed and dropped, so a test
    // cannot tell from ctl whom a message was addressed to.
    ctl.push_back(msg);
    return ok_unit;
  }
  TransportStatus publish_rec(const Json& msg) override {
    std::lock_guard l(mu);
    rec.push_back(msg);
    return ok_unit;
  }
  TransportStatus publish_stats(const Json& msg) override {
    std::lock_guard l(mu);
    stats.push_back(msg);
    return ok_unit;
  }
  void request_keyframe(std::string_view track_id) override {
    std::lock_guard l(mu);
    keyframes.emplace_back(track_id);
  }
  void leave() override {
    std::lock_guard l(mu);
    ++leaves;
  }

  // Returns copies in the order of publishing, so back() is the latest message with that op and
  // the caller can read the result without the lock. The contains check comes first because
  // operator[] on a const Json must not be given a missing key.
  std::vector<Json> ctl_with_op(std::string_view op) {
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (const auto& m : ctl) {
      if (m.contains("op") && m["op"] == op) out.push_back(m);
    }
    return out;
  }

  // Guards the fields below. It is needed even in a test: the RPC reply test polls ctl from a
  // second thread while the main thread is inside perform_rpc.
  std::mutex mu;
  std::shared_ptr<TransportEvents> handler;
  int handlers_set = 0;
  int leaves = 0;
  std::vector<std::pair<Lane, std::string>> sent;
  std::vector<Json> ctl, rec, stats;
  std::vector<std::string> keyframes;
  std::vector<RemoteVideoTrack> cameras;  // remote cameras the room knows, replayed above
};

// One entry of the announced vtracks list. The rate is a Json value rather than an integer so that
// a test can announce rates such as -5 or 7.5.
struct VTrack {
  std::string label;
  std::string pid;
  Json fps;
};

// A robot's descriptor announcement (kind 4).
std::string announce(const std::string& robot_id, std::optional<double> vepoch_wall = kWallBase,
                     const std::vector<VTrack>& vtracks = {},
                     std::optional<std::string> lease_holder = {}) {
  Json body = descriptor_to_json(SimArm::default_descriptor());
  body["robot_id"] = robot_id;
  // Passing nullopt leaves the key out altogether instead of writing null, and the same goes for
  // the lease holder below. The vtracks array is always written, empty when there are no tracks.
  if (vepoch_wall) body["vepoch_wall"] = *vepoch_wall;
  Json tracks = Json::array();
  for (const auto& t : vtracks)
    tracks.push_back(Json{{"label", t.label}, {"pid", t.pid}, {"fps", t.fps}});
  body["vtracks"] = tracks;
  if (lease_holder) body["lh"] = *lease_holder;
  return encode_json_frame(FrameKind::Descriptor, body);
}

// Encoded by hand because announce always writes a robot_id. The key is erased, not emptied, so
// the runtime meets a descriptor that is valid apart from the missing id.
std::string announce_without_id() {
  Json body = descriptor_to_json(SimArm::default_descriptor());
  body.erase("robot_id");
  return encode_json_frame(FrameKind::Descriptor, body);
}

// The NTP form of a wall-clock instant in microseconds since the Unix epoch.
std::uint64_t ntp_of_unix_us(std::uint64_t unix_us) {
  // NTP counts seconds from 1900 and Unix time from 1970; the constant is the distance between
  // them. For kWallBase the sum is 3,908,988,800, which still fits the upper 32 bits of the
  // result.
  const std::uint64_t secs = unix_us / 1'000'000 + 2'208'988'800ull;
  // The fraction is in units of 1/2^32 s and the division truncates, so a plain result would come
  // back one microsecond short. For 1 us the quotient is 4294, which converts back to 0.9998 us
  // and truncates to 0; with the added one, 4295 converts back to 1.
  const std::uint64_t frac = ((unix_us % 1'000'000) << 32) / 1'000'000 + 1;  // rounds back up
  return (secs << 32) | frac;
}

// A 16 by 16 picture takes 384 bytes: 256 of luma and 64 for each of the two chroma planes. The
// value 128 throughout is plain mid grey. The receive statistics and the JPEG test rely on it
// being a real, encodable image.
FramePixels tiny_i420() {
  std::vector<std::uint8_t> planes(i420_size(16, 16), 128);
  return FramePixels::i420(share_bytes(std::move(planes)), 16, 16);
}

// Builds a frame captured robot_us microseconds after epoch_ms. The epoch must be the one the
// robot announced, or the frame lands at another robot time: a test that announces kWallBase +
// 5000 passes the same value here. With robot_us empty the frame carries no capture time at all.
RemoteVideoFrame frame_at(const std::string& track_id, std::optional<std::uint64_t> robot_us,
                          double epoch_ms = kWallBase) {
  RemoteVideoFrame f;
  f.track_id = track_id;
  if (robot_us)
    f.capture_ntp = ntp_of_unix_us(static_cast<std::uint64_t>(epoch_ms * 1000.0) + *robot_us);
  f.image = tiny_i420();
  // Video RTP timestamps run at 90 kHz, so microseconds are multiplied by 90 and divided by 1000:
  // 33,000 us gives 2970 ticks.
  f.rtp_timestamp = static_cast<std::uint32_t>(robot_us.value_or(0) * 90 / 1000);
  return f;
}

// A track with a label can be named as soon as it appears. One with only a producer id has to wait
// for a descriptor whose vtracks list pairs that pid with a label.
RemoteVideoTrack track(const std::string& id, const std::string& peer,
                       std::optional<std::string> label, std::optional<std::string> pid = {}) {
  RemoteVideoTrack t;
  t.track_id = id;
  t.peer_id = peer;
  t.label = std::move(label);
  t.producer_id = std::move(pid);
  t.has_capture_time = true;
  return t;
}

template <class T>
int count_events(const std::vector<LeaderRuntimeEvent>& events) {
  int n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}
template <class T>
int count_core_events(const std::vector<LeaderRuntimeEvent>& events) {
  int n = 0;
  for (const auto& e : events) {
    if (const auto* c = std::get_if<LeaderCoreEvent>(&e))
      n += std::holds_alternative<T>(*c) ? 1 : 0;
  }
  return n;
}

// Drives a real runtime by hand: tests call the shared state's on_data, on_ctl, on_link and video
// callbacks directly, as a transport would, then tick and look at the events and at what
// ScriptedTransport recorded. Time moves only when a test advances the clock, so intervals are
// exact and need no sleeping.
class LeaderUnit : public ::testing::Test {
 protected:
  // May be called again within a test. It replaces the transport, clock, pad and runtime together,
  // so records and counters start from zero and nothing carries over between the cases of a loop.
  void build(LeaderRuntimeConfig cfg = {}) {
    transport = std::make_shared<ScriptedTransport>();
    clock = std::make_shared<ManualClock>(10.0, kWallBase);
    pad = std::make_shared<SimOperatorPad>(SimArm::default_descriptor());
    auto built = LeaderRuntime::create(cfg, transport, std::make_unique<SimOperator>(pad), clock);
    // A failed ASSERT returns from build and not from the test that called it, so the caller would
    // go on with rt unset.
    ASSERT_TRUE(built.ok());
    rt = std::move(built).value();
  }
  LeaderShared& sh() { return *rt->shared(); }
  std::uint64_t ignored() { return sh().ignored(); }
  std::uint64_t dropped() {
    // The queue is reached through a guarded wrapper whose with returns a result; value() unwraps
    // it and relies on the lock not being poisoned. The helpers below do the same with the robot's
    // state.
    return sh().queue.with([](LeaderQueue& q) { return q.dropped(); }).value();
  }
  std::optional<std::uint32_t> announced_fps() {
    return sh().robot.with([](LeaderRobot& r) { return r.labels.announced_fps; }).value();
  }
  template <class F>
  auto with_pixels(F&& f) {
    return sh().robot.with([&](LeaderRobot& r) { return f(r.pixels); }).value();
  }
  template <class F>
  auto with_parked(F&& f) {
    return sh().robot.with([&](LeaderRobot& r) { return f(r.parked); }).value();
  }
  // Attached, the robot "robot" adopted, the lease granted and the deadman held.
  void hold_control() {
    ASSERT_TRUE(rt->attach().ok());
    // The descriptor has to come before the grant: a grant from a participant that is not the
    // adopted robot is counted as ignored and never reaches the core. The deadman comes last, once
    // the lease is held.
    sh().on_data("robot", announce("arm-a"), Lane::Reliable);
    ASSERT_TRUE(rt->claim().ok());
    sh().on_ctl("robot",
                Json{{"op", "grant"}, {"lease", format_lease(7)}, {"participant", "op-1"}});
    ASSERT_TRUE(rt->hold_deadman(true).ok());
  }
  // Returns what the tick produced together with events still pending from earlier callbacks, and
  // takes them out of the queue. A test that needs the same events twice must keep the returned
  // vector.
  std::vector<LeaderRuntimeEvent> tick_events() {
    EXPECT_TRUE(rt->tick().ok());
    return rt->take_events();
  }

  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<SimOperatorPad> pad;
  std::unique_ptr<LeaderRuntime> rt;
};

// ---------------------------------------------------------------------------
// Construction and attach

TEST_F(LeaderUnit, AttachInstallsOnceAndAsksForTheDescriptorOnce) {
  build();
  EXPECT_EQ(rt->peer_id(), "op-1");  // before attach
  EXPECT_EQ(rt->robot_peer().value(), "");
  EXPECT_TRUE(rt->tick().ok());  // inert before attach
  EXPECT_TRUE(rt->take_events().empty());
  EXPECT_TRUE(transport->sent.empty());

  ASSERT_TRUE(rt->attach().ok());
  ASSERT_TRUE(rt->attach().ok());
  EXPECT_EQ(transport->handlers_set, 1);
  EXPECT_EQ(transport->ctl_with_op("desc_req").size(), 1u);

  // Once the robot's descriptor (with its clock epoch) is in, nothing more is asked.
  sh().on_data("robot-1", announce("arm-a"), Lane::Reliable);
  // send_ctl is the road by which the request would be repeated. The count staying at 1 shows that
  // it looks at what is already known and does not send unconditionally.
  EXPECT_TRUE(sh().send_ctl().ok());
  EXPECT_EQ(transport->ctl_with_op("desc_req").size(), 1u);
}

TEST_F(LeaderUnit, ZeroRatesReachTheCoreAsOneAndEmptyRobotIdFiltersNothing) {
  LeaderRuntimeConfig cfg;
  cfg.publish_hz = 0;
  cfg.heartbeat_hz = 0;
  cfg.robot_id = "";
  build(cfg);
  // Read back from the core's own configuration and not from cfg, so this checks the value the
  // core will really work with: 0 went in and 1 arrived.
  EXPECT_EQ(sh().core.with([](LeaderCore& c) { return c.view().config.heartbeat_hz; }).value(), 1u);
  EXPECT_EQ(sh().core.with([](LeaderCore& c) { return c.view().config.publish_hz; }).value(), 1u);
  EXPECT_FALSE(sh().robot_id_filter.has_value());
  ASSERT_TRUE(rt->attach().ok());
  sh().on_data("robot-1", announce("anything"), Lane::Reliable);
  EXPECT_EQ(rt->robot_peer().value(), "robot-1");
}

TEST_F(LeaderUnit, PendingEventsKeepTheNewestWhenTheHostDoesNotTakeThem) {
  build();
  for (int i = 0; i < 5000; ++i) rt->emit(leader_runtime_event::FrameUnsynced{std::to_string(i)});
  // 5000 events less the 2952 kept makes 2048 shed. The last one emitted must still be at the
  // back, which shows that the loss falls on the oldest.
  ASSERT_EQ(rt->pending_events().size(), 2952u);
  EXPECT_EQ(std::get<leader_runtime_event::FrameUnsynced>(rt->pending_events().back()).label,
            "4999");
}

// ---------------------------------------------------------------------------
// Adoption

TEST_F(LeaderUnit, AdoptionFollowsTheRobotIdFilter) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::vector<std::pair<std::string, std::string>>
        announces;  // (participant, robot_id or "" for none)
    std::string adopted;
    std::uint64_t ignored;
  };
  // The ignored count covers every announcement that does not lead to an adoption, whatever the
  // reason: it came after another robot was adopted, its id does not match the filter, or it has
  // no id. In the last case both announcements fail the filter, hence 2 and no robot peer.
  const std::vector<Case> cases = {
      {"first robot wins without a filter",
       std::nullopt,
       {{"p1", "arm-a"}, {"p2", "arm-b"}},
       "p1",
       1},
      {"filter skips another robot",
       std::string("arm-b"),
       {{"p1", "arm-a"}, {"p2", "arm-b"}},
       "p2",
       1},
      {"descriptor without robot_id", std::nullopt, {{"p1", ""}, {"p2", "arm-a"}}, "p2", 1},
      {"nobody matches the filter",
       std::string("arm-z"),
       {{"p1", "arm-a"}, {"p2", "arm-b"}},
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderRuntimeConfig cfg;
    cfg.robot_id = c.filter;
    build(cfg);
    ASSERT_TRUE(rt->attach().ok());
    for (const auto& [who, id] : c.announces) {
      sh().on_data(who, id.empty() ? announce_without_id() : announce(id), Lane::Reliable);
    }
    EXPECT_EQ(rt->robot_peer().value(), c.adopted);
    EXPECT_EQ(ignored(), c.ignored);
  }
}

TEST_F(LeaderUnit, FramesBeforeAdoptionAreDroppedWithoutCounting) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  HeartbeatFrame hb;
  sh().on_data("p1", encode_heartbeat(hb), Lane::Unreliable);
  // A heartbeat from a participant nobody has adopted is not an error worth counting, unlike a
  // descriptor that was looked at and turned down. It does not cause an adoption either.
  EXPECT_EQ(ignored(), 0u);
  EXPECT_EQ(rt->robot_peer().value(), "");
  // A grant from a stranger after adoption is counted and never reaches the core.
  sh().on_data("robot", announce("arm-a"), Lane::Reliable);
  sh().on_ctl("stranger",
              Json{{"op", "grant"}, {"lease", format_lease(7)}, {"participant", "op-1"}});
  EXPECT_EQ(ignored(), 1u);
  EXPECT_FALSE(rt->has_control().value());
  // The same message that was refused from the stranger is accepted here, so the sender decides
  // and not the content. No claim was made beforehand: a grant naming this participant is enough.
  sh().on_ctl("robot", Json{{"op", "grant"}, {"lease", format_lease(7)}, {"participant", "op-1"}});
  EXPECT_TRUE(rt->has_control().value());
}

TEST_F(LeaderUnit, ReadoptionNeedsSilenceOrADeparture) {
  struct Case {
    const char* name;
    double silence_s;
    bool left;
    std::string adopted;
    bool old_announces = false;  // "old" goes on announcing, and sends nothing else
  };
  const std::vector<Case> cases = {
      {"too soon", 2.9, false, "old"},
      {"after three silent seconds", 3.0, false, "new"},
      {"at once after _left", 0.0, true, "new"},
      {"announcing alone is silence", 3.0, false, "new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderRuntimeConfig cfg;
    cfg.sync_video = true;
    build(cfg);
    ASSERT_TRUE(rt->attach().ok());
    sh().on_video_track(track("old/cam", "old", "cam"));
    sh().on_data("old", announce("arm-a", kWallBase, {{"cam", "pid-old-cam", 30}}), Lane::Reliable);
    // The silence is split into three steps so that the old robot can announce in between. Steps
    // of exactly 1.0 s add up to 3.0 without rounding, which tests the limit itself: 3.0 s is
    // enough to give the robot up and 2.9 s is not.
    for (int i = 0; i < 3; ++i) {
      clock->advance(c.silence_s / 3.0);
      if (c.old_announces)
        sh().on_data("old", announce("arm-a", kWallBase, {{"cam", "pid-old-cam", 30}}),
                     Lane::Reliable);
    }
    if (c.left) sh().on_ctl("old", Json{{"op", "_left"}});
    // The newcomer announces the same robot id under another participant, with a clock epoch five
    // seconds later and a different rate, as a restarted robot would. The differing rate makes it
    // visible whose announcement was applied.
    sh().on_data("new", announce("arm-a", kWallBase + 5000.0, {{"cam", "pid-new-cam", 15}}),
                 Lane::Reliable);
    EXPECT_EQ(rt->robot_peer().value(), c.adopted);
    // The old robot's track has to go with it, since its frames are timed by a clock epoch that no
    // longer applies. Where "old" is kept, its track and its rate of 30 stay: a refused
    // announcement changes neither.
    const bool old_track =
        sh().robot.with([](LeaderRobot& r) { return r.tracks.count("old/cam") == 1; }).value();
    EXPECT_EQ(old_track, c.adopted == "old");
    const auto fps = announced_fps();
    EXPECT_EQ(fps, c.adopted == "old" ? std::optional<std::uint32_t>(30)
                                      : std::optional<std::uint32_t>(15));
  }
}

TEST_F(LeaderUnit, AnnouncedFpsIsTheLowestClampedRate) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  // A rate of 0 counts as 1, and the lowest over all the cameras wins, so the answer is 1 despite
  // the 30 and the 5000.
  sh().on_data("r",
               announce("arm-a", kWallBase, {{"a", "pa", 0}, {"b", "pb", 30}, {"c", "pc", 5000}}),
               Lane::Reliable);
  EXPECT_EQ(announced_fps(), 1u);

  build();
  ASSERT_TRUE(rt->attach().ok());
  // Announced one after the other by the same robot. 15 lowers the rate, the second 30 does not
  // raise it again, and -5 and 7.5 are passed over; had either been taken, the result would be
  // below 15.
  for (const Json& fps : {Json(30), Json(15), Json(30), Json(-5), Json(7.5)}) {
    sh().on_data("r", announce("arm-a", kWallBase, {{"a", "pa", fps}}), Lane::Reliable);
  }
  EXPECT_EQ(announced_fps(), 15u);
}

// The robot's watch on the tick: an e-stop from another station ends commanding at once
// and is said; a state that stops arriving is said; control is claimed again, by the
// robot's name, once the robot releases it; a grant from another robot is given back.
TEST_F(LeaderUnit, TheRobotsHoldsAreSaidAndControlIsClaimedAgainWhenFree) {
  namespace lr = leader_runtime_event;
  build();
  hold_control();
  const RobotDescriptor d = SimArm::default_descriptor();
  std::uint32_t seq = 0;
  // Sends one robot state. The sequence number and the robot's time rise with each call so that no
  // state looks like a repeat, and the joint count and schema id come from the announced
  // descriptor, because a state has to match the schema to be accepted.
  auto state = [&](SafeState safe) {
    StateFrame f;
    f.state_seq = ++seq;
    f.observation_id = seq;
    f.t_us = 1000u * seq;
    f.joints = std::vector<float>(joint_count(d), 0.0f);
    f.safe_state = static_cast<std::uint8_t>(safe);
    sh().on_data("robot", encode_state(WireSchema{compute_schema_id(d), joint_count(d)}, f),
                 Lane::Unreliable);
  };
  // Collects the reasons in order, so comparing with a one-element vector checks two things at
  // once: the right reason was given, and it was given once.
  auto held = [](const std::vector<LeaderRuntimeEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* h = std::get_if<lr::RobotHeld>(&e)) out.push_back(h->why);
    return out;
  };
  auto commands_sent = [&] {
    std::lock_guard l(transport->mu);
    return std::count_if(transport->sent.begin(), transport->sent.end(), [](const auto& f) {
      return peek_frame_kind(f.second) == FrameKind::Command;
    });
  };
  state(SafeState::Active);
  (void)tick_events();
  EXPECT_GT(commands_sent(), 0);

  // No state for longer than the robot's watchdog (0.5 s unless it says otherwise).
  clock->advance(0.6);
  EXPECT_EQ(held(tick_events()), std::vector<std::string>{"stale"});
  state(SafeState::Active);
  EXPECT_EQ(held(tick_events()), std::vector<std::string>{"resumed"});

  // An e-stop from another station: the robot's event, then its state. Nothing more is
  // commanded, control is not claimed again by itself, and an episode ended as a success
  // is not one.
  rt->request_episode("start", "t", std::nullopt);
  sh().on_rec("robot", Json{{"op", "ev"},
                            {"kind", "safe_state"},
                            {"state", "estopped"},
                            {"source", "remote:station"}});
  // The robot's event alone is enough; the state that confirms the e-stop is sent only afterwards.
  // Control is gone by the same tick.
  EXPECT_EQ(held(tick_events()), std::vector<std::string>{"estopped"});
  EXPECT_FALSE(rt->has_control().value());
  state(SafeState::Estopped);
  const auto before = commands_sent();
  const std::size_t claims = transport->ctl_with_op("claim").size();
  // Each step of 1.1 s is longer than the watchdog, so a fresh state is sent before the tick to
  // keep the robot from counting as stale. What is under test is that time passing alone brings
  // back neither commands nor a claim.
  for (int i = 0; i < 3; ++i) {
    clock->advance(1.1);
    state(SafeState::Estopped);
    (void)tick_events();
  }
  EXPECT_EQ(commands_sent(), before);
  EXPECT_EQ(transport->ctl_with_op("claim").size(), claims);
  rt->request_episode("end", "t", true);
  {
    std::lock_guard l(transport->mu);
    ASSERT_FALSE(transport->rec.empty());
    // The fallback is true on purpose: if the message had no success field at all, the comparison
    // with false would fail instead of passing unnoticed. The operator asked for success and the
    // e-stop during the episode overrides it.
    EXPECT_EQ(transport->rec.back().value("success", Json(true)), Json(false))
        << transport->rec.back().dump();
  }

  // Cleared; the operator claims anew and is refused while another holds the robot; when
  // the robot releases that one, the claim goes out again at once, naming the robot.
  state(SafeState::Holding);
  ASSERT_TRUE(rt->claim().ok());
  sh().on_ctl("robot", Json{{"op", "deny"}, {"participant", "op-1"}, {"reason", "held"}});
  // The announcement names "op-2" as the lease holder, so the tick that follows has no reason to
  // claim. The count taken after it is the baseline for the claim that the release sets off.
  sh().on_data("robot", announce("arm-a", kWallBase, {}, "op-2"), Lane::Reliable);
  (void)tick_events();
  const std::size_t asked = transport->ctl_with_op("claim").size();
  sh().on_rec("robot", Json{{"op", "ev"}, {"kind", "lease_released"}, {"why", "holder_left"}});
  (void)tick_events();
  const auto again = transport->ctl_with_op("claim");
  // Exactly one more message goes out here, unlike a claim by the operator, which is published
  // twice: through the core and directly.
  ASSERT_EQ(again.size(), asked + 1);
  EXPECT_EQ(again.back(), (Json{{"op", "claim"}, {"robot_id", "arm-a"}}));

  // A grant from a robot that is not the adopted one is given back to it.
  sh().on_ctl("other-robot",
              Json{{"op", "grant"}, {"lease", format_lease(9)}, {"participant", "op-1"}});
  const auto released = transport->ctl_with_op("release");
  ASSERT_FALSE(released.empty());
  // The lease returned is the one the other robot offered, 9, and has to be named so that this
  // robot can free it. Keeping it quiet would leave that robot reserved for a leader that is not
  // driving it.
  EXPECT_EQ(released.back(), (Json{{"lease", format_lease(9)}, {"op", "release"}}));
  EXPECT_FALSE(rt->has_control().value());
}

TEST_F(LeaderUnit, DeferredClaimGoesOutOnceOnAdoption) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  ASSERT_TRUE(rt->claim().ok());
  EXPECT_EQ(transport->ctl_with_op("claim").size(), 2u);  // through the core and directly
  sh().on_data("r", announce("arm-a"), Lane::Reliable);
  // With no robot known, the claim made earlier is remembered and repeated once at the adoption.
  // The first two messages may have gone out before the robot was there to hear them.
  EXPECT_EQ(transport->ctl_with_op("claim").size(), 3u);
  sh().on_data("r", announce("arm-a"), Lane::Reliable);  // already adopted: no adoption, no claim
  EXPECT_EQ(transport->ctl_with_op("claim").size(), 3u);
}

// ---------------------------------------------------------------------------
// Queues

TEST_F(LeaderUnit, QueuesKeepTheirNewestEntriesAndCountTheRest) {
  build();
  // No tick runs during these loops, so nothing drains the queues and their limits are reached: 65
  // link notices against room for 64, and 5000 recording messages against room for 4096.
  for (int i = 0; i < 65; ++i) sh().on_link(i % 2 == 0, "x" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) sh().on_rec("p", Json{{"i", i}});
  ASSERT_TRUE(sh().queue
                  .with([](LeaderQueue& q) {
                    EXPECT_EQ(q.link_events.size(), 64u);
                    EXPECT_EQ(q.link_events.back().second, "x64");
                    EXPECT_EQ(q.rec_messages.size(), 4096u);
                    EXPECT_EQ(q.rec_messages.back()["i"], 4999);
                  })
                  .ok());
  // Both queues add to a single counter: 1 link notice and 904 recording messages.
  EXPECT_EQ(dropped(), 1u + 904u);
}

// ---------------------------------------------------------------------------
// The link to the room

std::vector<FrameKind> kinds_sent(ScriptedTransport& t, std::size_t from = 0) {
  // Lists the kinds of the frames sent from index from onwards. A test notes sent.size() as a mark
  // and later looks only at what followed. Frames whose kind cannot be read are skipped, so the
  // result can be shorter than the number of frames.
  std::lock_guard l(t.mu);
  std::vector<FrameKind> out;
  for (std::size_t i = from; i < t.sent.size(); ++i) {
    if (auto k = peek_frame_kind(t.sent[i].second)) out.push_back(*k);
  }
  return out;
}

TEST_F(LeaderUnit, ALostLinkClosesTheLanesAtOnceAndDropsControlAtTheNextTick) {
  build();
  hold_control();
  // An ASSERT that fails inside hold_control only ends that helper, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  std::size_t mark = transport->sent.size();
  (void)tick_events();
  ASSERT_EQ(count_events<leader_runtime_event::LinkLost>(rt->take_events()), 0);
  const auto before = kinds_sent(*transport, mark);
  // Commands must have been flowing before the loss; otherwise their absence later would prove
  // nothing.
  ASSERT_NE(std::find(before.begin(), before.end(), FrameKind::Command), before.end());
  EXPECT_TRUE(rt->link_up());

  // The notice closes the lanes on the transport's thread, before any tick: a chunk the
  // host sends meanwhile does not leave.
  sh().on_link(false, "signalling_lost");
  mark = transport->sent.size();
  (void)rt->send_action_chunk({pad->joints()}, std::nullopt, 0.01);
  // No tick has run since the notice, so it is the notice itself that closed the lanes. If closing
  // waited for the tick, the chunk would have left in between.
  EXPECT_EQ(transport->sent.size(), mark);

  clock->advance(0.1);
  const auto events = tick_events();
  ASSERT_EQ(count_events<leader_runtime_event::LinkLost>(events), 1);
  for (const auto& e : events) {
    if (const auto* lost = std::get_if<leader_runtime_event::LinkLost>(&e)) {
      EXPECT_EQ(lost->why, "signalling_lost");
    }
  }
  EXPECT_FALSE(rt->link_up());
  EXPECT_EQ(rt->link_lost_reason(), "signalling_lost");
  // Lease, deadman and the wish for control all go in the one tick. Clearing the wish is what
  // keeps the runtime from claiming by itself when a robot appears or the link returns.
  EXPECT_FALSE(rt->has_control().value());
  EXPECT_FALSE(sh().core.with([](LeaderCore& c) { return c.view().deadman; }).value());
  EXPECT_FALSE(sh().wants_control.load());
  EXPECT_EQ(transport->sent.size(), mark);
  EXPECT_GT(rt->link_lost_drops(), 0u);
  // The lease is given back on the control topic, which may still reach the robot (lanes
  // lost while signalling lives): otherwise it keeps this leader as its holder.
  const auto releases = transport->ctl_with_op("release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases.front()["lease"], Json(format_lease(7)));
  // An e-stop is still tried on the control topic.
  const std::size_t estops = transport->ctl_with_op("estop").size();
  ASSERT_TRUE(rt->estop().ok());
  EXPECT_GT(transport->ctl_with_op("estop").size(), estops);

  // More notices of the loss: nothing new. The robot coming back under a new id while the
  // link is lost is adopted without renewing the handler (which would report "joined").
  sh().on_link(false, "meeting_left");
  // Five seconds is past the three silent seconds after which another participant may take over as
  // the robot, so robot-2 can be adopted without "robot" having left.
  clock->advance(5.0);
  sh().on_data("robot-2", announce("arm-a"), Lane::Reliable);
  EXPECT_EQ(rt->robot_peer().value(), "robot-2");
  EXPECT_EQ(transport->handlers_set, 1);
  EXPECT_EQ(count_events<leader_runtime_event::LinkLost>(tick_events()), 0);
  // The first final reason stands. "meeting_left" came later and is neither reported nor kept.
  EXPECT_EQ(rt->link_lost_reason(), "signalling_lost");
  // Both claims date from hold_control, which published through the core and directly.
  EXPECT_EQ(transport->ctl_with_op("claim").size(), 2u);  // no claim repeated on adoption

  // Back: told once; heartbeats again, commands only after a fresh grant and deadman.
  sh().on_link(true, "joined");
  sh().on_link(true, "joined");
  mark = transport->sent.size();
  // A full second makes a heartbeat due, so its presence, and the absence of commands, say
  // something about what the runtime allows and not about timing.
  clock->advance(1.0);
  EXPECT_EQ(count_events<leader_runtime_event::LinkRestored>(tick_events()), 1);
  EXPECT_TRUE(rt->link_up());
  auto after = kinds_sent(*transport, mark);
  EXPECT_NE(std::find(after.begin(), after.end(), FrameKind::Heartbeat), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), FrameKind::Command), after.end());
  // A new lease from the new participant. Lease 7 was given up with the link, so neither it nor
  // the earlier press of the deadman can bring commands back.
  sh().on_ctl("robot-2",
              Json{{"op", "grant"}, {"lease", format_lease(8)}, {"participant", "op-1"}});
  ASSERT_TRUE(rt->hold_deadman(true).ok());
  mark = transport->sent.size();
  clock->advance(0.01);
  (void)tick_events();
  after = kinds_sent(*transport, mark);
  EXPECT_NE(std::find(after.begin(), after.end(), FrameKind::Command), after.end());
}

// Lanes lost while the room's signalling lives may come back: nothing that drives the arm
// leaves on them, but pings (and their answers) still do, so the association behind them
// learns at once when the path is back instead of waiting out its backed-off retransmission
// timer. After a final loss nothing leaves at all.
TEST_F(LeaderUnit, LanesLostForNowStillCarryPingsButNothingThatDrivesTheArm) {
  build();
  hold_control();
  if (HasFatalFailure()) return;
  (void)tick_events();

  // This reason marks a loss that may heal. It is treated differently from "signalling_lost"
  // below: the lanes stay open for pings alone.
  sh().on_link(false, std::string(kLinkLostForNow));
  std::size_t mark = transport->sent.size();
  (void)rt->send_action_chunk({pad->joints()}, std::nullopt, 0.01);
  // Thirty steps of 0.1 s cover three seconds, long enough for at least two pings to fall due and
  // for any heartbeat or command to show itself.
  for (int i = 0; i < 30; ++i) {
    clock->advance(0.1);
    (void)tick_events();
  }
  const auto lost = kinds_sent(*transport, mark);
  EXPECT_GE(std::count(lost.begin(), lost.end(), FrameKind::Ping), 2) << lost.size();
  for (const FrameKind arm : {FrameKind::Command, FrameKind::Heartbeat, FrameKind::Chunk})
    EXPECT_EQ(std::count(lost.begin(), lost.end(), arm), 0) << static_cast<int>(arm);
  EXPECT_GT(rt->link_lost_drops(), 0u);

  sh().on_link(false, "signalling_lost");
  mark = transport->sent.size();
  for (int i = 0; i < 30; ++i) {
    clock->advance(0.1);
    (void)tick_events();
  }
  // The same three seconds after a final loss produce no frame at all, pings included.
  EXPECT_EQ(transport->sent.size(), mark);
}

// A host waiting for lost lanes to come back learns from the reason when nothing will: a
// final loss after the lanes' loss replaces it, while a lanes' loss after a final one does not.
TEST_F(LeaderUnit, AFinalLossReplacesALossThatCouldHealAsTheReason) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  (void)tick_events();
  sh().on_link(false, std::string(kLinkLostForNow));
  (void)tick_events();
  EXPECT_EQ(rt->link_lost_reason(), kLinkLostForNow);
  sh().on_link(false, "signalling_lost");
  // The reason is replaced without a second LinkLost event, because the link was already down. A
  // host that wants to know whether waiting still makes sense has to read link_lost_reason and not
  // count events.
  EXPECT_EQ(count_events<leader_runtime_event::LinkLost>(tick_events()), 0);
  EXPECT_EQ(rt->link_lost_reason(), "signalling_lost");
  sh().on_link(false, std::string(kLinkLostForNow));
  (void)tick_events();
  // The reason moves one way only, from a loss that could heal to a final one. Going back would
  // tell a waiting host to hope for lanes that will not return.
  EXPECT_EQ(rt->link_lost_reason(), "signalling_lost");
  EXPECT_FALSE(rt->link_up());
}

TEST_F(LeaderUnit, ALostLinkClosesTheOpenEpisodeAsNotSuccessfulAndRefusesANewOne) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  const testing::TempDir tmp("leader-link");
  EpisodeRecorderConfig rc;
  rc.root = tmp.path();
  auto rec = EpisodeRecorder::start(rc, SimArm::default_descriptor(), SafetyConfig{},
                                    std::string("s1"), 1.0);
  ASSERT_TRUE(rec.ok());
  rt->start_recording(std::move(rec).value());
  ASSERT_TRUE(rt->start_episode("pick", std::string("ep1")).ok());

  // Lost and back before a tick: both are reported, in order, and the episode is closed.
  sh().on_link(false, "meeting_left");
  // Both notices arrive before the runtime looks. Were only the latest link state kept, the loss
  // would vanish and the episode would run on across a gap.
  sh().on_link(true, "joined");
  const auto events = tick_events();
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (const auto* lost = std::get_if<leader_runtime_event::LinkLost>(&e)) {
      seen.push_back("lost:" + lost->why);
    }
    if (const auto* back = std::get_if<leader_runtime_event::LinkRestored>(&e))
      seen.push_back("back:" + back->why);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lost:meeting_left", "back:joined"}));
  EXPECT_FALSE(rt->recorder()->episode_open());
  // The close was queued, not waited for: a later tick says when it is on disk.
  bool closed = false;
  // The report may already be among the events of the first tick. tick_events has taken them out
  // of the queue, so they are searched here before polling for later ones.
  for (const auto& e : events) {
    if (const auto* c = std::get_if<leader_runtime_event::EpisodeCloseReport>(&e))
      closed |= c->action == "closed" && c->episode_id == "ep1";
  }
  // The closing is done elsewhere while the test polls, so each attempt ticks once and adds to
  // closed with an or: a report seen in one round must not be forgotten in the next. Reading
  // episode.json before the report could find it missing or unfinished.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : tick_events()) {
      if (const auto* c = std::get_if<leader_runtime_event::EpisodeCloseReport>(&e))
        closed |= c->action == "closed" && c->episode_id == "ep1";
    }
    return closed;
  }));
  std::ifstream in(tmp.path() / "s1" / "episodes" / "ep1" / "episode.json");
  ASSERT_TRUE(in.good());
  EXPECT_EQ(Json::parse(in)["success"], Json(false));
  // The host's own end afterwards changes nothing.
  rt->end_episode(true);

  // While lost, no episode starts; once back, one does.
  sh().on_link(false, "signalling_lost");
  (void)tick_events();
  // An episode started now would have no robot data to record, so it is refused with an error that
  // carries the reason for the loss, and the recorder is left without an open episode.
  auto refused = rt->start_episode("pick", std::string("ep2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, LeaderError::Kind::LinkLost);
  EXPECT_EQ(refused.error().message(), "link lost: signalling_lost");
  EXPECT_FALSE(rt->recorder()->episode_open());
  sh().on_link(true, "joined");
  (void)tick_events();
  EXPECT_TRUE(rt->start_episode("pick", std::string("ep3")).ok());
}

// ---------------------------------------------------------------------------
// Video reception and the join

class LeaderVideo : public LeaderUnit {
 protected:
  void SetUp() override {
    LeaderRuntimeConfig cfg;
    cfg.sync_video = true;
    cfg.tol_ms = 20.0;
    cfg.max_wait_ms = 200.0;
    cfg.hold_ms = 50.0;
    build(cfg);
    ASSERT_TRUE(rt->attach().ok());
  }
  std::uint64_t unsynced() { return sh().frames_unsynced(); }
  std::size_t pixels_of(const std::string& label) {
    // Looks the label up before indexing, since operator[] on a map would create an empty entry
    // and change the store being checked.
    return with_pixels([&](PixelStore& p) { return p.count(label) ? p[label].size() : 0u; });
  }
};

TEST_F(LeaderVideo, TrackNamingByMetadataOrProducerId) {
  // t1 brings its label along and is named at once. t2 brings only a producer id and stays unnamed
  // until a descriptor lists that id, though its frames are already counted.
  sh().on_video_track(track("t1", "robot", "wrist", "pid-x"));
  sh().on_video_track(track("t2", "robot", std::nullopt, "pid-top"));
  EXPECT_EQ(transport->ctl_with_op("desc_req").size(), 3u);  // attach + one per track
  for (int i = 0; i < 3; ++i) sh().on_video_frame(frame_at("t2", 1000u * static_cast<unsigned>(i)));
  auto ev = tick_events();
  EXPECT_EQ(count_events<leader_runtime_event::TrackUnnamed>(ev), 1);
  ASSERT_EQ(count_events<leader_runtime_event::TrackNamed>(ev), 1);

  auto stats = rt->vtrack_stats().value();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["id"], "vtrack-wrist");
  // Until it has a label the track is listed under its track id; once named, the same entry
  // becomes "vtrack-top".
  EXPECT_EQ(stats[1]["id"], "vtrack-t2");
  EXPECT_EQ(stats[1]["framesBeforeIdentity"], 3);
  EXPECT_TRUE(stats[1]["label"].is_null());

  // The descriptor names the held track and hands over the one held frame.
  sh().on_data("robot",
               announce("arm-a", kWallBase, {{"top", "pid-top", 30}, {"wrist", "pid-x", 30}}),
               Lane::Reliable);
  ev = tick_events();
  ASSERT_EQ(count_events<leader_runtime_event::TrackNamed>(ev), 1);
  for (const auto& e : ev) {
    if (auto* n = std::get_if<leader_runtime_event::TrackNamed>(&e)) {
      EXPECT_EQ(n->label, "top");
      EXPECT_EQ(n->how, "producer_id");
    }
  }
  // Three frames came before the name and one is stored: only one frame is held for an unnamed
  // track, so frames from that time do not pile up.
  EXPECT_EQ(pixels_of("top"), 1u);
  EXPECT_EQ(rt->vtrack_stats().value()[1]["id"], "vtrack-top");
  sh().on_video_ended("t2");
  sh().on_video_frame(frame_at("t2", 9000));
  // The count stays at 1 because the track ended before this frame arrived, so the frame finds no
  // track to belong to.
  EXPECT_EQ(pixels_of("top"), 1u);
}

TEST_F(LeaderVideo, FramesThatCannotBePlacedAreCountedAsUnsynced) {
  sh().on_video_track(track("t", "robot", "cam"));
  sh().on_video_frame(frame_at("t", std::nullopt));
  // Without a capture time there is no instant to join on, so the frame is counted straight away
  // and not parked.
  EXPECT_EQ(unsynced(), 1u);
  EXPECT_EQ(pixels_of("cam"), 0u);

  // 40 frames before the descriptor: the newest 32 stay parked, 8 are counted.
  for (std::uint64_t i = 0; i < 40; ++i) sh().on_video_frame(frame_at("t", 100'000 + i * 33'000));
  EXPECT_EQ(unsynced(), 9u);
  EXPECT_EQ(with_parked([](ParkedFrames& p) { return p["cam"].size(); }), 32u);
  auto ev = tick_events();
  EXPECT_EQ(count_events<leader_runtime_event::FrameUnsynced>(ev), 9);

  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}}), Lane::Reliable);
  EXPECT_EQ(with_parked([](ParkedFrames& p) { return p.size(); }),
            1u);                 // join not configured yet
  ASSERT_TRUE(rt->tick().ok());  // configures the join, then replays the parked frames in order
  EXPECT_TRUE(rt->sync_configured());
  EXPECT_TRUE(with_parked([](ParkedFrames& p) { return p.empty(); }));
  EXPECT_EQ(pixels_of("cam"), 32u);
  with_pixels([](PixelStore& p) {
    // The sequence numbers start at 1 with the oldest parked frame. They are given on entering the
    // store and not on arrival: the frame without a capture time and the 8 pushed out took none.
    EXPECT_EQ(p["cam"].front().seq, 1u);
    EXPECT_EQ(p["cam"].back().seq, 32u);
  });

  // Relative to the robot's clock epoch: 1 ms before it is unsynced, exactly at it joins.
  RemoteVideoFrame early = frame_at("t", 0);
  // 1000 us before the epoch would be a negative robot time, which an unsigned microsecond count
  // cannot hold. The frame is counted as unsynced instead of wrapping to a huge instant.
  early.capture_ntp = ntp_of_unix_us(static_cast<std::uint64_t>(kWallBase * 1000.0) - 1000);
  sh().on_video_frame(early);
  EXPECT_EQ(unsynced(), 10u);
  sh().on_video_frame(frame_at("t", 0));
  EXPECT_EQ(unsynced(), 10u);
  EXPECT_EQ(pixels_of("cam"), 32u);  // the 33rd frame pushed out the oldest
  with_pixels([](PixelStore& p) { EXPECT_EQ(p["cam"].back().seq, 33u); });
}

TEST_F(LeaderVideo, ToleranceFollowsTheFrameIntervalAndAnnouncedRate) {
  sh().on_video_track(track("t", "robot", "cam"));
  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}}), Lane::Reliable);
  ASSERT_TRUE(rt->tick().ok());
  const auto tol = [&] {
    return sh().robot.with([](LeaderRobot& r) { return r.periods.tolerance_ms; }).value();
  };
  // A tolerance shorter than the frame interval could leave rows without any picture near enough.
  // At 30 frames a second the interval is 33.3 ms, so that replaces the configured 20 ms.
  EXPECT_NEAR(tol(), 1000.0 / 30.0,
              1e-9);  // configured from the announced rate, above the 20 ms floor

  // The measured interval settles at 33.0 ms against a tolerance of 33.33 ms. The 0.33 ms between
  // them is under the 1 ms step, so the tolerance is not touched and the join is not adjusted for
  // every small wobble.
  for (std::uint64_t i = 0; i < 60; ++i) sh().on_video_frame(frame_at("t", i * 33'000));
  EXPECT_NEAR(
      sh().robot.with([](LeaderRobot& r) { return r.periods.periods["cam"].interval_ms; }).value(),
      33.0, 0.01);
  EXPECT_NEAR(tol(), 1000.0 / 30.0, 1e-9);  // 33 ms is less than 1 ms away: unchanged

  // Slower frames raise it; a repeated instant or a gap of a second or more leaves it alone.
  for (std::uint64_t i = 0; i < 40; ++i) sh().on_video_frame(frame_at("t", 2'000'000 + i * 50'000));
  const double raised = tol();
  EXPECT_GT(raised, 45.0);
  // The first frame repeats the last instant, 3,950,000 us, giving an interval of 0; the second
  // comes 5.05 s later. Taken as intervals, the one would pull the estimate down and the other
  // would blow the tolerance up.
  sh().on_video_frame(frame_at("t", 2'000'000 + 39 * 50'000));
  sh().on_video_frame(frame_at("t", 9'000'000));
  EXPECT_EQ(tol(), raised);
  EXPECT_NEAR(sh().join_tolerance_ms().value(), raised, 1.0);
  // The core's join uses the adapted tolerance, not only the one it was configured with.
  const auto join_tol =
      sh().core.with([](LeaderCore& c) { return c.view().join ? c.view().join->tol_us() : 0; })
          .value();
  EXPECT_EQ(join_tol, saturating_cast<std::uint64_t>(raised * 1000.0));
}

TEST_F(LeaderVideo, OnlyTheAdoptedRobotsCamerasEnterTheJoin) {
  // Both tracks carry the label "cam" on purpose. The label cannot tell them apart, so the
  // publisher has to.
  sh().on_video_track(track("mine", "robot", "cam"));
  sh().on_video_track(track("theirs", "other-robot", "cam"));
  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}}), Lane::Reliable);
  sh().on_data("other-robot", announce("arm-b", kWallBase, {{"cam", "pid-cam2", 30}}),
               Lane::Reliable);
  ASSERT_TRUE(rt->tick().ok());
  // The other publisher's track, seen before any robot was known, went at the adoption.
  ASSERT_EQ(rt->vtrack_stats().value().size(), 1u);
  EXPECT_EQ(rt->vtrack_stats().value()[0]["track"], "mine");
  for (std::uint64_t i = 0; i < 10; ++i) sh().on_video_frame(frame_at("theirs", i * 10'000));
  EXPECT_EQ(pixels_of("cam"), 0u);
  // Empty for two reasons at once: "theirs" is no longer a known track, and "mine" has not
  // received a frame yet.
  EXPECT_TRUE(rt->rxvideo_stats(0).value().empty());
  sh().on_video_frame(frame_at("mine", 5'000));
  EXPECT_EQ(pixels_of("cam"), 1u);
}

TEST_F(LeaderVideo, ParkedFramesOfAnotherPublisherAreNotReplayed) {
  sh().on_video_track(track("theirs", "other-robot", "cam"));
  // Parked under the label "cam" before any robot is known. The adopted robot has a camera of that
  // name too, so replaying by label alone would record another publisher's pictures as this
  // robot's.
  for (std::uint64_t i = 0; i < 5; ++i) sh().on_video_frame(frame_at("theirs", i * 10'000));
  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}}), Lane::Reliable);
  ASSERT_TRUE(rt->tick().ok());
  EXPECT_EQ(pixels_of("cam"), 0u);
}

TEST_F(LeaderVideo, ReceivedFpsSettlesAndSkipsGaps) {
  sh().on_video_track(track("t", "robot", "cam"));
  sh().on_video_frame(frame_at("t", 0));
  auto rx = rt->rxvideo_stats(5.0).value();
  ASSERT_EQ(rx.size(), 1u);
  // A rate needs two arrivals. After the first frame the key is left out, so a reader does not
  // take a missing measurement for a rate of zero.
  EXPECT_FALSE(rx[0].contains("receivedFpsCurrent"));
  EXPECT_EQ(rx[0]["frameWidthCurrent"], 16);
  // The rate goes by arrival: the capture time stays at 0 throughout while the clock moves 33 ms
  // per frame, and 1 / 0.033 gives 30.3.
  for (int i = 0; i < 80; ++i) {
    clock->advance(0.033);
    sh().on_video_frame(frame_at("t", 0));
  }
  EXPECT_NEAR(rt->rxvideo_stats(5.0).value()[0]["receivedFpsCurrent"].get<double>(), 30.3, 0.05);
  // A pause of two seconds is not taken as a frame interval; otherwise the reported rate would
  // sink after one interruption. The frame itself still counts: 1 + 80 + 1 makes 82.
  clock->advance(2.0);
  sh().on_video_frame(frame_at("t", 0));
  EXPECT_NEAR(rt->rxvideo_stats(5.0).value()[0]["receivedFpsCurrent"].get<double>(), 30.3, 0.05);
  EXPECT_EQ(rt->rxvideo_stats(5.0).value()[0]["framesReceived"], 82);
}

TEST_F(LeaderVideo, SubscribeKeyframesFollowTheSchedule) {
  sh().on_video_track(track("t", "robot", "cam"));
  int asked = 0;
  // Ticks every 50 ms for about four seconds with no frame ever arriving. Five requests come out
  // of some eighty ticks, so the requests follow the runtime's own schedule and not the tick rate.
  // The events, the transport and the track's statistics must agree on the number.
  for (double t = 0.0; t <= 4.0; t += 0.05) {
    auto ev = tick_events();
    asked += count_events<leader_runtime_event::Keyframe>(ev);
    clock->advance(0.05);
  }
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(transport->keyframes.size(), 5u);
  EXPECT_EQ(rt->vtrack_stats().value()[0]["keyframesRequested"], 5);
}

TEST_F(LeaderVideo, AnotherPublishersCamerasGetNothingOnceARobotIsAdopted) {
  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}}), Lane::Reliable);
  (void)rt->take_events();
  const std::size_t desc_reqs = transport->ctl_with_op("desc_req").size();
  const std::uint64_t before = ignored();

  const RemoteVideoTrack theirs = track("theirs", "other-robot", "cam");
  const RemoteVideoTrack mine = track("mine", "robot", "cam");
  // wants_video lets the transport ask before it hands a track over. on_video_track is called
  // regardless just below, because the runtime must also turn the track away when the transport
  // did not ask.
  EXPECT_FALSE(sh().wants_video(theirs));
  EXPECT_TRUE(sh().wants_video(mine));
  sh().on_video_track(theirs);
  for (std::uint64_t i = 0; i < 3; ++i) sh().on_video_frame(frame_at("theirs", i * 10'000));
  // One count for three frames and a track: the refusal is counted once, however long the other
  // publisher goes on sending.
  EXPECT_EQ(ignored(), before + 1);  // the track; its frames find no track to belong to
  EXPECT_EQ(transport->ctl_with_op("desc_req").size(), desc_reqs);
  EXPECT_TRUE(rt->vtrack_stats().value().empty());
  int asked = 0;
  int named = 0;
  for (double t = 0.0; t <= 4.0; t += 0.05) {
    auto ev = tick_events();
    asked += count_events<leader_runtime_event::Keyframe>(ev);
    named += count_events<leader_runtime_event::TrackNamed>(ev) +
             count_events<leader_runtime_event::TrackUnnamed>(ev);
    clock->advance(0.05);
  }
  EXPECT_EQ(named, 0);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(transport->keyframes.empty());
}

TEST_F(LeaderVideo, AdoptionForgetsCamerasOfOtherPublishers) {
  // Before any robot is known every camera may be its; the announcement settles it.
  sh().on_video_track(track("theirs", "other-robot", std::nullopt, "pid-x"));
  sh().on_video_track(track("mine", "robot", std::nullopt, "pid-cam"));
  sh().on_video_frame(frame_at("theirs", 1000));
  // The robot's list includes "pid-x", the producer id of the other participant's track. Matching
  // ids alone would name that track "x", so the publisher is checked as well and only "mine" is
  // kept.
  sh().on_data("robot", announce("arm-a", kWallBase, {{"cam", "pid-cam", 30}, {"x", "pid-x", 30}}),
               Lane::Reliable);
  const auto kept = sh().robot
                        .with([](LeaderRobot& r) {
                          std::vector<std::string> ids;
                          for (const auto& [id, st] : r.tracks) ids.push_back(id);
                          return ids;
                        })
                        .value();
  EXPECT_EQ(kept, std::vector<std::string>{"mine"});
  for (double t = 0.0; t <= 4.0; t += 0.05) {
    (void)tick_events();
    clock->advance(0.05);
  }
  // All five scheduled requests go to the kept track. A forgotten track that stayed on the
  // schedule would add its own id here.
  EXPECT_EQ(transport->keyframes, std::vector<std::string>(5, "mine"));
  EXPECT_EQ(pixels_of("x"), 0u);
}

TEST_F(LeaderVideo, ARobotBackUnderANewIdGetsItsCamerasHandedOverAgain) {
  sh().on_data("old", announce("arm-a", kWallBase, {{"cam", "pid-old", 30}}), Lane::Reliable);
  // The robot's new participant publishes before it announces: not taken while "old" is
  // the robot, but the room still knows the camera.
  const RemoteVideoTrack fresh = track("new/cam", "new", std::nullopt, "pid-new");
  // Stands for the room's memory of the camera. The runtime turns the track down below and does
  // not keep it, so this list is the one place it can come back from.
  transport->cameras.push_back(fresh);
  sh().on_video_track(fresh);
  EXPECT_TRUE(rt->vtrack_stats().value().empty());

  sh().on_ctl("old", Json{{"op", "_left"}});
  // The adoption under a new participant id installs the event handler again, and the transport
  // answers by replaying the cameras it knows. This time wants_video accepts the track, and
  // "pid-new" gives it the label "cam".
  sh().on_data("new", announce("arm-a", kWallBase + 5000.0, {{"cam", "pid-new", 30}}),
               Lane::Reliable);
  ASSERT_EQ(rt->robot_peer().value(), "new");
  const auto stats = rt->vtrack_stats().value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["track"], "new/cam");
  EXPECT_EQ(stats[0]["label"], "cam");
  sh().on_video_frame(frame_at("new/cam", 2000, kWallBase + 5000.0));
  EXPECT_EQ(rt->rxvideo_stats(0).value().size(), 1u);
}

// ---------------------------------------------------------------------------
// Quality and recording

SyncedRow row_with(std::uint64_t skew_us, std::uint64_t gap_us, std::vector<std::string> cams,
                   std::vector<std::string> missing = {}) {
  // Skew and gap are given in microseconds while the quality figures are in milliseconds. A camera
  // listed in missing makes the row count as incomplete; those in cams get a frame reference with
  // sequence number 1.
  SyncedRow r;
  r.skew_us = skew_us;
  r.gap_us = gap_us;
  for (auto& c : cams) r.images.emplace(c, FrameRef{1000, 1});
  r.missing = std::move(missing);
  return r;
}

TEST_F(LeaderUnit, QualityBeforeAnyRowShowsOnlyUnsyncedFrames) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  EXPECT_TRUE(sh().frame_unsynced("cam").ok());
  const SyncQuality q = rt->quality().value();
  // With no rows the rates and means come out as plain zeros rather than the NaN that dividing by
  // a row count of 0 would give. Unsynced frames are counted apart from rows and still show.
  EXPECT_EQ(q.rows, 0u);
  EXPECT_EQ(q.rows_per_s, 0.0);
  EXPECT_EQ(q.skew_p50_ms, 0.0);
  EXPECT_EQ(q.coverage, 0.0);
  EXPECT_EQ(q.interp_mean_ms, 0.0);
  EXPECT_EQ(q.frames_unsynced, 1u);
}

TEST_F(LeaderUnit, QualityFromAccumulatedRows) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  sh().on_data("r", announce("arm-a", kWallBase, {{"a", "pa", 30}, {"b", "pb", 30}}),
               Lane::Reliable);
  std::vector<SyncedRow> rows = {row_with(1000, 0, {"a", "b"}), row_with(2000, 500, {"a"}, {"b"}),
                                 row_with(3000, 1500, {"a", "b"}), row_with(4000, 0, {"a", "b"})};
  ASSERT_TRUE(rt->sync_and_record(rows).ok());
  clock->advance(2.0);
  const SyncQuality q = rt->quality().value();
  EXPECT_EQ(q.rows, 4u);
  // The skews are 1, 2, 3 and 4 ms. With an even number of samples the upper of the two middle
  // ones is taken, so the median is 3.0 and not 2.5.
  EXPECT_EQ(q.skew_p50_ms, 3.0);
  EXPECT_EQ(q.skew_max_ms, 4.0);
  // The gaps of 0, 0.5, 1.5 and 0 ms add up to 2.0 over four rows. Rows without a gap count in the
  // mean.
  EXPECT_EQ(q.interp_mean_ms, 0.5);
  EXPECT_EQ(q.interp_max_ms, 1.5);
  EXPECT_EQ(q.coverage, 0.75);  // the row missing "b" is not full
  EXPECT_NEAR(q.rows_per_s, 2.0, 1e-9);

  std::vector<SyncedRow> many(4093, row_with(2500, 0, {"a", "b"}));
  ASSERT_TRUE(rt->sync_and_record(std::move(many)).ok());
  EXPECT_EQ(rt->quality().value().rows, 4097u);
  // 4 + 4093 rows make 4097, one past the 4096 samples kept. The oldest 2048 are shed together,
  // leaving 2049, while the row count goes on untouched.
  EXPECT_EQ(rt->skew_sample_count(), 2049u);
}

// The statistics line reads quality every second on the tick thread: however many skew
// samples are kept (they run between 2048 and 4096), sorting them takes no allocation.
TEST_F(LeaderUnit, QualityTakesNoAllocationWhateverTheSkewSamplesKept) {
  if (!testing::alloc_counting()) GTEST_SKIP() << "no allocation hooks in this build";
  build();
  ASSERT_TRUE(rt->attach().ok());
  sh().on_data("r", announce("arm-a", kWallBase, {{"a", "pa", 30}}), Lane::Reliable);
  std::vector<SyncedRow> rows(500, row_with(2500, 0, {"a"}));
  for (int round = 0; round < 12; ++round) {  // 500 .. 4096, then shed to 2048 and on
    // The factor 37 scatters the values so that sorting has real work to do, and the round shifts
    // them. The largest possible value is 1000 + 4999 = 5999 us, which is where the limit of 6.0
    // ms below comes from.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].skew_us = 1000 + (i * 37 + round) % 5000;
    ASSERT_TRUE(rt->sync_and_record(rows).ok());
    SCOPED_TRACE(rt->skew_sample_count());
    // Declared outside the measured lambda, so the count covers the reading of quality and nothing
    // of the test's own.
    SyncQuality q;
    EXPECT_EQ(testing::allocations_of([&] { q = rt->quality().value(); }), 0u);
    EXPECT_GE(q.skew_max_ms, q.skew_p50_ms);
    EXPECT_LE(q.skew_max_ms, 6.0);
  }
}

TEST_F(LeaderUnit, RecordingWritesRowsAndKeepsHostileLabelsOutOfFileNames) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  const testing::TempDir tmp("leader-rec");
  const auto& root = tmp.path();
  EpisodeRecorderConfig rc;
  rc.root = root;
  auto rec = EpisodeRecorder::start(rc, SimArm::default_descriptor(), SafetyConfig{},
                                    std::string("s1"), 1.0);
  ASSERT_TRUE(rec.ok());
  rt->start_recording(std::move(rec).value());
  ASSERT_TRUE(rt->start_episode("pick", std::string("ep1")).ok());
  // The episode id becomes a directory name, so one that climbs out of the root is refused. The
  // next start still works with ep1 open, and the files are looked for under ep2.
  EXPECT_FALSE(rt->start_episode("pick", std::string("../escape")).ok());
  ASSERT_TRUE(rt->start_episode("pick", std::string("ep2")).ok());
  // Puts pictures straight into the store, bypassing the video callbacks, under the sequence
  // number 1 that row_with's references use. "gone" gets none, which must not keep the row from
  // being recorded.
  with_pixels([](PixelStore& p) {
    p["wrist"].push_back(PixelEntry{1, tiny_i420()});
    p["../evil"].push_back(PixelEntry{1, tiny_i420()});
  });
  SyncedRow r = row_with(0, 0, {"wrist", "../evil", "gone"});
  r.observation_id = 5;
  r.joints = SimArm().joints();
  ASSERT_TRUE(rt->sync_and_record({r}).ok());
  EXPECT_EQ(rt->recorded_rows(), 1u);
  // The files are read right after this call, so it has to wait for the writer thread to finish.
  // Looking for the JPEG before it could find nothing.
  rt->stop_recording();
  EXPECT_FALSE(rt->recording());
  const auto ep = root / "s1" / "episodes" / "ep2";
  EXPECT_TRUE(std::filesystem::exists(ep / "observations.jsonl"));
  // The I420 frame became a JPEG file on the recorder's writer thread.
  std::ifstream jpeg(ep / "cam_wrist" / "00000001.jpg", std::ios::binary);
  ASSERT_TRUE(jpeg.good());
  // A JPEG file begins with the bytes FF D8.
  EXPECT_EQ(jpeg.get(), 0xFF);
  EXPECT_EQ(jpeg.get(), 0xD8);
  EXPECT_FALSE(std::filesystem::exists(root / "s1" / "episodes" / "evil"));
  // Walks the whole root and not only the episode, so a file placed one level up by "../evil"
  // would be found too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().lexically_relative(root).string().find("evil"), std::string::npos)
        << e.path();
  }
}

// ---------------------------------------------------------------------------
// Control messages

TEST_F(LeaderUnit, ReleaseSendsTheLeaseOnceOnlyWhenHeld) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  ASSERT_TRUE(rt->release_control().ok());
  // No lease is held yet, so there is nothing to name in a release and no message goes out. The
  // call still succeeds, which lets a host release without asking first.
  EXPECT_TRUE(transport->ctl_with_op("release").empty());

  sh().on_data("robot", announce("arm-a"), Lane::Reliable);
  sh().on_ctl("robot", Json{{"op", "grant"}, {"lease", format_lease(7)}, {"participant", "op-1"}});
  ASSERT_TRUE(rt->has_control().value());
  ASSERT_TRUE(rt->release_control().ok());
  const auto releases = transport->ctl_with_op("release");
  ASSERT_EQ(releases.size(), 1u);
  ASSERT_TRUE(releases[0]["lease"].is_string());
  // The lease travels as text, so it is parsed back and not compared as a number.
  EXPECT_EQ(parse_lease(releases[0]["lease"]), 7u);
  EXPECT_FALSE(rt->has_control().value());
  // A second release, and the disconnect's, find no lease and send nothing more.
  ASSERT_TRUE(rt->release_control().ok());
  rt->disconnect();
  EXPECT_EQ(transport->ctl_with_op("release").size(), 1u);
}

TEST_F(LeaderUnit, EpisodeRequestAndEstopMessages) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  rt->request_episode("start", "fold towel", std::nullopt);
  rt->request_episode("end", "", true);
  ASSERT_EQ(transport->rec.size(), 2u);
  // For a start the outcome is not known yet, and success is sent as an explicit null, not left
  // out.
  EXPECT_EQ(
      transport->rec[0],
      (Json{{"op", "ep_req"}, {"action", "start"}, {"task", "fold towel"}, {"success", nullptr}}));
  EXPECT_EQ(transport->rec[1]["success"], true);
  ASSERT_TRUE(rt->estop().ok());
  // Two messages for one call: one through the core and one directly, so the stop does not hang on
  // a single path.
  EXPECT_EQ(transport->ctl_with_op("estop").size(), 2u);
}

TEST_F(LeaderUnit, DeadmanAndChunkRefusals) {
  LeaderRuntimeConfig cfg;
  cfg.max_misalignment = 5.0;
  build(cfg);
  ASSERT_TRUE(rt->attach().ok());
  // With a limit on misalignment set, pressing needs a follower state to compare against. An
  // unknown difference is refused, not taken for zero.
  auto pressed = rt->hold_deadman(true);
  ASSERT_FALSE(pressed.ok());
  EXPECT_EQ(pressed.error().kind, LeaderError::Kind::NotAligned);
  EXPECT_EQ(pressed.error().message(),
            "cannot arm: no follower state received yet, so the pose difference is unknown");
  // Letting go must work whatever is unknown; the alignment check applies to pressing alone.
  EXPECT_TRUE(rt->hold_deadman(false).ok());

  // The chunk is both empty and without a lease, and the lease is checked first. With lease 3
  // granted, the same call gets as far as the complaint about rows.
  auto chunk = rt->send_action_chunk({}, std::nullopt, 0.1);
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().message(), "no lease: claim control first");
  sh().on_data("robot", announce("arm-a"), Lane::Reliable);
  sh().on_ctl("robot", Json{{"op", "grant"}, {"lease", format_lease(3)}, {"participant", "op-1"}});
  chunk = rt->send_action_chunk({}, std::nullopt, 0.1);
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().message(), "an action chunk needs at least one row");
  const std::size_t sent_before = transport->sent.size();
  ASSERT_TRUE(
      rt->send_action_chunk(std::vector<JointMap>(5, pad->joints()), std::nullopt, 0.1).ok());
  // Five rows travel as one frame, on the reliable lane, so a chunk arrives whole or not at all.
  ASSERT_EQ(transport->sent.size(), sent_before + 1);
  EXPECT_EQ(transport->sent.back().first, Lane::Reliable);
}

TEST_F(LeaderUnit, RpcTimeoutsAndBadTimeouts) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  auto r = rt->perform_rpc("robot", "home", Json::object(), 0.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LeaderError::Kind::Rpc);
  EXPECT_EQ(r.error().message(), "rpc home to robot timed out after 0s");
  // Even with a timeout of 0 the request has left, so a robot may still carry it out and answer
  // late. The reply table test builds on this.
  EXPECT_EQ(transport->ctl_with_op("rpc").size(), 1u);
  for (double bad : {-1.0, std::nan("")}) {
    auto b = rt->perform_rpc("robot", "home", Json::object(), bad);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind, LeaderError::Kind::InvalidArgument);
  }
  // A huge claim timeout is clamped rather than overflowing; 0 returns at once without a tick.
  EXPECT_FALSE(rt->claim_control(0.0).value());
}

TEST_F(LeaderUnit, RpcReplyTableKeepsTheNewestAndCountsTheRest) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  sh().on_data("robot", announce("arm-a"), Lane::Reliable);
  // Answers a call by its id. The runtime numbers its calls from 1 upwards, so the test can work
  // out the id of the next one without reading the request.
  const auto reply = [&](std::uint64_t id) {
    sh().on_ctl("robot", Json{{"op", "rpc_reply"},
                              {"id", id},
                              {"participant", "op-1"},
                              {"ok", true},
                              {"result", id}});
  };
  // Every call times out at once and its reply comes late: nobody takes it.
  const std::uint64_t calls = LeaderRuntime::kRpcReplyCap + 36;
  for (std::uint64_t id = 1; id <= calls; ++id) {
    ASSERT_FALSE(rt->perform_rpc("robot", "home", Json::object(), 0.0).ok());
    reply(id);
    // The tick moves the late reply into the table. The call has already returned, so the reply
    // stays there; after cap + 36 rounds the oldest 36 have been pushed out.
    ASSERT_TRUE(rt->tick().ok());
  }
  EXPECT_EQ(rt->rpc_replies_kept(), LeaderRuntime::kRpcReplyCap);
  EXPECT_EQ(rt->rpc_replies_dropped(), 36u);

  // A call still gets its own answer with the table full.
  std::thread robot([&] {
    testing::eventually([&] { return transport->ctl_with_op("rpc").size() > calls; });
    reply(calls + 1);
  });
  auto answered = rt->perform_rpc("robot", "home", Json::object(), 10.0);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  robot.join();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, Json(calls + 1));
  // The new answer pushed one old reply out and was then taken by its caller, which leaves the
  // table one below its limit.
  EXPECT_EQ(rt->rpc_replies_kept(), LeaderRuntime::kRpcReplyCap - 1);
}

TEST_F(LeaderUnit, LatchedEstopLeavesAtTheStartOfATickOrRightAfterTheRead) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  const auto estops = [&] { return transport->ctl_with_op("estop").size(); };
  ASSERT_TRUE(rt->apply_latched_estop().ok());
  EXPECT_EQ(estops(), 0u);  // nothing latched, nothing sent

  // Latching only leaves a mark and sends nothing itself. The next tick sends the stop and clears
  // the mark, so it is not sent again on the following ticks.
  sh().latch_estop();
  ASSERT_TRUE(rt->tick().ok());
  EXPECT_EQ(estops(), 2u);  // through the core and directly, as estop()
  EXPECT_FALSE(sh().estop_latched());

  EXPECT_TRUE(sh().publish_estop());  // the direct road, for any thread
  EXPECT_EQ(estops(), 3u);
}

// An operator device that asks for an e-stop while it is being read, as a host callback
// calling back into its handle does.
class EstopOnRead final : public OperatorSource {
 public:
  explicit EstopOnRead(std::shared_ptr<SimOperatorPad> pad) : pad_(std::move(pad)) {}
  RobotDescriptor descriptor() override { return pad_->descriptor(); }
  Result<JointMap, OperatorError> read_joints() override {
    // latch_next is cleared before latching, so one request gives one stop. The pointer is weak
    // because the runtime owns this device: a strong one would let the device keep the runtime's
    // shared state alive.
    if (auto s = target.lock(); s && latch_next) {
      latch_next = false;
      s->latch_estop();
    }
    return pad_->read();
  }
  std::weak_ptr<LeaderShared> target;
  bool latch_next = false;

 private:
  std::shared_ptr<SimOperatorPad> pad_;
};

TEST_F(LeaderUnit, EstopAskedDuringTheReadLeavesInTheSameTick) {
  transport = std::make_shared<ScriptedTransport>();
  clock = std::make_shared<ManualClock>(10.0, kWallBase);
  pad = std::make_shared<SimOperatorPad>(SimArm::default_descriptor());
  auto source = std::make_unique<EstopOnRead>(pad);
  // Ownership moves into the runtime on the next line. The raw pointer lets the test keep steering
  // the device and is valid for as long as rt lives.
  EstopOnRead* device = source.get();
  auto built = LeaderRuntime::create({}, transport, std::move(source), clock);
  ASSERT_TRUE(built.ok());
  rt = std::move(built).value();
  // Can only be set now, since the shared state does not exist until the runtime has been created.
  // Until then the device reads normally.
  device->target = rt->shared();
  ASSERT_TRUE(rt->attach().ok());
  ASSERT_TRUE(rt->tick().ok());
  EXPECT_TRUE(transport->ctl_with_op("estop").empty());

  device->latch_next = true;
  ASSERT_TRUE(rt->tick().ok());
  // Latched after the tick had begun, so the check at the start of the tick came too early to see
  // it. The second check, right after the read, sends the stop without waiting a whole tick.
  EXPECT_EQ(transport->ctl_with_op("estop").size(), 2u);
  EXPECT_FALSE(sh().estop_latched());
  // hold_deadman reads the device too.
  device->latch_next = true;
  ASSERT_TRUE(rt->hold_deadman(false).ok());
  EXPECT_EQ(transport->ctl_with_op("estop").size(), 4u);
}

TEST_F(LeaderUnit, PoisonedLockFailsOperationsWithItsMessage) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  // Marks the core's lock as failed, as if a holder had broken off halfway. From then on calls on
  // the host's side must return the error and not work on a state that may be half changed.
  sh().core.poison_for_tests();
  auto t = rt->tick();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "leader core poisoned");
  EXPECT_EQ(rt->has_control().error().message(), "leader core poisoned");
  // Transport threads never see the failure.
  sh().on_data("robot", announce("arm-a"), Lane::Reliable);
  sh().on_ctl("robot", Json{{"op", "grant"}, {"lease", format_lease(1)}});
}

// ---------------------------------------------------------------------------
// The statistics line

TEST_F(LeaderUnit, StatisticsLineWithoutARobot) {
  build();
  ASSERT_TRUE(rt->attach().ok());
  pad->set_fail(true);
  ASSERT_TRUE(rt->tick().ok());  // arms the cadence
  // Half a second after the first tick no line is due; the second half completes the one-second
  // interval. The first tick only sets the starting point.
  clock->advance(0.5);
  ASSERT_TRUE(rt->tick().ok());
  EXPECT_TRUE(transport->stats.empty());
  clock->advance(0.5);
  ASSERT_TRUE(rt->tick().ok());
  ASSERT_EQ(transport->stats.size(), 1u);
  const Json& line = transport->stats[0];
  EXPECT_EQ(line["op"], "stats");
  EXPECT_EQ(line["role"], "leader");
  EXPECT_EQ(line["peer"], "op-1");
  EXPECT_TRUE(line["safeState"].is_null());
  EXPECT_TRUE(line["lease"].is_null());
  EXPECT_EQ(line["unsynced"], 0);
  EXPECT_EQ(line["deadman"], "down");
  EXPECT_EQ(line["sentHz"], 0.0);
  // These keys are left out while there are no rows, whereas safeState and lease are present as
  // null. A reader has to handle both forms.
  EXPECT_FALSE(line.contains("interpMs"));
  EXPECT_FALSE(line.contains("coverPct"));
  EXPECT_TRUE(line["rxCameras"].is_array() && line["rxCameras"].empty());
  EXPECT_EQ(line["readErrors"], 0);
  for (const char* key : {"framesUnstamped", "refusedPartial", "disconnects", "dataBytesIn",
                          "dataBytesOut", "sendErrors", "droppedLocal"}) {
    EXPECT_TRUE(line.contains(key)) << key;
  }
}

TEST(LeaderStatsLine, SentRateAndDroppedSum) {
  StatsLineInputs in;
  in.leader_report = {Json{{"type", "teleop-leader"}, {"commandsSent", 100}, {"readErrors", 2}},
                      Json{{"type", "teleop-transport"},
                           {"framesRejectedSeq", 3},
                           {"framesRejectedSchema", std::numeric_limits<std::uint64_t>::max()},
                           {"framesSent", 9}}};
  in.sent_hz = 50.0;
  // NaN cannot be turned into an integer timestamp, so t falls back to 0.
  in.wall_ms = std::nan("");
  in.quality.rows = 4;
  in.quality.coverage = 0.5;
  in.quality.interp_mean_ms = 1.23456;
  const OrderedJson line = stats_line(in);
  EXPECT_EQ(line["t"], 0);
  EXPECT_EQ(line["sentHz"], 50.0);
  EXPECT_EQ(line["readErrors"], 2);
  EXPECT_EQ(line["coverPct"], 50.0);
  // Rounded to two decimals, and the coverage above is turned from a share of 0.5 into 50 percent.
  EXPECT_EQ(line["interpMs"], 1.23);
  EXPECT_EQ(line["framesSent"], 9);
  EXPECT_EQ(line["dropped"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(line["g2gMsP95"].is_null());
  EXPECT_FALSE(line.contains("leadMsP95"));
}

}  // namespace
}  // namespace teleop::leader_runtime_test
