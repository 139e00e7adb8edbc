// The engine interfaces' own behaviour: display texts, debug names, the two interface
// defaults and the typed accessor behind as_any.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/api/any_ref.hpp"
#include "engine/api/data_channel.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "engine/api/states.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {
namespace {

namespace net = boost::asio;

// Runs one coroutine to its end on a private io_context in the calling thread and returns its
// value. The inner coroutine takes the task by value, so its frame owns it, and writes the result
// through a reference to out, which outlives io.run(). The optional spares T a default
// constructor.
template <class T>
T run(Async<T> task) {
  net::io_context io;
  std::optional<T> out;
  auto body = [](Async<T> t, std::optional<T>& o) -> Async<void> {
    o.emplace(co_await std::move(t));
  };
  // Rethrowing here sends a task's exception out of io.run() to the caller, so the empty optional
  // below is not dereferenced after a failure.
  net::co_spawn(io, body(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// With no value to carry back, the task is spawned directly, without the wrapping coroutine of the
// template. Exceptions reach the caller the same way.
void run(Async<void> task) {
  net::io_context io;
  net::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(WebRtcErrorTest, DisplayIsPrefixAndText) {
  struct Case {
    WebRtcError error;
    int value;
    const char* display;
  };
  // The number pins the value of each kind as well as its text. The kind with value 6 adds no
  // prefix, and an empty detail still keeps the prefix with its trailing space, as in the last
  // row.
  const Case cases[] = {
      {WebRtcError::rtc("closed"), 0, "RTC error: closed"},
      {WebRtcError::sdp("bad line"), 1, "SDP error: bad line"},
      {WebRtcError::ice("gathering"), 2, "ICE error: gathering"},
      {WebRtcError::data_channel("not open"), 3, "Data channel error: not open"},
      {WebRtcError::type_mismatch("x"), 4, "Type mismatch: x"},
      {WebRtcError::not_supported("y"), 5, "Not supported: y"},
      {WebRtcError::other("plain"), 6, "plain"},
      {WebRtcError::rtc(""), 0, "RTC error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(static_cast<int>(c.error.kind), c.value) << c.display;
  }
}

TEST(EngineStatesTest, PeerConnectionStateDisplay) {
  const std::pair<PeerConnectionState, const char*> cases[] = {
      {PeerConnectionState::New, "new"},
      {PeerConnectionState::Connecting, "connecting"},
      {PeerConnectionState::Connected, "connected"},
      {PeerConnectionState::Disconnected, "disconnected"},
      {PeerConnectionState::Failed, "failed"},
      {PeerConnectionState::Closed, "closed"},
      {PeerConnectionState::Unspecified, "unspecified"},
  };
  // The counter rises by one per row, so the table must stay in the order of the enumerators'
  // values: New is 0 and Unspecified is 6. Reordering the enum fails here even if the texts still
  // match.
  int value = 0;
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(display(state), text);
    EXPECT_EQ(static_cast<int>(state), value++) << text;
  }
}

TEST(EngineStatesTest, IceConnectionStateDisplayWithFailedBeforeDisconnected) {
  const std::pair<IceConnectionState, const char*> cases[] = {
      {IceConnectionState::New, "new"},
      {IceConnectionState::Checking, "checking"},
      {IceConnectionState::Connected, "connected"},
      {IceConnectionState::Completed, "completed"},
      {IceConnectionState::Failed, "failed"},
      {IceConnectionState::Disconnected, "disconnected"},
      {IceConnectionState::Closed, "closed"},
      {IceConnectionState::Unspecified, "unspecified"},
  };
  // In this enum Failed is 4 and Disconnected is 5, while PeerConnectionState has Disconnected at
  // 3 and Failed at 4. A number from one enum must therefore not be cast to the other.
  int value = 0;
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(display(state), text);
    EXPECT_EQ(static_cast<int>(state), value++) << text;
  }
}

TEST(EngineStatesTest, DebugNamesAndMediaKind) {
  EXPECT_EQ(debug_name(TransceiverDirection::Sendrecv), "Sendrecv");
  EXPECT_EQ(debug_name(TransceiverDirection::Sendonly), "Sendonly");
  EXPECT_EQ(debug_name(TransceiverDirection::Recvonly), "Recvonly");
  EXPECT_EQ(debug_name(TransceiverDirection::Inactive), "Inactive");
  EXPECT_EQ(debug_name(TransceiverDirection::Unspecified), "Unspecified");
  // The value is pinned beside the name, because the name checks alone would still pass if the
  // enumerators were renumbered.
  EXPECT_EQ(static_cast<int>(TransceiverDirection::Unspecified), 4);
  EXPECT_EQ(debug_name(DataChannelState::Connecting), "Connecting");
  EXPECT_EQ(debug_name(DataChannelState::Open), "Open");
  EXPECT_EQ(debug_name(DataChannelState::Closing), "Closing");
  EXPECT_EQ(debug_name(DataChannelState::Closed), "Closed");
  EXPECT_EQ(display(MediaKind::Audio), "audio");
  EXPECT_EQ(display(MediaKind::Video), "video");
  // Any value but 0 displays as video.
  EXPECT_EQ(display(static_cast<MediaKind>(7)), "video");
  EXPECT_EQ(debug_name(MediaKind::Audio), "Audio");
  EXPECT_EQ(debug_name(MediaKind::Video), "Video");
}

// Has no relation to Mine and serves only as the wrong type to ask for.
struct Foreign {};
struct Mine {
  int value = 5;
};

TEST(AnyRefTest, AnswersOnlyForTheExactType) {
  Mine mine;
  AnyRef ref(&mine);
  ASSERT_NE(ref.get<Mine>(), nullptr);
  EXPECT_EQ(ref.get<Mine>()->value, 5);
  EXPECT_EQ(ref.get<Foreign>(), nullptr);
  // A default AnyRef holds nothing, so it is empty and matches no type asked of it here. A null
  // pointer of the right type also yields null from get, so callers have to test the result even
  // when they know the type.
  EXPECT_FALSE(AnyRef().is<Mine>());
  EXPECT_TRUE(AnyRef().empty());
  EXPECT_EQ(AnyRef(static_cast<Mine*>(nullptr)).get<Mine>(), nullptr);
}

// The smallest implementations that take the interface defaults.
class BareChannel : public DataChannel {
 public:
  std::string label() const override { return "bare"; }
  DataChannelState ready_state() const override { return DataChannelState::Open; }
  // Both send methods drop their payload and report success at once, without suspending on
  // anything.
  Async<Result<Unit, WebRtcError>> send(std::vector<std::uint8_t>) override { co_return ok_unit; }
  Async<Result<Unit, WebRtcError>> send_text(std::string) override { co_return ok_unit; }
  void on_message(DataChannelMessageCallback) override {}
  void on_open(DataChannelEventCallback) override {}
  void on_close(DataChannelEventCallback) override {}
};

// BareChannel does not override close(), so this call reaches the interface's own coroutine. That
// it finishes under run() shows the default needs no help from the implementation.
TEST(InterfaceDefaultsTest, DataChannelCloseDoesNothing) {
  BareChannel channel;
  run(channel.close());
  EXPECT_EQ(channel.ready_state(), DataChannelState::Open);
}

// Leaves add_transceiver_send to the interface and fills in the rest with fixed answers, enough to
// create an object. Callbacks handed to the on_ methods are dropped, so none of them is ever
// called.
class BarePeer : public PeerConnection {
 public:
  std::string id() const override { return "bare"; }
  Async<Result<std::string, WebRtcError>> create_offer() override { co_return std::string(); }
  Async<Result<std::string, WebRtcError>> create_answer() override { co_return std::string(); }
  Async<Result<Unit, WebRtcError>> set_local_description(SessionDescription) override {
    co_return ok_unit;
  }
  Async<Result<Unit, WebRtcError>> set_remote_description(SessionDescription) override {
    co_return ok_unit;
  }
  Async<Result<std::shared_ptr<RtpSender>, WebRtcError>> add_track(
      std::shared_ptr<LocalTrack>, std::vector<std::string>) override {
    // If the default ever fell back on add_track, this failure would come through with another
    // kind and detail than the NotSupported the test below expects.
    co_return err(WebRtcError::other("unused"));
  }
  Async<Result<std::shared_ptr<DataChannel>, WebRtcError>> create_data_channel(
      std::string, std::optional<DataChannelInit>) override {
    co_return err(WebRtcError::other("unused"));
  }
  Async<Result<Unit, WebRtcError>> add_ice_candidate(IceCandidate) override { co_return ok_unit; }
  void on_ice_candidate(IceCandidateCallback) override {}
  void on_track(TrackCallback) override {}
  void on_data_channel(DataChannelCallback) override {}
  void on_connection_state_change(ConnectionStateCallback) override {}
  void on_ice_connection_state_change(IceConnectionStateCallback) override {}
  Async<std::vector<TransceiverInfo>> get_transceivers() override {
    co_return std::vector<TransceiverInfo>{};
  }
  Async<std::shared_ptr<RemoteTrack>> get_receiver_track_by_mid(std::string) override {
    co_return nullptr;
  }
  AnyRef as_any() override { return AnyRef(this); }
  PeerConnectionState connection_state() const override { return PeerConnectionState::New; }
  IceConnectionState ice_connection_state() const override { return IceConnectionState::New; }
  Async<void> close() override { co_return; }
  Async<Result<StatsSummary, WebRtcError>> get_stats() override { co_return StatsSummary{}; }
  Async<Result<std::vector<TrackStatsEntry>, WebRtcError>> get_track_stats() override {
    co_return std::vector<TrackStatsEntry>{};
  }
};

// Exists to be handed over as an argument; its ids are arbitrary.
class BareTrack : public LocalTrack {
 public:
  std::string id() const override { return "t"; }
  std::string stream_id() const override { return "s"; }
  MediaKind kind() const override { return MediaKind::Video; }
  AnyRef as_any() override { return AnyRef(this); }
};

TEST(InterfaceDefaultsTest, AddTransceiverSendIsNotSupportedForAnyInput) {
  BarePeer peer;
  auto track = std::make_shared<BareTrack>();
  // One call passes no encodings and the other passes one, so the refusal is shown not to depend
  // on the list.
  const std::vector<std::vector<SendEncoding>> encodings = {{}, {SendEncoding{"h", 1, 1.0, true}}};
  for (const auto& e : encodings) {
    // The track goes in as a copy of the shared_ptr, which raises its count during the call. run()
    // returns after the coroutine has finished, so the count checked after the loop covers both
    // calls.
    auto result = run(peer.add_transceiver_send(track, {"a", "b"}, e));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WebRtcError::Kind::NotSupported);
    EXPECT_EQ(result.error().detail, "add_transceiver_send not implemented by this adapter");
    // detail holds the bare text, and message() puts the kind's prefix in front of it, as in the
    // display table above.
    EXPECT_EQ(result.error().message(),
              "Not supported: add_transceiver_send not implemented by this adapter");
  }
  // The default released its reference to the track.
  EXPECT_EQ(track.use_count(), 1);
}

}  // namespace
}  // namespace teleop::engine
