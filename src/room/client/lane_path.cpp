// Sampling the data lanes' path for the room client's owner.
#include "room/client/lane_path.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "room/client/room_client.hpp"

namespace teleop::room {

namespace {

using namespace net::experimental::awaitable_operators;

void add_transport(LanePathSample& sample, const std::shared_ptr<SfuTransport>& transport,
                   const char* direction) {
  // Absent parts are left out of the sample, so its lists may be empty or hold one entry where two
  // are possible.
  if (!transport || !transport->pc) return;
  sample.transports.push_back(LanePathSample::Transport{
      direction, transport->pc->connection_state(), transport->pc->ice_connection_state(),
      transport->pc->data_unanswered_for()});
}

void add_lane(LanePathSample& sample, const std::shared_ptr<DataProducer>& producer) {
  if (!producer || !producer->channel) return;
  sample.lanes.push_back(
      LanePathSample::Channel{producer->label, producer->channel->ready_state()});
}

}  // namespace

// The loop fetches the listener anew in each round, so a replacement takes effect without
// restarting it, and an empty one pauses the sampling.
void RoomClient::set_lane_path_listener(LanePathListener listener) {
  (void)data_.lane_path_listener.with([&](LanePathListener& l) { l = std::move(listener); });
}

Task<LanePathSample> RoomClient::sample_lane_path() {
  LanePathSample sample;
  add_transport(sample, transports_.send_transport, "send");
  add_transport(sample, transports_.recv_transport, "receive");
  add_lane(sample, data_.reliable_data_producer);
  add_lane(sample, data_.unreliable_data_producer);
  for (const auto& [id, consumer] : data_.data_consumers) {
    if (!consumer || !consumer->channel) continue;
    sample.incoming.push_back(LanePathSample::Channel{
        consumer->label.value_or(""), consumer->channel->ready_state(), consumer->peer_id});
  }
  co_return sample;
}

Task<void> RoomClient::lane_path_loop(std::shared_ptr<RoomClient> client, CancellationToken token) {
  // Only a weak reference is kept across the sleep, so the loop does not keep the client alive. A
  // strong one is taken for the length of a single round.
  std::weak_ptr<RoomClient> weak = client;
  client.reset();
  while (!token.is_cancelled()) {
    // Index 0 means the cancellation won the race, index 1 that the period ran out.
    auto raced = co_await (token.cancelled() || sleep_for(kLanePathSamplePeriod));
    if (raced.index() == 0) break;
    auto strong = weak.lock();
    if (!strong) break;
    // Copied out of the guard and called outside it, so a listener may itself call
    // set_lane_path_listener. An unreadable guard counts as no listener.
    const LanePathListener listener =
        RoomClientAreas::data(*strong)
            .lane_path_listener.with([](const LanePathListener& l) { return l; })
            .value_or(nullptr);
    if (!listener) continue;
    const LanePathSample sample = co_await strong->sample_lane_path();
    // A leave or a switch that began while sampling: the states are its own doing.
    if (token.is_cancelled()) break;
    listener(sample);
  }
}

}  // namespace teleop::room
