#include "teleop/room/zentrova_transport.hpp"

#include <algorithm>
#include <exception>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/log.hpp"
#include "engine/remote_video.hpp"
#include "room/runtime/runtime_reaper.hpp"
#include "room/tracer/tracer.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/room_camera_writer.hpp"
#include "teleop/room/timed_step.hpp"

namespace teleop {

// What a host reads as a loss that may heal is the lanes' own loss.
static_assert(kDataLanesLost == kLinkLostForNow);

namespace {

constexpr const char* kZentrovaTransportLogTarget = "zentrova_teleop::zentrova_transport";

constexpr std::size_t kCtlIndex = 0;
constexpr std::size_t kRecIndex = 1;
constexpr std::size_t kStatsIndex = 2;

std::string_view topic_name(std::size_t index) noexcept {
  switch (index) {
    case kCtlIndex:
      return kCtlTopic;
    case kRecIndex:
      return kRecTopic;
    default:
      return kStatsTopic;
  }
}

std::string camera_name_for_log(const std::optional<std::string>& label) {
  return label ? *label : std::string("an unnamed camera");
}

std::optional<std::string> app_data_label(const Json& app_data) {
  if (!app_data.is_object()) return std::nullopt;
  return json_string(app_data, "label");
}

TransportError left_the_room() { return TransportError::not_connected(std::string(kLeftTheRoom)); }

// Whether the calling thread must not wait for the room: a worker of a runtime (which the
// wait would need), or an engine thread inside a data-lane message (whose engine the wait
// may need, and whose later messages wait behind it).
bool must_not_wait() { return RoomRuntime::on_runtime_thread() || DeliveryGate::inside_any(); }

// ---------------------------------------------------------------------------------------------
// Topic publishing: one queue per topic, one publish in flight per topic.

// An e-stop the room did not take is the one failed publish its sender must hear of.
void count_estop(TransportShared& shared, const SdkStatus& outcome) {
  if (outcome) {
    shared.estops_confirmed.fetch_add(1);
    return;
  }
  // Logged before it is counted: whoever sees the count finds the error in the log.
  TLOG_ERROR(kZentrovaTransportLogTarget, "the room did not confirm the e-stop: {}",
             outcome.error().message());
  shared.estops_unconfirmed.fetch_add(1);
}

// What a leave left in the queue when its drain time was over: dropped, never published.
void drop_unsent(TransportShared& shared, std::deque<TransportShared::Publish> items,
                 std::string_view topic) {
  std::size_t dropped = 0;
  for (auto& item : items) {
    if (item.reached) {
      item.reached->set_value();
      continue;
    }
    ++dropped;
    if (item.estop)
      count_estop(shared,
                  err(SdkError::make(SdkError::Kind::Other, "left the room before it went out")));
  }
  if (dropped > 0)
    TLOG_DEBUG(kZentrovaTransportLogTarget, "{} publish(es) to {} dropped by the leave", dropped,
               topic);
}

room::Task<void> drain_topic(std::shared_ptr<TransportShared> shared,
                             std::shared_ptr<RoomSession> session, std::size_t index) {
  const std::string topic(topic_name(index));
  while (true) {
    std::deque<TransportShared::Publish> unsent;
    auto next = shared->topics.with(
        [&](TransportShared::Topics& topics) -> std::optional<TransportShared::Publish> {
          TransportShared::TopicQueue& queue = topics[index];
          if (shared->publishing_stopped.load()) {
            unsent = std::exchange(queue.items, {});
            queue.queued_bytes = 0;
          }
          if (queue.items.empty()) {
            queue.draining = false;
            return std::nullopt;
          }
          TransportShared::Publish front = std::move(queue.items.front());
          queue.items.pop_front();
          queue.queued_bytes -= std::min(queue.queued_bytes, front.text.size());
          return front;
        });
    drop_unsent(*shared, std::move(unsent), topic);
    if (!next.ok() || !*next) co_return;
    TransportShared::Publish item = std::move(**next);
    if (item.reached) {
      item.reached->set_value();
      continue;
    }
    SdkStatus outcome = ok_unit;
    try {
      auto answered = co_await room::with_timeout(
          session->publish(topic, std::move(item.text), std::move(item.options)),
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPublishAnswerWait));
      if (answered) {
        outcome = std::move(*answered);
      } else {
        outcome = err(SdkError::timeout(
            fmt::format("no answer from the room within {:.1f}s",
                        std::chrono::duration<double>(kPublishAnswerWait).count())));
      }
    } catch (const std::exception& e) {
      outcome = err(SdkError::make(SdkError::Kind::Other, e.what()));
    }
    if (outcome) {
      shared->pubsub_warned.store(false);
    } else {
      shared->publish_failures.fetch_add(1);
      TLOG_DEBUG(kZentrovaTransportLogTarget, "pubsub publish to {} failed: {}", topic,
                 outcome.error().message());
      if (!shared->stopped.load() && !shared->pubsub_warned.exchange(true)) {
        TLOG_WARN(kZentrovaTransportLogTarget, "{}",
                  shared->signalling_lost.load() ? kPubsubGone : kPubsubUnreachable);
      }
    }
    if (item.estop) count_estop(*shared, outcome);
  }
}

// ---------------------------------------------------------------------------------------------
// Remote video

room::Task<void> remote_rtp_task(std::shared_ptr<TransportShared> shared,
                                 std::shared_ptr<RtpSource> rtp) {
  while (!shared->stopped.load()) {
    auto packet = co_await rtp->read_rtp();
    if (!packet) co_return;
  }
}

room::Task<void> remote_decoder_task(std::shared_ptr<TransportShared> shared, std::string track_id,
                                     std::optional<std::string> label,
                                     std::shared_ptr<RtpSource> rtp, bool abs_capture_time,
                                     std::uint8_t abs_capture_time_id) {
  auto created = engine::RemoteVideo::create(nullptr, abs_capture_time, abs_capture_time_id);
  if (!created) {
    TLOG_ERROR(kZentrovaTransportLogTarget,
               "could not start the video decoder for \"{}\"; that camera will not appear",
               camera_name_for_log(label));
    TLOG_DEBUG(kZentrovaTransportLogTarget, "VP8 decoder init failed for track {}", track_id);
    co_return;
  }
  std::unique_ptr<engine::RemoteVideo> video = std::move(created).value();
  while (!shared->stopped.load()) {
    std::optional<engine::RemoteVideoFrame> frame = video->next_frame();
    bool ended = false;
    while (!frame) {
      auto packet = co_await rtp->read_rtp();
      if (!packet) {
        ended = true;
        break;
      }
      (void)video->push_rtp_bytes(*packet);
      frame = video->next_frame();
    }
    if (ended) break;
    auto handler = shared->event_handler();
    if (!handler) break;
    RemoteVideoFrame out;
    out.capture_ntp = frame->capture_time;
    out.track_id = track_id;
    out.image = FramePixels::i420(std::move(frame->data), frame->width, frame->height);
    out.source_tag = video->counters().lost_packets;
    out.rtp_timestamp = frame->rtp_timestamp;
    out.keyframe = frame->keyframe;
    shared->guarded("on_video_frame", [&] { handler->on_video_frame(std::move(out)); });
  }
  if (auto handler = shared->event_handler()) {
    shared->guarded("on_video_ended", [&] { handler->on_video_ended(track_id); });
  }
}

// ---------------------------------------------------------------------------------------------
// Keyframe requests, statistics, leave

room::Task<void> keyframe_task(std::shared_ptr<RoomSession> session, std::string stream_id) {
  Result<bool, SdkError> sent = false;
  try {
    sent = co_await session->request_consumer_keyframe(stream_id);
  } catch (const std::exception& e) {
    sent = err(SdkError::make(SdkError::Kind::Other, e.what()));
  }
  if (!sent)
    TLOG_DEBUG(kZentrovaTransportLogTarget, "keyframe request for {} did not go out: {}", stream_id,
               sent.error().message());
}

room::Task<void> link_stats_task(std::shared_ptr<TransportShared> shared,
                                 std::shared_ptr<RoomSession> session) {
  StreamStatsGathered gathered;
  try {
    gathered = co_await session->gather_stream_stats();
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "stream statistics failed: {}", e.what());
  }
  (void)shared->state.with([&](TransportState& s) {
    s.stats_reports = condense_stream_stats(gathered, s.track_totals);
    s.stats_refresh_pending = false;
  });
}

room::Task<void> close_producer_logged(std::shared_ptr<RoomSession> session, std::string id) {
  SdkStatus closed = ok_unit;
  try {
    closed = co_await session->close_producer(id);
  } catch (const std::exception& e) {
    closed = err(SdkError::make(SdkError::Kind::Other, e.what()));
  }
  if (!closed)
    TLOG_DEBUG(kZentrovaTransportLogTarget, "close_producer({}) failed: {}", id,
               closed.error().message());
}

// The producers are closed together (each request waits for its own answer, bounded by the
// room client), then the room is left: one round trip for all the cameras, not one each.
room::Task<void> leave_sequence(std::shared_ptr<RoomSession> session,
                                std::vector<std::string> producer_ids) {
  if (!producer_ids.empty()) {
    namespace net = boost::asio;
    auto executor = co_await net::this_coro::executor;
    using Close =
        decltype(net::co_spawn(executor, std::declval<room::Task<void>>(), net::deferred));
    std::vector<Close> closes;
    closes.reserve(producer_ids.size());
    for (auto& id : producer_ids)
      closes.push_back(
          net::co_spawn(executor, close_producer_logged(session, std::move(id)), net::deferred));
    (void)co_await net::experimental::make_parallel_group(std::move(closes))
        .async_wait(net::experimental::wait_for_all(), net::as_tuple(net::use_awaitable));
  }
  try {
    co_await session->leave();
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "leaving the meeting failed: {}", e.what());
  }
}

room::Task<bool> leave_sequence_done(std::shared_ptr<RoomSession> session,
                                     std::vector<std::string> producer_ids) {
  co_await leave_sequence(std::move(session), std::move(producer_ids));
  co_return true;
}

// The leave sequence, given up after `limit` (a room that does not answer is not waited
// for longer; what the sequence started is cancelled).
room::Task<void> leave_within(std::shared_ptr<RoomSession> session,
                              std::vector<std::string> producer_ids,
                              std::chrono::steady_clock::duration limit) {
  auto sequence = leave_sequence_done(session, std::move(producer_ids));
  auto left = co_await room::with_timeout(std::move(sequence), limit);
  if (left) co_return;
  TLOG_DEBUG(kZentrovaTransportLogTarget, "leaving took longer than {} ms; going without waiting",
             std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // Whatever the leave did not get to (a room that never answered its close) ends now.
  try {
    co_await session->abort();
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "ending the session failed: {}", e.what());
  }
}

// Ends the session's connection without telling the room (a failed join, a transport
// dropped without leave), given up after `limit`.
room::Task<bool> abort_done(std::shared_ptr<RoomSession> session) {
  co_await session->abort();
  co_return true;
}

room::Task<void> abort_within(std::shared_ptr<RoomSession> session,
                              std::chrono::steady_clock::duration limit) {
  try {
    auto ending = abort_done(std::move(session));
    auto ended = co_await room::with_timeout(std::move(ending), limit);
    if (!ended)
      TLOG_DEBUG(kZentrovaTransportLogTarget, "ending the session took longer than {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "ending the session failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Join

room::Task<TransportStatus> join_meeting(std::shared_ptr<RoomSession> session) {
  auto joined = co_await session->join();
  if (!joined) co_return err(TransportError::join(joined.error().message()));
  co_return ok_unit;
}

room::Task<TransportStatus> subscribe_request(std::shared_ptr<RoomSession> session,
                                              std::string topic, TopicKind kind) {
  auto subscribed = co_await session->subscribe(topic, kind);
  if (!subscribed) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "Error while subscribing to topic: {}", topic);
    co_return err(TransportError::room(subscribed.error().message()));
  }
  co_return ok_unit;
}

// A join step whose deadline passed: the timeout names the request the room left
// unanswered (or the step the join was in) when the session knows it.
room::Task<TransportError> named_timeout(std::shared_ptr<RoomSession> session,
                                         TransportError timeout,
                                         std::chrono::duration<double> deadline) {
  std::optional<JoinWaitingOn> waiting;
  try {
    waiting = co_await session->join_waiting_on();
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "could not tell what the join waits for: {}", e.what());
  }
  if (!waiting) co_return timeout;
  co_return TransportError::join(join_timeout_text(*waiting, deadline));
}

room::Task<TransportStatus> subscribe_topic(std::shared_ptr<RoomSession> session,
                                            std::chrono::duration<double> deadline,
                                            std::string topic, TopicKind kind) {
  std::string step = fmt::format("subscribing to {}", topic);
  auto outcome =
      co_await run_timed_step(std::move(step), deadline, subscribe_request(session, topic, kind));
  if (!outcome) {
    TransportError named = co_await named_timeout(session, std::move(outcome).error(), deadline);
    co_return err(std::move(named));
  }
  co_return std::move(outcome).value();
}

room::Task<TransportStatus> join_task(std::shared_ptr<RoomSession> session,
                                      std::shared_ptr<RoomSessionEvents> listener,
                                      std::shared_ptr<TransportShared> shared,
                                      std::chrono::duration<double> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  session->set_events(std::move(listener));
  auto joined = co_await run_timed_step("joining the room", deadline, join_meeting(session));
  if (!joined) {
    TransportError named = co_await named_timeout(session, std::move(joined).error(), deadline);
    co_return err(std::move(named));
  }
  if (!*joined) co_return err(std::move(*joined).error());

  auto [ctl, rec, stats] = co_await (
      subscribe_topic(session, deadline, std::string(kCtlTopic), TopicKind::Control) &&
      subscribe_topic(session, deadline, std::string(kRecTopic), TopicKind::Recording) &&
      subscribe_topic(session, deadline, std::string(kStatsTopic), TopicKind::Statistics));
  if (!ctl) {
    co_return err(TransportError::join(
        fmt::format("could not subscribe to {}: {}", kCtlTopic, ctl.error().message())));
  }
  // The entry answer comes before the join's answer, so it has been handled by now.
  if (shared->entry_denied.load())
    co_return err(TransportError::join("the room did not let this peer in (entry denied)"));
  const std::pair<const TransportStatus*, std::string_view> others[] = {
      {&rec, "recording events will not be reported"},
      {&stats, "live statistics will not be reported"}};
  const std::string_view topics[] = {kRecTopic, kStatsTopic};
  for (std::size_t i = 0; i < 2; ++i) {
    const TransportStatus& outcome = *others[i].first;
    if (outcome) continue;
    TLOG_WARN(kZentrovaTransportLogTarget,
              "could not join one of the room's message channels, so {}; teleoperation is "
              "unaffected",
              others[i].second);
    TLOG_DEBUG(kZentrovaTransportLogTarget, "subscribe to {} failed: {}", topics[i],
               outcome.error().message());
  }
  co_return ok_unit;
}

// ---------------------------------------------------------------------------------------------
// The listener the room calls

class RoomListener final : public RoomSessionEvents {
 public:
  RoomListener(std::weak_ptr<ZentrovaTransport> transport, std::shared_ptr<TransportShared> shared)
      : transport_(std::move(transport)), shared_(std::move(shared)) {}

  void on_room_error(const std::string& text) override {
    TLOG_ERROR(kZentrovaTransportLogTarget, "the room reported a problem: {}", text);
  }

  void on_meeting_left() override {
    // Called outside the lock: the handler may call back into the transport.
    if (auto handler = shared_->event_handler())
      shared_->guarded("on_link", [&] { handler->on_link(false, "meeting_left"); });
  }

  void on_entry_denied(const std::string& decision) override {
    TLOG_WARN(kZentrovaTransportLogTarget, "the room did not let this peer in (entry {})",
              decision);
    shared_->entry_denied.store(true);
    if (shared_->stopped.load()) return;
    if (auto handler = shared_->event_handler())
      shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kEntryDenied)); });
  }

  void on_signalling_lost() override {
    shared_->signalling_lost.store(true);
    if (shared_->stopped.load()) return;
    TLOG_WARN(kZentrovaTransportLogTarget, "lost the connection to the room; it is not restored");
    if (auto handler = shared_->event_handler())
      shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kSignallingLost)); });
  }

  void on_data_lanes(bool up, const std::string& why, bool path_gone) override {
    // Once broken for good the lanes are said lost for good, and nothing less.
    if (shared_->lanes_broken.load()) return;
    shared_->lane_path_gone.store(!up && path_gone);
    // Said once per loss: a repeated lanes-down call only changes whether sends fail.
    if (shared_->lanes_lost.exchange(!up) == !up) return;
    if (shared_->stopped.load()) return;
    if (up) {
      TLOG_INFO(kZentrovaTransportLogTarget, "the data lanes are back");
      // Up again only when nothing else keeps the link down.
      if (shared_->signalling_lost.load() || shared_->entry_denied.load() ||
          shared_->lanes_broken.load())
        return;
    } else {
      TLOG_WARN(kZentrovaTransportLogTarget, "the data lanes to the room are gone: {}", why);
    }
    if (auto handler = shared_->event_handler()) {
      shared_->guarded("on_link", [&] {
        handler->on_link(up, std::string(up ? kDataLanesBack : kDataLanesLost));
      });
    }
  }

  void on_data_lanes_broken(const std::string& why) override {
    shared_->lanes_broken.store(true);
    shared_->lane_path_gone.store(true);
    if (shared_->stopped.load()) return;
    TLOG_WARN(kZentrovaTransportLogTarget,
              "the data lanes to the room cannot come back: {} (the room offers no ICE "
              "restart; a fresh join is the way back)",
              why);
    if (auto handler = shared_->event_handler())
      shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kTransportFailed)); });
  }

  void on_participant_left(const std::string& participant_id) override {
    if (auto handler = shared_->event_handler()) {
      const Json left = {{"op", "_left"}};
      shared_->guarded("on_ctl", [&] { handler->on_ctl(participant_id, left); });
    }
  }

  // On the engine thread that received the message.
  void on_data_channel_message(std::string_view payload, const std::string& sender_id,
                               std::string_view label) override {
    const auto pass = shared_->data_deliveries.enter();
    if (!pass) {
      shared_->dropped_after_leave.fetch_add(1);  // the session is ending
      return;
    }
    auto handler = shared_->event_handler();
    if (!handler) return;
    const Lane lane = lane_of_label(label);
    shared_->guarded("on_data", [&] { handler->on_data(sender_id, payload, lane); });
  }

  void on_stream_enabled(const std::string& participant_id,
                         std::shared_ptr<RoomStream> stream) override {
    if (auto transport = transport_.lock())
      transport->attach_remote_video(participant_id, std::move(stream));
  }

  void on_stream_disabled(const std::string& /*participant_id*/,
                          const std::string& stream_id) override {
    if (transport_.expired()) return;
    const bool announced = shared_->state
                               .with([&](TransportState& s) {
                                 auto it = s.attached_streams.find(stream_id);
                                 if (it == s.attached_streams.end()) return false;
                                 const bool was_announced = it->second;
                                 s.attached_streams.erase(it);
                                 return was_announced;
                               })
                               .value_or(false);
    if (!announced) return;
    if (auto handler = shared_->event_handler())
      shared_->guarded("on_video_ended", [&] { handler->on_video_ended(stream_id); });
  }

  void on_transport_stats(const TransportSample& sample) override {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "connection stats: rtt_ms={} loss={:.3f} sent={}kbps",
               sample.rtt_ms ? fmt::format("Some({})", *sample.rtt_ms) : std::string("None"),
               sample.loss_fraction, sample.send_kbps);
    (void)shared_->state.with([&](TransportState& s) {
      if (sample.rtt_ms) s.transport_rtt_ms = static_cast<double>(*sample.rtt_ms);
      s.bytes_sent_wire = sample.video_bytes_sent;
      s.bytes_received_wire = sample.video_bytes_received;
      if (sample.video_bytes_sent > 0)
        s.loss_fraction_out = static_cast<double>(sample.loss_fraction);
      if (sample.send_estimate_kbps) s.send_estimate_kbps = sample.send_estimate_kbps;
    });
  }

  void on_topic_message(TopicKind kind, const TopicMessage& message) override {
    // Once a leave has begun nothing more reaches the handler (its runtime is going too).
    if (shared_->left.load()) {
      shared_->dropped_after_leave.fetch_add(1);
      return;
    }
    auto handler = shared_->event_handler();
    if (!handler) return;  // topic messages are not kept for a later handler
    const std::string sender = message.sender_id.value_or(std::string());
    if (sender == shared_->local_id) return;  // the room echoes our own publishes
    auto parsed = read_json(message.message);
    if (!parsed) {
      shared_->unreadable_topic_messages.fetch_add(1);
      return;
    }
    const Json& msg = *parsed;
    switch (kind) {
      case TopicKind::Control:
        shared_->guarded("on_ctl", [&] { handler->on_ctl(sender, msg); });
        break;
      case TopicKind::Recording:
        shared_->guarded("on_rec", [&] { handler->on_rec(sender, msg); });
        break;
      case TopicKind::Statistics:
        shared_->guarded("on_stats", [&] { handler->on_stats(sender, msg); });
        break;
    }
  }

 private:
  std::weak_ptr<ZentrovaTransport> transport_;
  std::shared_ptr<TransportShared> shared_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

Json sdk_metadata(std::string_view role, std::string_view robot_id) {
  Json meta = {{"sdk", kSdkName}, {"sdk_version", kSdkVersion}};
  if (!role.empty()) meta["role"] = role;
  if (role == "follower" && !robot_id.empty()) meta["robot_id"] = robot_id;
  return meta;
}

constexpr room::PubSubHistoryLimits kTransportPubSubHistory{
    .messages_per_topic = 16, .topics = 32, .bytes_per_topic = 16 * 1024, .total_bytes = 64 * 1024};

room::MeetingConfig meeting_config(const TransportJoin& join) {
  room::MeetingConfig config;
  static_cast<room::JoinSettings&>(config) = join.room;
  config.mic_enabled = false;
  config.webcam_enabled = false;
  config.auto_consume = true;
  config.mode = room::MeetingMode::SEND_AND_RECV;
  // UDP only: the engine gathers no TCP candidates (StackFactoryOptions::ice_tcp is off),
  // so asking the forwarding unit for TCP would leave the two sides no common candidate.
  config.preferred_protocol = room::PreferredProtocol::UdpOnly;
  // The transport hands every topic message to its listener as it comes and never reads the
  // meeting's topic history: a small one, so that a session's memory does not climb by the
  // default's megabytes over its first hour.
  config.pubsub_history = kTransportPubSubHistory;
  return std::move(config).with_sdk_metadata(sdk_metadata(join.role, join.robot_id));
}

bool is_persistent_event(const Json& msg) {
  if (json_string(msg, "op") != std::optional<std::string>("ev")) return false;
  const auto kind = json_string(msg, "kind");
  return kind == "safe_state" || kind == "disconnected" || kind == "lease_granted" ||
         kind == "lease_released";
}

Lane lane_of_label(std::string_view label) noexcept {
  constexpr std::string_view kReliable = "reliable";
  if (label.size() != kReliable.size()) return Lane::Unreliable;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kReliable[i]) return Lane::Unreliable;
  }
  return Lane::Reliable;
}

std::vector<Json> condense_stream_stats(const StreamStatsGathered& gathered, TrackTotals& totals) {
  std::vector<Json> entries;
  const auto flatten = [&](const Json& value, bool inbound_only) {
    const auto keep = [&](const Json& entry) {
      if (inbound_only && json_string(entry, "direction") != std::optional<std::string>("inbound"))
        return;
      entries.push_back(entry);
    };
    if (value.is_null()) return;
    if (value.is_array()) {
      for (const auto& e : value) keep(e);
    } else {
      keep(value);
    }
  };
  flatten(gathered.local, false);
  for (const auto& remote : gathered.remotes) flatten(remote, true);

  const auto text_of = [](const Json& entry, std::string_view key) {
    return entry.is_object() ? json_string(entry, key).value_or(std::string()) : std::string();
  };
  const auto count_of = [](const Json& entry, std::string_view key) -> std::uint64_t {
    if (!entry.is_object()) return 0;
    const Json* v = json_member(entry, key);
    if (v == nullptr || !(v->is_number_unsigned() || v->is_number_integer())) return 0;
    return json_as_u64(*v).value_or(0);
  };
  for (auto& entry : entries) {
    if (entry.is_object() && text_of(entry, "kind") == "video") entry["codec"] = "video/VP8";
  }
  for (auto& entry : entries) {
    const std::string key = text_of(entry, "direction") + "/" + text_of(entry, "trackId");
    auto& [lost, packets] = totals[key];
    lost += count_of(entry, "packetsLost");
    packets += count_of(entry, "totalPackets");
    if (entry.is_object()) {
      entry["packetsLostTotal"] = lost;
      entry["packetsTotal"] = packets;
    }
  }
  std::erase_if(entries, [&](const Json& entry) {
    if (text_of(entry, "direction") != "inbound") return false;
    return count_of(entry, "packetsTotal") == 0;
  });
  return entries;
}

// ---------------------------------------------------------------------------------------------
// TransportShared

// A poisoned state has no handler: nothing more is reported.
std::shared_ptr<TransportEvents> TransportShared::event_handler() {
  return state.with([](const TransportState& s) { return s.handler; }).value_or(nullptr);
}

template <class Fn>
void TransportShared::guarded(std::string_view what, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    handler_failures.fetch_add(1);
    TLOG_WARN(kZentrovaTransportLogTarget, "handler failed in {}: {}", what, e.what());
  } catch (...) {
    handler_failures.fetch_add(1);
    TLOG_WARN(kZentrovaTransportLogTarget, "handler failed in {}: unknown exception", what);
  }
}

// ---------------------------------------------------------------------------------------------
// ZentrovaTransport: creation and join

ZentrovaTransport::ZentrovaTransport(std::unique_ptr<RoomRuntime> runtime,
                                     std::shared_ptr<RoomSession> session,
                                     std::shared_ptr<TransportShared> shared)
    : session_(std::move(session)), shared_(std::move(shared)), runtime_(std::move(runtime)) {}

ZentrovaTransport::~ZentrovaTransport() {
  // A transport dropped without leave (or mid-join) still ends its session first, so
  // that nothing of it is left waiting when the runtime drains.
  if (!shared_->left.load()) end_session(Ending::Abort, kFailedJoinCloseWait);
  // The session (the meeting and its room client) keeps executors of the runtime: it goes
  // before the runtime does.
  session_.reset();
  shared_.reset();
  if (runtime_ && must_not_wait()) {
    // The last reference went on one of our own workers, which cannot join itself, or inside
    // a data-lane message, on the engine thread the ending waits for: a thread of the
    // process's runtime reaper stops the runtime once this one has left what it is in, and is
    // joined by the next transport's connect or at the end of the process.
    room::RuntimeReaper::instance().stop_elsewhere(std::move(runtime_));
  }
}

TransportResult<std::shared_ptr<ZentrovaTransport>> ZentrovaTransport::connect(TransportJoin join) {
  // A room on this host is reached over loopback, which ICE leaves out by itself.
  auto factory = meeting_session_factory(
      default_engine_hooks(join.room.signaling_base_url.value_or(std::string()),
                           join.ice_addresses),
      join.room_ca_file);
  return connect_with(std::move(join), factory);
}

TransportResult<std::shared_ptr<ZentrovaTransport>> ZentrovaTransport::connect_with(
    TransportJoin join, const RoomSessionFactory& factory) {
  if (RoomRuntime::on_runtime_thread())
    return err(TransportError::join("cannot join a room from a thread of a teleop-rt runtime"));
  // The threads that stopped earlier transports' runtimes and are done are joined here.
  room::RuntimeReaper::instance().join_finished();
  auto runtime = make_teleop_runtime();
  if (!runtime) return err(TransportError::join(runtime.error().message()));
  return join_room(std::move(join), std::move(runtime).value(), factory);
}

TransportResult<std::shared_ptr<ZentrovaTransport>> ZentrovaTransport::join_room(
    TransportJoin join, std::unique_ptr<RoomRuntime> runtime, const RoomSessionFactory& factory) {
  // The room SDK's own log output follows ZENTROVA_LOG (unset: none), once per process.
  room::sdk_log_level_from_env();
  const room::MeetingConfig config = meeting_config(join);
  auto session = factory(config, *runtime);
  if (!session) return err(TransportError::join(session.error().message()));

  std::shared_ptr<RoomSession> room_session = std::move(session).value();
  auto shared = std::make_shared<TransportShared>();
  shared->local_id = room_session->local_id();
  std::shared_ptr<ZentrovaTransport> transport(
      new ZentrovaTransport(std::move(runtime), room_session, shared));
  (void)shared->state.with([&](TransportState& s) { s.self_ref = transport; });
  const auto deadline = join.join_timeout;
  transport->join_timeout_ = deadline;
  auto listener = std::make_shared<RoomListener>(transport, shared);
  TransportStatus joined = ok_unit;
  try {
    joined = transport->runtime_->run_sync(
        join_task(room_session, std::move(listener), shared, deadline));
  } catch (const std::exception& e) {
    joined = err(TransportError::join(e.what()));
  }
  if (!joined) {
    // Close what the join made (the room client's loops, its signalling, its transports)
    // while the runtime still runs; the transport then takes the runtime with it.
    TLOG_DEBUG(kZentrovaTransportLogTarget, "join failed: {}", joined.error().message());
    transport->end_session(Ending::Abort, kFailedJoinCloseWait);
    listener.reset();
    room_session.reset();
    shared.reset();
    transport.reset();
    return err(std::move(joined).error());
  }
  TLOG_DEBUG(kZentrovaTransportLogTarget, "joined the room as {}",
             join.role.empty() ? "peer" : join.role);
  return transport;
}

// ---------------------------------------------------------------------------------------------
// Handler, lanes and topics

void ZentrovaTransport::set_event_handler(std::shared_ptr<TransportEvents> handler) {
  if (!handler) return;
  std::shared_ptr<TransportEvents> replaced;
  std::vector<std::pair<std::string, std::shared_ptr<RoomStream>>> pending;
  (void)shared_->state.with([&](TransportState& s) {
    replaced = std::exchange(s.handler, handler);
    pending = std::exchange(s.pending_tracks, {});
  });
  replaced.reset();  // outside the lock: its destructor may call into the transport
  for (auto& [participant, stream] : pending) attach_remote_video(participant, std::move(stream));
  shared_->guarded("on_link", [&] { handler->on_link(true, "joined"); });
  // A loss that came before this handler still counts.
  if (shared_->signalling_lost.load() && !has_left()) {
    shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kSignallingLost)); });
  } else if (shared_->lanes_broken.load() && !has_left()) {
    shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kTransportFailed)); });
  } else if (shared_->lanes_lost.load() && !has_left()) {
    shared_->guarded("on_link", [&] { handler->on_link(false, std::string(kDataLanesLost)); });
  }
}

TransportStatus ZentrovaTransport::send(Lane lane, std::string_view payload) {
  if (has_left()) return err(left_the_room());
  if (!is_data_lane(lane)) return err(TransportError::not_connected(std::string(kNotADataLane)));
  if (shared_->lane_path_gone.load())
    return err(TransportError::not_connected(std::string(kDataLanesLost)));
  auto queued = session_->send_data(payload, lane == Lane::Unreliable);
  if (!queued) return err(TransportError::room(queued.error().message()));
  return ok_unit;
}

TransportStatus ZentrovaTransport::publish_ctl(
    const Json& msg, const std::optional<std::vector<std::string>>& recipients) {
  std::optional<Json> options;
  if (recipients) {
    Json ids = Json::array();
    for (const auto& id : *recipients) ids.push_back(id);
    options = Json{{"sendOnly", std::move(ids)}};
  }
  const bool estop = json_string(msg, "op") == std::optional<std::string>("estop");
  return publish_on_topic(kCtlIndex, msg, std::move(options), estop);
}

TransportStatus ZentrovaTransport::publish_rec(const Json& msg) {
  std::optional<Json> options;
  if (is_persistent_event(msg)) options = Json{{"persist", true}};
  return publish_on_topic(kRecIndex, msg, std::move(options));
}

TransportStatus ZentrovaTransport::publish_stats(const Json& msg) {
  return publish_on_topic(kStatsIndex, msg, std::nullopt);
}

// Never waits for the room: the message is queued behind the earlier ones of its topic.
TransportStatus ZentrovaTransport::publish_on_topic(std::size_t index, const Json& msg,
                                                    std::optional<Json> options, bool estop) {
  if (has_left()) return err(left_the_room());
  // Whether the channel was known to be down before this publish: read before it is queued,
  // since a worker may take it and fail it before this call returns, and that failure is
  // counted and logged on its own.
  const bool known_down = estop && shared_->pubsub_warned.load();
  TransportShared::Publish item{write_json(msg), std::move(options), estop, nullptr};
  // Whether this publish starts the topic's drain.
  auto queued = shared_->topics.with([&](TransportShared::Topics& topics) -> TransportResult<bool> {
    auto& queue = topics[index];
    // A room that stops answering holds every publish of the topic in the queue: bound it.
    if (!queue.items.empty() && queue.queued_bytes + item.text.size() > kTopicQueueBytes) {
      shared_->publish_failures.fetch_add(1);
      return err(TransportError::room(
          fmt::format("publish to {} refused: {} bytes wait for the room already",
                      topic_name(index), queue.queued_bytes)));
    }
    queue.queued_bytes += item.text.size();
    queue.items.push_back(std::move(item));
    return !std::exchange(queue.draining, true);
  });
  if (!queued.ok()) return err(TransportError::room(queued.error().message()));
  if (!*queued) {
    if (estop)
      count_estop(*shared_,
                  err(SdkError::make(SdkError::Kind::Other, (*queued).error().message())));
    return err(std::move(*queued).error());
  }
  const bool start = **queued;
  if (start) runtime_->spawn(drain_topic(shared_, session_, index));
  // An e-stop whose channel is known to be down is still queued (the room may answer
  // again), but its sender hears of it now.
  if (known_down)
    return err(TransportError::room(
        std::string(shared_->signalling_lost.load() ? kPubsubGone : kPubsubUnreachable)));
  return ok_unit;
}

void ZentrovaTransport::drain_topics_then_stop() {
  std::vector<std::future<void>> reached;
  (void)shared_->topics.with([&](TransportShared::Topics& topics) {
    for (auto& queue : topics) {
      if (!queue.draining) continue;
      TransportShared::Publish marker;
      marker.reached = std::make_shared<std::promise<void>>();
      reached.push_back(marker.reached->get_future());
      queue.items.push_back(std::move(marker));
    }
  });
  // The host thread that leaves waits here, at most kTopicDrainWait in all.
  const auto deadline = std::chrono::steady_clock::now() + kTopicDrainWait;
  for (auto& future : reached) {
    if (future.wait_until(deadline) != std::future_status::ready) break;
  }
  shared_->publishing_stopped.store(true);
}

// ---------------------------------------------------------------------------------------------
// Cameras

namespace {

TransportError mode_refusal(const std::string& mode) {
  return TransportError::room(
      SdkError::rtc(fmt::format("publish_video_track: mode={} does not permit produce", mode))
          .message());
}

Json camera_app_data(const std::string& label) {
  Json app_data = Json::object();
  app_data["label"] = label;
  return app_data;
}

void log_produced(const std::string& producer_id) {
  TLOG_INFO(kZentrovaTransportLogTarget, "publish_video_track: producer_id={}", producer_id);
}

room::Task<TransportResult<std::string>> publish_video_track(
    std::shared_ptr<RoomSession> session, std::shared_ptr<engine::CodecTrack> track,
    std::string label) {
  const bool permitted = co_await session->mode_permits_produce();
  if (!permitted) {
    const std::string mode = co_await session->mode_name();
    co_return err(mode_refusal(mode));
  }
  auto produced = co_await session->produce_video(std::move(track), camera_app_data(label));
  if (!produced) co_return err(TransportError::room(produced.error().message()));
  log_produced(*produced);
  co_return std::move(produced).value();
}

}  // namespace

TransportResult<std::shared_ptr<CameraWriter>> ZentrovaTransport::publish_camera(
    std::string_view label, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (must_not_wait()) return err(TransportError::room(room::BlockOnRuntimeThread().what()));
  auto created = engine::CodecTrack::create(width, height, fps);
  if (!created) return err(TransportError::room(created.error().message()));
  std::shared_ptr<engine::CodecTrack> track = std::move(created).value();
  const std::string name(label);
  TransportResult<TransportResult<std::string>> produced =
      TransportResult<std::string>(std::string());
  try {
    produced =
        runtime_->run_sync(run_timed_step(fmt::format("publishing camera {}", name), join_timeout_,
                                          publish_video_track(session_, track, name)));
  } catch (const std::exception& e) {
    produced = err(TransportError::room(e.what()));
  }
  if (!produced) return err(std::move(produced).error());
  TransportResult<std::string> id = std::move(*produced);
  if (!id) return err(std::move(id).error());
  if (id->empty()) return err(TransportError::no_producer(name));
  (void)shared_->state.with([&](TransportState& s) {
    s.producers[name] = *id;
    s.encoders[name] = track;
  });
  auto queue = std::make_shared<CameraQueue>();
  (void)shared_->state.with([&](TransportState& s) {
    std::erase_if(s.camera_queues, [](const auto& w) { return w.expired(); });
    s.camera_queues.push_back(queue);
  });
  runtime_->spawn_apart(camera_writer_task(queue, track));
  if (has_left()) queue->close();
  return std::shared_ptr<CameraWriter>(
      std::make_shared<RoomCameraWriter>(name, std::move(track), std::move(queue), width, height));
}

TransportStatus ZentrovaTransport::set_camera_bitrate(std::string_view label, std::uint32_t kbps) {
  const std::shared_ptr<engine::CodecTrack> track =
      shared_->state
          .with([&](const TransportState& s) -> std::shared_ptr<engine::CodecTrack> {
            auto it = s.encoders.find(std::string(label));
            return it == s.encoders.end() ? nullptr : it->second;
          })
          .value_or(nullptr);
  if (!track) return err(TransportError::no_producer(std::string(label)));
  auto set = track->set_bitrate(kbps);
  if (!set) return err(TransportError::room(set.error().message()));
  TLOG_INFO(kZentrovaTransportLogTarget, "camera {}: encoder pinned to {} kbps", label, kbps);
  return ok_unit;
}

std::optional<std::string> ZentrovaTransport::producer_id(std::string_view label) const {
  return shared_->state
      .with([&](const TransportState& s) -> std::optional<std::string> {
        auto it = s.producers.find(std::string(label));
        if (it == s.producers.end()) return std::nullopt;
        return it->second;
      })
      .value_or(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Remote video

void ZentrovaTransport::attach_remote_video(const std::string& participant_id,
                                            std::shared_ptr<RoomStream> stream) {
  if (!stream || stream->kind != "video") return;
  // Whether the stream is new and a handler is there to be told of it; a stream that
  // comes before the handler is parked for it.
  const bool attach = shared_->state
                          .with([&](TransportState& s) {
                            if (s.attached_streams.contains(stream->id)) return false;
                            if (!s.handler) {
                              const bool parked = std::any_of(
                                  s.pending_tracks.begin(), s.pending_tracks.end(),
                                  [&](const auto& p) { return p.second->id == stream->id; });
                              if (!parked) s.pending_tracks.emplace_back(participant_id, stream);
                              return false;
                            }
                            s.attached_streams.emplace(stream->id, false);
                            return true;
                          })
                          .value_or(false);
  if (!attach) return;
  RemoteVideoTrack track;
  track.track_id = stream->id;
  track.peer_id = participant_id;
  track.label = app_data_label(stream->app_data);
  track.producer_id = stream->producer_id;
  track.has_capture_time = stream->abs_capture_time;
  if (!stream->abs_capture_time) {
    TLOG_WARN(kZentrovaTransportLogTarget,
              "video from \"{}\" carries no capture timestamps, so its frames cannot be lined up "
              "with the robot's joint readings",
              camera_name_for_log(track.label));
  }
  auto handler = shared_->event_handler();
  bool wants = false;
  if (handler) shared_->guarded("wants_video", [&] { wants = handler->wants_video(track); });
  if (!stream->rtp) return;
  (void)shared_->state.with([&](TransportState& s) {
    std::erase_if(s.rtp_readers, [](const auto& w) { return w.expired(); });
    s.rtp_readers.push_back(stream->rtp);
  });
  // Stopped meanwhile: end_session closed the readers it knew, so close this one too.
  if (shared_->stopped.load()) stream->rtp->close();
  if (!wants) {
    runtime_->spawn_apart(remote_rtp_task(shared_, stream->rtp));
    return;
  }
  (void)shared_->state.with([&](TransportState& s) {
    auto it = s.attached_streams.find(stream->id);
    if (it != s.attached_streams.end()) it->second = true;
  });
  shared_->guarded("on_video_track", [&] { handler->on_video_track(track); });
  runtime_->spawn_apart(remote_decoder_task(shared_, track.track_id, track.label, stream->rtp,
                                            stream->abs_capture_time, stream->abs_capture_time_id));
}

void ZentrovaTransport::request_keyframe(std::string_view track_id) {
  runtime_->spawn(keyframe_task(session_, std::string(track_id)));
}

// ---------------------------------------------------------------------------------------------
// Statistics

LinkStats ZentrovaTransport::link_stats() const {
  const DataLaneCounters unreliable = session_->data_queue_stats(kUnreliableDataLane);
  const DataLaneCounters reliable = session_->data_queue_stats(kReliableDataLane);
  LinkStats out;
  (void)shared_->state.with([&](const TransportState& s) {
    out.transport_rtt_ms = s.transport_rtt_ms;
    out.bytes_sent_wire = s.bytes_sent_wire;
    out.bytes_received_wire = s.bytes_received_wire;
    out.loss_out = s.loss_fraction_out;
    out.send_estimate_kbps = s.send_estimate_kbps;
    // What the cameras that follow the estimate were last set to.
    for (const auto& [label, encoder] : s.encoders) {
      if (!encoder) continue;
      if (!encoder->pinned() && encoder->followed_kbps() > 0)
        out.video_target_kbps = out.video_target_kbps.value_or(0) + encoder->followed_kbps();
      out.video_frames_skipped = out.video_frames_skipped.value_or(0) + encoder->frames_skipped();
    }
  });
  out.sent_unreliable = unreliable.sent;
  out.sent_reliable = reliable.sent;
  out.dropped_local = unreliable.dropped + reliable.dropped;
  out.send_errors = unreliable.failed + reliable.failed + shared_->publish_failures.load();
  out.estops_confirmed = shared_->estops_confirmed.load();
  out.estops_unconfirmed = shared_->estops_unconfirmed.load();
  out.bytes_sent = unreliable.bytes_sent + reliable.bytes_sent;
  return out;
}

std::vector<Json> ZentrovaTransport::request_stats() {
  bool start = false;
  std::vector<Json> reports;
  (void)shared_->state.with([&](TransportState& s) {
    if (!s.stats_refresh_pending && !has_left()) {
      s.stats_refresh_pending = true;
      start = true;
    }
    reports = s.stats_reports;
  });
  if (start) runtime_->spawn(link_stats_task(shared_, session_));
  return reports;
}

// ---------------------------------------------------------------------------------------------
// Leave

void ZentrovaTransport::leave() { end_session(Ending::Leave, kLeaveWait); }

void ZentrovaTransport::end_session(Ending how, std::chrono::milliseconds budget) {
  if (shared_->left.exchange(true)) return;
  // What was published before the leave goes out before the room hears of it, within the
  // drain time; a thread of the runtime cannot wait for that (the drains run there), and
  // an ending that tells the room nothing has nothing to keep in order.
  const bool waits = !must_not_wait();
  // No data-lane message reaches the handler from here on; one under way on an engine thread
  // is waited for (this thread waits as long as that handler call takes), unless it is this
  // thread's own.
  shared_->data_deliveries.close();
  if (how == Ending::Leave && waits)
    drain_topics_then_stop();
  else
    shared_->publishing_stopped.store(true);
  shared_->stopped.store(true);
  std::vector<std::string> producer_ids;
  std::vector<std::weak_ptr<RtpSource>> readers;
  std::vector<std::weak_ptr<CameraQueue>> camera_queues;
  (void)shared_->state.with([&](TransportState& s) {
    for (const auto& [label, id] : s.producers) producer_ids.push_back(id);
    readers = std::exchange(s.rtp_readers, {});
    camera_queues = std::exchange(s.camera_queues, {});
  });
  for (auto& weak : readers) {
    if (auto rtp = weak.lock()) rtp->close();
  }
  // The sample writers send what is queued and end; later frames are refused.
  for (auto& weak : camera_queues) {
    if (auto queue = weak.lock()) queue->close();
  }
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
  if (!waits) {
    // Inside a handler the sequence cannot be waited for; it still runs, in order.
    TLOG_DEBUG(kZentrovaTransportLogTarget,
               "leave called on a teleop-rt thread or inside a data-lane message; leaving "
               "without waiting");
    if (how == Ending::Leave)
      runtime_->spawn(leave_within(session_, std::move(producer_ids), limit));
    else
      runtime_->spawn(abort_within(session_, limit));
    return;
  }
  try {
    if (how == Ending::Leave)
      runtime_->run_sync(leave_within(session_, std::move(producer_ids), limit));
    else
      runtime_->run_sync(abort_within(session_, limit));
  } catch (const std::exception& e) {
    TLOG_DEBUG(kZentrovaTransportLogTarget, "leave failed: {}", e.what());
  }
}

}  // namespace teleop
