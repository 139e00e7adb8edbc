// The adapter against an independent WebRTC implementation (python3-aiortc) on loopback:
// VP8 frames with capture times reach it and decode there, and data-channel messages go
// both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/codec_track.hpp"
#include "engine/frames.hpp"
#include "engine/rtp/capture_time.hpp"
#include "peer_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::engine::testing {
namespace {

using namespace std::chrono_literals;
using teleop::testing::eventually;

// A file that cannot be opened gives an empty string here, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peer is a child process. The two descriptions are exchanged as files in a shared temporary
// directory, and lines on the child's output tell this test how far it has got.
TEST(AiortcInteropTest, VideoWithCaptureTimesAndDataChannelMessages) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
  IoThread io;
  gst::StackFactory factory(loopback_options());
  auto created = io.run(factory.create_peer_connection({}));
  ASSERT_TRUE(created.ok());
  auto pc = *created;
  PeerEvents events;
  events.attach(*pc);

  // The size has to match the pictures made in `send` below: 320 x 240 in I420 is 115,200 bytes a
  // frame.
  auto codec = CodecTrack::create(320, 240, 30);
  ASSERT_TRUE(codec.ok());
  auto local = gst::StackLocalTrack::create((*codec)->track, MediaKind::Video);
  ASSERT_TRUE(io.run(pc->add_track(local, {})).ok());
  // Pre-negotiated on stream 0, so nothing announces the channel in band and the peer has to open
  // the same id itself.
  DataChannelInit init{true, std::nullopt, std::nullopt, std::nullopt, std::uint16_t{0}};
  auto dc = io.run(pc->create_data_channel("reliable", init));
  ASSERT_TRUE(dc.ok());

  auto offer = io.run(pc->create_offer());
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(io.run(pc->set_local_description(SessionDescription::offer(*offer))).ok());
  ASSERT_TRUE(eventually([&] { return events.with([&] { return events.gathering_done; }); }));
  // The offer as applied, with the gathered candidates (no trickle on the other side).
  auto* stack = pc->as_any().get<gst::StackPeerConnection>();
  std::string sdp = stack->current_local_sdp();
  if (sdp.find("a=candidate:") == std::string::npos) {
    std::string lines;
    for (auto& c : events.with([&] { return events.candidates; }))
      lines += "a=" + c.candidate + "\r\n";
    // Candidates belong to a media section, so they go in right behind the first mid line. The + 2
    // steps over its CR and LF to the start of the next line.
    auto at = sdp.find("a=mid:");
    at = sdp.find("\r\n", at) + 2;
    sdp.insert(at, lines);
  }

  teleop::testing::TempDir dir("aiortc");
  {
    // The inner scope closes the stream, so the whole offer is written out before the peer starts.
    std::ofstream out(dir.path() / "offer.sdp");
    out << sdp;
  }
  // Two steps up from this source file's path lead from tests/engine/gst to tests/engine, so the
  // source tree must be present when the test runs.
  const auto script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "aiortc_peer.py";
  teleop::test::ChildProcess peer({"/usr/bin/python3", script.string(), dir.path().string()},
                                  (dir.path() / "peer.log").string());
  ASSERT_TRUE(peer.wait_for_line("ANSWER", 30s).has_value()) << peer.output();
  auto answer = read_file(dir.path() / "answer.sdp");
  auto applied = io.run(pc->set_remote_description(SessionDescription::answer(answer)));
  ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << answer;
  ASSERT_TRUE(
      eventually([&] { return pc->connection_state() == PeerConnectionState::Connected; }, 20s))
      << display(pc->connection_state()) << "\n"
      << peer.output();

  std::uint32_t n = 0;
  std::uint64_t first_capture = 0;
  auto send = [&] {
    // Synthetic times, not the wall clock: frame 3 is stamped 99,999 us after frame 0.
    const std::uint64_t capture = ntp_from_unix_us(1'700'000'000'000'000ULL + n * 33'333ULL);
    // The local track was created without a keyframe callback, so keyframes are asked for on a
    // schedule instead, at frames 0, 30, 60 and so on.
    auto bytes = (*codec)->encode_frame(i420_picture(320, 240, n), n, n % 30 == 0);
    // Advances before the early return, so a frame that yields no bytes still uses up its number
    // and capture time.
    ++n;
    if (!bytes.ok() || bytes->empty()) return;
    // Zero means nothing was sent yet. The first frame that yields bytes sets the lower bound for
    // the capture time checked below.
    if (first_capture == 0) first_capture = capture;
    MediaSample s;
    s.data = *bytes;
    s.duration = (*codec)->frame_duration;
    s.extensions.push_back(abs_capture_time_extension(capture));
    (void)(*codec)->track->write_sample(s);
  };
  // The trailing space keeps a line such as "FRAMES 200" from matching.
  ASSERT_TRUE(eventually([&] { return peer.output().find("FRAMES 20 ") != std::string::npos; },
                         [&] {
                           send();
                           std::this_thread::sleep_for(30ms);
                         },
                         20s))
      << peer.output();
  // "FRAMES 20 STAMPED s OF p CAPTURE c"
  std::istringstream line(*peer.wait_for_line("FRAMES 20 ", 1s));
  std::string word;
  std::uint64_t stamped = 0, packets = 0, capture = 0;
  line >> word >> stamped >> word >> packets >> word >> capture;
  EXPECT_GT(stamped, 0U) << peer.output();
  EXPECT_GE(capture, first_capture);

  // Messages arrive on another thread while the test waits. Both vectors grow together under the
  // lock, so one index means the same message in each.
  std::mutex m;
  std::vector<std::string> echoes;
  std::vector<bool> texts;
  (*dc)->on_message([&](DataChannelMessage msg) {
    std::lock_guard lock(m);
    echoes.emplace_back(msg.data.begin(), msg.data.end());
    texts.push_back(msg.is_text);
  });
  // A connected peer connection does not mean an open channel yet, and a send before that is
  // refused.
  ASSERT_TRUE(eventually([&] { return (*dc)->ready_state() == DataChannelState::Open; }));
  ASSERT_TRUE(io.run((*dc)->send_text("ping 1")).ok());
  ASSERT_TRUE(io.run((*dc)->send(std::vector<std::uint8_t>{'p', 'i', 'n', 'g', ' ', '2'})).ok());
  // The peer answers this one with an empty binary and an empty text message first.
  ASSERT_TRUE(io.run((*dc)->send_text("empties")).ok());
  // Five messages: one echo for each ping, then two empty ones and an echo for the last send.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return echoes.size() == 5;
  })) << peer.output();
  const std::vector<std::string> expected = {"echo:ping 1", "echo:ping 2", "", "", "echo:empties"};
  EXPECT_EQ(echoes, expected);
  // The echo of the binary ping comes back as text. Only these flags tell the two empty messages
  // apart.
  EXPECT_EQ(texts, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_NE(peer.output().find("DC ping 1"), std::string::npos);
  io.run(pc->close());
  peer.stop();
}

}  // namespace
}  // namespace teleop::engine::testing
