// Test rig for the follower core: a small descriptor, frame builders and the
// steps that bring a core into each safe state through its public operations.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"
#include "support/descriptors.hpp"
#include "support/follower_core_calls.hpp"

namespace teleop::follower_test {

// Robot "arm-7": one group "arm" of joints j1..j<joints> in radians, at 100 Hz.
inline RobotDescriptor make_descriptor(std::size_t joints = 3) {
  return testing::descriptor_of(
      "arm-7", {testing::joint_group("arm", testing::numbered_joints(joints))}, "so100", 100);
}

inline SafetyConfig torque_off_safety() {
  SafetyConfig s;
  s.on_starvation = FailsafeAction::TorqueOff;
  return s;
}

inline FollowerCfg test_cfg(bool torque_control = true) {
  FollowerCfg cfg;
  cfg.observation_hz = 30.0;
  cfg.telemetry_hz = 10.0;
  cfg.announce_hz = 1.0;
  cfg.stats_hz = 1.0;
  cfg.ping_hz = 0.0;  // no pings: keeps outboxes predictable
  cfg.control_hz = 100;
  cfg.torque_control = torque_control;
  return cfg;
}

inline JointMap pose(std::size_t joints = 3, double value = 0.0) {
  JointMap m;
  for (std::size_t i = 0; i < joints; ++i) m["j" + std::to_string(i + 1)] = value;
  return m;
}

template <class E>
std::vector<E> effects_of(const std::vector<FollowerEffect>& effects) {
  std::vector<E> out;
  for (const auto& e : effects) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

inline std::vector<Json> control_messages(const std::vector<OutMessage>& messages) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    if (m.lane == Lane::Control && m.message) out.push_back(*m.message);
  }
  return out;
}

struct Rig {
  FollowerCore core;
  std::size_t joints;

  static Rig make(SafetyConfig safety = {}, JointLimits limits = {}, std::size_t joints = 3,
                  FollowerCfg cfg = test_cfg()) {
    auto core =
        FollowerCore::create(make_descriptor(joints), std::move(limits), std::move(safety), cfg);
    EXPECT_TRUE(core.ok());
    return Rig{std::move(core).value(), joints};
  }

  WireSchema schema() const { return WireSchema{core.view().schema_id, core.view().joint_count}; }

  // Connects at t = 10 s with every joint at `at`.
  FollowerOutbox connect(double at = 0.0, double now_s = 10.0) {
    return core.on_connected(pose(joints, at), now_s, 1.0e6);
  }

  // Claims the lease for `who`; returns the value of the grant (nullopt when denied).
  std::optional<std::uint32_t> claim(const std::string& who) {
    auto out = core.on_control(who, follower_control::Claim{});
    for (const auto& msg : control_messages(out.messages)) {
      if (msg.value("op", "") == "grant") return read_u32_field(msg["lease"]);
    }
    return std::nullopt;
  }

  std::string command(std::uint32_t seq, std::optional<std::uint32_t> lease,
                      const std::vector<float>& values, std::uint64_t sent_us,
                      std::optional<std::uint64_t> observation_id = std::nullopt) const {
    CommandFrame f;
    f.seq = seq;
    f.lease = lease;
    f.values = values;
    f.sent_us = sent_us;
    f.observation_id = observation_id;
    f.command_id = seq + 1000;
    return encode_command(schema(), f);
  }

  std::string chunk(std::uint32_t seq, std::optional<std::uint32_t> lease,
                    std::vector<std::vector<float>> rows, std::uint32_t interval_us,
                    std::uint64_t sent_us) const {
    ChunkFrame f;
    f.seq = seq;
    f.lease = lease;
    f.rows = std::move(rows);
    f.row_interval_us = interval_us;
    f.sent_us = sent_us;
    f.command_id = seq + 2000;
    return encode_chunk(schema(), f);
  }

  static std::string heartbeat(std::optional<std::uint32_t> lease, bool deadman,
                               std::uint64_t sent_us) {
    return encode_heartbeat(HeartbeatFrame{lease, sent_us, deadman});
  }

  std::vector<float> values(float v) const { return std::vector<float>(joints, v); }

  // Connect, claim for "A", feed the watchdog with a held deadman and tick: ACTIVE.
  std::uint32_t make_active(double now_s = 10.0) {
    connect(0.0, now_s);
    auto lease = claim("A");
    EXPECT_TRUE(lease.has_value());
    testing::frame_at(core, "A", heartbeat(*lease, true, secs_to_us(now_s)), now_s + 0.01);
    testing::tick_at(core, now_s + 0.02);
    EXPECT_EQ(core.view().state, SafeState::Active);
    return *lease;
  }
};

}  // namespace teleop::follower_test
