// The data lanes: bounded outgoing queues in front of the two data producer channels, and
// the one sender task per lane that drains them.
#include "room/client/data_lanes.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {

namespace {

using namespace net::experimental::awaitable_operators;

Task<bool> woken(DataSendQueue& queue) {
  co_await queue.notify.notified();
  co_return true;
}

Task<bool> stopped(const CancellationToken& token) {
  co_await token.cancelled();
  co_return true;
}

// Waits for the lane's wake-up; false when the sender was cancelled first.
Task<bool> wait_for_work(DataSendQueue& queue, const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  auto which = co_await (stopped(token) || woken(queue));
  co_return which.index() == 1 && !token.is_cancelled();
}

Task<std::optional<Status<SdkError>>> send_one(const DataProducer& producer, LanePayload payload) {
  if (payload.is_binary) co_return co_await producer.send(std::move(payload.data));
  std::string bytes(payload.data.begin(), payload.data.end());
  co_return co_await producer.send_text(utf8_lossy(bytes));
}

// One send, abandoned when the sender is cancelled meanwhile (none then).
Task<std::optional<Status<SdkError>>> send_or_stop(const DataProducer& producer,
                                                   LanePayload payload,
                                                   const CancellationToken& token) {
  auto which = co_await (stopped(token) || send_one(producer, std::move(payload)));
  if (which.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(which));
}

// Clears the lane's `sending` mark when the send it covers ends, however it ends.
class SendingMark {
 public:
  explicit SendingMark(DataSendQueue& queue) : queue_(queue) {}
  SendingMark(const SendingMark&) = delete;
  SendingMark& operator=(const SendingMark&) = delete;
  ~SendingMark() {
    (void)queue_.lane.with([](DataSendQueue::Lane& l) { l.sending = false; });
  }

 private:
  DataSendQueue& queue_;
};

Task<void> run_data_sender(std::weak_ptr<RoomClient> weak, std::shared_ptr<DataSendQueue> queue,
                           std::uint8_t lane, CancellationToken token) {
  while (co_await wait_for_work(*queue, token)) {
    auto client = weak.lock();
    if (!client) co_return;
    auto& data = RoomClientAreas::data(*client);
    auto producer = lane == 0 ? data.reliable_data_producer : data.unreliable_data_producer;
    if (!producer) continue;  // the payloads wait for a later wake-up
    while (!token.is_cancelled()) {
      auto next = queue->lane
                      .with([](DataSendQueue::Lane& l) -> std::optional<LanePayload> {
                        // A caller sending straight to the channel wakes the sender again
                        // when it is done.
                        if (l.queue.empty() || l.sending) return std::nullopt;
                        auto front = std::move(l.queue.front());
                        l.queue.pop_front();
                        l.sending = true;
                        return front;
                      })
                      .value_or(std::nullopt);
      if (!next) break;
      const auto length = next->data.size();
      std::optional<Status<SdkError>> outcome;
      {
        const SendingMark mark(*queue);
        outcome = co_await send_or_stop(*producer, std::move(*next), token);
      }
      if (!outcome) co_return;
      queue->count(outcome->ok(), length);
    }
  }
}

}  // namespace

void DataSendQueue::close() {
  (void)lane.with([&](Lane& l) {
    closed = true;
    l.stats.dropped_at_close += l.queue.size();
    l.queue.clear();
  });
  auto running = sender.with([](Sender& s) { return std::exchange(s.token, std::nullopt); })
                     .value_or(std::nullopt);
  if (running) running->cancel();
  sender_running = false;
  set_channel(nullptr);
}

void DataSendQueue::set_channel(std::shared_ptr<engine::DataChannel> next) {
  std::shared_ptr<engine::DataChannel> previous;  // released outside the lock
  (void)lane.with([&](Lane& l) { previous = std::exchange(l.channel, std::move(next)); });
}

void DataSendQueue::count(bool sent, std::size_t length) {
  (void)lane.with([&](Lane& l) {
    if (sent) {
      ++l.stats.sent;
      l.stats.bytes_sent += length;
    } else {
      ++l.stats.send_errors;
    }
  });
}

namespace {

Status<SdkError> check_lane_payload(std::size_t size, std::uint8_t lane) {
  if (size > kMaxDataPayload) {
    return err(SdkError::rtc(
        fmt::format("data payload {} bytes exceeds {} byte limit", size, kMaxDataPayload)));
  }
  if (lane >= kDataLaneCount) {
    return err(SdkError::make(SdkError::Kind::ValidationError,
                              fmt::format("no data lane {} (lanes are 0 and 1)", lane)));
  }
  return ok_unit;
}

// One payload onto its lane: `bytes` straight to the channel from the calling thread when
// nothing waits and nothing is being sent, else `make()` (the payload as the lane keeps it)
// queued for the sender. A text payload always waits for the sender.
template <class Make>
Status<SdkError> send_on_lane(DataSendQueue& queue, std::span<const std::uint8_t> bytes,
                              bool is_binary, Make&& make) {
  enum class Route { Closed, Queued, Direct };
  std::shared_ptr<engine::DataChannel> direct;
  const Route route = queue.lane
                          .with([&](DataSendQueue::Lane& l) {
                            if (queue.closed) return Route::Closed;
                            if (is_binary && l.channel && !l.sending && l.queue.empty()) {
                              // Nothing waits and nothing is being sent: this payload goes from
                              // here, sparing the wake-up of the sender and its turn on the
                              // runtime.
                              l.sending = true;
                              direct = l.channel;
                              return Route::Direct;
                            }
                            while (l.queue.size() >= kLaneQueueDepth) {
                              l.queue.pop_front();
                              ++l.stats.dropped;
                            }
                            l.queue.push_back(make());
                            return Route::Queued;
                          })
                          .value_or(Route::Closed);
  if (route == Route::Closed) return err(SdkError::channel_closed());
  if (route == Route::Queued) {
    queue.notify.notify();
    return ok_unit;
  }
  const auto outcome = direct->send_now(bytes);
  direct.reset();
  // An engine that cannot send at once leaves the payload to the sender, ahead of any that
  // came meanwhile; a lane closed meanwhile counts it with the others it dropped.
  const bool waiting = queue.lane
                           .with([&](DataSendQueue::Lane& l) {
                             l.sending = false;
                             if (!outcome) {
                               if (queue.closed)
                                 ++l.stats.dropped_at_close;
                               else
                                 l.queue.push_front(make());
                             }
                             return !l.queue.empty();
                           })
                           .value_or(false);
  if (outcome) queue.count(outcome->ok(), bytes.size());
  // Payloads that came during the send wait for the sender.
  if (waiting) queue.notify.notify();
  return ok_unit;
}

}  // namespace

Status<SdkError> RoomClient::send_data(LanePayload payload, std::uint8_t lane) {
  if (auto checked = check_lane_payload(payload.data.size(), lane); !checked) return checked;
  // The payload is moved into the lane at most once; the direct route only reads it.
  const std::span<const std::uint8_t> bytes(payload.data);
  const bool is_binary = payload.is_binary;
  return send_on_lane(*data_.data_queues[lane], bytes, is_binary,
                      [&] { return std::move(payload); });
}

Status<SdkError> RoomClient::send_binary(std::span<const std::uint8_t> bytes, std::uint8_t lane) {
  if (auto checked = check_lane_payload(bytes.size(), lane); !checked) return checked;
  return send_on_lane(*data_.data_queues[lane], bytes, true, [&] {
    return LanePayload{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), true};
  });
}

LaneStats RoomClient::data_queue_stats(std::uint8_t lane) const {
  if (lane >= kDataLaneCount) return {};
  return data_.data_queues[lane]
      ->lane.with([](const DataSendQueue::Lane& l) { return l.stats; })
      .value_or(LaneStats{});
}

void RoomClient::close_data_queues() {
  for (const auto& queue : data_.data_queues) queue->close();
}

void RoomClient::spawn_data_sender(const std::shared_ptr<RoomClient>& client, std::uint8_t lane) {
  if (!client || lane >= kDataLaneCount) return;
  auto queue = RoomClientAreas::data(*client).data_queues[lane];
  auto executor = queue->sender.with([](const DataSendQueue::Sender& s) { return s.executor; })
                      .value_or(std::nullopt);
  if (!executor) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] lane {} sender not started: no runtime recorded for the lane", lane);
    return;
  }
  queue->closed = false;
  if (queue->sender_running.exchange(true)) return;
  CancellationToken token;
  // An earlier handle is released, not cancelled.
  (void)queue->sender.with([&](DataSendQueue::Sender& s) { s.token = token; });
  net::co_spawn(*executor, run_data_sender(client, queue, lane, token), net::detached);
}

Task<void> RoomClient::data_sender_task(std::weak_ptr<RoomClient> client,
                                        std::shared_ptr<DataSendQueue> queue, std::uint8_t lane) {
  const auto token = queue->sender.with([](const DataSendQueue::Sender& s) { return s.token; })
                         .value_or(std::nullopt);
  if (!token) co_return;
  co_await run_data_sender(std::move(client), std::move(queue), lane, *token);
}

Task<void> start_data_senders(std::shared_ptr<RoomClient> client) {
  const auto executor = co_await net::this_coro::executor;
  for (const auto& queue : RoomClientAreas::data(*client).data_queues)
    (void)queue->sender.with([&](DataSendQueue::Sender& s) { s.executor = executor; });
  RoomClient::spawn_data_sender(client, 0);
  RoomClient::spawn_data_sender(client, 1);
}

}  // namespace teleop::room
