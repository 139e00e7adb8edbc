// Two adapter peer connections in one process, over loopback: VP8 media carrying capture
// times, data channels both ways, keyframe requests, repair of lost packets, refusals.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "engine/api/header_extension.hpp"
#include "engine/codec_track.hpp"
#include "engine/frames.hpp"
#include "engine/gst/handoff.hpp"
#include "engine/gst/stack_peer_connection.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "engine/remote_video.hpp"
#include "engine/rtp/capture_time.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "peer_fixture.hpp"

namespace teleop::engine::testing {
namespace {

using namespace std::chrono_literals;
using teleop::testing::eventually;

constexpr std::uint8_t kCaptureTimeId = 7;

// The send side: a codec track on a, its frames stamped with capture times.
struct Camera {
  explicit Camera(std::uint32_t w = 320, std::uint32_t h = 240) : w(w), h(h) {
    auto t = CodecTrack::create(w, h, 30);
    EXPECT_TRUE(t.ok());
    make_local(*t);
  }
  // One simulcast layer of a track: its own size and RID, the track's ids.
  Camera(std::uint32_t w, std::uint32_t h, const std::string& id, const std::string& stream,
         const std::string& rid, MediaKind kind = MediaKind::Video)
      : w(w), h(h) {
    auto t = CodecTrack::create_layer(w, h, 30, id, stream, rid);
    EXPECT_TRUE(t.ok());
    make_local(*t, kind);
  }
  void make_local(std::shared_ptr<CodecTrack> t, MediaKind kind = MediaKind::Video) {
    codec = std::move(t);
    local = gst::StackLocalTrack::create(codec->track, kind, [this] {
      ++keyframe_requests;
      codec->request_keyframe();
    });
  }
  // Encodes and writes frame n; its capture time.
  std::uint64_t send(std::uint32_t n) {
    const std::uint64_t capture = ntp_from_unix_us(1'700'000'000'000'000ULL + n * 33'333ULL);
    auto bytes = codec->encode_frame(i420_picture(w, h, n), n, n == 0);
    EXPECT_TRUE(bytes.ok());
    if (bytes->empty()) return 0;
    MediaSample s;
    s.data = *bytes;
    s.duration = codec->frame_duration;
    s.timestamp_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    s.extensions.push_back(abs_capture_time_extension(capture));
    EXPECT_TRUE(codec->track->write_sample(s).ok());
    return capture;
  }
  std::uint32_t w, h;
  std::shared_ptr<CodecTrack> codec;
  std::shared_ptr<gst::StackLocalTrack> local;
  std::atomic<int> keyframe_requests{0};
};

// The receive side: packets of the remote track, decoded on the test thread.
struct Screen {
  void attach(const std::shared_ptr<RemoteTrack>& track) {
    auto* st = track->as_any().get<gst::StackRemoteTrack>();
    ASSERT_NE(st, nullptr);
    source = st->inner();
    auto rv = RemoteVideo::create(track, true, kCaptureTimeId);
    ASSERT_TRUE(rv.ok());
    video = std::move(*rv);
  }
  // Drains the queued packets into the decoder.
  void pump() {
    while (auto p = source->try_read()) {
      auto parsed = parse_rtp(*p);
      if (parsed.ok()) {
        sequences.insert(parsed->header.sequence_number);
        if (read_abs_capture_time(*parsed, kCaptureTimeId)) ++stamped;
        ++packets;
      }
      video->push_rtp_bytes(*p);
      while (auto f = video->next_frame()) frames.push_back(std::move(*f));
    }
  }
  std::shared_ptr<gst::RemoteRtpSource> source;
  std::unique_ptr<RemoteVideo> video;
  std::vector<RemoteVideoFrame> frames;
  std::set<std::uint16_t> sequences;
  int packets = 0;
  int stamped = 0;
};

class PeerConnectionTest : public PeerPair {
 public:
  // a sends camera video and both open the two pre-negotiated lanes, then connect.
  void open(Camera& camera) {
    auto sender = io.run(a->add_track(camera.local, {}));
    ASSERT_TRUE(sender.ok()) << sender.error().message();
    a_sender = *sender;
    DataChannelInit reliable{true, std::nullopt, std::nullopt, std::nullopt, std::uint16_t{0}};
    DataChannelInit lossy{false, std::nullopt, std::uint16_t{0}, std::nullopt, std::uint16_t{1}};
    for (auto* pc : {&a, &b}) {
      auto r = io.run((*pc)->create_data_channel("reliable", reliable));
      auto l = io.run((*pc)->create_data_channel("lossy", lossy));
      ASSERT_TRUE(r.ok() && l.ok());
      channels[pc == &a ? 0 : 1][0] = *r;
      channels[pc == &a ? 0 : 1][1] = *l;
    }
    negotiate();
    ASSERT_TRUE(connected()) << display(a->connection_state()) << " / "
                             << display(b->connection_state()) << " (" << network_note() << ")";
  }

  // Sends frames at the camera's rate (their RTP times follow the wall clock, as a real
  // camera's do) until `done` holds. Never faster: a track written faster than its rate runs
  // its RTP clock ahead of the wall clock, and a keyframe forced on every write overruns the
  // encoder's rate budget, which then drops every frame for seconds; when the stream falls
  // back to real time the receiver's jitter estimate leaps, and with it the time its jitter
  // buffer waits before asking for a lost packet and between asking again.
  bool send_at_rate(Camera& camera, const std::function<bool()>& done,
                    std::chrono::seconds limit = 10s) {
    std::uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    return eventually(
        done,
        [&] {
          if (std::chrono::steady_clock::now() >= start + n * 33333us) camera.send(n++);
        },
        limit, 1ms);
  }

  // send_at_rate() until `done` holds on the receive side.
  bool stream(Camera& camera, Screen& screen, const std::function<bool()>& done,
              std::chrono::seconds limit = 10s) {
    return send_at_rate(
        camera,
        [&] {
          screen.pump();
          return done();
        },
        limit);
  }

  // Whether b has been told of a remote track.
  bool b_has_track() {
    return b_events.with([&] { return !b_events.tracks.empty(); });
  }

  // The track b received from `camera` (waiting for it while the camera sends).
  std::shared_ptr<RemoteTrack> track_of(Camera& camera) {
    std::shared_ptr<RemoteTrack> found;
    send_at_rate(camera, [&] {
      return b_events.with([&] {
        for (const auto& t : b_events.tracks)
          if (t->id() == camera.local->id()) found = t;
        return found != nullptr;
      });
    });
    return found;
  }

  // open(), then b shows the camera's track on `screen` until five frames arrived.
  void open_and_watch(Camera& camera, Screen& screen) {
    ASSERT_NO_FATAL_FAILURE(open(camera));
    auto track = track_of(camera);
    ASSERT_NE(track, nullptr);
    screen.attach(track);
    ASSERT_TRUE(stream(camera, screen, [&] { return screen.frames.size() >= 5; }));
  }

  // Waits until all four lanes (both ends of both) are open.
  void await_lanes_open() {
    for (auto& side : channels)
      for (auto& dc : side)
        ASSERT_TRUE(eventually([&] { return dc->ready_state() == DataChannelState::Open; }, 10s))
            << dc->label();
  }

  std::shared_ptr<RtpSender> a_sender;
  std::shared_ptr<DataChannel> channels[2][2];
};

TEST_F(PeerConnectionTest, ConnectsWithVideoCarryingCaptureTimesAndDataBothWays) {
  Camera camera;
  open(camera);
  EXPECT_EQ(a_sender->kind(), MediaKind::Video);
  EXPECT_FALSE(a_sender->transport().has_value());

  ASSERT_TRUE(send_at_rate(camera, [&] { return b_has_track(); }));
  auto track = b_events.with([&] { return b_events.tracks.front(); });
  auto streams = b_events.with([&] { return b_events.track_streams.front(); });
  EXPECT_EQ(track->kind(), MediaKind::Video);
  EXPECT_EQ(track->id(), camera.local->id());
  EXPECT_EQ(track->stream_id(), camera.local->stream_id());
  ASSERT_EQ(streams.size(), 1U);
  EXPECT_EQ(streams[0], track->stream_id());
  EXPECT_NE(track->debug_format().find("StackRemoteTrack"), std::string::npos);

  Screen screen;
  screen.attach(track);
  ASSERT_TRUE(stream(camera, screen, [&] { return screen.frames.size() >= 20; }));
  EXPECT_EQ(screen.stamped, screen.packets);  // every packet carries the capture time
  for (const auto& f : screen.frames) {
    EXPECT_TRUE(f.capture_time.has_value());
    EXPECT_EQ(f.width, 320U);
  }

  // Data: text on the reliable lane a → b, bytes on the lossy lane b → a.
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  std::mutex m;
  std::vector<DataChannelMessage> at_b, at_a;
  channels[1][0]->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    at_b.push_back(std::move(msg));
  });
  channels[0][1]->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    at_a.push_back(std::move(msg));
  });
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(io.run(channels[0][0]->send_text("hello " + std::to_string(i))).ok());
  ASSERT_TRUE(io.run(channels[1][1]->send({1, 2, 3, 0, 255})).ok());
  // A text holding a NUL would be cut short by the engine's string API: refused whole.
  auto nul = io.run(channels[0][0]->send_text(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind, WebRtcError::Kind::DataChannel);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return at_b.size() == 10 && at_a.size() == 1;
  }));
  std::lock_guard lock(m);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(at_b[i].is_text);
    EXPECT_EQ(std::string(at_b[i].data.begin(), at_b[i].data.end()), "hello " + std::to_string(i));
  }
  EXPECT_FALSE(at_a[0].is_text);
  EXPECT_EQ(at_a[0].data, (std::vector<std::uint8_t>{1, 2, 3, 0, 255}));
  EXPECT_EQ(channels[0][0]->label(), "reliable");

  auto transceivers = io.run(a->get_transceivers());
  ASSERT_FALSE(transceivers.empty());
  EXPECT_TRUE(transceivers[0].mid.has_value());
  EXPECT_EQ(transceivers[0].direction, TransceiverDirection::Sendonly);

  // The track is also found by its mid (b's transceiver of that mid receives it); a mid
  // that no transceiver has gives nothing once the wait is over.
  auto by_mid = io.run(b->get_receiver_track_by_mid(*transceivers[0].mid));
  ASSERT_NE(by_mid, nullptr);
  EXPECT_EQ(by_mid->id(), track->id());
  EXPECT_EQ(by_mid->as_any().get<gst::StackRemoteTrack>()->inner(), screen.source);
  EXPECT_EQ(io.run(b->get_receiver_track_by_mid("no-such-mid")), nullptr);
}

// A message is read where the SCTP decoder hands it out, on the decoder's own thread
// ("sctpdec<n>:src_<stream>"), not after a further hand-off to the engine's signalling
// thread: every kind (binary, text, one of many SCTP chunks) arrives whole and in order on
// the reliable lane, and on the lossy lane too. An empty message, which would leave the
// engine's channel closing for good, is refused and the channel goes on.
TEST_F(PeerConnectionTest, MessagesAreReadAtTheDecoderWholeAndInOrder) {
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  struct Sent {
    bool text;
    std::string bytes;
  };
  const std::vector<Sent> table = {
      {false, std::string("\x01\x00\xff", 3)},
      {true, "hello"},
      {false, ""},
      {true, ""},
      {false, std::string(15360, 'x')},  // the largest lane payload, several chunks
      {true, "after"},
  };
  std::vector<Sent> arriving;
  std::mutex m;
  std::vector<DataChannelMessage> got[2];
  std::set<std::string> threads;
  // The hooks go before the locals they write to, however the test ends.
  struct Unhook {
    std::shared_ptr<DataChannel>* lanes;
    ~Unhook() {
      for (int lane = 0; lane < 2; ++lane) lanes[lane]->on_message(nullptr);
    }
  } unhook{channels[1]};
  for (int lane = 0; lane < 2; ++lane) {
    channels[1][lane]->on_message([&, lane](DataChannelMessage msg) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      threads.insert(name);
      got[lane].push_back(std::move(msg));
    });
  }
  for (const auto& s : table) {
    auto sent = s.text ? io.run(channels[0][0]->send_text(s.bytes))
                       : io.run(channels[0][0]->send({s.bytes.begin(), s.bytes.end()}));
    if (s.bytes.empty()) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().kind, WebRtcError::Kind::DataChannel);
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    arriving.push_back(s);
  }
  ASSERT_TRUE(io.run(channels[0][1]->send({9, 8, 7})).ok());
  // What arrived on the reliable lane (sizes, t for text) and how many on the lossy one.
  const auto seen = [&] {
    std::lock_guard lock(m);
    std::string out;
    for (const auto& g : got[0]) out += std::to_string(g.data.size()) + (g.is_text ? "t " : "b ");
    return out + "/ " + std::to_string(got[1].size());
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got[0].size() == arriving.size() && got[1].size() == 1;
  })) << seen();
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    EXPECT_EQ(got[0][i].is_text, arriving[i].text) << i;
    EXPECT_EQ(std::string(got[0][i].data.begin(), got[0][i].data.end()), arriving[i].bytes) << i;
  }
  EXPECT_EQ(channels[0][0]->ready_state(), DataChannelState::Open);
  EXPECT_EQ(got[1][0].data, (std::vector<std::uint8_t>{9, 8, 7}));
  for (const auto& name : threads) EXPECT_EQ(name.rfind("sctpdec", 0), 0U) << name;
}

// A channel the far end announces in band keeps its messages in order from the first: those
// sent right behind the announcement, still in the engine's hands when the channel is made,
// are not overtaken by later ones.
TEST_F(PeerConnectionTest, AnAnnouncedChannelDeliversFromItsFirstMessageInOrder) {
  std::mutex m;
  std::vector<std::uint32_t> got;
  std::vector<std::shared_ptr<DataChannel>> announced;
  b->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
    dc->on_message([&](DataChannelMessage msg) {
      std::uint32_t n = 0;
      if (msg.data.size() == 4) std::memcpy(&n, msg.data.data(), 4);
      std::lock_guard lock(m);
      got.push_back(n);
    });
    std::lock_guard lock(m);
    announced.push_back(std::move(dc));
  });
  // The hooks go before the locals they write to, however the test ends.
  struct Unhook {
    PeerConnection& pc;
    std::mutex& m;
    std::vector<std::shared_ptr<DataChannel>>& channels;
    ~Unhook() {
      pc.on_data_channel(nullptr);
      std::lock_guard lock(m);
      for (auto& dc : channels) dc->on_message(nullptr);
    }
  } unhook{*b, m, announced};
  auto dc = io.run(a->create_data_channel("announced", std::nullopt));
  ASSERT_TRUE(dc.ok()) << dc.error().message();
  negotiate();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return (*dc)->ready_state() == DataChannelState::Open; }, 10s));
  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t n = 0; n < kCount; ++n) {
    std::vector<std::uint8_t> payload(4);
    std::memcpy(payload.data(), &n, 4);
    ASSERT_TRUE(io.run((*dc)->send(std::move(payload))).ok());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got.size() == kCount;
  }));
  std::lock_guard lock(m);
  std::vector<std::uint32_t> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0U);
  EXPECT_EQ(got, expected);
}

// A channel closed on both sides frees its stream; a channel the far end then announces on
// that stream gets its messages, while the old channel's objects are still held (the old
// one, which read at the decoder, must have let go of the stream when it closed).
TEST_F(PeerConnectionTest, AChannelAnnouncedOnAFreedStreamGetsItsMessages) {
  std::mutex m;
  std::vector<std::shared_ptr<DataChannel>> announced;
  std::map<std::uint16_t, int> old_got;  // by stream
  int new_got = 0;
  b->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
    dc->on_message([&](DataChannelMessage) {
      std::lock_guard lock(m);
      ++new_got;
    });
    std::lock_guard lock(m);
    announced.push_back(std::move(dc));
  });
  std::vector<std::shared_ptr<DataChannel>> old_a, old_b;
  struct Unhook {
    PeerConnection& pc;
    std::mutex& m;
    std::vector<std::shared_ptr<DataChannel>>& channels;
    std::vector<std::shared_ptr<DataChannel>>& old;
    ~Unhook() {
      pc.on_data_channel(nullptr);
      std::lock_guard lock(m);
      for (auto& dc : channels) dc->on_message(nullptr);
      for (auto& dc : old) dc->on_message(nullptr);
    }
  } unhook{*b, m, announced, old_b};
  // Streams 0 and 1: whichever parity a's in-band ids take, the lowest is one of them.
  for (const std::uint16_t stream : {0, 1}) {
    const DataChannelInit init{true, std::nullopt, std::nullopt, std::nullopt, stream};
    auto at_a = io.run(a->create_data_channel("old", init));
    auto at_b = io.run(b->create_data_channel("old", init));
    ASSERT_TRUE(at_a.ok() && at_b.ok());
    (*at_b)->on_message([&, stream](DataChannelMessage) {
      std::lock_guard lock(m);
      ++old_got[stream];
    });
    old_a.push_back(*at_a);
    old_b.push_back(*at_b);
  }
  negotiate();
  ASSERT_TRUE(connected());
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] { return old_a[i]->ready_state() == DataChannelState::Open; }));
    ASSERT_TRUE(io.run(old_a[i]->send_text("old")).ok());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return old_got[0] == 1 && old_got[1] == 1;
  }));
  for (auto& dc : old_a) io.run(dc->close());
  ASSERT_TRUE(eventually([&] {
    return old_b[0]->ready_state() == DataChannelState::Closed &&
           old_b[1]->ready_state() == DataChannelState::Closed;
  }));

  auto fresh = io.run(a->create_data_channel("fresh", std::nullopt));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  ASSERT_TRUE(eventually([&] { return (*fresh)->ready_state() == DataChannelState::Open; }));
  const auto stream = dynamic_cast<gst::StackDataChannel&>(**fresh).stream();
  ASSERT_TRUE(stream.has_value());
  ASSERT_LE(*stream, 1) << "the announced channel did not take a freed stream";
  constexpr int kCount = 10;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(io.run((*fresh)->send_text("new")).ok());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return new_got == kCount;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(new_got, kCount);
  EXPECT_EQ(old_got[*stream], 1) << "the closed channel took the new channel's messages";
}

// The drain lines of the engine target, handed over as they are written.
struct DrainLines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<log::Level, std::string>> list;

  DrainLines() {
    log::reset_for_tests();
    log::install_filter(log::parse_filter("zentrova_engine=info"));
  }
  ~DrainLines() {
    log::set_sink(nullptr);
    log::reset_for_tests();
  }
  void listen(const std::shared_ptr<DrainLines>& lines) {
    log::set_sink([weak = std::weak_ptr<DrainLines>(lines)](log::Level l, std::string_view target,
                                                            std::string_view m) {
      if (target != "zentrova_engine" || m.find("[rtcp-drain]") == std::string_view::npos) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      self->list.emplace_back(l, std::string(m));
      self->changed.notify_all();
    });
  }
  // Waits for `n` lines; the lines then.
  std::vector<std::pair<log::Level, std::string>> await(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return list.size() >= n; });
    return list;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

// Every added track has a drain that follows its sender: nothing while the connection
// carries media, then exactly one line per track when it closes, naming the reason.
// The receiving engine answers the transport-wide sequence numbers with feedback; the sender
// matches it with what it sent, estimates, and its encoder follows the estimate.
TEST_F(PeerConnectionTest, ReceiverFeedbackDrivesTheSendersEstimateAndEncoder) {
  Camera camera;
  open(camera);
  auto* sender = dynamic_cast<gst::StackPeerConnection*>(a.get());
  auto* receiver = dynamic_cast<gst::StackPeerConnection*>(b.get());
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  EXPECT_FALSE(sender->bandwidth_estimate().has_value());
  ASSERT_TRUE(send_at_rate(camera, [&] { return b_has_track(); }));
  Screen screen;
  screen.attach(b_events.with([&] { return b_events.tracks.front(); }));
  ASSERT_TRUE(stream(camera, screen, [&] {
    return sender->bandwidth_estimate().has_value() && camera.codec->followed_kbps() != 0;
  })) << "no transport-wide feedback matched, or the encoder did not follow";
  const std::uint32_t estimate = *sender->bandwidth_estimate();
  EXPECT_GE(estimate, 100'000U);
  EXPECT_GE(camera.codec->followed_kbps(), CodecTrack::kMinFollowKbps);
  EXPECT_LE(camera.codec->followed_kbps(), camera.codec->max_follow_kbps());
  // Nothing flows the other way: the receiver has no estimate.
  EXPECT_FALSE(receiver->bandwidth_estimate().has_value());
  // The statistics summary carries the estimate on the sending side only.
  auto sent = io.run(a->get_stats());
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(sent->send_estimate_bps.has_value());
  EXPECT_GE(*sent->send_estimate_bps, 100'000U);
  auto received = io.run(b->get_stats());
  ASSERT_TRUE(received.ok());
  EXPECT_FALSE(received->send_estimate_bps.has_value());
}

TEST_F(PeerConnectionTest, SenderDrainsEndOncePerTrackWhenTheConnectionCloses) {
  auto lines = std::make_shared<DrainLines>();
  lines->listen(lines);
  Camera camera;
  Camera second;
  ASSERT_TRUE(io.run(a->add_track(second.local, {})).ok());
  Screen screen;
  ASSERT_NO_FATAL_FAILURE(open_and_watch(camera, screen));
  EXPECT_EQ(lines->size(), 0U);  // the drains run while the connection is open
  io.run(a->close());
  const auto seen = lines->await(2);
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& [level, text] : seen) {
    EXPECT_EQ(level, log::Level::Info);
    EXPECT_EQ(text, "[rtcp-drain] sender (Video) read loop ended: ErrClosedPipe");
  }
  // Closing again stops nothing more.
  io.run(a->close());
  EXPECT_EQ(lines->size(), 2U);
}

// A connection released without being closed also ends its drain, with that reason: the
// waiting drain holds no reference that would keep the connection from going.
TEST_F(PeerConnectionTest, SenderDrainEndsWhenTheConnectionIsReleased) {
  auto lines = std::make_shared<DrainLines>();
  lines->listen(lines);
  Camera camera;
  ASSERT_TRUE(io.run(a->add_track(camera.local, {})).ok());
  EXPECT_EQ(a.use_count(), 1);
  a.reset();
  const auto seen = lines->await(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].second, "[rtcp-drain] sender (Video) read loop ended: ErrConnectionReleased");
}

// A sender faster than SCTP: the engine's queues (in front of SCTP and inside the
// association) stop at their limit and further sends are refused, instead of holding
// everything sent. The limit holds exactly, for one sender and for several at once (the
// check and the count are one step). What was accepted still arrives whole (in order from
// one sender), and once the queue drained the channel takes sends again.
TEST_F(PeerConnectionTest, ChannelThatCannotKeepUpRefusesSendsPastItsBufferLimit) {
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  auto* reliable = dynamic_cast<gst::StackDataChannel*>(channels[0][0].get());
  ASSERT_NE(reliable, nullptr);
  EXPECT_EQ(reliable->limit(), gst::StackDataChannel::kMaxBufferedBytes);
  std::mutex m;
  std::vector<std::uint32_t> at_b;
  channels[1][0]->on_message([&](DataChannelMessage msg) {
    std::uint32_t n = 0;
    if (msg.data.size() >= 4) std::memcpy(&n, msg.data.data(), 4);
    std::lock_guard lock(m);
    at_b.push_back(n);
  });
  constexpr std::size_t kMessage = 8000;
  constexpr std::uint32_t kAttempts = 3000;  // 24 MB if nothing were ever refused
  for (const unsigned senders : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << senders << " senders");
    {
      std::lock_guard lock(m);
      at_b.clear();
    }
    std::vector<std::vector<std::uint32_t>> accepted(senders);
    std::atomic<std::uint32_t> refused{0};
    std::atomic<std::uint64_t> most_waiting{0};
    const auto send_some = [&](unsigned sender) {
      for (std::uint32_t n = sender; n < kAttempts; n += senders) {
        std::vector<std::uint8_t> payload(kMessage, static_cast<std::uint8_t>(n));
        std::memcpy(payload.data(), &n, 4);
        auto sent = channels[0][0]->send_now(payload);
        ASSERT_TRUE(sent.has_value());
        if (sent->ok()) {
          accepted[sender].push_back(n);
        } else {
          EXPECT_EQ(sent->error().kind, WebRtcError::Kind::DataChannel);
          refused.fetch_add(1);
        }
        const std::uint64_t waiting = reliable->queued_bytes();
        std::uint64_t most = most_waiting.load();
        while (waiting > most && !most_waiting.compare_exchange_weak(most, waiting)) {
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < senders; ++i) threads.emplace_back(send_some, i);
    for (auto& t : threads) t.join();
    EXPECT_GT(refused.load(), 0U) << "every send was taken: nothing bounds the engine's queue";
    EXPECT_LE(most_waiting.load(), gst::StackDataChannel::kMaxBufferedBytes);
    ASSERT_TRUE(eventually([&] { return reliable->queued_bytes() == 0; }, 20s));
    ASSERT_TRUE(io.run(channels[0][0]->send(std::vector<std::uint8_t>(kMessage, 0))).ok());
    std::vector<std::uint32_t> all;
    for (const auto& a : accepted) all.insert(all.end(), a.begin(), a.end());
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lock(m);
          return at_b.size() == all.size() + 1;
        },
        20s));
    std::lock_guard lock(m);
    at_b.pop_back();
    if (senders == 1) {
      EXPECT_EQ(at_b, all);
    } else {
      std::sort(at_b.begin(), at_b.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(at_b, all);
    }
  }
}

// All UDP in the private namespace cut (both ways) while it lives.
class UdpCut {
 public:
  UdpCut() {
    ok_ = run("-I OUTPUT -p udp -j DROP");
    ok_ = run("-I INPUT -p udp -j DROP") && ok_;
  }
  ~UdpCut() { heal(); }
  bool ok() const { return ok_; }
  void heal() {
    if (healed_) return;
    healed_ = true;
    run("-D OUTPUT -p udp -j DROP");
    run("-D INPUT -p udp -j DROP");
  }
  // Why UDP cannot be cut here, if it cannot.
  static std::optional<std::string> why_not() {
    if (!in_private_network())
      return "cutting UDP with iptables needs the private network namespace (" + network_note() +
             ")";
    if (!run("-L INPUT -n")) return "iptables is not usable in the private namespace";
    return std::nullopt;
  }

 private:
  static bool run(const std::string& args) {
    return std::system(("iptables " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok_ = false;
  bool healed_ = false;
};

// While the path is cut SCTP puts nothing new on the wire, and what a channel sends would
// wait inside the association, below the engine's own send queue. A partially reliable
// channel takes sends only while that queue holds a few kilobytes and refuses the rest, so
// the queue stays small and, once the path is back, the newest message arrives behind a
// handful of older ones instead of behind everything sent during the cut.
TEST_F(PeerConnectionTest, LossyChannelQueuesOnlyAFewKilobytesWhileThePathIsCut) {
  if (const auto why = UdpCut::why_not()) GTEST_SKIP() << *why;
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  auto* lossy = dynamic_cast<gst::StackDataChannel*>(channels[0][1].get());
  ASSERT_NE(lossy, nullptr);
  ASSERT_TRUE(lossy->partly_reliable());
  std::mutex m;
  std::vector<std::uint32_t> at_b;
  channels[1][1]->on_message([&](DataChannelMessage msg) {
    std::uint32_t n = 0;
    if (msg.data.size() >= 4) std::memcpy(&n, msg.data.data(), 4);
    std::lock_guard lock(m);
    at_b.push_back(n);
  });
  constexpr std::size_t kMessage = 300;
  const auto numbered = [](std::uint32_t n) {
    std::vector<std::uint8_t> payload(kMessage, 0);
    std::memcpy(payload.data(), &n, 4);
    return payload;
  };
  const auto arrived = [&](std::uint32_t n) {
    std::lock_guard lock(m);
    return std::find(at_b.begin(), at_b.end(), n) != at_b.end();
  };
  ASSERT_TRUE(io.run(channels[0][1]->send(numbered(0))).ok());
  ASSERT_TRUE(eventually([&] { return arrived(0); }, 10s));

  UdpCut cut;
  ASSERT_TRUE(cut.ok()) << "iptables could not cut UDP";
  constexpr std::uint32_t kAttempts = 800;  // 240 kB if nothing were refused
  std::set<std::uint32_t> accepted;
  std::uint32_t refused = 0;
  std::uint64_t most_queued = 0;
  for (std::uint32_t n = 1; n <= kAttempts; ++n) {
    auto sent = io.run(channels[0][1]->send(numbered(n)));
    if (sent.ok()) {
      accepted.insert(n);
    } else {
      EXPECT_EQ(sent.error().kind, WebRtcError::Kind::DataChannel);
      ++refused;
    }
    most_queued = std::max(most_queued, lossy->queued_bytes());
  }
  EXPECT_GT(refused, 0U) << "every send was taken: nothing bounds the association's queue";
  EXPECT_LE(most_queued, gst::StackDataChannel::kMaxQueuedPartlyReliable + kMessage);
  cut.heal();

  // The newest message: taken once the queue has room again, and delivered.
  constexpr std::uint32_t kNewest = kAttempts + 1;
  bool newest_taken = false;
  ASSERT_TRUE(eventually([&] { return arrived(kNewest); },
                         [&] {
                           if (!newest_taken)
                             newest_taken = io.run(channels[0][1]->send(numbered(kNewest))).ok();
                         },
                         30s))
      << "the newest message never arrived";
  EXPECT_TRUE(eventually([&] { return lossy->queued_bytes() == 0; }, 10s));
  std::lock_guard lock(m);
  std::size_t stale = 0;
  for (const auto n : at_b) {
    if (n == 0 || n == kNewest) continue;
    EXPECT_TRUE(accepted.count(n)) << n << " arrived without having been taken";
    ++stale;
  }
  // What waited in the queue when the path came back, and no more.
  EXPECT_LE(stale, gst::StackDataChannel::kMaxQueuedPartlyReliable / kMessage + 1);
}

// A share of all UDP in the private namespace dropped at random while it lives (loopback:
// every packet passes INPUT once, so both directions lose that share).
class UdpLoss {
 public:
  // `percent` of the packets, 1 to 99.
  explicit UdpLoss(int percent)
      : rule_("INPUT -p udp -m statistic --mode random --probability 0." +
              std::string(percent < 10 ? "0" : "") + std::to_string(percent) + " -j DROP") {
    ok_ = run("-I " + rule_);
  }
  ~UdpLoss() { heal(); }
  bool ok() const { return ok_; }
  void heal() {
    if (healed_) return;
    healed_ = true;
    run("-D " + rule_);
  }

 private:
  static bool run(const std::string& args) {
    return std::system(("iptables " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string rule_;
  bool ok_ = false;
  bool healed_ = false;
};

// A robot's lossy lane under 30 % loss: small frames at 30 a second and now and then one
// larger than a packet. Such a message leaves in fragments; when its first ones run out of
// retransmissions the association abandons it and never sends the rest. What the channel
// counts as waiting must let go of that rest, or the channel's allowance stays full and it
// refuses every send from then on, while the association itself is healthy. After the loss
// the frames are taken and arrive again at once.
TEST_F(PeerConnectionTest, LossyChannelTakesSendsAgainAfterLossAbandonedLargeMessages) {
  if (const auto why = UdpCut::why_not()) GTEST_SKIP() << *why;
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  auto* lossy = dynamic_cast<gst::StackDataChannel*>(channels[0][1].get());
  ASSERT_NE(lossy, nullptr);
  std::atomic<std::uint32_t> newest{0};
  channels[1][1]->on_message([&](DataChannelMessage msg) {
    std::uint32_t n = 0;
    if (msg.data.size() >= 4) std::memcpy(&n, msg.data.data(), 4);
    std::uint32_t seen = newest.load();
    while (n > seen && !newest.compare_exchange_weak(seen, n)) {
    }
  });
  std::uint32_t next = 1;
  std::uint32_t refused = 0;
  // One frame every 33 ms, every tenth of 5000 bytes (five fragments).
  const auto send_frame = [&] {
    const std::uint32_t n = next++;
    std::vector<std::uint8_t> payload(n % 10 == 0 ? 5000 : 300, 0);
    std::memcpy(payload.data(), &n, 4);
    const bool taken = io.run(channels[0][1]->send(std::move(payload))).ok();
    if (!taken) ++refused;
    return taken;
  };
  const auto pace = [&](std::chrono::milliseconds length, const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    for (auto at = start; at < start + length; at += 33ms) {
      std::this_thread::sleep_until(at);
      (void)send_frame();
      if (done && done()) return true;
    }
    return false;
  };
  ASSERT_TRUE(pace(5s, [&] { return newest.load() >= 1; }));
  auto* a_pc = dynamic_cast<gst::StackPeerConnection*>(a.get());
  ASSERT_NE(a_pc, nullptr);
  {
    UdpLoss loss(30);
    ASSERT_TRUE(loss.ok()) << "iptables could not drop UDP";
    // The loss lasts until the association has abandoned a message part way (most runs
    // within the first 6 s; the loss is random), 18 s at most.
    for (int round = 0; round < 3 && a_pc->sctp_abandoned_messages() == 0; ++round)
      (void)pace(6s, nullptr);
  }
  const std::uint32_t refused_under_loss = refused;
  // Healed: a frame sent now is taken and arrives within two seconds.
  const std::uint32_t first_after = next;
  EXPECT_TRUE(pace(2s, [&] { return newest.load() >= first_after; }))
      << "nothing sent after the loss arrived; the channel still counts " << lossy->queued_bytes()
      << " bytes waiting, " << refused - refused_under_loss << " sends refused after the loss ("
      << refused_under_loss << " during it)";
  // A channel refusing for good refuses every one of the next second's 30 frames; on a loaded
  // machine a frame or two may still meet the small allowance filled by those before it.
  refused = 0;
  (void)pace(1s, nullptr);
  EXPECT_LE(refused, 3U) << "a clean path still has sends refused";
  // The loss did make the association abandon messages part way (else this proved nothing).
  EXPECT_GT(a_pc->sctp_abandoned_messages(), 0U);
  std::printf("[ note ] %llu messages abandoned part way, %u sends refused under the loss\n",
              static_cast<unsigned long long>(a_pc->sctp_abandoned_messages()), refused_under_loss);
}

// The association's retransmission timer doubles at every try a cut leaves unanswered (1, 3,
// 7, 15 s after the message): after an 8 s cut it would stay silent until 7 s after the heal.
// The engine sends its latest packet again once a second while nothing answers, so a message
// held over the cut arrives within about a second of the heal; on a path that answers,
// nothing is sent again.
TEST_F(PeerConnectionTest, AMessageHeldOverACutArrivesWithinAboutASecondOfTheHeal) {
  if (const auto why = UdpCut::why_not()) GTEST_SKIP() << *why;
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  auto* a_pc = dynamic_cast<gst::StackPeerConnection*>(a.get());
  ASSERT_NE(a_pc, nullptr);
  std::mutex m;
  std::vector<std::string> at_b;
  channels[1][0]->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    at_b.emplace_back(msg.data.begin(), msg.data.end());
  });
  const auto arrived = [&](const std::string& text) {
    std::lock_guard lock(m);
    return std::find(at_b.begin(), at_b.end(), text) != at_b.end();
  };
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(io.run(channels[0][0]->send_text("before " + std::to_string(i))).ok());
  ASSERT_TRUE(eventually([&] { return arrived("before 19"); }, 10s));
  EXPECT_EQ(a_pc->sctp_resends(), 0U);

  std::optional<std::chrono::steady_clock::time_point> healed;
  {
    UdpCut cut;
    ASSERT_TRUE(cut.ok()) << "iptables could not cut UDP";
    ASSERT_TRUE(io.run(channels[0][0]->send_text("held over the cut")).ok());
    // The cut's length: nothing to wait for.
    (void)eventually([] { return false; }, 8s);
    cut.heal();
    healed = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(eventually([&] { return arrived("held over the cut"); }, 30s));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *healed).count();
  EXPECT_LT(took, 4.0) << "the association waited for its own timer";
  EXPECT_GE(a_pc->sctp_resends(), 4U);  // about one a second during the cut
}

// The RTP stream id the offer gives a media section reaches the receiver's track.
TEST_F(PeerConnectionTest, RemoteTrackCarriesTheRidOfItsSection) {
  munge_offer = [](std::string sdp) {
    const auto at = sdp.find("a=mid:video0\r\n");
    EXPECT_NE(at, std::string::npos);
    return sdp.insert(at + 14, "a=rid:hi send\r\n");
  };
  Camera camera;
  open(camera);
  ASSERT_TRUE(send_at_rate(camera, [&] { return b_has_track(); }));
  auto track = b_events.with([&] { return b_events.tracks.front(); });
  EXPECT_EQ(track->as_any().get<gst::StackRemoteTrack>()->inner()->rid(), "hi");
  EXPECT_NE(track->debug_format().find("rid: \"hi\""), std::string::npos);
}

TEST_F(PeerConnectionTest, KeyframeRequestFromTheReceiverReachesTheSendingTrack) {
  Camera camera;
  open(camera);
  ASSERT_TRUE(send_at_rate(camera, [&] { return b_has_track(); }));
  Screen screen;
  screen.attach(b_events.with([&] { return b_events.tracks.front(); }));
  ASSERT_TRUE(stream(camera, screen, [&] { return screen.frames.size() >= 5; }));
  const int before = camera.keyframe_requests.load();
  const auto keys_before = camera.codec->keyframes_forced();
  ASSERT_TRUE(screen.source->request_keyframe());
  // The request travels as PLI; the track's next frame is a keyframe.
  ASSERT_TRUE(stream(camera, screen, [&] { return camera.keyframe_requests.load() > before; }));
  ASSERT_TRUE(
      stream(camera, screen, [&] { return camera.codec->keyframes_forced() > keys_before; }));
  const auto decoded = screen.frames.size();
  ASSERT_TRUE(stream(camera, screen, [&] {
    for (std::size_t i = decoded; i < screen.frames.size(); ++i)
      if (screen.frames[i].keyframe) return true;
    return false;
  }));
}

// Drops chosen original packets of the first video stream on a's way out, after the
// sender has kept them for retransmission.
struct LossInjector {
  std::mutex mutex;
  std::set<std::uint16_t> dropped;
  int every = 0;
  int seen = 0;
  std::uint8_t payload_type = 96;

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto self = gst::Boxed<std::shared_ptr<LossInjector>>::copy(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    bool drop = false;
    if (map.size >= 12 && (map.data[0] >> 6) == 2 && (map.data[1] & 0x7F) == self->payload_type) {
      std::lock_guard lock(self->mutex);
      if (self->every > 0 && ++self->seen % self->every == 0) {
        self->dropped.insert(static_cast<std::uint16_t>((map.data[2] << 8) | map.data[3]));
        drop = true;
      }
    }
    gst_buffer_unmap(buffer, &map);
    return drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
};

// Probes on one pad, removed (and the pad released) when the object goes, also when a
// failed check ends the test early. Each probe shares its state: a probe that is still
// running on a streaming thread when it is removed finds the state alive, and GStreamer
// releases it after the last call.
class PadProbes {
 public:
  explicit PadProbes(GstPad* pad) : pad_(pad) {}
  ~PadProbes() {
    if (pad_ == nullptr) return;
    for (gulong id : ids_) gst_pad_remove_probe(pad_, id);
    gst_object_unref(pad_);
  }
  PadProbes(const PadProbes&) = delete;
  PadProbes& operator=(const PadProbes&) = delete;
  template <class State>
  void add(GstPadProbeType type, GstPadProbeCallback probe, const std::shared_ptr<State>& state) {
    if (pad_ == nullptr) return;
    ids_.push_back(gst_pad_add_probe(pad_, type, probe,
                                     gst::Boxed<std::shared_ptr<State>>::box(state),
                                     gst::Boxed<std::shared_ptr<State>>::free));
  }

 private:
  GstPad* pad_;
  std::vector<gulong> ids_;
};

// The pad that carries a's plain RTP into its SRTP encoder.
GstPad* srtp_encoder_sink(GstElement* webrtcbin) {
  GstPad* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "srtpenc") == 0) {
      GstIterator* pads = gst_element_iterate_sink_pads(e);
      GValue pv = G_VALUE_INIT;
      while (!found && gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&pv));
        gchar* name = gst_pad_get_name(pad);
        if (g_str_has_prefix(name, "rtp_sink")) found = GST_PAD(gst_object_ref(pad));
        g_free(name);
        g_value_reset(&pv);
      }
      g_value_unset(&pv);
      gst_iterator_free(pads);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Retransmission end to end: a's dropped packets are asked for (NACK) and come back (RTX)
// inside the receive jitter buffer's window, so the receiver sees every one of them. The
// window is generous (1 s) so that a loaded machine stalling a thread for a few hundred
// milliseconds cannot push a repair past it; with 200 ms the repairs take a few ms on
// loopback too, but a stall longer than the window is a loss by design.
class RepairTest : public PeerConnectionTest {
 public:
  RepairTest() { latency_ms = 1000; }
};

// Drops about a fifth of a's original packets; how many of them b saw after repair.
struct Repairs {
  std::size_t dropped = 0;
  std::size_t repaired = 0;
  std::uint64_t lost_after = 0;
};

Repairs run_with_loss(RepairTest& t) {
  auto& io = t.io;
  auto& a = t.a;
  auto& b_events = t.b_events;
  Repairs out;
  Camera camera;
  t.open(camera);
  auto* pc = a->as_any().get<gst::StackPeerConnection>();
  EXPECT_NE(pc, nullptr);
  auto loss = std::make_shared<LossInjector>();
  EXPECT_TRUE(t.send_at_rate(camera, [&] { return t.b_has_track(); }));
  GstPad* pad = srtp_encoder_sink(pc->webrtcbin());
  EXPECT_NE(pad, nullptr);
  PadProbes probes(pad);
  probes.add(GST_PAD_PROBE_TYPE_BUFFER, LossInjector::probe, loss);
  Screen screen;
  screen.attach(b_events.with([&] { return b_events.tracks.front(); }));
  {
    std::lock_guard lock(loss->mutex);
    loss->every = 5;  // a fifth of the original packets
  }
  EXPECT_TRUE(t.stream(
      camera, screen,
      [&] {
        std::lock_guard lock(loss->mutex);
        return loss->dropped.size() >= 8;
      },
      15s));
  const auto frames_then = screen.frames.size();
  std::set<std::uint16_t> dropped;
  {
    std::lock_guard lock(loss->mutex);
    loss->every = 0;
    dropped = loss->dropped;
  }
  // Let the last repairs arrive.
  EXPECT_TRUE(t.stream(
      camera, screen, [&] { return screen.frames.size() >= frames_then + 45; }, 10s));
  out.dropped = dropped.size();
  for (auto seq : dropped) out.repaired += screen.sequences.count(seq);
  out.lost_after = screen.video->counters().lost_packets;
  (void)io;
  return out;
}

TEST_F(RepairTest, EveryLostPacketIsRepaired) {
  auto r = run_with_loss(*this);
  ASSERT_GE(r.dropped, 8U);
  RecordProperty("repaired", static_cast<int>(r.repaired));
  RecordProperty("dropped", static_cast<int>(r.dropped));
  EXPECT_EQ(r.repaired, r.dropped);
  EXPECT_EQ(r.lost_after, 0U);
}

// Drops on a's way out either the marker packet of the next frame of several packets
// (`cut` false), or everything from the first packet of such a frame on (`cut` true): a
// sender that stalls in the middle of a frame.
struct TailDropper {
  std::mutex mutex;
  bool armed = false;
  bool cut = false;
  bool cutting = false;
  std::optional<std::uint16_t> dropped;  // the marker packet dropped
  std::uint16_t last_seq = 0;            // the last original packet let through
  std::uint32_t last_ts = 0;
  bool have_last = false;
  std::optional<std::chrono::steady_clock::time_point> dropped_at;
  std::uint8_t payload_type = 96;

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto self = gst::Boxed<std::shared_ptr<TailDropper>>::copy(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    bool drop = false;
    std::lock_guard lock(self->mutex);
    if (self->cutting) {
      drop = true;
    } else if (map.size >= 12 && (map.data[0] >> 6) == 2 &&
               (map.data[1] & 0x7F) == self->payload_type) {
      const bool marker = (map.data[1] & 0x80) != 0;
      const auto seq = static_cast<std::uint16_t>((map.data[2] << 8) | map.data[3]);
      const std::uint32_t ts = (std::uint32_t{map.data[4]} << 24) |
                               (std::uint32_t{map.data[5]} << 16) |
                               (std::uint32_t{map.data[6]} << 8) | map.data[7];
      const bool inside_frame = self->have_last && ts == self->last_ts;
      if (self->armed && self->cut && !marker && !inside_frame) {
        // The first packet of a frame goes; everything after it stays behind.
        self->armed = false;
        self->cutting = true;
        self->dropped_at = std::chrono::steady_clock::now();
      } else if (self->armed && !self->cut && marker && inside_frame) {
        self->armed = false;
        self->dropped = seq;
        self->dropped_at = std::chrono::steady_clock::now();
        drop = true;
      }
      if (!drop) {
        self->have_last = true;
        self->last_seq = seq;
        self->last_ts = ts;
      }
    }
    gst_buffer_unmap(buffer, &map);
    return drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
};

// The sequence numbers of the generic NACKs a's RTP session receives (after decryption).
struct NackWatch {
  std::mutex mutex;
  std::set<std::uint16_t> asked;
  int nacks = 0;

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto self = gst::Boxed<std::shared_ptr<NackWatch>>::copy(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (buffer == nullptr || !gst_rtcp_buffer_validate(buffer) ||
        !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
      return GST_PAD_PROBE_OK;
    GstRTCPPacket packet;
    std::lock_guard lock(self->mutex);
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
      if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_RTPFB ||
          gst_rtcp_packet_fb_get_type(&packet) != GST_RTCP_RTPFB_TYPE_NACK)
        continue;
      ++self->nacks;
      const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
      const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
      for (guint w = 0; fci != nullptr && w < words; ++w) {
        const auto pid = static_cast<std::uint16_t>((fci[4 * w] << 8) | fci[4 * w + 1]);
        const auto blp = static_cast<std::uint16_t>((fci[4 * w + 2] << 8) | fci[4 * w + 3]);
        self->asked.insert(pid);
        for (int bit = 0; bit < 16; ++bit)
          if (blp & (1u << bit)) self->asked.insert(static_cast<std::uint16_t>(pid + bit + 1));
      }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return GST_PAD_PROBE_OK;
  }
};

// The pad of webrtcbin's first element made by `factory` whose name starts with `prefix`.
GstPad* element_pad(GstElement* webrtcbin, const char* factory, const char* prefix) {
  GstPad* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0) {
      GstIterator* pads = gst_element_iterate_pads(e);
      GValue pv = G_VALUE_INIT;
      while (!found && gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
        auto* pad = GST_PAD(g_value_get_object(&pv));
        gchar* name = gst_pad_get_name(pad);
        if (g_str_has_prefix(name, prefix)) found = GST_PAD(gst_object_ref(pad));
        g_free(name);
        g_value_reset(&pv);
      }
      g_value_unset(&pv);
      gst_iterator_free(pads);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// a's camera streams to b with probes on a's way out (`drop`) and on a's RTCP coming in.
class TailRepairTest : public RepairTest {
 public:
  void start() {
    ASSERT_NO_FATAL_FAILURE(open_and_watch(camera, screen));
    auto* a_pc = a->as_any().get<gst::StackPeerConnection>();
    b_pc = b->as_any().get<gst::StackPeerConnection>();
    ASSERT_TRUE(a_pc != nullptr && b_pc != nullptr);
    out.emplace(element_pad(a_pc->webrtcbin(), "srtpenc", "rtp_sink"));
    in.emplace(element_pad(a_pc->webrtcbin(), "srtpdec", "rtcp_src"));
    out->add(GST_PAD_PROBE_TYPE_BUFFER, TailDropper::probe, drop);
    in->add(GST_PAD_PROBE_TYPE_BUFFER, NackWatch::probe, nacks);
  }
  // Streams until the dropper has struck, asking for a keyframe (a frame of several
  // packets) first.
  bool strike(bool cut) {
    {
      std::lock_guard lock(drop->mutex);
      drop->cut = cut;
      drop->armed = true;
    }
    camera.codec->request_keyframe();
    return stream(camera, screen, [&] {
      std::lock_guard lock(drop->mutex);
      return drop->dropped_at.has_value();
    });
  }

  Camera camera;
  Screen screen;
  gst::StackPeerConnection* b_pc = nullptr;
  std::shared_ptr<TailDropper> drop = std::make_shared<TailDropper>();
  std::shared_ptr<NackWatch> nacks = std::make_shared<NackWatch>();
  std::optional<PadProbes> out;
  std::optional<PadProbes> in;
};

// The marker packet of a frame is lost and the sender sends nothing after it: the receiver
// asks for it by itself (no later packet shows it missing), the sender repeats it, and the
// frame is decoded, all while the next frame has not been sent.
TEST_F(TailRepairTest, LostLastPacketOfAFrameIsRepairedBeforeTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto requests_before = b_pc->tail_requests();
  ASSERT_TRUE(strike(false));
  std::uint16_t seq = 0;
  std::chrono::steady_clock::time_point dropped_at;
  std::uint32_t frame_ts = 0;
  {
    std::lock_guard lock(drop->mutex);
    seq = *drop->dropped;
    dropped_at = *drop->dropped_at;
    frame_ts = drop->last_ts;
  }
  // No frame is sent from here on until the repair was seen. On the way: when b asked, and
  // when its NACK reached a.
  std::optional<std::chrono::steady_clock::time_point> repaired_at, asked_at, nacked_at;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!asked_at && b_pc->tail_requests() > requests_before) asked_at = now;
        if (!nacked_at) {
          std::lock_guard lock(nacks->mutex);
          if (nacks->asked.count(seq)) nacked_at = now;
        }
        screen.pump();
        if (!screen.sequences.count(seq)) return false;
        repaired_at = now;
        return true;
      },
      5s, 1ms))
      << "the lost marker packet " << seq << " never came";
  EXPECT_TRUE(std::any_of(screen.frames.begin(), screen.frames.end(),
                          [&](const RemoteVideoFrame& f) { return f.rtp_timestamp == frame_ts; }));
  EXPECT_GE(b_pc->tail_requests(), requests_before + 1);
  {
    std::lock_guard lock(nacks->mutex);
    EXPECT_TRUE(nacks->asked.count(seq)) << "a never received a NACK for " << seq;
  }
  const auto since_drop = [&](const std::optional<std::chrono::steady_clock::time_point>& t) {
    return t ? std::chrono::duration_cast<std::chrono::microseconds>(*t - dropped_at).count() /
                   1000.0
             : -1.0;
  };
  const double ms = since_drop(repaired_at);
  RecordProperty("repair_ms", std::to_string(ms));
  RecordProperty("asked_ms", std::to_string(since_drop(asked_at)));
  RecordProperty("nack_ms", std::to_string(since_drop(nacked_at)));
  // Within a frame period on an idle machine; under load the point is above: it came at all
  // while nothing followed it.
  EXPECT_LT(ms, 1000.0);
  // The stream goes on.
  const auto frames_then = screen.frames.size();
  ASSERT_TRUE(stream(camera, screen, [&] { return screen.frames.size() >= frames_then + 5; }));
}

// A sender that stops in the middle of a frame (everything after its first packet lost,
// repairs included): one request for the missing tail, however long the silence lasts.
TEST_F(TailRepairTest, SenderStalledInsideAFrameGetsOneRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto requests_before = b_pc->tail_requests();
  ASSERT_TRUE(strike(true));
  // A second of frames the receiver never sees.
  std::uint32_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  eventually([&] { return sent >= 30; },
             [&] {
               if (std::chrono::steady_clock::now() >= start + sent * 33333us) camera.send(sent++);
             },
             5s, 1ms);
  ASSERT_TRUE(eventually([&] { return b_pc->tail_requests() >= requests_before + 1; }, 5s));
  std::uint16_t first = 0;
  {
    std::lock_guard lock(drop->mutex);
    first = drop->last_seq;
  }
  // Its NACK, for the packet after the frame's first, reached a.
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(nacks->mutex);
        return nacks->asked.count(static_cast<std::uint16_t>(first + 1)) > 0;
      },
      5s));
  EXPECT_EQ(b_pc->tail_requests(), requests_before + 1);
}

TEST_F(PeerConnectionTest, RefusesUnusableDescriptionsAsSdpErrors) {
  Camera camera;
  ASSERT_TRUE(io.run(a->add_track(camera.local, {})).ok());
  auto offer = io.run(a->create_offer());
  ASSERT_TRUE(offer.ok());
  std::string good = *offer;
  auto replace_fingerprint = [&](const std::string& value) {
    std::string s = good;
    auto at = s.find("a=fingerprint:");
    EXPECT_NE(at, std::string::npos);
    auto end = s.find("\r\n", at);
    return s.substr(0, at) + "a=fingerprint:" + value + s.substr(end);
  };
  auto inject = [&](const std::string& after, const std::string& text) {
    std::string s = good;
    auto at = s.find(after);
    EXPECT_NE(at, std::string::npos);
    return s.insert(at + after.size(), text);
  };
  struct Case {
    const char* name;
    SessionDescription description;
  };
  const Case cases[] = {
      {"empty fingerprint", SessionDescription::offer(replace_fingerprint(""))},
      {"fingerprint without hash", SessionDescription::offer(replace_fingerprint("sha-256"))},
      {"CR injected into a value", SessionDescription::offer(inject("a=mid:", "x\rb=AS:1"))},
      {"line injected with a bare LF", SessionDescription::offer(inject("a=mid:video0", "\nzz"))},
      {"NUL byte", SessionDescription::offer(inject("a=mid:video0", std::string(1, '\0')))},
      {"not SDP", SessionDescription::offer("hello")},
      {"rollback", SessionDescription{SdpType::Rollback, good}},
  };
  for (const auto& c : cases) {
    auto r = io.run(b->set_remote_description(c.description));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, WebRtcError::Kind::Sdp) << c.name << ": " << r.error().message();
    auto l = io.run(a->set_local_description(c.description));
    ASSERT_FALSE(l.ok()) << c.name;
    EXPECT_EQ(l.error().kind, WebRtcError::Kind::Sdp) << c.name;
  }
  auto rollback = io.run(b->set_remote_description(SessionDescription{SdpType::Rollback, "x"}));
  EXPECT_EQ(rollback.error().message(), "SDP error: rollback SDP type not supported");
  // Nothing reached the engine: the good offer still applies.
  EXPECT_TRUE(io.run(b->set_remote_description(SessionDescription::offer(good))).ok());
}

TEST_F(PeerConnectionTest, EngineRefusalsAreRtcErrors) {
  // No remote offer yet.
  auto answer = io.run(b->create_answer());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, WebRtcError::Kind::Rtc);
  // A candidate before any remote description.
  auto cand = io.run(b->add_ice_candidate(
      IceCandidate{"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", "video0", 0, {}}));
  ASSERT_FALSE(cand.ok());
  EXPECT_EQ(cand.error().kind, WebRtcError::Kind::Rtc);
  // Data channel options that exclude each other, and a protocol or label too long (both
  // are refused before the stack sees them; a longer one would make it complain).
  DataChannelInit both{true, std::uint16_t{10}, std::uint16_t{1}, std::nullopt, std::nullopt};
  EXPECT_EQ(io.run(a->create_data_channel("x", both)).error().kind, WebRtcError::Kind::Rtc);
  DataChannelInit longp{};
  longp.protocol = std::string(65536, 'p');
  EXPECT_EQ(io.run(a->create_data_channel("x", longp)).error().kind, WebRtcError::Kind::Rtc);
  longp.protocol = std::string(65535, 'p');
  EXPECT_TRUE(io.run(a->create_data_channel("x", longp)).ok());
  const auto long_label = io.run(a->create_data_channel(std::string(100 * 1000, 'l'), {}));
  ASSERT_FALSE(long_label.ok());
  EXPECT_EQ(long_label.error().kind, WebRtcError::Kind::Rtc);
  EXPECT_EQ(io.run(a->create_data_channel(std::string(65536, 'l'), {})).error().kind,
            WebRtcError::Kind::Rtc);
  EXPECT_TRUE(io.run(a->create_data_channel(std::string(65535, 'l'), {})).ok());
  // Sending on a channel that is not open yet.
  auto dc = io.run(a->create_data_channel("y", std::nullopt));
  ASSERT_TRUE(dc.ok());
  EXPECT_EQ((*dc)->ready_state(), DataChannelState::Connecting);
  auto sent = io.run((*dc)->send_text("early"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, WebRtcError::Kind::DataChannel);
  // A channel that never opened has no stream to reset: close completes at once.
  io.run((*dc)->close());
  EXPECT_EQ((*dc)->ready_state(), DataChannelState::Connecting);
}

class ForeignTrack : public LocalTrack {
 public:
  std::string id() const override { return "f"; }
  std::string stream_id() const override { return "s"; }
  MediaKind kind() const override { return MediaKind::Video; }
  AnyRef as_any() override { return AnyRef(this); }
};

TEST_F(PeerConnectionTest, TracksOfAnotherKindAndLayersOfATrackWithoutRidAreRefused) {
  auto foreign = io.run(a->add_track(std::make_shared<ForeignTrack>(), {}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "Type mismatch: add_track: track must be a StackLocalTrack");
  EXPECT_TRUE(io.run(a->get_transceivers()).empty());
  // This engine sends no audio: an audio track is refused with the engine's error, never
  // accepted without being sent.
  auto audio = gst::StackLocalTrack::create(Camera().codec->track, MediaKind::Audio);
  auto refused = io.run(a->add_track(audio, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, WebRtcError::Kind::Rtc);
  EXPECT_TRUE(io.run(a->get_transceivers()).empty());

  Camera camera;
  auto sender = io.run(a->add_track(camera.local, {"x", "y"}));
  ASSERT_TRUE(sender.ok());
  // A track without a RID takes no layers.
  auto layer = io.run((*sender)->add_encoding(
      Camera(160, 90, camera.local->id(), camera.local->stream_id(), "x").local));
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error().kind, WebRtcError::Kind::Rtc);  // never a silent success
  EXPECT_EQ(layer.error().detail, "add_encoding: the sender's first encoding has no RID");
  auto bad_layer = io.run((*sender)->add_encoding(std::make_shared<ForeignTrack>()));
  EXPECT_EQ(bad_layer.error().message(),
            "Type mismatch: add_encoding: track must be a StackLocalTrack");
  EXPECT_EQ(io.run((*sender)->encoding_count()), 1U);
  // The offer signals the track's own stream id, not the listed ones.
  auto offer = io.run(a->create_offer());
  ASSERT_TRUE(offer.ok());
  EXPECT_NE(offer->find(camera.local->stream_id()), std::string::npos);
  EXPECT_EQ(offer->find("msid:x"), std::string::npos);
  auto add_transceiver = io.run(a->add_transceiver_send(camera.local, {}, {}));
  EXPECT_EQ(add_transceiver.error().kind, WebRtcError::Kind::NotSupported);
}

// Three simulcast layers of one track: what add_encoding refuses, the offer that names every
// layer (its RID, the simulcast line, its SSRC), and b receiving each layer as its own SSRC
// with the layer's RID on every packet.
TEST_F(PeerConnectionTest, SimulcastLayersAreOfferedAndSentEachWithItsRid) {
  Camera low(160, 90, "cam", "stream", "l");
  Camera mid(320, 180, "cam", "stream", "m");
  Camera high(640, 360, "cam", "stream", "h");
  auto sender = io.run(a->add_track(low.local, {}));
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  auto& s = **sender;
  struct Refusal {
    const char* what;
    std::shared_ptr<LocalTrack> track;
    const char* detail;
  };
  const Refusal refusals[] = {
      {"no RID", Camera(160, 90, "cam", "stream", "").local,
       "add_encoding: the layer's track has no RID"},
      {"a RID that is no RID", Camera(160, 90, "cam", "stream", "m m").local,
       "add_encoding: \"m m\" is not a valid RID"},
      {"another track id", Camera(160, 90, "other", "stream", "x").local,
       "add_encoding: the layer's track id, stream id or kind differ from the sender's track"},
      {"another stream id", Camera(160, 90, "cam", "other", "x").local,
       "add_encoding: the layer's track id, stream id or kind differ from the sender's track"},
      {"another kind", Camera(160, 90, "cam", "stream", "x", MediaKind::Audio).local,
       "add_encoding: the layer's track id, stream id or kind differ from the sender's track"},
      {"the first layer's RID again", Camera(160, 90, "cam", "stream", "l").local,
       "add_encoding: the sender already has an encoding with RID \"l\""},
  };
  for (const auto& r : refusals) {
    auto refused = io.run(s.add_encoding(r.track));
    ASSERT_FALSE(refused.ok()) << r.what;
    EXPECT_EQ(refused.error().kind, WebRtcError::Kind::Rtc) << r.what;
    EXPECT_EQ(refused.error().detail, r.detail) << r.what;
  }
  EXPECT_EQ(io.run(s.encoding_count()), 1U);
  ASSERT_TRUE(io.run(s.add_encoding(mid.local)).ok());
  ASSERT_TRUE(io.run(s.add_encoding(high.local)).ok());
  auto again = io.run(s.add_encoding(Camera(160, 90, "cam", "stream", "m").local));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().detail,
            "add_encoding: the sender already has an encoding with RID \"m\"");
  EXPECT_EQ(io.run(s.encoding_count()), 3U);

  std::string offer_text;
  munge_offer = [&](std::string offer) {
    offer_text = offer;
    return offer;
  };
  negotiate();
  for (const char* line : {"a=rid:l send", "a=rid:m send", "a=rid:h send", "a=simulcast:send l;m;h",
                           "a=ssrc-group:SIM "})
    EXPECT_NE(offer_text.find(line), std::string::npos) << line << " in\n" << offer_text;
  std::set<std::string> ssrcs;
  for (std::size_t at = 0; (at = offer_text.find("a=ssrc:", at)) != std::string::npos; at += 7)
    ssrcs.insert(offer_text.substr(at + 7, offer_text.find(' ', at) - at - 7));
  EXPECT_EQ(ssrcs.size(), 3U) << offer_text;  // no repair streams: one SSRC per layer
  // Once negotiated, the sender's encodings are fixed.
  auto late = io.run(s.add_encoding(Camera(160, 90, "cam", "stream", "x").local));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().detail, "add_encoding: the sender has already started sending");
  EXPECT_EQ(io.run(s.encoding_count()), 3U);
  ASSERT_TRUE(connected()) << network_note();

  // Every layer reaches b as its own stream, each packet carrying the layer's RID.
  std::map<std::uint32_t, std::set<std::string>> rids_by_ssrc;
  std::vector<std::shared_ptr<gst::RemoteRtpSource>> sources;
  std::uint32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool all_layers = eventually(
      [&] {
        for (const auto& t : b_events.with([&] { return b_events.tracks; })) {
          auto* st = t->as_any().get<gst::StackRemoteTrack>();
          if (st && std::find(sources.begin(), sources.end(), st->inner()) == sources.end())
            sources.push_back(st->inner());
        }
        for (const auto& source : sources) {
          while (auto p = source->try_read()) {
            auto parsed = parse_rtp(*p);
            if (!parsed.ok()) continue;
            auto& rids = rids_by_ssrc[parsed->header.ssrc];
            for (const auto& e : parsed->header.extensions)
              if (e.id == 4) rids.insert(std::string(e.data.begin(), e.data.end()));
          }
        }
        std::set<std::string> seen;
        for (const auto& [ssrc, rids] : rids_by_ssrc) seen.insert(rids.begin(), rids.end());
        return rids_by_ssrc.size() == 3 && seen == std::set<std::string>{"l", "m", "h"};
      },
      [&] {
        if (std::chrono::steady_clock::now() < start + n * 33333us) return;
        low.send(n);
        mid.send(n);
        high.send(n);
        ++n;
      },
      10s, 1ms);
  EXPECT_TRUE(all_layers) << rids_by_ssrc.size() << " streams";
  for (const auto& [ssrc, rids] : rids_by_ssrc) EXPECT_EQ(rids.size(), 1U) << ssrc;
  // A closed connection's sender takes no layer either.
  io.run(a->close());
  auto stopped = io.run(s.add_encoding(Camera(160, 90, "cam", "stream", "y").local));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().detail, "add_encoding: the sender has stopped");
  EXPECT_EQ(io.run(s.encoding_count()), 3U);
}

TEST_F(PeerConnectionTest, CloseIsFinalAndRepeatable) {
  EXPECT_NE(a->id(), b->id());
  EXPECT_EQ(a->id().size(), 36U);
  EXPECT_EQ(a->id()[14], '4');
  io.run(a->close());
  io.run(a->close());
  EXPECT_EQ(a->connection_state(), PeerConnectionState::Closed);
  auto offer = io.run(a->create_offer());
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().kind, WebRtcError::Kind::Rtc);
  Camera camera;
  EXPECT_EQ(io.run(a->add_track(camera.local, {})).error().kind, WebRtcError::Kind::Rtc);
  EXPECT_EQ(io.run(a->create_data_channel("z", std::nullopt)).error().kind, WebRtcError::Kind::Rtc);
  auto stats = io.run(a->get_stats());
  ASSERT_TRUE(stats.ok());
  EXPECT_FALSE(stats->rtt_ms.has_value());
}

// A closed channel gives its stream id back on both sides: a channel negotiated again on
// the same id opens and carries messages both ways, while the other lane goes on.
TEST_F(PeerConnectionTest, ClosedChannelFreesItsStreamIdForANewChannel) {
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  std::atomic<int> closed_at_b{0};
  channels[1][0]->on_close([&] { ++closed_at_b; });

  io.run(channels[0][0]->close());
  EXPECT_EQ(channels[0][0]->ready_state(), DataChannelState::Closed);
  ASSERT_TRUE(
      eventually([&] { return channels[1][0]->ready_state() == DataChannelState::Closed; }, 10s));
  EXPECT_GE(closed_at_b.load(), 1);
  auto late = io.run(channels[0][0]->send_text("late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, WebRtcError::Kind::DataChannel);
  io.run(channels[0][0]->close());  // closing a closed channel completes at once

  DataChannelInit again{true, std::nullopt, std::nullopt, std::nullopt, std::uint16_t{0}};
  auto at_a = io.run(a->create_data_channel("again", again));
  ASSERT_TRUE(at_a.ok()) << at_a.error().message();
  auto at_b = io.run(b->create_data_channel("again", again));
  ASSERT_TRUE(at_b.ok()) << at_b.error().message();
  for (auto* dc : {&*at_a, &*at_b})
    ASSERT_TRUE(eventually([&] { return (*dc)->ready_state() == DataChannelState::Open; }, 10s));
  std::mutex m;
  std::vector<std::string> got_a, got_b;
  (*at_a)->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    got_a.emplace_back(msg.data.begin(), msg.data.end());
  });
  (*at_b)->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    got_b.emplace_back(msg.data.begin(), msg.data.end());
  });
  ASSERT_TRUE(io.run((*at_a)->send_text("to b")).ok());
  ASSERT_TRUE(io.run((*at_b)->send_text("to a")).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got_a.size() == 1 && got_b.size() == 1;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(got_b[0], "to b");
    EXPECT_EQ(got_a[0], "to a");
  }
  EXPECT_EQ(channels[0][1]->ready_state(), DataChannelState::Open);
  EXPECT_EQ(channels[1][1]->ready_state(), DataChannelState::Open);
}

// A close that is asked for without a wait returns at once and still closes the channel on
// both sides (a leave that will close the whole connection next). A negotiated stream id
// beyond the engine's bound for the association is refused with a clear error, where the
// engine would stop with a critical warning.
TEST_F(PeerConnectionTest, ACloseWithoutWaitAndAStreamIdBeyondTheAssociation) {
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  const auto asked = std::chrono::steady_clock::now();
  io.run(channels[0][0]->close_within(std::chrono::milliseconds(0)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  ASSERT_TRUE(
      eventually([&] { return channels[1][0]->ready_state() == DataChannelState::Closed; }, 10s));

  GObject* sctp = nullptr;
  g_object_get(a->as_any().get<gst::StackPeerConnection>()->webrtcbin(), "sctp-transport", &sctp,
               nullptr);
  ASSERT_NE(sctp, nullptr);
  guint streams = 0;
  g_object_get(sctp, "max-channels", &streams, nullptr);
  g_object_unref(sctp);
  ASSERT_LT(streams, 0xFFFFu);
  const auto beyond = static_cast<std::uint16_t>(streams + 1);
  DataChannelInit init{true, std::nullopt, std::nullopt, std::nullopt, beyond};
  auto refused = io.run(a->create_data_channel("far", init));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            fmt::format("RTC error: create_data_channel: stream id {} is beyond the highest id "
                        "({}) the engine takes on this association",
                        beyond, streams));
  EXPECT_EQ(channels[0][1]->ready_state(), DataChannelState::Open);
}

// A close whose answer comes well within its limit leaves nothing of the limit behind: the
// context it ran on has no work left once the close is done, so a runtime that lets its
// work finish before it stops is not held up for the rest of the limit (every leave closes
// its lanes with a limit). Here the limit is 30 s and the context must run dry within 10 s.
TEST_F(PeerConnectionTest, AnAnsweredCloseLeavesNoTimerBehind) {
  Camera camera;
  open(camera);
  ASSERT_NO_FATAL_FAILURE(await_lanes_open());
  net::io_context own;
  std::atomic<bool> closed{false};
  auto channel = channels[0][0];
  auto close = [&]() -> Async<void> {
    co_await channel->close_within(std::chrono::seconds(30));
    closed = true;
  };
  net::co_spawn(own, close(), [](std::exception_ptr) {});
  // The test thread runs the context until nothing is left in it (at most 10 s).
  const auto started = std::chrono::steady_clock::now();
  own.run_for(10s);
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(own.stopped()) << "work was still pending in the context after the close";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The transport-wide sequence numbers a packet of the session carries, in the order they
// leave (before encryption, which leaves RTP headers in clear).
struct TwccCapture {
  std::mutex mutex;
  std::vector<std::optional<std::uint16_t>> numbers;  // none: the packet had no slot
  std::set<std::uint8_t> payload_types;
  std::uint8_t id = 3;

  void take(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    auto parsed = parse_rtp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    if (!parsed.ok()) return;
    std::optional<std::uint16_t> n;
    for (const auto& e : parsed->header.extensions)
      if (e.id == id && e.data.size() == 2)
        n = static_cast<std::uint16_t>((e.data[0] << 8) | e.data[1]);
    std::lock_guard lock(mutex);
    numbers.push_back(n);
    payload_types.insert(parsed->header.payload_type);
  }
  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto self = gst::Boxed<std::shared_ptr<TwccCapture>>::copy(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
        self->take(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
      self->take(buffer);
    }
    return GST_PAD_PROBE_OK;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return numbers.size();
  }
};

// The offer advertises transport-wide congestion control, and every packet that leaves
// carries its transport-wide sequence number: one counter across the two video streams
// and their retransmissions, one more per packet in the order they are sent.
TEST_F(RepairTest, EveryOutgoingPacketCarriesTheNextTransportWideSequenceNumber) {
  Camera camera;
  Camera second;
  ASSERT_TRUE(io.run(a->add_track(second.local, {})).ok());
  auto offer = io.run(a->create_offer());
  ASSERT_TRUE(offer.ok());
  EXPECT_NE(offer->find("a=extmap:3 " + std::string(kTransportWideCcUri)), std::string::npos);
  EXPECT_NE(offer->find("a=rtcp-fb:96 transport-cc"), std::string::npos);
  open(camera);
  auto* pc = a->as_any().get<gst::StackPeerConnection>();
  ASSERT_NE(pc, nullptr);
  GstPad* pad = srtp_encoder_sink(pc->webrtcbin());
  ASSERT_NE(pad, nullptr);
  auto shared_capture = std::make_shared<TwccCapture>();
  TwccCapture& capture = *shared_capture;
  auto loss = std::make_shared<LossInjector>();  // a few losses, so that retransmissions are
  loss->every = 7;                               // numbered too
  std::optional<PadProbes> probes(std::in_place, pad);
  probes->add(
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      TwccCapture::probe, shared_capture);
  probes->add(GST_PAD_PROBE_TYPE_BUFFER, LossInjector::probe, loss);
  // Both cameras send at their frame rate until enough packets, retransmissions among
  // them, have left.
  std::uint32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(capture.mutex);
        return capture.numbers.size() >= 150 && capture.payload_types.size() >= 2;
      },
      [&] {
        if (std::chrono::steady_clock::now() < start + n * 33333us) return;
        camera.send(n);
        second.send(n++);
      },
      15s, 1ms));
  probes.reset();
  std::lock_guard lock(capture.mutex);
  ASSERT_TRUE(capture.numbers.front().has_value());
  for (std::size_t i = 1; i < capture.numbers.size(); ++i) {
    ASSERT_TRUE(capture.numbers[i].has_value()) << "packet " << i << " has no number";
    ASSERT_EQ(*capture.numbers[i], static_cast<std::uint16_t>(*capture.numbers[i - 1] + 1))
        << "packet " << i;
  }
  // Video (96) and its retransmission payload type were both numbered.
  EXPECT_GE(capture.payload_types.size(), 2U);
}

// Whether a connection's pipeline has been finalised: a weak reference on it, set while
// the connection is alive. The flag outlives the watch should the pipeline never go.
class PipelineWatch {
 public:
  explicit PipelineWatch(PeerConnection& pc) {
    auto* stack = pc.as_any().get<gst::StackPeerConnection>();
    EXPECT_NE(stack, nullptr);
    if (stack == nullptr) return;
    GstObject* pipeline = gst_object_get_parent(GST_OBJECT(stack->webrtcbin()));
    EXPECT_NE(pipeline, nullptr);
    if (pipeline == nullptr) return;
    g_object_weak_ref(G_OBJECT(pipeline), &PipelineWatch::finalised_cb,
                      new std::shared_ptr<std::atomic<bool>>(gone_));
    gst_object_unref(pipeline);
  }
  bool gone() const { return gone_->load(); }

 private:
  static void finalised_cb(gpointer data, GObject*) {
    auto* flag = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
    **flag = true;
    delete flag;
  }
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// A released connection takes its whole pipeline with it, however far it got: only made,
// closed first or not, with a track and lanes, connected and carrying media both ways.
TEST_F(PeerConnectionTest, ReleasedConnectionsFinaliseTheirPipelines) {
  {
    // Made and released at once, and made, closed and released.
    for (bool close_first : {false, true}) {
      std::shared_ptr<PeerConnection> pc;
      {
        auto made = io.run(factory->create_peer_connection({}));
        ASSERT_TRUE(made.ok());
        pc = std::move(*made);
      }
      PipelineWatch watch(*pc);
      if (close_first) io.run(pc->close());
      pc.reset();
      EXPECT_TRUE(eventually([&] { return watch.gone(); }, 5s)) << "close first " << close_first;
    }
  }
  // Connected, with media and data: a sends (and was closed), b received (and was not).
  const auto watches_before = gst::live_tail_watches();
  Camera camera;
  Screen screen;
  ASSERT_NO_FATAL_FAILURE(open_and_watch(camera, screen));
  // b watches the tail of the stream it receives, until its pipeline goes.
  EXPECT_GE(gst::live_tail_watches(), watches_before + 1);
  ASSERT_TRUE(io.run(channels[0][0]->send_text("bye")).ok());
  PipelineWatch sender_watch(*a);
  PipelineWatch receiver_watch(*b);
  io.run(a->close());
  // What the application still holds of them (tracks, channels, the sender) goes first.
  screen = Screen();
  a_sender.reset();
  for (auto& side : channels)
    for (auto& channel : side) channel.reset();
  b_events.with([&] {
    b_events.tracks.clear();
    b_events.remote_channels.clear();
    return 0;
  });
  a_events.with([&] {
    a_events.remote_channels.clear();
    return 0;
  });
  a.reset();
  b.reset();
  EXPECT_TRUE(eventually([&] { return sender_watch.gone(); }, 5s));
  EXPECT_TRUE(eventually([&] { return receiver_watch.gone(); }, 5s));
  EXPECT_TRUE(eventually([&] { return gst::live_tail_watches() <= watches_before; }, 5s))
      << gst::live_tail_watches() << " tail watches outlived their pipelines";
}

// Before the connection is up nothing leaves a sent track: what it writes meanwhile waits
// within the send queue's bound (the oldest going first), not all of it.
TEST_F(PeerConnectionTest, SendQueueOfATrackStaysWithinItsBoundWhileNothingLeaves) {
  Camera camera;
  ASSERT_TRUE(io.run(a->add_track(camera.local, {})).ok());
  auto* stack = a->as_any().get<gst::StackPeerConnection>();
  ASSERT_NE(stack, nullptr);
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(stack->webrtcbin()));
  ASSERT_NE(pipeline, nullptr);
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsrc");
  GValue item = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
  GstElement* appsrc = GST_ELEMENT(gst_object_ref(g_value_get_object(&item)));
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(pipeline);

  MediaSample sample;
  sample.data.assign(100'000, 0x5a);
  sample.duration = 33ms;
  constexpr int kSamples = 120;  // about 12 MB, three times the bound
  for (int i = 0; i < kSamples; ++i) ASSERT_TRUE(camera.codec->track->write_sample(sample).ok());
  guint64 level = 0;
  g_object_get(appsrc, "current-level-bytes", &level, nullptr);
  gst_object_unref(appsrc);
  EXPECT_LE(level, gst::StackPeerConnection::kSendQueueBytes + 1500);
  EXPECT_GE(level, gst::StackPeerConnection::kSendQueueBytes / 2);  // it did wait there
}

}  // namespace
}  // namespace teleop::engine::testing
