// Cameras out and remote video in: the writer's checks and queue, producers, and a camera
// of one transport decoded by another with its capture times.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>

#include "engine/codec_track.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "engine/rtp/capture_time.hpp"
#include "media/image.hpp"
#include "room_fixture.hpp"
#include "support/eventually.hpp"
#include "support/late_signal.hpp"
#include "support/log_capture.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/room_camera_writer.hpp"

namespace teleop::camera_video_test {
namespace {

using testing::eventually;
using testing::FakeRoom;
using testing::FakeRtpSource;
using testing::FakeSession;
using testing::LogCapture;
using testing::RecordingHandler;
using testing::RoomTransportTest;

// Both are even, so I420's half-size chroma planes come out whole: 64x48 luma plus two planes of
// 32x24 make 4608 bytes. The refusal test below spells this size out in its expected message.
constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 48;

// Everything in the frame follows from its size and n, so a receiver's frame can be checked by
// building the same one again instead of keeping a copy of what was sent.
LocalVideoFrame test_frame(std::uint32_t w, std::uint32_t h, std::uint64_t n) {
  std::vector<std::uint8_t> planes(i420_size(w, h));
  // Byte i of frame n is (7i + 13n) mod 256: frame 0 starts 0, 7, 14 and frame 1 starts 13, 20,
  // 27, so neighbouring frames differ in every byte.
  for (std::size_t i = 0; i < planes.size(); ++i)
    planes[i] = static_cast<std::uint8_t>((i * 7 + n * 13) & 0xff);
  LocalVideoFrame f;
  f.image = FramePixels::i420(share_bytes(std::move(planes)), w, h);
  // One step of n adds 2^24 to a 64-bit NTP time, whose low 32 bits are the fraction: 1/256 s. The
  // microsecond times below step by 33 ms and 33.333 ms, so the three clocks do not run in
  // proportion.
  f.capture_ntp = 0xE5000000'00000000ULL + n * 0x01000000ULL;
  f.capture_us = 1000 + n * 33'000;
  f.media_us = n * 33'333;
  return f;
}

class CameraWriterTest : public ::testing::Test {
 protected:
  // The test keeps its own references to the track and the queue it gives the writer, so it can
  // read the keyframe state and the queue length behind the writer's back.
  void SetUp() override {
    auto t = engine::CodecTrack::create(kW, kH, 30);
    ASSERT_TRUE(t.ok());
    track = std::move(t).value();
    queue = std::make_shared<CameraQueue>();
    writer = std::make_unique<RoomCameraWriter>("front", track, queue, kW, kH);
  }
  // No sample writer runs: nothing takes frames off the queue.
  std::shared_ptr<engine::CodecTrack> track;
  std::shared_ptr<CameraQueue> queue;
  std::unique_ptr<RoomCameraWriter> writer;
};

// Four frames fill the queue. The fifth is encoded, finds no room, is dropped and asks for a
// keyframe; the sixth is encoded as that keyframe and dropped as well.
TEST_F(CameraWriterTest, AFullQueueDropsTheNewFrameCountsItAndForcesAKeyframe) {
  EXPECT_EQ(writer->encode_ms(), 0.0);
  for (std::uint64_t n = 0; n < CameraQueue::kCapacity; ++n)
    ASSERT_TRUE(writer->write_frame(test_frame(kW, kH, n)).ok()) << n;
  // Filling the queue must not ask for a keyframe by itself; otherwise the check after the fifth
  // frame would prove nothing about the drop.
  EXPECT_FALSE(track->keyframe_pending());
  const auto forced_before = track->keyframes_forced();
  auto fifth = writer->write_frame(test_frame(kW, kH, 4));
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().kind, TransportError::Kind::Room);
  EXPECT_EQ(fifth.error().message(), "front: write queue full (1 dropped)");
  EXPECT_TRUE(track->keyframe_pending());
  auto sixth = writer->write_frame(test_frame(kW, kH, 5));
  EXPECT_EQ(sixth.error().message(), "front: write queue full (2 dropped)");
  // The sixth frame was encoded as a keyframe: the dropped fifth cannot be a reference.
  EXPECT_EQ(track->keyframes_forced(), forced_before + 1);
  EXPECT_EQ(writer->dropped_frames(), 2U);
  // Encoding comes before the push, so dropped frames count as encoded too: 4 queued + 2 dropped =
  // 6.
  EXPECT_EQ(writer->encoded_frames(), 6U);
  EXPECT_EQ(queue->size(), CameraQueue::kCapacity);
  EXPECT_GT(writer->encode_ms(), 0.0);
}

// A refused frame must leave no trace in the encoder's figures: both the count and the time spent
// stay at zero, and the writer goes on to accept a proper frame.
TEST_F(CameraWriterTest, ImagesOfTheWrongSizeOrUndecodableAreRefusedUncounted) {
  auto big = writer->write_frame(test_frame(128, 96, 0));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "front: frame is 128x96 but the camera was published as 64x48");
  LocalVideoFrame bad = test_frame(kW, kH, 0);
  bad.image = FramePixels::jpeg(share_bytes({0xFF, 0xD8, 0x00, 0x01}));
  auto decoded = writer->write_frame(bad);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, TransportError::Kind::Decode);
  EXPECT_EQ(decoded.error().message(), "decode: no jpeg info");
  EXPECT_EQ(writer->encoded_frames(), 0U);
  EXPECT_EQ(writer->encode_ns(), 0U);
  EXPECT_TRUE(writer->write_frame(test_frame(kW, kH, 1)).ok());  // still usable
}

using CameraTest = RoomTransportTest;

TEST_F(CameraTest, PublishingRecordsProducersAndBitrates) {
  join();
  // Before anything is published under this name, setting a bitrate fails with the same message as
  // a publish that yielded no producer.
  EXPECT_EQ(transport->set_camera_bitrate("front", 500).error().message(),
            "publishing camera front produced no producer");
  EXPECT_FALSE(transport->producer_id("front").has_value());
  auto w1 = transport->publish_camera("front", kW, kH, 30);
  ASSERT_TRUE(w1.ok()) << w1.error().message();
  EXPECT_EQ((*w1)->name(), "front");
  EXPECT_EQ(transport->producer_id("front"), "producer-1");
  {
    // The lock has its own block so that the session's mutex is free again before the next
    // publish.
    std::lock_guard lock(session().mu);
    EXPECT_EQ(session().produced_app_data[0], (Json{{"label", "front"}}));
  }
  // Publishing a name a second time is allowed, and the newer producer takes over: a lookup by
  // name then gives producer-2.
  auto w2 = transport->publish_camera("front", kW, kH, 30);
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(transport->producer_id("front"), "producer-2");
  EXPECT_TRUE(transport->set_camera_bitrate("front", 500).ok());
}

TEST_F(CameraTest, PublishingRefusals) {
  join([](FakeSession& s) {
    s.permits_produce = false;
    s.mode = "VIEWER";
  });
  auto viewer = transport->publish_camera("front", kW, kH, 30);
  ASSERT_FALSE(viewer.ok());
  EXPECT_EQ(viewer.error().kind, TransportError::Kind::Room);
  EXPECT_EQ(viewer.error().message(),
            "RTC error: publish_video_track: mode=VIEWER does not permit produce");
  EXPECT_FALSE(transport->producer_id("front").has_value());

  // The session is changed after the join, so this part relies on the permission being looked up
  // at each publish and not remembered from joining.
  session().permits_produce = true;
  // An id that is present but empty counts as no producer, although the produce call itself
  // reported no error.
  session().produced_id = "";
  auto empty = transport->publish_camera("front", kW, kH, 30);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "publishing camera front produced no producer");

  // The empty id of the previous case is cleared first, leaving the produce error as the only
  // thing set to go wrong.
  session().produced_id.reset();
  session().produce_error = room::SdkError::rtc("produce refused");
  EXPECT_EQ(transport->publish_camera("front", kW, kH, 30).error().message(),
            "RTC error: produce refused");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // alone and leaves the encoder's own wording open.
  EXPECT_EQ(
      transport->publish_camera("front", 0, 0, 30).error().message().rfind("Encoder init: ", 0),
      0U);
}

// Binds a produced codec track to a fake remote source, the way the room would carry it.
void carry(engine::CodecTrack& track, FakeRtpSource& source) {
  engine::RtpBinding binding;
  binding.ssrc = 1234;
  // This id has to equal the abs_capture_time_id of the stream that announces the track, or the
  // receiver would look for the capture time under another extension.
  binding.extension_ids[engine::kAbsCaptureTimeUri] = 7;
  // Packets cross as serialized bytes, so the receiving side has to parse them as it would from a
  // network. The lambda holds a plain reference: the source must outlive all sending through this
  // binding.
  binding.send = [&source](const engine::RtpPacket& p) { source.push(engine::serialize_rtp(p)); };
  track.track->bind(std::move(binding));
}

// A frame goes from the robot's writer through encoder, queue and sample writer into the bound
// track, then as RTP bytes into the fake source, where the operator's transport reads, decodes and
// hands it to the handler.
TEST(RemoteVideo, ACameraOfOnePeerIsDecodedByAnotherWithItsCaptureTimes) {
  FakeRoom robot_room, operator_room;
  auto robot =
      ZentrovaTransport::connect_with(testing::test_settings("follower"), robot_room.factory());
  auto op =
      ZentrovaTransport::connect_with(testing::test_settings("leader"), operator_room.factory());
  ASSERT_TRUE(robot.ok() && op.ok());
  auto handler = std::make_shared<RecordingHandler>(true);
  (*op)->set_event_handler(handler);

  auto writer = (*robot)->publish_camera("front", kW, kH, 30);
  ASSERT_TRUE(writer.ok());
  auto source = std::make_shared<FakeRtpSource>((*op)->runtime().pool());
  // The produced track exists only once the camera is published, and it must be bound before the
  // first frame is written, since that frame carries the keyframe the decoder starts from.
  carry(*robot_room.session->produced_tracks.at(0), *source);
  auto stream = std::make_shared<RoomStream>();
  stream->id = "stream-front";
  stream->kind = "video";
  stream->producer_id = "producer-1";
  stream->app_data = Json{{"label", "front"}};
  stream->abs_capture_time = true;
  stream->abs_capture_time_id = 7;
  stream->rtp = source;
  // Calling the listener directly plays the room's announcement of the robot's stream to the
  // operator.
  operator_room.session->listener()->on_stream_enabled("robot-1", stream);

  constexpr std::uint64_t kFrames = 5;
  for (std::uint64_t n = 0; n < kFrames; ++n) {
    ASSERT_TRUE((*writer)->write_frame(test_frame(kW, kH, n)).ok());
    // Let the sample writer keep up: this test is about the frames, not the queue.
    ASSERT_TRUE(eventually([&] { return handler->frame_count() >= n + 1; }));
  }
  {
    std::lock_guard lock(handler->mu);
    ASSERT_EQ(handler->tracks.size(), 1U);
    EXPECT_EQ(handler->tracks[0],
              (RemoteVideoTrack{"stream-front", "robot-1", "front", "producer-1", true}));
    ASSERT_EQ(handler->frames.size(), kFrames);
    for (std::uint64_t n = 0; n < kFrames; ++n) {
      const auto& f = handler->frames[n];
      // The time must come back bit for bit, which shows that it belongs to this very frame and
      // was not estimated on arrival.
      EXPECT_EQ(f.capture_ntp, test_frame(kW, kH, n).capture_ntp) << n;
      EXPECT_EQ(f.track_id, "stream-front");
      EXPECT_EQ(f.image.width, kW);
      EXPECT_EQ(f.image.height, kH);
      EXPECT_EQ(f.image.size(), i420_size(kW, kH));
      // No frame was dropped, so nothing forced a further keyframe and only the first is one.
      EXPECT_EQ(f.keyframe, n == 0);
      EXPECT_EQ(f.source_tag, 0U);
    }
  }
  // The stream goes away: ended once for the disable, once more when its track ends.
  operator_room.session->listener()->on_stream_disabled("robot-1", "stream-front");
  // Repeating the disable must add nothing: two disables and one track end leave exactly two
  // entries.
  operator_room.session->listener()->on_stream_disabled("robot-1", "stream-front");
  source->end();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handler->mu);
    return handler->ended.size() == 2;
  }));
  // The same stream again: its id is gone from the table, so it is a new stream now.
  (*op)->leave();
  (*robot)->leave();
}

TEST(RemoteVideo, StreamsBeforeTheHandlerWaitAndAreAnnouncedBeforeJoined) {
  FakeRoom room;
  auto t = ZentrovaTransport::connect_with(testing::test_settings(), room.factory());
  ASSERT_TRUE(t.ok());
  auto source = std::make_shared<FakeRtpSource>((*t)->runtime().pool());
  auto stream = std::make_shared<RoomStream>();
  stream->id = "s1";
  stream->kind = "video";
  stream->rtp = source;
  room.session->listener()->on_stream_enabled("peer-2", stream);
  // The repeat and the audio stream below must both leave the table of waiting tracks alone, hence
  // the count of 1.
  room.session->listener()->on_stream_enabled("peer-2", stream);
  auto audio = std::make_shared<RoomStream>(*stream);
  audio->id = "a1";
  audio->kind = "audio";
  room.session->listener()->on_stream_enabled("peer-2", audio);
  EXPECT_EQ((*t)->shared()
                ->state.with([](TransportState& s) { return s.pending_tracks.size(); })
                .value_or(0),
            1U);
  // The capture has to be in place before the handler is set, because setting it attaches the
  // waiting stream and that logs the warning.
  LogCapture logs("warn");
  auto handler = std::make_shared<RecordingHandler>(true);
  (*t)->set_event_handler(handler);
  {
    std::lock_guard lock(handler->mu);
    // There is no waiting here: both calls have to be made before set_event_handler returns, the
    // track first.
    EXPECT_EQ(handler->log, (std::vector<std::string>{"track:s1", "up:joined"}));
  }
  const auto warnings = logs.messages_at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0],
            "video from \"an unnamed camera\" carries no capture timestamps, so its frames cannot "
            "be lined up with the robot's joint readings");
  // Attached once: a repeat does nothing.
  room.session->listener()->on_stream_enabled("peer-2", stream);
  (*t)->leave();
  source->end();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handler->mu);
    return handler->ended.size() == 1;
  }));
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->tracks.size(), 1U);
}

TEST(RemoteVideo, AFollowerDrainsStreamsWithoutHearingOfThem) {
  FakeRoom room;
  auto t = ZentrovaTransport::connect_with(testing::test_settings("follower"), room.factory());
  ASSERT_TRUE(t.ok());
  auto handler = std::make_shared<RecordingHandler>(false);
  (*t)->set_event_handler(handler);
  auto source = std::make_shared<FakeRtpSource>((*t)->runtime().pool());
  // The packets are queued before the stream is enabled and are shorter than an RTP header. They
  // need only be read, so three reads show the drain works without decoding.
  for (int i = 0; i < 3; ++i) source->push({0x80, 0x60, 0, 1});
  auto stream = std::make_shared<RoomStream>();
  stream->id = "s1";
  stream->kind = "video";
  stream->abs_capture_time = true;
  stream->rtp = source;
  room.session->listener()->on_stream_enabled("peer-2", stream);
  // Unread packets would pile up in the source, so a stream nobody wants is still read.
  ASSERT_TRUE(eventually([&] { return source->reads() == 3; }));
  // Attached, and not announced.
  const auto announced = (*t)->shared()->state.with([](TransportState& s) -> std::optional<bool> {
    auto it = s.attached_streams.find("s1");
    if (it == s.attached_streams.end()) return std::nullopt;
    return it->second;
  });
  // Three outcomes are told apart: no value when the state is gone or the stream is not attached,
  // true when it was announced, false when it is attached in silence. Only the last passes.
  EXPECT_EQ(announced.value_or(std::nullopt), std::optional<bool>(false));
  room.session->listener()->on_stream_disabled("peer-2", "s1");
  source->end();
  (*t)->leave();
  std::lock_guard lock(handler->mu);
  EXPECT_TRUE(handler->tracks.empty());
  EXPECT_TRUE(handler->ended.empty());
}

// The pointer is taken by value, so the coroutine keeps the source alive while it is suspended in
// a read. An empty result marks the end of the track.
room::Task<void> read_until_the_end(std::shared_ptr<RtpSource> rtp) {
  while (true) {
    auto packet = co_await rtp->read_rtp();
    if (!packet) co_return;
  }
}

// The camera's publish thread hands frames to the sample writer, and the engine's streaming
// thread hands received packets to their reader, without knowing whether the runtime that
// runs the writer or the reader still exists: each keeps handing over while the runtime
// ends, before and after its queue goes, and touches nothing of the runtime after its end.
struct HandOver {
  const char* name;
  std::function<testing::SignalledObject(room::RoomRuntime&)> start;
};

const HandOver kHandOvers[] = {
    {"camera_frames",
     [](room::RoomRuntime& rt) {
       auto created = engine::CodecTrack::create(kW, kH, 30);
       // A fatal gtest assertion needs a function returning void, so set-up failures in these
       // starters are thrown instead.
       if (!created.ok()) throw std::runtime_error(created.error().message());
       auto queue = std::make_shared<CameraQueue>();
       rt.spawn_apart(camera_writer_task(queue, std::move(created).value()));
       // Empty frames: the writer takes them off the queue and writes nothing.
       return testing::SignalledObject{queue, [weak = std::weak_ptr<CameraQueue>(queue)] {
                                         // The weak reference keeps the signal from holding the
                                         // queue alive, so the queue can really end first. A full
                                         // queue is no failure here, so the push's result is
                                         // ignored.
                                         if (auto q = weak.lock()) (void)q->try_push({});
                                       }};
     }},
    {"received_packets",
     [](room::RoomRuntime& rt) {
       const EngineHooks hooks = default_engine_hooks();
       if (!hooks.rtp_source) throw std::runtime_error("no WebRTC engine in this build");
       auto source =
           std::make_shared<engine::gst::RemoteRtpSource>("video", "0", 1234, "track", "stream");
       auto rtp =
           hooks.rtp_source(std::make_shared<engine::gst::StackRemoteTrack>(source), rt.pool());
       rt.spawn_apart(read_until_the_end(rtp));
       // The streaming thread holds the engine's side of the track, not its reader.
       return testing::SignalledObject{rtp, [source] {
                                         static const std::uint8_t kPacket[12] = {0x80};
                                         source->deliver(kPacket);
                                       }};
     }},
};

class HandOvers : public ::testing::TestWithParam<std::tuple<std::size_t, testing::FirstToEnd>> {};

TEST_P(HandOvers, MayRaceTheRuntimesEnd) {
  const auto [index, first] = GetParam();
  // The test states no expectation itself; the helper ends the two in the order given by the
  // parameter while the signal keeps firing.
  testing::end_while_signalled(kHandOvers[index].start, first);
}

// Two hand-overs times two orders give four tests. The range's end is exclusive and taken from the
// table, so a new entry is covered without a change here.
INSTANTIATE_TEST_SUITE_P(FromOutside, HandOvers,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kHandOvers)),
                                            ::testing::Values(testing::FirstToEnd::Runtime,
                                                              testing::FirstToEnd::Object)),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique, so the names in the table have to keep to
                           // that.
                           return std::string(kHandOvers[std::get<0>(info.param)].name) + "_" +
                                  testing::first_to_end_word(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace teleop::camera_video_test
