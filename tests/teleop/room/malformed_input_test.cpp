// What a broken or hostile peer sends through the room transport's receive path, as a
// follower's runtime takes it: data-lane messages handed over on the engine's thread (the
// transport's delivery gate, then the follower's frame intake) and control-topic messages.
// Each bad one is rejected and counted where it is read, and nothing crashes; once the leave
// has begun nothing more is delivered, and what still comes is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/wire.hpp"
#include "room_fixture.hpp"
#include "support/sim_arm.hpp"
#include "teleop/follower/follower_runtime.hpp"

namespace teleop::malformed_input_test {
namespace {

using testing::RoomTransportTest;
using testing::SimArm;

// A follower state frame of `schema` with only its camera-frames section, whose count byte
// announces 255 entries and none follow.
std::string state_claiming_more_cameras_than_it_carries(const WireSchema& schema) {
  std::string frame(kStateHeaderLen + 4 * schema.joint_count, '\0');
  frame[0] = static_cast<char>(FrameKind::State);
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(schema.schema_id >> (8 * i));
  frame[25] = 1;                                                     // holding
  frame[26] = 1;                                                     // sections: camera frames
  for (int i = 27; i < 31; ++i) frame[i] = static_cast<char>(0xFF);  // no command applied
  frame.push_back(static_cast<char>(255));
  return frame;
}

// What the follower's frame intake counted.
struct Rejections {
  std::uint64_t schema = 0;   // failed to decode
  std::uint64_t unknown = 0;  // a kind byte outside the protocol
  friend bool operator==(const Rejections&, const Rejections&) = default;
};

class MalformedInput : public RoomTransportTest {
 protected:
  void SetUp() override {
    join();
    if (!transport) return;
    FollowerRuntimeConfig config;
    config.safety.require_deadman = false;
    auto built = FollowerRuntime::build_core(config, transport, std::make_shared<SimArm>(),
                                             std::make_shared<SystemClock>());
    ASSERT_TRUE(built.ok());
    runtime = std::move(built).value();
    ASSERT_TRUE(runtime->connect().ok());
  }
  void TearDown() override {
    runtime.reset();
    RoomTransportTest::TearDown();
  }

  Rejections rejections() {
    return runtime
        ->with_core([](FollowerCore& core) {
          const TransportCounters& t = core.view().transport;
          return Rejections{t.frames_rejected_schema, t.frames_unrecognised_kind};
        })
        .value();
  }
  // A data-lane message from `from` on an engine thread of its own, as the room client hands
  // one over.
  void deliver(const std::string& payload, const std::string& from) {
    std::thread engine([&] { events().on_data_channel_message(payload, from, "UNRELIABLE"); });
    engine.join();
  }
  void publish_ctl(const std::string& text, const std::string& from) {
    events().on_topic_message(TopicKind::Control, TopicMessage{std::string(kCtlTopic), text, from});
  }

  std::unique_ptr<FollowerRuntime> runtime;
};

TEST_F(MalformedInput, BadDataLaneMessagesAreCountedByTheFollowersIntake) {
  const WireSchema schema = schema_id_and_joint_count(SimArm::default_descriptor());
  std::string oversize(1 << 20, 'x');
  oversize[0] = static_cast<char>(FrameKind::Ping);
  struct Case {
    const char* name;
    std::string payload;
    Rejections counted;
    // The decoder's reason, as the follower reads the frame (none for an unknown kind).
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", {1, 0}, "empty frame"},
      {"truncated ping",
       std::string{static_cast<char>(FrameKind::Ping), 1, 2},
       {1, 0},
       "frame truncated"},
      {"truncated state",
       std::string{static_cast<char>(FrameKind::State), 0, 0, 0},
       {1, 0},
       "frame truncated"},
      {"a count past the end",
       state_claiming_more_cameras_than_it_carries(schema),
       {1, 0},
       "frame truncated"},
      {"oversize", oversize, {1, 0}, "trailing bytes"},
      {"descriptor body not JSON",
       std::string{static_cast<char>(FrameKind::Descriptor), '{'},
       {1, 0},
       "frame body is not JSON"},
      {"unknown kind", std::string{static_cast<char>(0x42), 0, 0, 0}, {0, 1}, nullptr},
      {"kind zero", std::string(16, '\0'), {0, 1}, nullptr},
  };
  int peer = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_frame(schema, c.payload);
    ASSERT_FALSE(decoded.ok());
    if (c.reason != nullptr) {
      EXPECT_EQ(decoded.error().detail, c.reason);
    } else {
      EXPECT_EQ(decoded.error().kind, WireError::Kind::UnknownKind);
    }
    const Rejections before = rejections();
    deliver(c.payload, "peer-" + std::to_string(peer++));
    const Rejections after = rejections();
    EXPECT_EQ((Rejections{after.schema - before.schema, after.unknown - before.unknown}),
              c.counted);
  }
  EXPECT_EQ(transport->handler_failures(), 0U);
  EXPECT_EQ(transport->dropped_after_leave(), 0U);
  // The runtime still runs its loop.
  EXPECT_TRUE(runtime->tick().ok());
}

TEST_F(MalformedInput, ControlTextThatIsNotJsonIsCountedByTheTransport) {
  const std::vector<std::string> texts = {"",
                                          "{",
                                          "not json",
                                          std::string("\xff\xfe\0", 3),
                                          "{\"op\":\"claim\"} trailing",
                                          std::string(1 << 20, '[')};
  for (const auto& text : texts) publish_ctl(text, "peer-2");
  EXPECT_EQ(transport->unreadable_topic_messages(), texts.size());
  // JSON that is no control message of the follower's is the follower's to ignore: the
  // control topic also carries what other roles say to each other.
  publish_ctl(R"({"op":42})", "peer-2");
  publish_ctl("[1,2,3]", "peer-2");
  EXPECT_EQ(transport->unreadable_topic_messages(), texts.size());
  EXPECT_EQ(transport->handler_failures(), 0U);
  EXPECT_TRUE(runtime->tick().ok());
}

TEST_F(MalformedInput, MessagesAfterTheLeaveAreDroppedAndCounted) {
  const Rejections before = rejections();
  transport->leave();
  deliver(std::string{static_cast<char>(FrameKind::Ping), 1}, "peer-2");
  publish_ctl(R"({"op":"claim"})", "peer-2");
  publish_ctl("not json", "peer-3");
  EXPECT_EQ(transport->dropped_after_leave(), 3U);
  // Nothing reached the follower: its intake counted nothing and no one was granted the lease.
  EXPECT_EQ(rejections(), before);
  EXPECT_EQ(runtime->with_core([](FollowerCore& core) { return core.view().lease_holder; }).value(),
            std::nullopt);
  EXPECT_EQ(transport->unreadable_topic_messages(), 0U);
}

}  // namespace
}  // namespace teleop::malformed_input_test
