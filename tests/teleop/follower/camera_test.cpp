/*
 * Checks the path of a camera frame: a push or a put stores it in the bank's slot for its label, a
 * publisher step takes the newest one and hands it to a writer, and snapshots passed to update()
 * count what an observation saw. The bank and publisher tests run on the test's own thread with
 * chosen microsecond times and a fake writer, so their expected numbers are exact. The last test
 * runs the same parts on real threads over the loopback net, where it has to wait with deadlines.
 */
#include "teleop/follower/camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "media/image.hpp"
#include "support/thread_names.hpp"
#include "teleop/transport/loopback.hpp"

namespace teleop::camera_test {
namespace {

// A 2x2 I420 image is six bytes: four of luma, then one for each chroma plane, where 128 means no
// colour.
FramePixels tiny_frame(std::uint8_t v = 0) {
  return FramePixels::i420(share_bytes({v, v, v, v, 128, 128}), 2, 2);
}

// A frame goes on the list before the failure check, so refused frames are listed too and the list
// counts attempts, not successes. Nothing here locks, so it suits only tests that step the
// publisher on their own thread.
class FakeWriter final : public CameraWriter {
 public:
  explicit FakeWriter(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  TransportStatus write_frame(const LocalVideoFrame& frame) override {
    frames.push_back(frame);
    if (fail) return err(*fail);
    return ok_unit;
  }
  double encode_ms() const override { return 0.0; }

  std::vector<LocalVideoFrame> frames;
  std::optional<TransportError> fail;

 private:
  std::string name_;
};

// ---- Bank -------------------------------------------------------------------------------

TEST(CameraBank, FrameIdsCountPerCameraForPushedAndCapturedFrames) {
  CameraBank bank({{"wrist", 2, 2, 30}, {"front", 2, 2, 30}}, 0.0, 1000.0);
  EXPECT_TRUE(push_frame_into_bank(bank, "wrist", tiny_frame(), 10));
  EXPECT_TRUE(push_frame_into_bank(bank, "wrist", tiny_frame(), 20));
  // put() returns the new frame's id. Ids start at 1 and run per label, with pushed and captured
  // frames in one count: two pushes came before, so this is 3.
  EXPECT_EQ(bank.slot("wrist")->put(tiny_frame(), 30, 1000.03), 3u);
  EXPECT_EQ(bank.slot("front")->put(tiny_frame(), 30, 1000.03), 1u);
  EXPECT_FALSE(push_frame_into_bank(bank, "side", tiny_frame(), 40));

  const CameraBankSnapshot snap = bank.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.begin()->first, "front");  // label order
  const auto ids = frame_ids_of(snap);
  EXPECT_EQ(ids.at("wrist"), 3u);
  EXPECT_EQ(ids.at("front"), 1u);
  const auto pushed = bank.slot("wrist")->latest();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->capture_us, 30u);
  // Pushed frames are stamped capture_us / 1000 + origin_wall_ms.
  push_frame_into_bank(bank, "wrist", tiny_frame(), 1'500'000);
  // 1,500,000 us is 1,500 ms, and the bank's wall-clock origin of 1,000 ms makes it 2,500.
  EXPECT_DOUBLE_EQ(bank.slot("wrist")->latest()->capture_wall_ms, 2500.0);
}

TEST(CameraBank, ObservationsCountStallsMissingAndSkew) {
  CameraBank bank({{"a", 2, 2, 30}, {"b", 2, 2, 30}}, 0.0, 0.0);
  auto rec = [&](std::size_t i) { return bank.stats(1.0).at(i); };
  // Until the first update() there is no skew to report, so the key is absent rather than zero.
  EXPECT_FALSE(rec(0).contains("cameraSkewMsCurrent"));
  EXPECT_EQ(rec(0)["frameIdCurrent"], -1);

  bank.update(bank.snapshot());  // nothing yet: both missing
  EXPECT_EQ(rec(0)["framesMissing"], 1);
  EXPECT_EQ(rec(0)["frameIdCurrent"], -1);
  EXPECT_EQ(rec(0)["cameraSkewMsCurrent"], 0.0);

  bank.slot("a")->put(tiny_frame(), 1'000'000, 0);
  bank.update(bank.snapshot());  // one camera: skew 0
  EXPECT_EQ(rec(0)["cameraSkewMsCurrent"], 0.0);
  EXPECT_EQ(rec(0)["frameIdCurrent"], 1);
  EXPECT_EQ(rec(1)["framesMissing"], 2);

  bank.slot("b")->put(tiny_frame(), 1'012'500, 0);
  bank.update(bank.snapshot());  // a did not move: one stall
  // b's frame is 1,012,500 - 1,000,000 = 12,500 us after a's, hence a skew of 12.5 ms. The
  // previous observation already saw a's frame 1, which makes this one a stall. The observations
  // count includes the update that found no frames.
  const Json a = rec(0);
  EXPECT_EQ(a["framesStalled"], 1);
  EXPECT_EQ(a["stalls"], 1);
  EXPECT_EQ(a["cameraSkewMsCurrent"], 12.5);
  EXPECT_EQ(a["observations"], 3);
  EXPECT_EQ(rec(1)["framesStalled"], 0);
  EXPECT_EQ(rec(1)["frameIdCurrent"], 1);
}

TEST(CameraBank, StatisticsRecord) {
  CameraBank bank({{"wrist", 640, 480, 30}}, 0.0, 0.0);
  auto slot = bank.slot("wrist");
  EXPECT_EQ(bank.stats(5.0)[0]["publishFps"], 0.0);
  for (int i = 0; i < 100; ++i) slot->put(tiny_frame(), static_cast<std::uint64_t>(i) * 33'333, 0);
  for (int i = 0; i < 50; ++i) slot->note_published(i < 5);
  const Json r = bank.stats(5.0)[0];
  EXPECT_EQ(r["type"], "teleop-camera");
  EXPECT_EQ(r["id"], "camera-wrist");
  EXPECT_EQ(r["label"], "wrist");
  EXPECT_EQ(r["timestamp"], 5.0);
  EXPECT_EQ(r["framesCaptured"], 100);
  EXPECT_EQ(r["captured"], 100);
  EXPECT_EQ(r["captureFpsCurrent"], 30.0);
  EXPECT_EQ(r["fps"], 30.0);
  EXPECT_EQ(r["published"], 50);
  EXPECT_EQ(r["blanks"], 5);
  // Blanks count as published: 30 x 50 / 100 gives 15.0, while leaving out the five blanks would
  // give 13.5.
  EXPECT_EQ(r["publishFps"], 15.0);
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["height"], 480);
  EXPECT_EQ(r["nominalFps"], 30);
  // A JSON comparison with 0 also passes for a signed or a floating zero, so the number's type is
  // checked on its own.
  for (const char* k : {"missedReads", "reopens", "decodeErrors", "publishErrors"}) {
    EXPECT_EQ(r[k], 0) << k;
    EXPECT_TRUE(r[k].is_number_unsigned()) << k;
  }
  EXPECT_TRUE(r["framesCaptured"].is_number_unsigned());
  EXPECT_EQ(write_json(r).rfind("{\"blanks\":5,\"captureFpsCurrent\":30.0,", 0),
            0u);  // sorted keys
}

TEST(CameraBank, LabelConfiguredTwiceSharesOneSlot) {
  // Both entries get a record with their own width, but the single put shows in both because the
  // slot is found by label.
  CameraBank bank({{"x", 2, 2, 30}, {"x", 4, 4, 15}}, 0.0, 0.0);
  bank.slot("x")->put(tiny_frame(), 0, 0);
  const auto recs = bank.stats(0.0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["framesCaptured"], 1);
  EXPECT_EQ(recs[1]["framesCaptured"], 1);
  EXPECT_EQ(recs[1]["width"], 4);
}

// ---- Publisher --------------------------------------------------------------------------

struct PublisherRig {
  std::shared_ptr<CameraSlot> slot = std::make_shared<CameraSlot>("wrist");
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>("wrist");
  // Declared last because members are initialised in order of declaration and this one needs the
  // slot and the writer. Its blanks are 4x2, its start is 0, its wall-clock origin is
  // 1,700,000,000,000 ms and it forces a keyframe every 2 s.
  CameraPublisher pub{slot, writer, 4, 2, 0.0, 1'700'000'000'000.0, 2.0};
};

TEST(CameraPublisher, NewFramesThenBlanksOncePerSecond) {
  PublisherRig rig;
  // step() takes the current time in microseconds and returns true only when a frame was written.
  EXPECT_FALSE(rig.pub.step(500'000));   // nothing yet, under a second
  EXPECT_TRUE(rig.pub.step(1'000'000));  // a second since start: blank
  ASSERT_EQ(rig.writer->frames.size(), 1u);
  const LocalVideoFrame& blank = rig.writer->frames[0];
  ASSERT_TRUE(blank.image.is_i420());
  EXPECT_EQ(blank.image.width, 4u);
  // A 4x2 image has eight luma bytes, at 16 for black, and two bytes in each chroma plane.
  EXPECT_EQ(*blank.image.data,
            (std::vector<std::uint8_t>{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));
  EXPECT_EQ(blank.capture_us, 1'000'000u);

  rig.slot->put(tiny_frame(1), 1'100'000, 0);
  EXPECT_TRUE(rig.pub.step(1'200'000));   // new frame at the next step
  EXPECT_FALSE(rig.pub.step(1'300'000));  // same frame again: nothing
  // The second runs from the last write at 1,200,000, not from that frame's capture at 1,100,000
  // or from the previous blank.
  EXPECT_FALSE(rig.pub.step(2'199'999));
  EXPECT_TRUE(rig.pub.step(2'200'000));  // a second since the last write: blank
  EXPECT_FALSE(rig.pub.step(2'300'000));
  const auto st = rig.slot->stats();
  EXPECT_EQ(st.frames_published, 3u);
  EXPECT_EQ(st.blanks_published, 2u);
  // The blank is built once and shared.
  EXPECT_EQ(rig.writer->frames[0].image.data.get(), rig.writer->frames[2].image.data.get());
}

TEST(CameraPublisher, MediaTimestampsStrictlyIncrease) {
  PublisherRig rig;
  const std::uint64_t captures[] = {1000, 1000, 500, 5000, 5001};
  // A capture time later than the last media time is kept, even if only by 1 us as with 5001.
  // Otherwise the media time is the last one plus 2: the repeated 1000 gives 1002, and 500 then
  // gives 1004.
  const std::uint64_t media[] = {1000, 1002, 1004, 5000, 5001};
  std::uint64_t now = 10;
  for (std::uint64_t c : captures) {
    rig.slot->put(tiny_frame(), c, 0);
    ASSERT_TRUE(rig.pub.step(now += 10));
  }
  ASSERT_EQ(rig.writer->frames.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.writer->frames[i].media_us, media[i]) << i;
}

TEST(CameraPublisher, KeyframesForcedEveryIntervalOfCaptureTime) {
  PublisherRig rig;
  struct Step {
    std::uint64_t capture;
    bool keyframe;
  };
  // The interval is 2,000,000 us from the last keyframe's capture. 1,999,100 is only 1,999,000
  // after 100, while 2,000,100 is exactly due. Going back to 1,000,000 forces a keyframe and
  // restarts the count there, so 2,999,999 is 1 us short and 3,000,000 is due.
  const Step steps[] = {{100, true},        {1'999'100, false}, {2'000'100, true},
                        {3'000'000, false}, {1'000'000, true},  // capture went backwards
                        {2'999'999, false}, {3'000'000, true}};
  std::uint64_t now = 0;
  for (const Step& s : steps) {
    rig.slot->put(tiny_frame(), s.capture, 0);
    ASSERT_TRUE(rig.pub.step(++now));
    EXPECT_EQ(rig.writer->frames.back().keyframe, s.keyframe) << s.capture;
  }
  // A negative interval becomes 0, while a positive one below a microsecond becomes 1 and so stays
  // distinct from 0.
  EXPECT_EQ(CameraPublisher(rig.slot, rig.writer, 2, 2, 0, 0, -1.0).keyframe_interval_us(), 0u);
  EXPECT_EQ(CameraPublisher(rig.slot, rig.writer, 2, 2, 0, 0, 0.0000005).keyframe_interval_us(),
            1u);
}

TEST(CameraPublisher, CaptureTimeInNtpForm) {
  // 1,500,000 us after an origin of 1,700,000,000,000 ms.
  EXPECT_EQ(capture_ntp(1'500'000, 1'700'000'000'000.0),
            (std::uint64_t{3'908'988'801} << 32) + 2'147'483'648u);
  // A time before the Unix epoch is held at the epoch, with no fraction.
  EXPECT_EQ(capture_ntp(0, -5.0), std::uint64_t{2'208'988'800} << 32);
  PublisherRig rig;
  rig.slot->put(tiny_frame(), 1'500'000, 0);
  ASSERT_TRUE(rig.pub.step(1));
  EXPECT_EQ(rig.writer->frames[0].capture_ntp, capture_ntp(1'500'000, 1'700'000'000'000.0));
}

TEST(CameraPublisher, FailedWritesAreCountedByKind) {
  PublisherRig rig;
  rig.writer->fail = TransportError::decode("bad jpeg");
  rig.slot->put(tiny_frame(), 1, 0);
  EXPECT_FALSE(rig.pub.step(1));
  rig.writer->fail = TransportError::room("wrist: write queue full (1 dropped)");
  // Each step needs a new frame first, or it would return false for having nothing to write and
  // the failure would not be counted.
  rig.slot->put(tiny_frame(), 2, 0);
  EXPECT_FALSE(rig.pub.step(2));
  rig.slot->put(tiny_frame(), 3, 0);
  EXPECT_FALSE(rig.pub.step(3));
  auto counters = rig.slot->counters();
  ASSERT_NE(counters, nullptr);  // installed by the first failure
  EXPECT_EQ(counters->decode_errors.load(), 1u);
  EXPECT_EQ(counters->publish_errors.load(), 2u);
  EXPECT_EQ(rig.slot->stats().frames_published, 0u);
}

TEST(CameraPublisher, SwappedWriterTakesTheNextFrame) {
  PublisherRig rig;
  rig.slot->put(tiny_frame(), 1, 0);
  ASSERT_TRUE(rig.pub.step(1));
  auto second = std::make_shared<FakeWriter>("wrist");
  // The publisher reaches its writer through the track, so a swap needs no new publisher, and the
  // old writer gets nothing more.
  rig.pub.track()->replace(second);
  rig.slot->put(tiny_frame(), 2, 0);
  ASSERT_TRUE(rig.pub.step(2));
  EXPECT_EQ(rig.writer->frames.size(), 1u);
  EXPECT_EQ(second->frames.size(), 1u);
}

// ---- Threads ----------------------------------------------------------------------------

TEST(CameraThreadName, FitsFifteenBytesAndKeepsLabelsApart) {
  // Linux keeps at most 15 bytes of a thread name. These two take 14 and 15, so they keep the full
  // prefix.
  EXPECT_EQ(camera_thread_name("cam", "top"), "teleop-cam-top");
  EXPECT_EQ(camera_thread_name("pub", "left"), "teleop-pub-left");
  // The two front_camera labels differ only in their last byte: simply cut to 15 bytes, both would
  // read cam-front_camer. With wrist, the full teleop-cam- form would be 16 bytes, one too many.
  const char* labels[] = {"wrist",          "wrist_left",     "wrist_right",
                          "front_camera_1", "front_camera_2", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                          "overhead"};
  std::set<std::string> names;
  for (const char* kind : {"cam", "pub"}) {
    for (const char* label : labels) {
      const std::string name = camera_thread_name(kind, label);
      EXPECT_LE(name.size(), 15u) << name;
      EXPECT_EQ(name.find(std::string(kind) + "-"), name.rfind("teleop-", 0) == 0 ? 7u : 0u);
      names.insert(name);
    }
  }
  EXPECT_EQ(names.size(), 2 * std::size(labels));
  // A multi-byte character is never split.
  const std::string accented = camera_thread_name("cam", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(accented.substr(0, 10), "cam-\xC3\xA9\xC3\xA9\xC3\xA9");
}

// Accepts every video track and collects the frames. They arrive while the test thread waits or
// reads, so mu guards the list; it is public because the test holds it while walking the list.
class VideoReceiver final : public TransportEvents {
 public:
  void on_data(const std::string&, std::string_view, Lane) override {}
  void on_link(bool, const std::string&) override {}
  bool wants_video(const RemoteVideoTrack&) override { return true; }
  void on_video_frame(RemoteVideoFrame frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RemoteVideoFrame> frames;
};

TEST(CameraThreads, SyntheticCameraPublishesOverTheLoopbackNet) {
  auto clock = std::make_shared<SystemClock>();
  const double origin_mono = clock->mono_s();
  // Nothing feeds pushed_cam in this test, so its publisher has only blanks to send.
  auto bank = std::make_shared<CameraBank>(
      std::vector<CameraSpec>{{"top", 64, 48, 30}, {"pushed_cam", 32, 16, 10}}, origin_mono,
      clock->wall_ms());
  auto net = LoopbackNet::create();
  auto robot = LoopbackNet::join(net, "robot");
  auto viewer = LoopbackNet::join(net, "viewer");
  auto receiver = std::make_shared<VideoReceiver>();
  viewer->set_event_handler(receiver);

  std::vector<CameraPublisher> publishers;
  for (const CameraSpec& spec : bank->specs()) {
    auto writer = robot->publish_camera(spec.label, spec.width, spec.height, spec.fps);
    ASSERT_TRUE(writer.ok());
    publishers.emplace_back(bank->slot(spec.label), writer.value(), spec.width, spec.height,
                            origin_mono, bank->origin_wall_ms(), 2.0);
  }
  std::vector<std::unique_ptr<CaptureSource>> sources;
  sources.push_back(SyntheticCapture::create("top", clock, 64, 48, 30).value());
  sources.push_back(SyntheticCapture::create("unknown", clock, 8, 8, 30).value());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto threads = start_camera_threads(bank, std::move(sources), std::move(publishers), stop, clock);
  EXPECT_EQ(threads.size(),
            3u);  // one capture thread (the unknown label is dropped), two publishers

  ASSERT_TRUE(receiver->wait_for(5));
  const auto names = testing::thread_names();
  EXPECT_TRUE(names.count("teleop-cam-top"));
  EXPECT_TRUE(names.count("teleop-pub-top"));
  EXPECT_TRUE(names.count(camera_thread_name("pub", "pushed_cam")));

  // The tick's view: frame ids grow while the camera runs.
  const auto first = frame_ids_of(bank->snapshot());
  ASSERT_TRUE(first.count("top"));
  bank->update(bank->snapshot());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A camera that stopped ends this loop at the deadline and fails the check below, instead of
  // hanging the test.
  while (frame_ids_of(bank->snapshot()).at("top") == first.at("top") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(frame_ids_of(bank->snapshot()).at("top"), first.at("top"));

  // The flag has to be set before the joins, because it is what tells the threads to end.
  stop->store(true);
  for (auto& t : threads) t.join();

  std::lock_guard lock(receiver->mu);
  std::uint64_t last_ntp = 0;
  bool saw_keyframe = false;
  for (const RemoteVideoFrame& f : receiver->frames) {
    // The blanks of pushed_cam are in the same list, with capture times of their own, so they
    // would upset the order check.
    if (f.track_id.find("top") == std::string::npos) continue;
    ASSERT_TRUE(f.image.is_i420());
    EXPECT_EQ(f.image.width, 64u);
    ASSERT_TRUE(f.capture_ntp.has_value());
    EXPECT_GE(*f.capture_ntp, last_ntp);
    last_ntp = *f.capture_ntp;
    saw_keyframe = saw_keyframe || f.keyframe;
  }
  EXPECT_TRUE(saw_keyframe);
  const Json top = bank->stats(0.0)[0];
  EXPECT_GE(top["published"].get<std::uint64_t>(), 5u);
  EXPECT_EQ(top["missedReads"], 0);
}

}  // namespace
}  // namespace teleop::camera_test
