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
    std::lock_guard lock(queue_.queue_mutex);
    queue_.sending = false;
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
      LanePayload payload;
      {
        std::lock_guard lock(queue->queue_mutex);
        // A caller sending straight to the channel wakes the sender again when it is done.
        if (queue->queue.empty() || queue->sending) break;
        payload = std::move(queue->queue.front());
        queue->queue.pop_front();
        queue->sending = true;
      }
      const auto length = payload.data.size();
      std::optional<Status<SdkError>> outcome;
      {
        const SendingMark mark(*queue);
        outcome = co_await send_or_stop(*producer, std::move(payload), token);
      }
      if (!outcome) co_return;
      queue->count(outcome->ok(), length);
    }
  }
}

}  // namespace

void DataSendQueue::close() {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(queue_mutex);
    closed = true;
    waiting = queue.size();
    queue.clear();
  }
  {
    std::lock_guard lock(stats_mutex);
    stats.dropped_at_close += waiting;
  }
  std::optional<CancellationToken> running;
  {
    std::lock_guard lock(sender_mutex);
    running = std::exchange(sender, std::nullopt);
  }
  if (running) running->cancel();
  sender_running = false;
  set_channel(nullptr);
}

void DataSendQueue::set_channel(std::shared_ptr<engine::DataChannel> next) {
  std::lock_guard lock(queue_mutex);
  channel = std::move(next);
}

void DataSendQueue::count(bool sent, std::size_t length) {
  std::lock_guard lock(stats_mutex);
  if (sent) {
    ++stats.sent;
    stats.bytes_sent += length;
  } else {
    ++stats.send_errors;
  }
}

Status<SdkError> RoomClient::send_data(LanePayload payload, std::uint8_t lane) {
  if (payload.data.size() > kMaxDataPayload) {
    return err(SdkError::rtc(fmt::format("data payload {} bytes exceeds {} byte limit",
                                         payload.data.size(), kMaxDataPayload)));
  }
  if (lane >= kDataLaneCount) {
    return err(SdkError::make(SdkError::Kind::ValidationError,
                              fmt::format("no data lane {} (lanes are 0 and 1)", lane)));
  }
  auto& queue = *data_.data_queues[lane];
  std::shared_ptr<engine::DataChannel> direct;
  {
    std::lock_guard lock(queue.queue_mutex);
    if (queue.closed) return err(SdkError::channel_closed());
    if (payload.is_binary && queue.channel && !queue.sending && queue.queue.empty()) {
      // Nothing waits and nothing is being sent: this payload goes from here, sparing the
      // wake-up of the sender and its turn on the runtime.
      queue.sending = true;
      direct = queue.channel;
    } else {
      while (queue.queue.size() >= kLaneQueueDepth) {
        queue.queue.pop_front();
        std::lock_guard stats_lock(queue.stats_mutex);
        ++queue.stats.dropped;
      }
      queue.queue.push_back(std::move(payload));
    }
  }
  if (!direct) {
    queue.notify.notify();
    return ok_unit;
  }
  const auto length = payload.data.size();
  const auto outcome = direct->send_now(payload.data);
  bool waiting = false;
  bool dropped = false;
  {
    std::lock_guard lock(queue.queue_mutex);
    queue.sending = false;
    // An engine that cannot send at once leaves the payload to the sender, ahead of any
    // that came meanwhile; a lane closed meanwhile counts it with the others it dropped.
    if (!outcome) {
      dropped = queue.closed;
      if (!dropped) queue.queue.push_front(std::move(payload));
    }
    waiting = !queue.queue.empty();
  }
  if (dropped) {
    std::lock_guard lock(queue.stats_mutex);
    ++queue.stats.dropped_at_close;
  }
  if (outcome) queue.count(outcome->ok(), length);
  // Payloads that came during the send wait for the sender.
  if (waiting) queue.notify.notify();
  return ok_unit;
}

LaneStats RoomClient::data_queue_stats(std::uint8_t lane) const {
  if (lane >= kDataLaneCount) return {};
  auto& queue = *data_.data_queues[lane];
  std::lock_guard lock(queue.stats_mutex);
  return queue.stats;
}

void RoomClient::close_data_queues() {
  for (const auto& queue : data_.data_queues) queue->close();
}

void RoomClient::spawn_data_sender(const std::shared_ptr<RoomClient>& client, std::uint8_t lane) {
  if (!client || lane >= kDataLaneCount) return;
  auto queue = RoomClientAreas::data(*client).data_queues[lane];
  std::optional<net::any_io_executor> executor;
  {
    std::lock_guard lock(queue->sender_mutex);
    executor = queue->executor;
  }
  if (!executor) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] lane {} sender not started: no runtime recorded for the lane", lane);
    return;
  }
  queue->closed = false;
  if (queue->sender_running.exchange(true)) return;
  CancellationToken token;
  {
    std::lock_guard lock(queue->sender_mutex);
    queue->sender = token;  // an earlier handle is released, not cancelled
  }
  net::co_spawn(*executor, run_data_sender(client, queue, lane, token), net::detached);
}

Task<void> RoomClient::data_sender_task(std::weak_ptr<RoomClient> client,
                                        std::shared_ptr<DataSendQueue> queue, std::uint8_t lane) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(queue->sender_mutex);
    token = queue->sender;
  }
  if (!token) co_return;
  co_await run_data_sender(std::move(client), std::move(queue), lane, *token);
}

Task<void> start_data_senders(std::shared_ptr<RoomClient> client) {
  const auto executor = co_await net::this_coro::executor;
  for (const auto& queue : RoomClientAreas::data(*client).data_queues) {
    std::lock_guard lock(queue->sender_mutex);
    queue->executor = executor;
  }
  RoomClient::spawn_data_sender(client, 0);
  RoomClient::spawn_data_sender(client, 1);
}

}  // namespace teleop::room
