// Requests the room's server sends us: the routing table, the fixed answers,
// and RoomClient::handle_server_request, which answers each request before
// doing its work.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "room/client/message_loop.hpp"
#include "room/client/room_client.hpp"
#include "room/records/payloads.hpp"

namespace teleop::room {
namespace {

// Answers go out through the client the loop was started with; their failures (a closed
// connection) change nothing here.
Task<void> accept_request(const std::shared_ptr<ProtooClient>& signaling, std::uint32_t id,
                          Json data) {
  if (signaling) (void)co_await signaling->accept(id, std::move(data));
}

Task<void> reject_request(const std::shared_ptr<ProtooClient>& signaling, std::uint32_t id) {
  if (signaling) {
    (void)co_await signaling->reject(id, kNotHandledCode, std::string(kNotHandledReason));
  }
}

// Accepted at once; the data consumer to set up, when the request can be read.
Task<std::optional<DataConsumerData>> accept_new_data_consumer(
    const std::shared_ptr<ProtooClient>& signaling, ProtoServerRequest request) {
  co_await accept_request(signaling, request.id, Json::object());
  auto data_consumer = read_data_consumer_data(std::move(request.data));
  if (!data_consumer) {
    TLOG_ERROR(kMessageLoopTarget, "[datachannel] unparsable newDataConsumer request: {}",
               data_consumer.error().message());
    co_return std::nullopt;
  }
  TLOG_DEBUG(kMessageLoopTarget, "[datachannel] newDataConsumer: id={} peer={} label={}",
             data_consumer->id, data_consumer->peer_id,
             data_consumer->label ? fmt::format("Some(\"{}\")", *data_consumer->label)
                                  : std::string("None"));
  co_return std::move(*data_consumer);
}

}  // namespace

Task<void> RoomClient::handle_server_request(std::shared_ptr<ProtooClient> signaling,
                                             ProtoServerRequest request) {
  TLOG_DEBUG(kMessageLoopTarget, "← server request method={} id={}", request.method, request.id);
  const auto kind = remote_event_from_method(request.method);
  switch (server_request_route(kind)) {
    case ServerRequestRoute::Unknown:
      TLOG_WARN(kMessageLoopTarget, "Unknown server request: {}", request.method);
      break;
    case ServerRequestRoute::NewConsumer:
      // Read first: a consumer that cannot be read is not answered.
      if (auto consumer = read_consumer_data(Json(request.data))) {
        co_await accept_request(signaling, request.id, Json::object());
        co_await handle_new_consumer(std::move(*consumer));
      }
      break;
    case ServerRequestRoute::NewDataConsumer:
      // The data consumer is set up by a task of its own.
      if (auto data = co_await accept_new_data_consumer(signaling, std::move(request))) {
        net::co_spawn(co_await net::this_coro::executor,
                      data_consumer_task(shared_from_this(), std::move(*data)), net::detached);
      }
      break;
    case ServerRequestRoute::EnableMic:
      co_await accept_request(signaling, request.id, Json::object());
      emit(room_event::MicRequested{std::move(request.data)});
      break;
    case ServerRequestRoute::EnableWebcam:
      co_await accept_request(signaling, request.id, Json::object());
      emit(room_event::WebcamRequested{std::move(request.data)});
      break;
    case ServerRequestRoute::Disable:
      co_await accept_request(signaling, request.id, Json::object());
      break;
    case ServerRequestRoute::Close:
      co_await accept_request(signaling, request.id, Json::object());
      loop_token().cancel();
      emit(room_event::RoomLeft{});
      break;
    case ServerRequestRoute::StatsData:
      co_await accept_request(signaling, request.id, stats_data_answer(settings_.config.peer_id));
      break;
    case ServerRequestRoute::Unexpected:
      TLOG_WARN(kMessageLoopTarget, "Unexpected server request: {}", remote_event_name(*kind));
      co_await reject_request(signaling, request.id);
      break;
  }
}

Task<void> RoomClient::data_consumer_task(std::shared_ptr<RoomClient> client,
                                          DataConsumerData data) {
  const std::string id = data.id;
  auto consumed = co_await client->consume_data(std::move(data));
  if (!consumed) {
    TLOG_ERROR(kMessageLoopTarget, "[datachannel] consume_data failed for id={}: {}", id,
               consumed.error().message());
  }
}

}  // namespace teleop::room
