// A room session without a room: records what the transport asks, answers as a test says,
// and lets the test raise the room's events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/codec_track.hpp"
#include "engine/rtp/rtp_packet.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop::testing {

// RTP packets handed over by a test (or by a fake producer), read by a transport task.
class FakeRtpSource final : public RtpSource {
 public:
  // Capacity 1 is enough because the signal carries no data: it only says that the queue or the
  // end flag changed, and the reader rechecks both after waking.
  explicit FakeRtpSource(boost::asio::any_io_executor executor) : signal_(executor, 1) {}

  // The packet is queued before the signal goes out, so a woken reader finds it. The result of
  // try_send is ignored: if the channel is full, a wakeup is already pending and one pass of the
  // reader covers both changes.
  void push(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      packets_.push_back(std::move(packet));
    }
    (void)signal_.try_send(boost::system::error_code{});
  }
  // The track ends once the packets handed over so far are read.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    (void)signal_.try_send(boost::system::error_code{});
  }
  // Closing does not discard packets: those already queued are still read before the track reports
  // its end.
  void close() override { end(); }
  std::size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Yields packets in push order, then nullopt once ended. The queue is checked before the end
  // flag, so push(a), push(b), end() gives a, b, nullopt. The lock is confined to the inner block
  // and is released before the wait, which lets push() and end() run meanwhile.
  RoomTask<std::optional<std::vector<std::uint8_t>>> read_rtp() override {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (!packets_.empty()) {
          auto p = std::move(packets_.front());
          packets_.pop_front();
          ++reads_;
          co_return p;
        }
        if (ended_) co_return std::nullopt;
      }
      boost::system::error_code ec;
      // A signal can outlive the packet it announced, when that packet was taken without waiting.
      // The wait then returns at once, the loop finds nothing new and waits again.
      co_await signal_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> packets_;
  bool ended_ = false;
  std::size_t reads_ = 0;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// One publish as the transport requested it; it is both the input to the test's answer and delay
// callbacks and the record kept in publishes.
struct PublishCall {
  std::string topic;
  std::string text;
  std::optional<Json> options;
};

class FakeSession final : public RoomSession {
 public:
  explicit FakeSession(RoomRuntime& runtime, std::string local_id = "me-1")
      : runtime_(runtime), local_id_(std::move(local_id)) {}

  // --- what the test sets -------------------------------------------------------------
  SdkStatus join_result = ok_unit;
  std::chrono::milliseconds join_delay{0};
  // Keyed by topic; a topic with no entry subscribes successfully.
  std::map<std::string, SdkStatus> subscribe_results;
  std::chrono::milliseconds subscribe_delay{0};
  // Answers one publish; by default every publish is taken.
  std::function<SdkStatus(const PublishCall&)> publish_answer;
  // How long the room takes to answer one publish.
  std::function<std::chrono::milliseconds(const PublishCall&)> publish_delay;
  bool permits_produce = true;
  std::string mode = "SEND_AND_RECV";
  std::optional<std::string> produced_id;  // default: "producer-N"
  // Takes precedence over produced_id: when set, no track or app data is recorded, though the call
  // still is.
  std::optional<SdkError> produce_error;
  std::map<std::string, SdkError> close_errors;
  Result<bool, SdkError> keyframe_answer = true;
  StreamStatsGathered stats;
  std::map<int, DataLaneCounters> lanes;

  // --- what the transport did ---------------------------------------------------------
  mutable std::mutex mu;
  // Notified after mu is released, whenever note(), publish() or a keyframe request has added its
  // record.
  std::condition_variable cv;
  // A publish is added here only once it has been answered, so this order can differ from that of
  // outgoing.
  std::vector<std::string> calls;  // in order: "join", "subscribe:{topic}", "publish:{topic}", ...
  std::vector<PublishCall> publishes;
  // What reached the room, in order, as it went out (before any answer): "publish:{text}"
  // and "leave".
  std::vector<std::string> outgoing;
  std::vector<std::pair<std::string, bool>> sent;  // payload, unreliable
  std::vector<Json> produced_app_data;
  std::vector<std::shared_ptr<engine::CodecTrack>> produced_tracks;
  std::vector<std::string> keyframe_requests;
  std::shared_ptr<RoomSessionEvents> events;

  std::vector<std::string> calls_snapshot() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> outgoing_snapshot() const {
    std::lock_guard lock(mu);
    return outgoing;
  }
  std::vector<PublishCall> publishes_snapshot() const {
    std::lock_guard lock(mu);
    return publishes;
  }
  // Hands out a shared copy, so the events object stays alive and can be called without holding
  // mu.
  std::shared_ptr<RoomSessionEvents> listener() const {
    std::lock_guard lock(mu);
    return events;
  }

  // --- RoomSession --------------------------------------------------------------------
  std::string local_id() const override { return local_id_; }
  void set_events(std::shared_ptr<RoomSessionEvents> e) override {
    std::lock_guard lock(mu);
    events = std::move(e);
  }

  // The call is recorded before the delay, so a test can see a join that is still in progress.
  RoomTask<SdkStatus> join() override {
    note("join");
    if (join_delay.count() > 0) co_await room::sleep_for(join_delay);
    co_return join_result;
  }

  RoomTask<SdkStatus> subscribe(std::string topic, TopicKind /*kind*/) override {
    note("subscribe:" + topic);
    if (subscribe_delay.count() > 0) co_await room::sleep_for(subscribe_delay);
    auto it = subscribe_results.find(topic);
    co_return it == subscribe_results.end() ? SdkStatus(ok_unit) : it->second;
  }

  // Records in two stages: outgoing before the delay, calls and publishes after the answer. If A
  // takes 50 ms and B, sent just after it, takes 10 ms, outgoing holds A, B while publishes
  // normally holds B, A. Refused publishes are recorded too.
  RoomTask<SdkStatus> publish(std::string topic, std::string text,
                              std::optional<Json> options) override {
    PublishCall call{topic, std::move(text), std::move(options)};
    {
      std::lock_guard lock(mu);
      outgoing.push_back("publish:" + call.text);
    }
    const auto delay = publish_delay ? publish_delay(call) : std::chrono::milliseconds(0);
    if (delay.count() > 0) co_await room::sleep_for(delay);
    // Runs without mu held, so the test's callback may itself use the snapshot methods.
    SdkStatus answer = publish_answer ? publish_answer(call) : SdkStatus(ok_unit);
    {
      std::lock_guard lock(mu);
      calls.push_back("publish:" + call.topic);
      publishes.push_back(std::move(call));
    }
    cv.notify_all();
    co_return answer;
  }

  // The limit is inclusive and applies to both reliable and unreliable payloads: 15360 bytes are
  // accepted, 15361 return an error and leave no entry in sent.
  SdkStatus send_data(std::string_view payload, bool unreliable) override {
    if (payload.size() > 15360)
      return err(SdkError::make(
          SdkError::Kind::Other,
          fmt::format("data payload {} bytes exceeds {} byte limit", payload.size(), 15360)));
    std::lock_guard lock(mu);
    sent.emplace_back(std::string(payload), unreliable);
    return ok_unit;
  }

  DataLaneCounters data_queue_stats(int lane) const override {
    std::lock_guard lock(mu);
    auto it = lanes.find(lane);
    return it == lanes.end() ? DataLaneCounters{} : it->second;
  }

  RoomTask<bool> mode_permits_produce() override { co_return permits_produce; }
  RoomTask<std::string> mode_name() override { co_return mode; }

  // The lock may span the whole body because nothing here suspends; adding a co_await would mean
  // holding mu across a suspension.
  RoomTask<Result<std::string, SdkError>> produce_video(std::shared_ptr<engine::CodecTrack> track,
                                                        Json app_data) override {
    std::lock_guard lock(mu);
    calls.push_back("produce");
    if (produce_error) co_return err(*produce_error);
    produced_app_data.push_back(std::move(app_data));
    produced_tracks.push_back(std::move(track));
    // The count is taken after the push, so the first default id is "producer-1".
    co_return produced_id ? *produced_id : fmt::format("producer-{}", produced_tracks.size());
  }

  RoomTask<SdkStatus> close_producer(std::string producer_id) override {
    note("close_producer:" + producer_id);
    auto it = close_errors.find(producer_id);
    if (it != close_errors.end()) co_return err(it->second);
    co_return ok_unit;
  }

  RoomTask<Result<bool, SdkError>> request_consumer_keyframe(std::string stream_id) override {
    {
      std::lock_guard lock(mu);
      keyframe_requests.push_back(stream_id);
    }
    cv.notify_all();
    co_return keyframe_answer;
  }

  RoomTask<StreamStatsGathered> gather_stream_stats() override {
    note("stats");
    co_return stats;
  }

  // Both records are written before the event is raised, so a handler that inspects them already
  // sees the leave.
  RoomTask<void> leave() override {
    {
      std::lock_guard lock(mu);
      outgoing.push_back("leave");
    }
    note("leave");
    // The meeting reports the room closed at the end of its leave.
    if (auto e = listener()) e->on_meeting_left();
    co_return;
  }

 private:
  // Must be called without mu held, since it locks that non-recursive mutex itself.
  void note(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }

  RoomRuntime& runtime_;
  std::string local_id_;
};

// A factory that makes one FakeSession and lets the test reach it.
struct FakeRoom {
  // Runs on each new session before the factory returns it, so configured answers are in place
  // before the first request.
  std::function<void(FakeSession&)> setup;
  // Shared with the transport, so the records stay readable after the transport lets go. Another
  // successful factory call replaces it.
  std::shared_ptr<FakeSession> session;
  std::optional<SdkError> refuse;

  // The returned function captures this, so the FakeRoom must stay in place and outlive it.
  RoomSessionFactory factory() {
    return [this](const room::MeetingConfig& config,
                  RoomRuntime& runtime) -> Result<std::shared_ptr<RoomSession>, SdkError> {
      // Stored before the refusal check, so a test can inspect the configuration of a refused
      // attempt as well.
      last_config = config;
      if (refuse) return err(*refuse);
      session = std::make_shared<FakeSession>(runtime);
      if (setup) setup(*session);
      return std::shared_ptr<RoomSession>(session);
    };
  }
  std::optional<room::MeetingConfig> last_config;
};

}  // namespace teleop::testing
