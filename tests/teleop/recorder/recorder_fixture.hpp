// A recorder runtime on a scripted transport and a manual clock, with helpers that play
// the robot's side: announce, states, labels, events and camera frames.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "support/descriptors.hpp"
#include "support/manual_clock.hpp"
#include "support/null_transport.hpp"
#include "support/temp_dir.hpp"
#include "teleop/recorder/recorder_runtime.hpp"

namespace teleop::testing {

// Keeps what the recorder publishes and hands the handler back to the test.
class ScriptedTransport : public NullTransport {
 public:
  void set_event_handler(std::shared_ptr<TransportEvents> h) override {
    handler = h;
    h->on_link(true, "joined");
  }
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>&) override {
    std::lock_guard lock(mu);
    ctl.push_back(msg);
    return ok_unit;
  }
  TransportStatus publish_rec(const Json& msg) override {
    std::lock_guard lock(mu);
    rec.push_back(msg);
    return ok_unit;
  }
  void leave() override { ++leaves; }

  std::vector<Json> statuses() {
    std::lock_guard lock(mu);
    return rec;
  }

  std::mutex mu;
  std::vector<Json> ctl;
  std::vector<Json> rec;
  int leaves = 0;
  std::shared_ptr<TransportEvents> handler;
};

inline constexpr double kEpochMs = 1.7e12;

// The capture time in NTP format of `pts_us` on a robot clock whose zero is kEpochMs.
inline std::uint64_t ntp_of_pts(std::uint64_t pts_us) {
  const std::uint64_t unix_us = static_cast<std::uint64_t>(kEpochMs) * 1000 + pts_us;
  const std::uint64_t secs = unix_us / 1'000'000 + 2'208'988'800ull;
  const std::uint64_t rem = unix_us % 1'000'000;
  const std::uint64_t frac = ((rem << 32) + 500'000) / 1'000'000;
  return (secs << 32) | frac;
}

class RecorderTest : public ::testing::Test {
 protected:
  void make(RecorderConfig c = {}) {
    c.root = (dir_.path() / "rec").string();
    rt_ = std::make_unique<RecorderRuntime>(c, tx_, clock_);
    rt_->set_closed_episode_sink([this](const std::filesystem::path& dir, const Json& summary) {
      closed_.emplace_back(dir, summary);
    });
    rt_->attach();
  }
  RecorderEvents& ev() { return *rt_->events(); }

  Json announce_body(std::vector<std::string> cams = {}) const {
    Json body = descriptor_to_json(desc_);
    body["vepoch_wall"] = kEpochMs;
    Json tracks = Json::array();
    for (const auto& c : cams) tracks.push_back(Json{{"label", c}, {"pid", "p-" + c}});
    body["vtracks"] = tracks;
    body["obs_hz"] = 30;
    return body;
  }
  void announce(const Json& body, const std::string& from = "robot") {
    ev().on_data(from, encode_json_frame(FrameKind::Descriptor, body), Lane::Reliable);
  }
  void announce() { announce(announce_body()); }
  void announce_cams(std::vector<std::string> cams) { announce(announce_body(std::move(cams))); }

  void state(std::uint64_t oid, std::uint64_t t_us, const std::string& from = "robot") {
    StateFrame s;
    s.observation_id = oid;
    s.joints = {0.1f * static_cast<float>(oid), -0.5f};
    s.t_us = t_us;
    s.state_seq = static_cast<std::uint32_t>(oid);
    s.safe_state = 2;
    ev().on_data(from, encode_state(schema_, s), Lane::Unreliable);
  }
  void event(Json msg, const std::string& from = "robot") {
    msg["op"] = "ev";
    ev().on_rec(from, msg);
  }
  void track(const std::string& label, const std::string& from = "robot") {
    RemoteVideoTrack t;
    t.track_id = from + "/" + label;
    t.peer_id = from;
    t.label = label;
    t.has_capture_time = true;
    ev().on_video_track(t);
  }
  // An episode on camera "front" whose second row waits for a frame (none has passed it):
  // the first row goes out, the second is held until max_wait.
  void hold_a_row_for_the_front_camera() {
    announce_cams({"front"});
    track("front");
    rt_->pump();
    event(Json{{"kind", "episode_start"}, {"oid", 1}});
    frame("front", 1000);
    state(1, 1000);
    state(2, 500'000);
    rt_->pump();
  }
  void frame(const std::string& label, std::optional<std::uint64_t> pts_us,
             const std::string& from = "robot") {
    RemoteVideoFrame f;
    f.track_id = from + "/" + label;
    if (pts_us) f.capture_ntp = ntp_of_pts(*pts_us);
    f.image =
        FramePixels::i420(share_bytes(std::vector<std::uint8_t>(16 * 16 * 3 / 2, 128)), 16, 16);
    ev().on_video_frame(f);
  }
  Json stats() const { return rt_->stats_json(); }

  TempDir dir_{"teleop-roomrec"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(10.0, kEpochMs);
  std::shared_ptr<ScriptedTransport> tx_ = std::make_shared<ScriptedTransport>();
  RobotDescriptor desc_ = two_joint_arm("arm-1");
  WireSchema schema_ = schema_id_and_joint_count(desc_);
  // Declared before the runtime: a runtime dropped at the end of a test still hands
  // its open episode to the sink.
  std::vector<std::pair<std::filesystem::path, Json>> closed_;
  std::unique_ptr<RecorderRuntime> rt_;
};

}  // namespace teleop::testing
