// What the recorder's tests share: rows, images and recorders made to order, and a way to
// stall the writer thread.
#pragma once

#include "core/record/recorder.hpp"
#include "core/record/recorder_shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/log.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_names.hpp"

namespace teleop::recorder_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::threads_named;

inline constexpr double kT0 = 1700000000.0;

// ---------------------------------------------------------------------------
// Helpers

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline Json parse(const std::string& text) {
  auto r = read_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Json();
}

// Waits (generously) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

inline RobotDescriptor arm_descriptor() { return testing::two_joint_arm("so100-a", "so100"); }

inline EpisodeRecorderConfig config_in(const fs::path& root) {
  EpisodeRecorderConfig c;
  c.root = root;
  return c;
}

inline EpisodeRecorder start_in(const fs::path& root, std::optional<std::string> session = "s1",
                                EpisodeRecorderConfig config = {}) {
  config.root = root;
  auto r =
      EpisodeRecorder::start(config, arm_descriptor(), SafetyConfig{}, std::move(session), kT0);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}

// start_in with the images encoded on `encoders` threads, the writer's own among them.
inline EpisodeRecorder start_with_encoders(const fs::path& root, std::uint32_t encoders) {
  EpisodeRecorderConfig config;
  config.image_encoders = encoders;
  return start_in(root, "s1", config);
}

inline ObservationRow obs_row(std::uint64_t oid, double capture_ts_ms, double skew = 0.0) {
  ObservationRow r;
  r.oid = oid;
  r.capture_mono = 12.5;
  r.capture_ts = capture_ts_ms;
  r.state_seq = 9;
  r.joint_s = 12.25;
  r.skew_ms = skew;
  r.frames.emplace("front", FrameStamp{42, 12.5, capture_ts_ms});
  return r;
}

inline StateRow st_row(std::uint32_t seq) {
  StateRow r;
  r.state_seq = seq;
  r.ts = 1700000000500.0;
  r.mono = 12.5;
  r.safe_state = "active";
  r.lease_holder = "op-1";
  r.applied_seq = 3;
  r.command_id = 11;
  r.joints = {{"j1", 0.1}, {"j2", -0.25}};
  return r;
}

inline AppliedRow applied(std::int32_t seq) {
  AppliedRow r;
  r.applied_seq = seq;
  r.applied_mono = 12.5;
  r.applied_ts = 1700000000501.0;
  r.staleness_ms = 1.5;
  r.write_ok = true;
  r.action = {{"j1", 0.1}, {"j2", 0.2}};
  r.target = {{"j1", 0.1}, {"j2", 0.3}};
  return r;
}

inline ImageRow image(std::string label, std::uint32_t frame, std::size_t size = 16) {
  ImageRow r;
  r.label = std::move(label);
  r.frame_id = frame;
  r.jpeg.resize(size);
  for (std::size_t i = 0; i < size; ++i) r.jpeg[i] = static_cast<std::uint8_t>(i * 7 + frame);
  return r;
}

// Blocks the writer thread: the next image it writes opens a named pipe (in place
// of its temporary file), which waits for a reader. Release lets it go on.
// Waits until the writer has made the open episode's folder and opened its streams (it
// makes them when it takes the episode's opening), before a test plants something in it.
inline void wait_for_episode_folder(const EpisodeRecorder& r) {
  ASSERT_TRUE(r.episode_dir().has_value());
  const fs::path last_stream = *r.episode_dir() / (std::string(kEpisodeStreams.back()) + ".jsonl");
  ASSERT_TRUE(eventually([&] { return fs::exists(last_stream); })) << last_stream;
}

class WriterStall {
 public:
  ~WriterStall() { release(); }

  // Needs an open episode and an idle writer. Returns once the writer has taken
  // the stalling image. A writer that stores images itself (image_encoders 1) then
  // takes nothing else until released; with helpers, a helper holds the image and the
  // writer waits for it before any message that is not a row and before it idles.
  void arm(EpisodeRecorder& r) {
    wait_for_episode_folder(r);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = *r.episode_dir() / "cam_stall";
    fs::create_directories(folder);
    fifo_ = folder / "00000001.jpg.tmp";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    r.record_image(image("stall", 1, 3));
    ASSERT_TRUE(eventually([&] {
      const RecorderCounters c = r.counters();
      return c.queue_depth == 0 && c.image_queue_depth == 0;
    }));
    armed_ = true;
  }

  void release() {
    if (!armed_) return;
    armed_ = false;
    const int fd = ::open(fifo_.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path fifo_;
  bool armed_ = false;
};

}  // namespace teleop::recorder_test
