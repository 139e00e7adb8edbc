// Data producers: negotiated data channels on a transport, their registration with the
// forwarding unit (produceData), sending on them, and the logging of their open and close.
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "room/client/media_rules.hpp"
#include "room/client/room_client.hpp"

namespace teleop::room {

// Opens a channel under a stream id the caller picked, registers a producer through signaling, and
// sends on a channel held by a DataProducer. create_data_channel and produce_data are separate
// steps and neither checks the other, so a caller using both for one producer must pass the same
// stream id, ordering and retransmit limit. Engine errors become SdkError before they leave.
Task<Result<std::shared_ptr<engine::DataChannel>, SdkError>> SfuTransport::create_data_channel(
    std::string label, std::uint16_t stream_id, bool ordered,
    std::optional<std::uint16_t> max_retransmits) const {
  engine::DataChannelInit init;
  init.ordered = ordered;
  init.max_retransmits = max_retransmits;
  // A negotiated channel is not announced in-band, so the remote end must use this same stream id.
  init.negotiated = stream_id;
  auto channel = co_await pc->create_data_channel(std::move(label), init);
  if (!channel) co_return err(to_sdk_error(channel.error()));
  co_return std::move(channel).value();
}

Task<Result<std::string, SdkError>> RoomClient::produce_data(
    std::shared_ptr<ProtooClient> signaling, std::string transport_id, std::string label,
    std::uint16_t stream_id, bool ordered, std::optional<std::uint16_t> max_retransmits) {
  if (!signaling) co_return err(SdkError::websocket("Not connected"));
  auto response = co_await signaling->request(
      as_str(RequestMethod::ProduceData),
      produce_data_body(transport_id, label, stream_id, ordered, max_retransmits));
  if (!response) co_return err(std::move(response).error());
  // The id may be empty and is still returned as success, so success alone does not prove an id.
  auto id = response_id(response.value());
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] produceData OK: label={} streamId={} -> id={}", label, stream_id, id);
  co_return id;
}

Task<Status<SdkError>> DataProducer::send(std::vector<std::uint8_t> data) const {
  auto sent = co_await channel->send(std::move(data));
  if (!sent) co_return err(to_sdk_error(sent.error()));
  co_return ok_unit;
}

Task<Status<SdkError>> DataProducer::send_text(std::string text) const {
  auto sent = co_await channel->send_text(std::move(text));
  if (!sent) co_return err(to_sdk_error(sent.error()));
  co_return ok_unit;
}

}  // namespace teleop::room
