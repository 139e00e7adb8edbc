// A scriptable fake of the WebRTC engine interfaces for room client tests: a factory,
// peer connections, data channels, RTP senders and local and remote tracks. Every call is
// recorded; tests script results before the call (an SDP text, an error) and fire the
// engine's callbacks (tracks, state changes, channel open/close/message) from their own
// thread, as the engine would from its threads.
//
//   auto engine = std::make_shared<fake::Factory>();
//   engine->fail_next(engine::WebRtcError::rtc("no ICE agent"));
//   ... client joins ...
//   auto pc = engine->connection(0);
//   pc->fire_track(fake::remote_track("video"), {"stream-1"});
//   EXPECT_EQ(pc->calls().count("set_remote_description"), 1u);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/data_channel.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/peer_connection.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "engine/api/remote_track.hpp"
#include "engine/api/rtp_sender.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::room::fake {

using engine::WebRtcError;

// The names of the calls an object received, in order, each with a detail text.
class CallLog {
 public:
  // Locks because the client may log calls from its own threads while the test thread reads them.
  void add(std::string name, std::string detail = {}) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(name), std::move(detail));
  }
  // Returns a copy made under the lock, so calls logged later do not change it.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // Gives 0 for a name that was never logged. Failed calls count too where the fake logs before it
  // looks at its script.
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const auto& c) { return c.first == name; }));
  }
  // The detail of the n-th call of that name.
  std::optional<std::string> detail(const std::string& name, std::size_t n = 0) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls_) {
      // The && lets n go down only on a matching name. With send "3", close, send "5" and n = 1,
      // the first send lowers n to 0, close is skipped, and the second send returns "5". A call
      // logged without detail gives an empty string, while a missing call gives nullopt.
      if (c.first == name && n-- == 0) return c.second;
    }
    return std::nullopt;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Results scripted for a named operation, taken one per call; without a script the
// operation succeeds with its default.
template <class T>
class Script {
 public:
  // Results queue up: two pushes script the next two calls, in that order.
  void push(Result<T, WebRtcError> r) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(r));
  }
  // The outer optional says whether anything was scripted, the inner Result whether it is a
  // success or an error. On nullopt the caller goes on with its default behaviour.
  std::optional<Result<T, WebRtcError>> take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::deque<Result<T, WebRtcError>> queue_;
};

// Fixed values only. Nothing changes after construction, so the getters need no lock.
class LocalTrack final : public engine::LocalTrack {
 public:
  LocalTrack(std::string id, std::string stream_id, engine::MediaKind kind)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind) {}
  std::string id() const override { return id_; }
  std::string stream_id() const override { return stream_id_; }
  engine::MediaKind kind() const override { return kind_; }
  engine::AnyRef as_any() override { return engine::AnyRef(this); }

 private:
  std::string id_, stream_id_;
  engine::MediaKind kind_;
};

// Like LocalTrack, but with a debug text that carries the id, such as
// "FakeRemoteTrack(remote-track)".
class RemoteTrack final : public engine::RemoteTrack {
 public:
  RemoteTrack(std::string id, std::string stream_id, engine::MediaKind kind)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind) {}
  std::string debug_format() const override { return "FakeRemoteTrack(" + id_ + ")"; }
  std::string id() const override { return id_; }
  std::string stream_id() const override { return stream_id_; }
  engine::MediaKind kind() const override { return kind_; }
  engine::AnyRef as_any() override { return engine::AnyRef(this); }

 private:
  std::string id_, stream_id_;
  engine::MediaKind kind_;
};

// Only the exact string "audio" makes an audio track; every other kind gives video.
inline std::shared_ptr<RemoteTrack> remote_track(const std::string& kind,
                                                 std::string id = "remote-track",
                                                 std::string stream_id = "remote-stream") {
  return std::make_shared<RemoteTrack>(
      std::move(id), std::move(stream_id),
      kind == "audio" ? engine::MediaKind::Audio : engine::MediaKind::Video);
}
// Follows the same kind rule as remote_track. The id given here is what add_track and add_encoding
// log as their detail.
inline std::shared_ptr<LocalTrack> local_track(const std::string& kind,
                                               std::string id = "local-track",
                                               std::string stream_id = "local-stream") {
  return std::make_shared<LocalTrack>(
      std::move(id), std::move(stream_id),
      kind == "audio" ? engine::MediaKind::Audio : engine::MediaKind::Video);
}

// Stands for one sender made by PeerConnection::add_track. It keeps the tracks added as further
// encodings, and tests reach it through senders().
class RtpSender final : public engine::RtpSender {
 public:
  explicit RtpSender(engine::MediaKind kind) : kind_(kind) {}
  std::optional<engine::AnyRef> transport() const override { return std::nullopt; }
  engine::MediaKind kind() const override { return kind_; }
  engine::Async<Result<Unit, WebRtcError>> add_encoding(
      std::shared_ptr<engine::LocalTrack> track) override {
    // A null track is accepted and logged with an empty detail.
    calls.add("add_encoding", track ? track->id() : "");
    // A scripted result, success or error, returns before the track is stored, so encoding_count()
    // grows only on unscripted calls.
    if (auto scripted = add_encoding_results.take()) co_return std::move(*scripted);
    std::lock_guard lock(mutex_);
    encodings_.push_back(std::move(track));
    co_return ok_unit;
  }
  engine::Async<std::size_t> encoding_count() override {
    std::lock_guard lock(mutex_);
    // The 1 stands for the track the sender was created with, which is not in encodings_. After
    // two stored add_encoding calls the answer is 3.
    co_return 1 + encodings_.size();
  }

  CallLog calls;
  Script<Unit> add_encoding_results;

 private:
  engine::MediaKind kind_;
  std::mutex mutex_;
  // Shared ownership keeps the added tracks alive as long as the sender.
  std::vector<std::shared_ptr<engine::LocalTrack>> encodings_;
};

// Starts in Connecting and changes state only through set_state, fire_open and fire_close. Sending
// does not look at the state, so a test can collect payloads without opening the channel first.
class DataChannel final : public engine::DataChannel {
 public:
  DataChannel(std::string label, std::optional<engine::DataChannelInit> init)
      : label_(std::move(label)), init_(std::move(init)) {}

  std::string label() const override { return label_; }
  engine::DataChannelState ready_state() const override { return state_.load(); }
  engine::Async<Result<Unit, WebRtcError>> send(std::vector<std::uint8_t> data) override {
    calls.add("send", std::to_string(data.size()));
    // The call is already logged here, but a scripted result returns before the payload is stored.
    // So calls counts attempts, while sent() holds just the payloads of unscripted sends.
    if (auto scripted = send_results.take()) co_return std::move(*scripted);
    // No co_await follows the lock, so the guard is released on the thread that took it.
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(data), false});
    co_return ok_unit;
  }
  // Only when sends_at_once is set; the default engine answers none.
  std::optional<Result<Unit, WebRtcError>> send_now(std::span<const std::uint8_t> data) override {
    // Returns before logging, so a channel that does not send at once shows no "send_now" entry.
    if (!sends_at_once) return std::nullopt;
    calls.add("send_now", std::to_string(data.size()));
    // send, send_now and send_text share one script, so a pushed failure goes to whichever of them
    // is called first.
    if (auto scripted = send_results.take()) return std::move(*scripted);
    std::lock_guard lock(mutex_);
    // The span only borrows the caller's bytes, so they are copied before the call returns.
    sent_.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), false});
    return ok_unit;
  }
  engine::Async<Result<Unit, WebRtcError>> send_text(std::string text) override {
    // The detail is the length in bytes, which for non-ASCII text is more than the number of
    // characters.
    calls.add("send_text", std::to_string(text.size()));
    if (auto scripted = send_results.take()) co_return std::move(*scripted);
    std::lock_guard lock(mutex_);
    sent_.push_back({std::vector<std::uint8_t>(text.begin(), text.end()), true});
    co_return ok_unit;
  }
  // There is one slot per hook, so a second callback replaces the first. The installation is
  // logged too, which lets a test check that the client subscribed.
  void on_message(engine::DataChannelMessageCallback callback) override {
    calls.add("on_message");
    std::lock_guard lock(mutex_);
    on_message_ = std::move(callback);
  }
  void on_open(engine::DataChannelEventCallback callback) override {
    calls.add("on_open");
    std::lock_guard lock(mutex_);
    on_open_ = std::move(callback);
  }
  void on_close(engine::DataChannelEventCallback callback) override {
    calls.add("on_close");
    std::lock_guard lock(mutex_);
    on_close_ = std::move(callback);
  }
  // Only recorded: the state stays as it was and the close hook does not run. A test that wants
  // the engine's reaction calls fire_close itself.
  engine::Async<void> close() override {
    calls.add("close");
    co_return;
  }
  // Records the wait it was given (in ms) as the call's detail.
  engine::Async<void> close_within(std::chrono::milliseconds wait) override {
    // Returns at once whatever the wait, so a test with a long close wait does not slow down.
    calls.add("close_within", std::to_string(wait.count()));
    co_return;
  }

  // Test side.
  const std::optional<engine::DataChannelInit>& init() const { return init_; }
  // A copy taken under the lock, so a test can poll it while another thread is sending.
  std::vector<engine::DataChannelMessage> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Changes what ready_state() reports without running a hook, and is the way to reach states such
  // as Closing that have no fire method.
  void set_state(engine::DataChannelState state) { state_ = state; }
  // The state is set before the hook runs, so a hook that reads ready_state() already sees Open.
  void fire_open() {
    state_ = engine::DataChannelState::Open;
    // The hook is copied under the lock and called after its release. It may call back into the
    // channel, for example to send, and that would deadlock on the same mutex if it were still
    // held.
    auto hook = copy(on_open_);
    if (hook) hook();
  }
  // Same order as fire_open. The hook stays installed, so firing twice runs it twice.
  void fire_close() {
    state_ = engine::DataChannelState::Closed;
    auto hook = copy(on_close_);
    if (hook) hook();
  }
  // Delivers in whatever state the channel is, and drops the message without notice when no hook
  // is installed.
  void fire_message(std::vector<std::uint8_t> data, bool is_text = false) {
    auto hook = copy(on_message_);
    if (hook) hook(engine::DataChannelMessage{std::move(data), is_text});
  }

  // CallLog and Script lock for themselves, so they are used without holding mutex_.
  CallLog calls;
  Script<Unit> send_results;
  // Atomic because a test may set it while a sending thread reads it.
  std::atomic<bool> sends_at_once{false};

 private:
  // The argument is only a reference to the member. The callback itself is read when the return
  // value is built, which happens while the lock is still held.
  template <class F>
  F copy(const F& f) const {
    std::lock_guard lock(mutex_);
    return f;
  }

  std::string label_;
  std::optional<engine::DataChannelInit> init_;
  // Atomic rather than under mutex_, so ready_state() can be read without the lock, even from
  // inside a hook.
  std::atomic<engine::DataChannelState> state_{engine::DataChannelState::Connecting};
  mutable std::mutex mutex_;
  std::vector<engine::DataChannelMessage> sent_;
  engine::DataChannelMessageCallback on_message_;
  engine::DataChannelEventCallback on_open_;
  engine::DataChannelEventCallback on_close_;
};

// A minimal SDP the fake hands out when no text is scripted: one fingerprint, one
// application section.
inline constexpr const char* kDefaultFakeSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

// Accepts each description without parsing it and keeps the senders and channels it makes, so
// tests can inspect them. The connection state starts at New and moves only through close and
// fire_connection_state; a successful offer and answer exchange does not change it.
class PeerConnection final : public engine::PeerConnection {
 public:
  explicit PeerConnection(engine::PeerConnectionConfig config, std::string id)
      : config_(std::move(config)), id_(std::move(id)) {}

  std::string id() const override { return id_; }
  engine::Async<Result<std::string, WebRtcError>> create_offer() override {
    calls.add("create_offer");
    // A pushed string replaces the default SDP for one call, and a pushed error makes that call
    // fail.
    if (auto scripted = offers.take()) co_return std::move(*scripted);
    co_return std::string(kDefaultFakeSdp);
  }
  engine::Async<Result<std::string, WebRtcError>> create_answer() override {
    calls.add("create_answer");
    if (auto scripted = answers.take()) co_return std::move(*scripted);
    co_return std::string(kDefaultFakeSdp);
  }
  engine::Async<Result<Unit, WebRtcError>> set_local_description(
      engine::SessionDescription description) override {
    // The detail is the SDP text alone, so a test can compare what was applied; the type of the
    // description is not recorded.
    calls.add("set_local_description", description.sdp);
    if (auto scripted = set_local_results.take()) co_return std::move(*scripted);
    co_return ok_unit;
  }
  engine::Async<Result<Unit, WebRtcError>> set_remote_description(
      engine::SessionDescription description) override {
    // Logged before the script is read, so the count includes attempts that fail.
    calls.add("set_remote_description", description.sdp);
    if (auto scripted = set_remote_results.take()) co_return std::move(*scripted);
    co_return ok_unit;
  }
  engine::Async<Result<std::shared_ptr<engine::RtpSender>, WebRtcError>> add_track(
      std::shared_ptr<engine::LocalTrack> track, std::vector<std::string> stream_ids) override {
    calls.add("add_track", track ? track->id() : "");
    (void)stream_ids;
    // A Script<Unit> cannot carry a sender, so only an error ends the call here; a scripted
    // success is taken and the normal path goes on. The first test asks whether there is a script,
    // the second whether it failed.
    if (auto scripted = add_track_errors.take(); scripted && !*scripted) {
      co_return err(scripted->error());
    }
    // A null track still yields a sender, with Video as its kind.
    auto sender = std::make_shared<RtpSender>(track ? track->kind() : engine::MediaKind::Video);
    std::lock_guard lock(mutex_);
    // The list keeps the concrete fake type, so tests can script the very object that the client
    // holds through the engine interface.
    senders_.push_back(sender);
    co_return std::shared_ptr<engine::RtpSender>(sender);
  }
  engine::Async<Result<std::shared_ptr<engine::DataChannel>, WebRtcError>> create_data_channel(
      std::string label, std::optional<engine::DataChannelInit> init) override {
    calls.add("create_data_channel", label);
    // Works like add_track: an error returns before a channel is made, so data_channels() gains no
    // entry although the call is logged.
    if (auto scripted = data_channel_errors.take(); scripted && !*scripted) {
      co_return err(scripted->error());
    }
    auto channel = std::make_shared<DataChannel>(std::move(label), std::move(init));
    std::lock_guard lock(mutex_);
    // Appended in creation order, which is what tests rely on when they take index 0 for the first
    // channel the client made.
    channels_.push_back(channel);
    co_return std::shared_ptr<engine::DataChannel>(channel);
  }
  // Every candidate is accepted, and only its candidate string is recorded.
  engine::Async<Result<Unit, WebRtcError>> add_ice_candidate(engine::IceCandidate c) override {
    calls.add("add_ice_candidate", c.candidate);
    co_return ok_unit;
  }

  void on_ice_candidate(engine::IceCandidateCallback callback) override {
    calls.add("on_ice_candidate");
    std::lock_guard lock(mutex_);
    on_ice_candidate_ = std::move(callback);
  }
  void on_track(engine::TrackCallback callback) override {
    calls.add("on_track");
    std::lock_guard lock(mutex_);
    on_track_ = std::move(callback);
  }
  void on_data_channel(engine::DataChannelCallback callback) override {
    calls.add("on_data_channel");
    std::lock_guard lock(mutex_);
    on_data_channel_ = std::move(callback);
  }
  void on_connection_state_change(engine::ConnectionStateCallback callback) override {
    calls.add("on_connection_state_change");
    std::lock_guard lock(mutex_);
    on_connection_state_ = std::move(callback);
  }
  void on_ice_connection_state_change(engine::IceConnectionStateCallback callback) override {
    calls.add("on_ice_connection_state_change");
    std::lock_guard lock(mutex_);
    on_ice_state_ = std::move(callback);
  }

  // Returns the list given to set_transceivers, empty by default. Adding a track does not add an
  // entry here.
  engine::Async<std::vector<engine::TransceiverInfo>> get_transceivers() override {
    calls.add("get_transceivers");
    std::lock_guard lock(mutex_);
    co_return transceivers_;
  }
  engine::Async<std::shared_ptr<engine::RemoteTrack>> get_receiver_track_by_mid(
      std::string mid) override {
    calls.add("get_receiver_track_by_mid", mid);
    std::lock_guard lock(mutex_);
    auto it = tracks_by_mid_.find(mid);
    // An unknown mid gives a null pointer, not an error.
    co_return it == tracks_by_mid_.end() ? nullptr : it->second;
  }
  engine::AnyRef as_any() override { return engine::AnyRef(this); }
  engine::PeerConnectionState connection_state() const override { return state_.load(); }
  engine::IceConnectionState ice_connection_state() const override { return ice_state_.load(); }
  // Sets the state without running the connection state hook. A repeated close is logged again, so
  // tests can tell one close from two.
  engine::Async<void> close() override {
    calls.add("close");
    state_ = engine::PeerConnectionState::Closed;
    co_return;
  }
  engine::Async<Result<engine::StatsSummary, WebRtcError>> get_stats() override {
    calls.add("get_stats");
    if (auto scripted = stats.take()) co_return std::move(*scripted);
    co_return engine::StatsSummary{};
  }
  engine::Async<Result<std::vector<engine::TrackStatsEntry>, WebRtcError>> get_track_stats()
      override {
    calls.add("get_track_stats");
    co_return std::vector<engine::TrackStatsEntry>{};
  }

  // Test side.
  const engine::PeerConnectionConfig& config() const { return config_; }
  // Copies the list but not the channels: the pointers lead to the same objects the client uses.
  std::vector<std::shared_ptr<DataChannel>> data_channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }
  std::vector<std::shared_ptr<RtpSender>> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }
  void set_transceivers(std::vector<engine::TransceiverInfo> list) {
    std::lock_guard lock(mutex_);
    transceivers_ = std::move(list);
  }
  // A later call for the same mid replaces the track. Storing null reads the same as an unknown
  // mid.
  void set_track_for_mid(std::string mid, std::shared_ptr<engine::RemoteTrack> track) {
    std::lock_guard lock(mutex_);
    tracks_by_mid_[std::move(mid)] = std::move(track);
  }
  // Fire a hook as the engine would; false when none is installed.
  bool fire_track(std::shared_ptr<engine::RemoteTrack> track, std::vector<std::string> stream_ids) {
    // Copied first and called without the lock, because the hook may ask this connection for
    // transceivers or tracks, which take the same mutex.
    auto hook = copy(on_track_);
    if (!hook) return false;
    hook(std::move(track), std::move(stream_ids));
    return true;
  }
  bool fire_connection_state(engine::PeerConnectionState state) {
    // The state changes before the hook runs, and also when none is installed and the result is
    // false.
    state_ = state;
    auto hook = copy(on_connection_state_);
    if (!hook) return false;
    hook(state);
    return true;
  }
  bool fire_ice_state(engine::IceConnectionState state) {
    // Kept apart from the connection state: firing one leaves the other as it was.
    ice_state_ = state;
    auto hook = copy(on_ice_state_);
    if (!hook) return false;
    hook(state);
    return true;
  }
  bool fire_data_channel(std::shared_ptr<engine::DataChannel> channel) {
    // The offered channel is not added to channels_, so data_channels() lists only those made
    // through create_data_channel.
    auto hook = copy(on_data_channel_);
    if (!hook) return false;
    hook(std::move(channel));
    return true;
  }

  CallLog calls;
  Script<std::string> offers;
  Script<std::string> answers;
  Script<Unit> set_local_results;
  Script<Unit> set_remote_results;
  Script<Unit> add_track_errors;     // only errors are used
  Script<Unit> data_channel_errors;  // only errors are used
  Script<engine::StatsSummary> stats;

 private:
  template <class F>
  F copy(const F& f) const {
    std::lock_guard lock(mutex_);
    return f;
  }

  engine::PeerConnectionConfig config_;
  std::string id_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<RtpSender>> senders_;
  std::vector<engine::TransceiverInfo> transceivers_;
  std::map<std::string, std::shared_ptr<engine::RemoteTrack>> tracks_by_mid_;
  std::atomic<engine::PeerConnectionState> state_{engine::PeerConnectionState::New};
  std::atomic<engine::IceConnectionState> ice_state_{engine::IceConnectionState::New};
  engine::IceCandidateCallback on_ice_candidate_;
  engine::TrackCallback on_track_;
  engine::DataChannelCallback on_data_channel_;
  engine::ConnectionStateCallback on_connection_state_;
  engine::IceConnectionStateCallback on_ice_state_;
};

// Hands the client fake connections and keeps each one, so a test can reach by index what the
// client made inside its own code.
class Factory final : public engine::PeerConnectionFactory {
 public:
  engine::Async<Result<std::shared_ptr<engine::PeerConnection>, WebRtcError>>
  create_peer_connection(engine::PeerConnectionConfig config) override {
    // The detail is the number of ICE servers, read here because config is moved into the
    // connection below.
    calls.add("create_peer_connection", std::to_string(config.ice_servers.size()));
    // A scripted failure adds nothing to made_, so indexes and ids count only the connections that
    // were really made.
    if (auto scripted = errors_.take(); scripted && !*scripted) co_return err(scripted->error());
    std::lock_guard lock(mutex_);
    // The id uses the number made so far: the first is "fake-pc-0" and matches connection(0).
    auto pc = std::make_shared<PeerConnection>(std::move(config),
                                               "fake-pc-" + std::to_string(made_.size()));
    made_.push_back(pc);
    co_return std::shared_ptr<engine::PeerConnection>(pc);
  }
  // Empty until a test calls set_native_capabilities.
  std::optional<engine::RtpCapabilities> rtp_capabilities() const override {
    std::lock_guard lock(mutex_);
    return native_;
  }
  engine::CodecPreferences codec_preferences() const override { return {}; }

  // Test side.
  void fail_next(WebRtcError error) { errors_.push(err(std::move(error))); }
  void set_native_capabilities(std::optional<engine::RtpCapabilities> caps) {
    std::lock_guard lock(mutex_);
    native_ = std::move(caps);
  }
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
  }
  // The n-th peer connection made (null when there is none).
  std::shared_ptr<PeerConnection> connection(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return n < made_.size() ? made_[n] : nullptr;
  }

  CallLog calls;

 private:
  mutable std::mutex mutex_;
  // Each fail_next adds one entry, so two calls make the next two creations fail.
  Script<Unit> errors_;
  // Shared ownership keeps a connection readable after the client has let go of it, for example to
  // count its close calls.
  std::vector<std::shared_ptr<PeerConnection>> made_;
  std::optional<engine::RtpCapabilities> native_;
};

}  // namespace teleop::room::fake
