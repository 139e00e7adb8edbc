// The follower's camera path: the bank read for borrowing without counting an
// observation, and synthetic cameras feeding a follower over the loopback net.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "media/capture.hpp"
#include "media/image.hpp"
#include "support/loopback_meeting.hpp"
#include "support/sim_arm.hpp"
#include "support/thread_names.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::follower_cameras_test {
namespace {

using namespace std::chrono_literals;
using testing::SimArm;
using testing::thread_names;

// Luma and chroma bytes alike are 80. Each call makes a new buffer, so two images with the same
// content can still be told apart by their data pointer.
FramePixels gray_i420(std::uint32_t w, std::uint32_t h) {
  return FramePixels::i420(share_bytes(std::vector<std::uint8_t>(i420_size(w, h), 80)), w, h);
}

// The "teleop-camera" record of one label.
Json camera_record(const FollowerCameras& cams, const std::string& label) {
  // An unknown label gives a null Json, which is_object() tells apart from a record.
  for (auto& r : cams.stats(0.0)) {
    if (r.value("label", std::string()) == label) return r;
  }
  return Json();
}

// ---------------------------------------------------------------------------
// newest() against observe()

TEST(FollowerCamerasBank, NewestReadsTheBankWithoutCountingAnObservation) {
  FollowerCameras cams({{"top", 4, 4, 30}, {"grip", 4, 4, 30}}, 100.0, 1.7e12, 2.0);
  const FramePixels top1 = gray_i420(4, 4);
  const FramePixels top2 = gray_i420(4, 4);
  const FramePixels grip1 = gray_i420(4, 4);

  // One action and the totals that the statistics must show after it. The counts add up from row
  // to row, so the rows depend on their order.
  struct Step {
    std::string what;
    std::function<void()> act;
    std::uint64_t observations;
    std::uint64_t top_stalled;
    std::int64_t top_frame_id_current;  // -1: not seen by any observation
  };
  const auto read_newest = [&](int times) {
    return [&, times] {
      for (int i = 0; i < times; ++i) (void)cams.newest();
    };
  };
  // The two observations of top's frame 1 give a count of 2 and one stall. Pushing top2 puts frame
  // 2 in the bank, but the current id stays 1 until the third observation, whatever newest() has
  // handed out.
  const std::vector<Step> steps = {
      {"newest with no frames", read_newest(2), 0, 0, -1},
      {"frames arrive",
       [&] {
         // A failed ASSERT in here leaves only this lambda; the loop below still goes on to its
         // own checks.
         ASSERT_TRUE(cams.push_frame("top", top1, 1'000'000));
         ASSERT_TRUE(cams.push_frame("grip", grip1, 1'012'500));
         ASSERT_FALSE(cams.push_frame("rear", gray_i420(4, 4), 1'000'000));
       },
       0, 0, -1},
      {"newest many times counts nothing", read_newest(5), 0, 0, -1},
      {"an observation", [&] { (void)cams.observe(); }, 1, 0, 1},
      {"newest after it changes nothing", read_newest(3), 1, 0, 1},
      {"an observation of the same frames is a stall", [&] { (void)cams.observe(); }, 2, 1, 1},
      {"a new frame read by newest is not yet observed",
       [&] {
         ASSERT_TRUE(cams.push_frame("top", top2, 1'040'000));
         (void)cams.newest();
       },
       2, 1, 1},
      {"the next observation sees it", [&] { (void)cams.observe(); }, 3, 1, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    const Json top = camera_record(cams, "top");
    ASSERT_TRUE(top.is_object());
    EXPECT_EQ(top["observations"], s.observations);
    EXPECT_EQ(top["framesStalled"], s.top_stalled);
    EXPECT_EQ(top["frameIdCurrent"], s.top_frame_id_current);
    // The skew key appears with the first observation, so its absence also shows that newest() was
    // not taken for one.
    EXPECT_EQ(top.contains("cameraSkewMsCurrent"), s.observations > 0);
    // grip has its frame before the first observation. A miss here would mean that newest() had
    // counted the empty bank.
    EXPECT_EQ(camera_record(cams, "grip")["framesMissing"], 0u);
  }

  // What newest() hands out: label order, the bank's ids and instants, the same buffers.
  const auto frames = cams.newest();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].label, "grip");
  EXPECT_EQ(frames[0].frame_id, 1u);
  EXPECT_EQ(frames[0].capture_us, 1'012'500u);
  // The capture time in milliseconds is added to the wall-clock origin; the other origin, 100.0,
  // has no part in it.
  EXPECT_DOUBLE_EQ(frames[0].capture_wall_ms, 1'012.5 + 1.7e12);
  // Equal pointers show that the pixels were handed on without a copy.
  EXPECT_EQ(frames[0].pixels.data.get(), grip1.data.get());
  EXPECT_EQ(frames[1].label, "top");
  EXPECT_EQ(frames[1].frame_id, 2u);
  EXPECT_EQ(frames[1].capture_us, 1'040'000u);
  EXPECT_EQ(frames[1].pixels.data.get(), top2.data.get());
}

// ---------------------------------------------------------------------------
// Synthetic cameras into a follower over the loopback net

// A peer that wants every camera and keeps the video frames and state frames it gets.
class Viewer final : public TransportEvents {
 public:
  struct Video {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytes = 0;
    bool i420 = false;
    bool keyframe = false;
    std::optional<std::uint64_t> capture_ntp;
  };

  // State frames are decoded against this schema, so it has to match the descriptor of the
  // follower's arm.
  explicit Viewer(WireSchema schema) : schema_(schema) {}

  // Messages that do not decode, are not state frames or carry no camera stamps are passed over.
  // The lock is taken only after decoding, to store the stamps.
  void on_data(const std::string&, std::string_view payload, Lane) override {
    auto frame = decode_frame(schema_, payload);
    if (!frame.ok()) return;
    const auto* state = std::get_if<Boxed<StateFrame>>(&*frame);
    if (!state || !(*state)->frames) return;
    std::lock_guard l(mu_);
    stamps_.push_back(*(*state)->frames);
  }
  void on_link(bool, const std::string&) override {}
  bool wants_video(const RemoteVideoTrack&) override { return true; }
  void on_video_track(RemoteVideoTrack track) override {
    std::lock_guard l(mu_);
    labels_[track.track_id] = track.label.value_or("");
  }
  void on_video_frame(RemoteVideoFrame f) override {
    std::lock_guard l(mu_);
    auto it = labels_.find(f.track_id);
    // A frame carries a track id and no label. One whose track has not been announced is filed
    // under "?", so it does not count for any camera.
    const std::string label = it == labels_.end() ? "?" : it->second;
    video_[label].push_back(Video{f.image.width, f.image.height, f.image.size(), f.image.is_i420(),
                                  f.keyframe, f.capture_ntp});
  }

  // Returns a copy made under the lock, so the test can walk it while more frames arrive.
  std::map<std::string, std::vector<Video>> video() {
    std::lock_guard l(mu_);
    return video_;
  }
  std::vector<std::vector<CameraFrameStamp>> stamps() {
    std::lock_guard l(mu_);
    return stamps_;
  }

 private:
  WireSchema schema_;
  std::mutex mu_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, std::vector<Video>> video_;
  std::vector<std::vector<CameraFrameStamp>> stamps_;
};

// Observations are due at 50 Hz, while the test ticks at about 200 Hz and the cameras run at 30
// fps. Several ticks can therefore show the same observation, and neighbouring observations can
// hold the same camera frame.
FollowerRuntimeConfig camera_config(const std::vector<std::string>& labels) {
  FollowerRuntimeConfig c;
  c.safety.slew = Slew::uniform(0.1);
  c.safety.require_deadman = false;
  c.safety.watchdog_timeout_s = 0.2;
  c.safety.max_staleness_ms = 10'000;
  c.observation_hz = 50.0;
  for (const auto& l : labels) c.cameras.push_back(CameraSpec{l, 64, 48, 30});
  return c;
}

struct CameraCase {
  std::string name;
  std::vector<std::string> labels;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class FollowerCamerasLoopback : public ::testing::TestWithParam<CameraCase> {};

TEST_P(FollowerCamerasLoopback, FrameIdsReachObservationsAndVideoReachesThePeer) {
  const auto& labels = GetParam().labels;
  const testing::LoopbackMeeting meeting("follower-cameras-test");
  auto clock = std::make_shared<SystemClock>();
  auto robot_t = join_loopback(meeting.id(), "arm");
  auto viewer_t = join_loopback(meeting.id(), "viewer");
  // The schema comes from the default descriptor because the SimArm given to the follower is built
  // with its defaults. The handler is set before the follower connects, so tracks announced from
  // then on reach the viewer.
  auto viewer = std::make_shared<Viewer>(schema_id_and_joint_count(SimArm::default_descriptor()));
  viewer_t->set_event_handler(viewer);
  auto built = FollowerRuntime::build_core(camera_config(labels), robot_t,
                                           std::make_shared<SimArm>(), clock);
  ASSERT_TRUE(built.ok());
  std::unique_ptr<FollowerRuntime> rt = std::move(built).value();
  ASSERT_TRUE(rt->connect().ok());

  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (const auto& l : labels) {
    auto s = SyntheticCapture::create(l, clock, 64, 48, 30);
    ASSERT_TRUE(s.ok());
    sources.push_back(std::move(s).value());
  }
  rt->spawn_camera_threads(std::move(sources));
  // That makes 5 threads for two labels and 7 for three.
  EXPECT_EQ(rt->thread_count(), 1 + 2 * labels.size());  // the stall watchdog and two per camera

  // Each thread names itself as it starts.
  const auto all_named = [&](const std::multiset<std::string>& names) {
    for (const auto& l : labels) {
      if (names.count("teleop-cam-" + l) != 1 || names.count("teleop-pub-" + l) != 1) return false;
    }
    return true;
  };
  const auto named_by = std::chrono::steady_clock::now() + 10s;
  while (!all_named(thread_names()) && std::chrono::steady_clock::now() < named_by)
    std::this_thread::sleep_for(5ms);
  // Read once more after the wait, so that a timeout is reported for the labels that lack a
  // thread.
  const auto names = thread_names();
  for (const auto& l : labels) {
    EXPECT_EQ(names.count("teleop-cam-" + l), 1u) << l;
    EXPECT_EQ(names.count("teleop-pub-" + l), 1u) << l;
  }

  // Tick at about 200 Hz until every camera advanced several times in the observations
  // and the peer has video of each.
  std::map<std::string, std::vector<std::uint32_t>> observed;  // frame ids per observation
  // The observation recorded last, so that later ticks still showing it do not add its frame ids
  // again.
  std::optional<std::uint64_t> last_oid;
  const auto done = [&] {
    auto video = viewer->video();
    for (const auto& l : labels) {
      const auto& ids = observed[l];
      // The size test comes first because observed[l] is an empty list until the label is seen,
      // and back() and front() need an element. Ids from 3 to 7 are enough, ids from 3 to 6 are
      // not.
      if (ids.size() < 2 || ids.back() < ids.front() + 4 || video[l].size() < 5) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(rt->tick().ok());
    auto obs = rt->with_core([](FollowerCore& c) { return c.view().latest_observation; });
    ASSERT_TRUE(obs.ok());
    if (*obs && (*obs)->observation_id != last_oid) {
      last_oid = (*obs)->observation_id;
      for (const auto& [label, stamp] : (*obs)->frames) observed[label].push_back(stamp.frame_id);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done()) << "cameras did not advance in time";

  // Observations: every camera's frame id never goes back and grows.
  EXPECT_EQ(observed.size(), labels.size());
  for (const auto& l : labels) {
    SCOPED_TRACE(l);
    const auto& ids = observed[l];
    // Equal neighbours are normal, since observations come faster than camera frames.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LE(ids[i - 1], ids[i]);
    EXPECT_GE(ids.front(), 1u);
  }

  // The same ids reach peers in the state frames, one stamp per camera.
  const auto tracks = rt->with_core([](FollowerCore& c) { return c.view().video_tracks; }).value();
  ASSERT_EQ(tracks.size(), labels.size());
  const auto stamps = viewer->stamps();
  ASSERT_FALSE(stamps.empty());
  std::map<std::uint8_t, std::vector<std::uint32_t>> by_camera;
  for (const auto& s : stamps) {
    if (s.size() != labels.size()) continue;  // observations before every camera had a frame
    for (const auto& st : s) by_camera[st.camera].push_back(st.frame_id);
  }
  ASSERT_EQ(by_camera.size(), labels.size());
  for (const auto& [camera, ids] : by_camera) {
    SCOPED_TRACE(tracks.at(camera));
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LE(ids[i - 1], ids[i]);
    EXPECT_GT(ids.back(), ids.front());
  }

  // The statistics agree with the newest observation and with the frames stored.
  const auto latest =
      rt->with_core([](FollowerCore& c) { return c.view().latest_observation; }).value();
  ASSERT_TRUE(latest);
  for (const auto& l : labels) {
    SCOPED_TRACE(l);
    const Json rec = camera_record(rt->cameras(), l);
    ASSERT_TRUE(rec.is_object());
    // No tick has run since the loop, so the newest observation is still the one the statistics
    // describe. The cameras go on capturing, so the number stored may already be above its frame
    // id.
    EXPECT_EQ(rec["frameIdCurrent"], latest->frames.at(l).frame_id);
    EXPECT_GE(rec["framesCaptured"].get<std::uint64_t>(), latest->frames.at(l).frame_id);
    EXPECT_GT(rec["published"].get<std::uint64_t>(), 0u);
  }

  // Video: the configured size in I420, a keyframe first, capture times that never go back.
  const auto video = viewer->video();
  for (const auto& l : labels) {
    SCOPED_TRACE(l);
    const auto& frames = video.at(l);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().keyframe);
    std::uint64_t last_ntp = 0;
    for (const auto& f : frames) {
      EXPECT_TRUE(f.i420);
      EXPECT_EQ(f.width, 64u);
      EXPECT_EQ(f.height, 48u);
      // 64 x 48 is 3,072 luma bytes, and half as many again for chroma make 4,608.
      EXPECT_EQ(f.bytes, i420_size(64, 48));
      ASSERT_TRUE(f.capture_ntp);
      EXPECT_GE(*f.capture_ntp, last_ntp);
      last_ntp = *f.capture_ntp;
    }
  }

  // Reading the bank for borrowing leaves the observation count alone.
  const auto before = camera_record(rt->cameras(), labels.front())["observations"];
  // No tick runs between the two readings, so only newest() could change the count.
  EXPECT_EQ(rt->cameras().newest().size(), labels.size());
  EXPECT_EQ(camera_record(rt->cameras(), labels.front())["observations"], before);

  // Disconnect joins every camera thread.
  rt->disconnect();
  // Zero covers the stall watchdog as well. The kernel's list is read next, to show that the named
  // threads are really gone.
  EXPECT_EQ(rt->thread_count(), 0u);
  const auto after = thread_names();
  for (const auto& l : labels) {
    EXPECT_EQ(after.count("teleop-cam-" + l), 0u) << l;
    EXPECT_EQ(after.count("teleop-pub-" + l), 0u) << l;
  }
  rt.reset();
  viewer_t->leave();
}

// Neither list is in alphabetical order, so configured order and label order differ. The case's
// name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cameras, FollowerCamerasLoopback,
                         ::testing::Values(CameraCase{"two", {"top", "grip"}},
                                           CameraCase{"three", {"top", "left", "grip"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace teleop::follower_cameras_test
