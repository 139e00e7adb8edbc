// The image encoders a host gives both handles by call: checked, taken only while no
// session runs, and the number of threads the next session's recordings encode pictures on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handle_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_names.hpp"

namespace teleop::image_encoders_test {
namespace {

namespace fs = std::filesystem;
using testing::HandleTest;
using testing::SimHostArm;
using testing::SimHostOperator;
using testing::test_camera;

constexpr const char* kEncoderThread = "teleop-rec-jpeg";
constexpr std::uint32_t kDefaultEncoders = 3;

const TeleopError kTooLate = TeleopError::state(
    "set_image_encoders() takes effect at connect(): call it before connect() or after "
    "disconnect()");

TeleopError out_of_range(std::uint32_t n) {
  return TeleopError::config("image_encoders must be 1 to 8, not " + std::to_string(n));
}

// Devices that run a hook when the handle asks them for their descriptor, which connect()
// does with the handle held.
struct HookedArm : SimHostArm {
  DescriptorFfi descriptor() override {
    if (on_descriptor) on_descriptor();
    return SimHostArm::descriptor();
  }
  std::function<void()> on_descriptor;
};

struct HookedOperator : SimHostOperator {
  DescriptorFfi descriptor() override {
    if (on_descriptor) on_descriptor();
    return SimHostOperator::descriptor();
  }
  std::function<void()> on_descriptor;
};

// When a call is made and what it answers; a refused call leaves the number as it was.
enum class When { Idle, Connected, InsideConnect };

struct RefusalCase {
  const char* name;
  When when;
  std::uint32_t encoders;
  TeleopError error;
};

// Every refusal, for both handles: out of range (whenever it is asked), while a session
// runs, and from inside a host callback of a connect() under way (no session yet).
template <class Handle, class Device>
void expect_refusals(Handle& h, Device& device, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TeleopStatus> got;
    if (c.when == When::InsideConnect) {
      device.on_descriptor = [&] {
        if (!got) got = h.set_image_encoders(c.encoders);
      };
      ASSERT_TRUE(h.connect().ok());
      device.on_descriptor = nullptr;
      ASSERT_TRUE(got.has_value()) << "connect() asked for no descriptor";
    } else {
      if (c.when == When::Connected) {
        ASSERT_TRUE(h.connect().ok());
      }
      got = h.set_image_encoders(c.encoders);
    }
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error(), c.error);
    EXPECT_EQ(h.image_encoders(), kDefaultEncoders);
    h.disconnect();
  }
  // Both ends of the range are taken while no session runs, and again after one.
  ASSERT_TRUE(h.set_image_encoders(1).ok());
  EXPECT_EQ(h.image_encoders(), 1u);
  ASSERT_TRUE(h.set_image_encoders(8).ok());
  EXPECT_EQ(h.image_encoders(), 8u);
}

TEST_F(HandleTest, SetImageEncodersIsCheckedAndRefusedWhileASessionRunsOrConnects) {
  const std::vector<RefusalCase> cases = {
      {"none", When::Idle, 0, out_of_range(0)},
      {"one too many", When::Idle, 9, out_of_range(9)},
      {"far too many", When::Idle, std::numeric_limits<std::uint32_t>::max(),
       out_of_range(std::numeric_limits<std::uint32_t>::max())},
      {"out of range while connected", When::Connected, 0, out_of_range(0)},
      {"while connected", When::Connected, 1, kTooLate},
      {"inside a callback of connect()", When::InsideConnect, 1, kTooLate},
  };
  {
    SCOPED_TRACE("follower");
    auto arm = std::make_shared<HookedArm>();
    FollowerHandle robot(cfg("robot"), FollowerSettings{}, arm);
    EXPECT_EQ(robot.image_encoders(), kDefaultEncoders);
    expect_refusals(robot, *arm, cases);
  }
  {
    SCOPED_TRACE("leader");
    auto dev = std::make_shared<HookedOperator>();
    LeaderHandle op(cfg("op"), LeaderSettings{}, dev);
    EXPECT_EQ(op.image_encoders(), kDefaultEncoders);
    expect_refusals(op, *dev, cases);
  }
}

std::size_t jpegs_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    n += e.path().extension() == ".jpg" ? 1 : 0;
  return n;
}

// A camera the follower takes its pictures from itself (a synthetic source).
FollowerSettings follower_with_camera() {
  FollowerSettings s;
  s.observation_hz = 30.0;
  s.auto_episode = false;
  s.cameras = {test_camera("front", 64, 48, 30, false)};
  return s;
}

// Once the recording has stored pictures its writer has started every encoder it was
// given, and they stay until the recording ends: as many threads as asked for, less the
// writer. Runs `step` until pictures are on disk under `episode()`.
bool encoders_seen(std::uint32_t want, const std::function<void()>& step,
                   const std::function<fs::path()>& episode) {
  if (!testing::eventually([&] { return jpegs_in(episode()) > 0; }, step)) return false;
  const int helpers = static_cast<int>(want) - 1;
  // A helper names itself as it starts: the count may lag just behind the first picture.
  (void)testing::eventually([&] { return testing::threads_named(kEncoderThread) >= helpers; });
  EXPECT_EQ(testing::threads_named(kEncoderThread), helpers);
  return true;
}

// The follower's recordings encode on as many threads as asked for before the session
// that starts them (the library's number without a call), and a new number is taken by
// the next session.
TEST_F(HandleTest, FollowerRecordingsEncodeOnTheImageEncodersAskedFor) {
  testing::TempDir root("teleop-image-encoders");
  FollowerHandle robot(cfg("robot"), follower_with_camera(), std::make_shared<SimHostArm>());
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t threads;
  };
  const Case cases[] = {{std::nullopt, kDefaultEncoders}, {1, 1}, {5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    if (c.asked) {
      ASSERT_TRUE(robot.set_image_encoders(*c.asked).ok());
    }
    ASSERT_TRUE(robot.connect().ok());
    ASSERT_TRUE(robot.start_recording(root.path().string()).ok());
    const auto episode = robot.start_episode("pick");
    ASSERT_TRUE(episode.has_value());
    const auto session = robot.session_id();
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(encoders_seen(
        c.threads, [&] { (void)robot.tick(0); },
        [&] { return root.path() / *session / "episodes" / *episode; }));
    robot.end_episode(true);
    robot.stop_recording();
    EXPECT_EQ(testing::threads_named(kEncoderThread), 0);  // ended with the recording
    robot.disconnect();
  }
}

// The same for the leader's recording of the robot's synced stream.
TEST_F(HandleTest, LeaderRecordingsEncodeOnTheImageEncodersAskedFor) {
  testing::TempDir root("teleop-image-encoders");
  FollowerHandle robot(cfg("robot"), follower_with_camera(), std::make_shared<SimHostArm>());
  LeaderHandle op(cfg("op"), LeaderSettings{}, std::make_shared<SimHostOperator>());
  ASSERT_TRUE(op.set_image_encoders(2).ok());
  ASSERT_TRUE(robot.connect().ok());
  ASSERT_TRUE(op.connect().ok());
  ASSERT_TRUE(op.start_recording(root.path().string()).ok());
  const std::string dir = op.recording_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(op.start_episode("pick", std::string("ep1")).ok());
  ASSERT_TRUE(encoders_seen(
      2,
      [&] {
        (void)robot.tick(0);
        (void)op.tick(0);
      },
      [&] { return fs::path(dir) / "episodes" / "ep1"; }));
  op.end_episode(true);
  op.stop_recording();
  EXPECT_EQ(testing::threads_named(kEncoderThread), 0);
  op.disconnect();
  robot.disconnect();
}

}  // namespace
}  // namespace teleop::image_encoders_test
