/*
 * Checks the path of camera frames from record_camera_frame through the recorder to image files in
 * an episode directory. One frame per outcome is handed over: raw I420 to be encoded, ready JPEG,
 * no pixels, and a buffer too short for its size. The recorder is then stopped, and the files and
 * the failure counter are compared with what was handed in.
 */
#include "teleop/support/frame_record.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/protocol/safety.hpp"
#include "media/image.hpp"
#include "support/sim_arm.hpp"

namespace teleop::frame_record_test {
namespace {

namespace fs = std::filesystem;
using testing::SimArm;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FrameRecord, FramesReachTheEpisodeAsJpegFiles) {
  // mkdtemp replaces the XXXXXX in place, so the template is a mutable string and root is copied
  // from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "frame-record-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  EpisodeRecorderConfig cfg;
  cfg.root = root;
  auto started = EpisodeRecorder::start(cfg, SimArm::default_descriptor(), SafetyConfig{},
                                        std::string("s"), 1.0);
  ASSERT_TRUE(started.ok());
  EpisodeRecorder rec = std::move(started).value();
  ASSERT_TRUE(rec.start_episode("t", std::string("e"), std::nullopt, 1.0).ok());

  const std::uint32_t w = 16, h = 8;
  // I420 holds one full-size plane and two quarter-size ones, so 16 x 8 pixels take 128 + 32 + 32
  // = 192 bytes.
  std::vector<std::uint8_t> planes(w * h * 3 / 2, 128);
  const FramePixels i420 = FramePixels::i420(share_bytes(planes), w, h);
  const std::vector<std::uint8_t> jpeg_bytes = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  const FramePixels jpeg = FramePixels::jpeg(share_bytes(jpeg_bytes));
  const FramePixels bad = FramePixels::i420(share_bytes({1, 2, 3}), w, h);  // too short

  record_camera_frame(rec, "top", 1, i420, 85, "test");
  record_camera_frame(rec, "wrist", 1, jpeg, 85, "test");
  record_camera_frame(rec, "side", 1, FramePixels{}, 85, "test");  // no pixels: skipped
  record_camera_frame(rec, "bad", 1, bad, 85, "test");             // fails on the writer
  // Top, wrist and bad are counted when handed over; the bad one fails later and stays in this
  // count. The empty frame is not counted.
  EXPECT_EQ(rec.counts().at("images"), 3u);
  rec.stop(2.0);

  const fs::path ep = root / "s" / "episodes" / "e";
  // The I420 frame was encoded; the same pixels encoded here give the same bytes.
  const auto encoded = i420_to_jpeg(planes.data(), planes.size(), w, h, 85);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(read_bytes(ep / "cam_top" / "00000001.jpg"), encoded.value());
  // A JPEG frame is written as it came.
  EXPECT_EQ(read_bytes(ep / "cam_wrist" / "00000001.jpg"), jpeg_bytes);
  EXPECT_FALSE(fs::exists(ep / "cam_side"));
  EXPECT_FALSE(fs::exists(ep / "cam_bad" / "00000001.jpg"));
  EXPECT_EQ(rec.shared()->counters_snapshot().image_write_failures, 1u);  // counted, not lost
  fs::remove_all(root);
}

}  // namespace
}  // namespace teleop::frame_record_test
