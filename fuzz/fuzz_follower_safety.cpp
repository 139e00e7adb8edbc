// A stateful run of the follower's safety core. The input picks a safety block,
// then a sequence of steps the way the runtime and the stall thread drive the
// core: connects and restores with partial and non-finite read-back poses,
// commands, action chunks, heartbeats with deadman changes, e-stops, arm and
// clear, lease and transport events, the stall check with its cut deferred (the
// cut runs outside the core lock), joint readings for state frames, and steps of
// the session clock and of the machine's monotonic clock.
//
// After every step the harness checks, and aborts on a violation:
//  - every value written to the arm is finite and inside its position limits;
//  - no joint moves by more than its slew limit from the arm's last position;
//  - no write reaches the arm while torque is reported off, while a cut is
//    pending, or while the simulated servos are unpowered;
//  - torque reported off is off on the simulated arm;
//  - every frame the core sends decodes at a conforming receiver.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"
#include "core/protocol/wire.hpp"

namespace {

using namespace teleop;

[[noreturn]] void violation(const char* what) {
  std::fprintf(stderr, "follower safety violation: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) violation(what);
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool bit() { return (byte() & 1) != 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  // A joint value: mostly ordinary numbers, sometimes non-finite, huge or at the edges.
  double value() {
    const std::uint8_t k = byte();
    switch (k % 16) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return -std::numeric_limits<double>::infinity();
      case 3:
        return 1e300;
      case 4:
        return 50.0;
      case 5:
        return 2.0;
      case 6:
        return -2.0;
      default:
        return (static_cast<double>(byte()) - 128.0) / 32.0;  // -4 .. +4
    }
  }
  // Seconds for a clock step: zero, small, around the watchdog, or long.
  double step() {
    const std::uint8_t k = byte();
    switch (k % 6) {
      case 0:
        return 0.0;
      case 1:
        return 0.001;
      case 2:
        return 0.01;
      case 3:
        return 0.1 * static_cast<double>(byte() % 10);
      case 4:
        return 0.6;
      default:
        return 3.0;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Steps per input. Every rule the harness checks shows within a few dozen steps (a stall
// needs one clock step, a restore two ticks), so a short input explores as much as a long
// one, and the fuzzer runs many more of them: the mutations, not the length, find the
// sequences.
constexpr int kMaxSteps = 256;

constexpr std::size_t kJoints = 3;
const char* const kNames[kJoints] = {"j1", "j2", "j3"};

RobotDescriptor descriptor() {
  RobotDescriptor d;
  d.robot_id = "fuzz-arm";
  d.profile = "fuzz";
  d.groups = {Group{"arm", {"j1", "j2", "j3"}, Space::Position, Units::Rad}};
  d.control_hz = 100;
  return d;
}

struct Harness {
  FollowerCore core;
  JointLimits limits;
  Slew slew;
  bool torque_on = true;  // the simulated servos
  JointMap arm_pos;       // the simulated arm's position: the last write or pose
  std::optional<std::uint32_t> lease;
  std::uint32_t seq = 0;
  double now = 10.0;       // session clock
  double mono = 1000.0;    // machine monotonic clock
  double tick_now = 10.0;  // the stall thread's tick mark
  double tick_mono = 1000.0;
  // The tick's output, kept from one tick to the next as the runtime keeps it.
  TickOutput tick_out;

  WireSchema schema() const { return WireSchema{core.view().schema_id, core.view().joint_count}; }

  double slew_of(const std::string& joint) const {
    if (slew.is_uniform()) return slew.uniform_value();
    auto it = slew.per_joint_map().find(joint);
    return it == slew.per_joint_map().end() ? 5.0 : it->second;
  }

  // The harness's own reading of a usable pose: every joint, finite, inside limits.
  bool usable(const JointMap& pose) const {
    for (const char* name : kNames) {
      auto it = pose.find(name);
      if (it == pose.end() || !std::isfinite(it->second) ||
          std::abs(it->second) > static_cast<double>(FLT_MAX))
        return false;
      auto lim = limits.find(name);
      if (lim != limits.end() &&
          (it->second < lim->second.first || it->second > lim->second.second))
        return false;
    }
    return true;
  }

  void check_frames(const std::vector<OutMessage>& messages) const {
    for (const auto& m : messages) {
      if (m.message || m.bytes.empty()) continue;
      require(decode_frame(schema(), m.bytes).ok(), "an outgoing frame does not decode");
    }
  }

  void check_torque() const {
    if (core.view().torque_off)
      require(!torque_on, "torque reported off while the servos are powered");
  }

  // The host's write of a tick's target.
  void write(const JointMap& target, bool ok) {
    require(!core.view().torque_off, "write while torque is reported off");
    require(core.view().torque_request != TorqueRequest::Cut, "write while a cut is pending");
    require(torque_on, "write while the servos are unpowered");
    for (const auto& [joint, v] : target) {
      require(std::isfinite(v), "non-finite write");
      auto lim = limits.find(joint);
      if (lim != limits.end())
        require(v >= lim->second.first && v <= lim->second.second, "write outside the limits");
      auto pos = arm_pos.find(joint);
      require(pos != arm_pos.end(), "write to a joint with no known position");
      const double s = slew_of(joint);
      require(std::abs(v - pos->second) <= s * (1.0 + 1e-9) + 1e-12, "write beyond the slew limit");
    }
    if (ok) {
      for (const auto& [joint, v] : target) arm_pos[joint] = v;
    }
    auto [rec, out] = core.apply_targets(ok, mono, now * 1000.0);
    check_frames(out.messages);
  }

  void cut(bool ok) {
    if (ok) torque_on = false;
    auto out = core.resolve_torque_cut(ok, std::nullopt);
    check_frames(out.messages);
  }

  // The runtime's torque step: a cut, or a restore with its read-back and the
  // compensating cut a failed restore asks for.
  void torque(Input& in) {
    const TorqueRequest request = core.view().torque_request;
    if (request == TorqueRequest::Cut) {
      cut(in.bit() || in.bit());
    } else if (request == TorqueRequest::Restore) {
      const bool enable_ok = in.byte() % 4 != 0;
      if (enable_ok) torque_on = true;
      std::optional<JointMap> pose;
      if (enable_ok && in.byte() % 4 != 0) pose = read_pose(in);
      const bool accept = enable_ok && pose && usable(*pose);
      auto out = core.resolve_torque_cut(enable_ok, pose);
      check_frames(out.messages);
      if (accept) {
        require(core.view().last_applied == *pose, "a usable restore pose was not installed");
        arm_pos = *pose;
      } else {
        require(core.view().torque_request == TorqueRequest::Cut || !core.view().torque_off,
                "a failed restore did not ask for a cut");
      }
      if (core.view().torque_request == TorqueRequest::Cut) cut(in.bit() || in.bit());
    }
  }

  JointMap read_pose(Input& in) {
    JointMap pose;
    const std::uint8_t mask = in.byte();
    for (std::size_t i = 0; i < kJoints; ++i) {
      // Mostly a sane value near the arm's position; sometimes anything.
      if ((mask >> i) & 8) continue;  // left out
      double v;
      if (in.byte() % 4 == 0) {
        v = in.value();
      } else {
        auto it = arm_pos.find(kNames[i]);
        v = it != arm_pos.end() ? it->second : 0.0;
      }
      pose[kNames[i]] = v;
    }
    return pose;
  }

  std::vector<float> values(Input& in) {
    std::vector<float> v(kJoints);
    for (auto& x : v) x = static_cast<float>(std::clamp(in.value(), -1e30, 1e30));
    return v;
  }

  void tick(Input& in) {
    TickOutput& t = tick_out;
    core.tick(now, mono, t);
    tick_now = now;
    tick_mono = mono;
    check_frames(t.messages);
    if (t.target) write(*t.target, in.byte() % 8 != 0);
    if (t.observe) {
      JointMap reading = arm_pos;
      if (in.bit()) reading = read_pose(in);
      auto pub = core.publish_state(reading, std::nullopt, {}, now, now * 1000.0);
      if (!pub.frame.empty())
        require(decode_frame(schema(), pub.frame).ok(), "a state frame does not decode");
      check_frames(pub.outbox.messages);
    }
    if (t.torque_request != TorqueRequest::None) torque(in);
  }

  void step(Input& in) {
    const std::uint8_t op = in.byte();
    switch (op % 16) {
      case 0: {  // connect with a read-back pose
        JointMap pose = read_pose(in);
        const bool accept = usable(pose);
        const bool was = core.view().connected;
        auto out = core.on_connected(pose, now, now * 1000.0);
        check_frames(out.messages);
        if (accept) {
          require(core.view().connected, "a usable connect pose was refused");
          arm_pos = pose;
        } else if (!was) {
          require(!core.view().connected, "an unusable connect pose was accepted");
        }
        break;
      }
      case 1: {  // claim
        auto out = core.on_control(in.bit() ? "A" : "B", follower_control::Claim{});
        for (const auto& m : out.messages) {
          if (!m.message || json_string(*m.message, "op").value_or("") != "grant") continue;
          if (const Json* l = json_member(*m.message, "lease")) {
            if (auto v = read_u32_field(*l)) lease = *v;
          }
        }
        seq = 0;
        break;
      }
      case 2: {  // heartbeat with a deadman state
        HeartbeatFrame hb{lease, secs_to_us(now), in.bit()};
        core.on_frame("A", encode_heartbeat(hb), now, mono);
        break;
      }
      case 3: {  // command
        CommandFrame c;
        c.seq = in.bit() ? ++seq : in.u32();
        c.lease = in.byte() % 8 == 0 ? std::optional<std::uint32_t>(in.u32()) : lease;
        c.values = values(in);
        c.sent_us = secs_to_us(in.byte() % 8 == 0 ? now + 100.0 : now);
        core.on_frame("A", encode_command(schema(), c), now, mono);
        break;
      }
      case 4: {  // chunk
        ChunkFrame c;
        c.seq = ++seq;
        c.lease = lease;
        const std::size_t rows = 1 + in.byte() % 4;
        for (std::size_t r = 0; r < rows; ++r) c.rows.push_back(values(in));
        c.row_interval_us = 1000u * (1 + in.byte() % 50);
        c.sent_us = secs_to_us(now);
        core.on_frame("A", encode_chunk(schema(), c), now, mono);
        break;
      }
      case 5:
      case 6:
      case 7:
        tick(in);
        break;
      case 8: {  // the stall thread's check; its cut may run later
        const double stall_now = tick_now + (mono - tick_mono);
        auto out = core.check_stall(stall_now);
        check_frames(out.messages);
        if (core.view().torque_request == TorqueRequest::Cut && in.bit()) cut(in.bit());
        break;
      }
      case 9: {  // the stall thread finishes a cut it started
        if (core.view().torque_request == TorqueRequest::Cut) cut(in.bit() || in.bit());
        break;
      }
      case 10: {  // clocks
        const std::uint8_t which = in.byte() % 3;
        const double d = in.step();
        if (which != 1) now += d;
        if (which != 0) mono += d;
        break;
      }
      case 11: {
        switch (in.byte() % 3) {
          case 0:
            core.estop("fuzz");
            break;
          case 1:
            check_frames(core.clear_estop().messages);
            break;
          default:
            check_frames(core.arm().messages);
            break;
        }
        break;
      }
      case 12: {  // lease release or transport loss
        if (in.bit()) {
          if (lease) core.on_control("A", follower_control::Release{*lease});
        } else {
          check_frames(core.on_transport(in.bit(), "fuzz").messages);
        }
        break;
      }
      case 13: {  // the host's torque step outside a tick
        torque(in);
        break;
      }
      case 14: {  // a torque-off request through the failsafe path, then a tick
        now += 0.6;
        mono += 0.6;
        tick(in);
        break;
      }
      default: {  // an e-stop from a peer
        core.on_control("C", follower_control::Estop{});
        break;
      }
    }
    check_torque();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  SafetyConfig safety;
  const std::uint8_t cfg = in.byte();
  switch (cfg % 4) {
    case 0:
      safety.slew = Slew::uniform(0.1);
      break;
    case 1:
      safety.slew = Slew::uniform(0.5);
      break;
    case 2:
      safety.slew = Slew::per_joint({{"j1", 0.05}, {"j2", 1.0}});
      break;
    default:
      safety.slew = Slew::uniform(0.0);
      break;
  }
  safety.on_starvation = (cfg & 4) ? FailsafeAction::TorqueOff : FailsafeAction::Hold;
  safety.require_deadman = (cfg & 8) != 0;
  safety.resume_requires_reclaim = (cfg & 16) != 0;
  safety.watchdog_timeout_s = 0.5;
  safety.max_staleness_ms = 100.0;
  JointLimits limits{{"j1", {-2.0, 2.0}}, {"j2", {-1.0, 3.0}}};
  if (cfg & 32) limits.emplace("j3", std::make_pair(-0.5, 0.5));

  FollowerCfg fcfg;
  fcfg.ping_hz = 0.0;
  fcfg.control_hz = 100;
  fcfg.torque_control = true;
  auto core = FollowerCore::create(descriptor(), limits, safety, fcfg);
  require(core.ok(), "the core could not be built");
  Harness h{std::move(core).value(), limits, safety.slew};

  for (int steps = 0; steps < kMaxSteps && !in.empty(); ++steps) h.step(in);
  return 0;
}
