// The room client's three loops: notifications, server requests and the bitrate
// sampler.
//
// Each loop holds the room client only weakly between messages, so a client
// that is dropped without a leave is released; each ends when its token is
// cancelled (a message loop whose token and channel are ready together picks
// one of them at random), and the two message loops also when the signalling
// client's channel ends. A loop that fell behind its channel counts and logs what it
// missed and goes on with the next message: e-stops and lease messages behind a
// burst must still be applied.
#include <chrono>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "engine/api/peer_connection.hpp"
#include "room/client/bitrate_sampler.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {

namespace {

using namespace net::experimental::awaitable_operators;

// A fair coin, one per thread.
bool heads() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(engine) == 1;
}

// The next item of `receiver`, or none once `token` is cancelled. When the
// cancellation and an item are both ready, a coin decides which is taken, so
// neither input has priority: a loop whose token was cancelled still stops
// after one more item on average (k or more with probability 2^-k).
template <class T>
Task<std::optional<BroadcastItem<T>>> next_or_cancelled(typename Broadcast<T>::Receiver& receiver,
                                                        const CancellationToken& token) {
  if (token.is_cancelled()) {
    if (heads()) co_return std::nullopt;
    co_return receiver.try_recv();  // nothing waiting: the cancellation
  }
  if (auto ready = receiver.try_recv()) co_return ready;
  auto raced = co_await (token.cancelled() || detail::as_optional(receiver.recv()));
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(raced));
}

std::optional<engine::StatsSummary> counters_of(
    const Result<engine::StatsSummary, engine::WebRtcError>& stats) {
  if (!stats) return std::nullopt;
  return *stats;
}

}  // namespace

MessageLoopCounters& message_loop_counters() noexcept {
  static MessageLoopCounters counters;
  return counters;
}

Task<void> RoomClient::notification_loop(std::shared_ptr<RoomClient> client,
                                         Broadcast<ProtoNotification>::Receiver receiver,
                                         CancellationToken token) {
  std::weak_ptr<RoomClient> weak = client;
  client.reset();
  auto& counters = message_loop_counters();
  while (true) {
    auto item = co_await next_or_cancelled<ProtoNotification>(receiver, token);
    if (!item) break;
    if (auto* lag = std::get_if<Lagged>(&*item)) {
      counters.notifications_missed += lag->missed;
      ++counters.lag_reports;
      TLOG_WARN(kMessageLoopTarget,
                "notification loop fell behind: {} notification(s) missed, going on", lag->missed);
      continue;
    }
    if (std::holds_alternative<ChannelEnded>(*item)) {
      // The signalling connection ended without this client closing it (a close cancels
      // the token first): the room can no longer reach this peer.
      if (!token.is_cancelled()) {
        if (auto strong = weak.lock()) {
          TLOG_WARN(kMessageLoopTarget, "the room's signalling connection was lost");
          strong->emit(room_event::MeetingStateChanged{"DISCONNECTED"});
        }
      }
      break;
    }
    auto strong = weak.lock();
    if (!strong) break;
    try {
      co_await strong->handle_notification(std::get<ProtoNotification>(std::move(*item)));
    } catch (const std::exception& e) {
      TLOG_WARN(kMessageLoopTarget, "notification handling failed: {}", e.what());
    }
    ++counters.notifications_handled;
  }
  TLOG_DEBUG(kMessageLoopTarget, "notification loop ended");
}

Task<void> RoomClient::server_request_loop(std::shared_ptr<RoomClient> client,
                                           std::shared_ptr<ProtooClient> signaling,
                                           Broadcast<ProtoServerRequest>::Receiver receiver,
                                           CancellationToken token) {
  std::weak_ptr<RoomClient> weak = client;
  client.reset();
  auto& counters = message_loop_counters();
  while (true) {
    auto item = co_await next_or_cancelled<ProtoServerRequest>(receiver, token);
    if (!item) break;
    if (auto* lag = std::get_if<Lagged>(&*item)) {
      counters.server_requests_missed += lag->missed;
      ++counters.lag_reports;
      TLOG_WARN(kMessageLoopTarget,
                "server-request loop fell behind: {} request(s) missed and "
                "left unanswered, "
                "going on",
                lag->missed);
      continue;
    }
    if (std::holds_alternative<ChannelEnded>(*item)) break;
    auto strong = weak.lock();
    if (!strong) break;
    try {
      co_await strong->handle_server_request(signaling,
                                             std::get<ProtoServerRequest>(std::move(*item)));
    } catch (const std::exception& e) {
      TLOG_WARN(kMessageLoopTarget, "server request handling failed: {}", e.what());
    }
    ++counters.server_requests_handled;
  }
  TLOG_DEBUG(kMessageLoopTarget, "server-request loop ended");
}

Task<void> RoomClient::bitrate_sampler_loop(std::shared_ptr<RoomClient> client,
                                            CancellationToken token) {
  std::weak_ptr<RoomClient> weak = client;
  client.reset();
  BitrateSampler sampler(BitrateSampler::Clock::now());
  MediaConnectWatch media_watch;
  while (!token.is_cancelled()) {
    auto raced = co_await (token.cancelled() || sleep_for(kBitrateSamplePeriod));
    if (raced.index() == 0) break;
    auto strong = weak.lock();
    if (!strong) break;
    const auto& transports = RoomClientAreas::transports(*strong);
    const auto send = transports.send_transport;
    const auto recv = transports.recv_transport;
    const auto send_pc = send ? send->pc : nullptr;
    const auto recv_pc = recv ? recv->pc : nullptr;
    if (!send_pc && !recv_pc) continue;
    const auto connected = [](const std::shared_ptr<engine::PeerConnection>& pc) {
      return pc && pc->connection_state() == engine::PeerConnectionState::Connected;
    };
    if (media_watch.should_warn(BitrateSampler::Clock::now(), true,
                                connected(send_pc) || connected(recv_pc)))
      TLOG_WARN(kMessageLoopTarget,
                "no media transport has connected {} s after the first was set up: media and "
                "data cannot flow. ICE may be gathering on addresses from which the room's media "
                "server cannot be reached; for a room on this host, or one reached through one "
                "network interface only, name the local address to use in "
                "TELEOP_ICE_ADDRESSES (for example TELEOP_ICE_ADDRESSES=127.0.0.1)",
                std::chrono::duration_cast<std::chrono::seconds>(kMediaConnectWarnAfter).count());
    std::optional<engine::StatsSummary> sent;
    std::optional<engine::StatsSummary> received;
    if (send_pc) sent = counters_of(co_await send_pc->get_stats());
    if (recv_pc) received = counters_of(co_await recv_pc->get_stats());
    strong->emit(sampler.sample(BitrateSampler::Clock::now(), sent, received));
  }
}

}  // namespace teleop::room
