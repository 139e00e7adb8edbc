// The join's last step: the two outgoing data channels on the send transport, their SCTP
// negotiation, their registration as data producers and the start of the lane senders.
#include <memory>
#include <string>

#include "core/log.hpp"
#include "room/client/media_rules.hpp"
#include "room/client/room_client.hpp"
#include "room/sdp/send_answer.hpp"

// GCC takes Asio's paired coroutine frame allocation (its aligned allocation, then its own
// sized delete) for a mismatch in long coroutines; the pairing is Asio's and sound.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::room {

// Both channels are created before a single offer is made, so one offer/answer round covers the
// two lanes. The forwarding unit sends no SDP: the answer is put together here from the offer and
// the stored transport parameters. The results reach data_ only at the end, so a step that fails
// earlier leaves the producers and queues there as they were.
Task<Status<SdkError>> RoomClient::handle_data_producers() {
  // Held until the coroutine ends. produce_track takes the same lock, so a track and the data
  // lanes cannot interleave their offers and answers on the one peer connection.
  auto negotiation = co_await transports_.send_negotiation.lock();
  auto transport = transports_.send_transport;
  // Without a send transport the step logs and still reports success, whereas a missing signaling
  // connection just below is returned as an error.
  if (!transport) {
    TLOG_ERROR(kRoomClientServicesTarget,
               "[datachannel] ERROR: no send transport for data producer");
    co_return ok_unit;
  }
  auto sig = connection_.signaling;
  if (!sig) co_return err(SdkError::websocket("Not connected"));

  // fetch_add returns the value before the increment: with the counter at 4, the reliable lane
  // gets 4, the unreliable one 5, and the counter stands at 6. Ids taken by an attempt that fails
  // later are not given back.
  const std::uint16_t reliable_id = data_.next_send_stream_id.fetch_add(1);
  const std::uint16_t unreliable_id = data_.next_send_stream_id.fetch_add(1);
  const std::string reliable_label(kReliableDataProducerLabel);
  const std::string unreliable_label(kUnreliableDataProducerLabel);

  // The label, stream id and last two arguments are repeated in the produce_data calls below. They
  // must match, since the room is told there what this channel was created with.
  auto reliable = co_await transport->create_data_channel(reliable_label, reliable_id, true, {});
  if (!reliable) co_return err(std::move(reliable).error());
  auto unreliable =
      co_await transport->create_data_channel(unreliable_label, unreliable_id, false, 0);
  if (!unreliable) co_return err(std::move(unreliable).error());
  trace_producer_channel_state(reliable.value(), reliable_label);
  trace_producer_channel_state(unreliable.value(), unreliable_label);
  TLOG_DEBUG(
      kRoomClientServicesTarget,
      "[datachannel] producer channels created: reliable(streamId={}) unreliable(streamId={})",
      reliable_id, unreliable_id);

  // Must follow the channel creation: an offer carries a data section only once the peer
  // connection has a data channel.
  auto offer = co_await transport->pc->create_offer();
  if (!offer) {
    co_return err(SdkError::rtc("produceData createOffer failed: " + offer.error().detail));
  }
  const std::string offer_sdp = std::move(offer).value();
  auto local =
      co_await transport->pc->set_local_description(engine::SessionDescription::offer(offer_sdp));
  if (!local) {
    co_return err(SdkError::rtc("produceData setLocalDescription failed: " + local.error().detail));
  }

  // Returns at once when a published track has already connected this transport, because the flag
  // is shared with produce_track.
  auto connected = co_await connect_send_transport_once(
      transports_.send_transport_connected, *sig, transport->id, offer_sdp, [] {},
      [] {
        TLOG_DEBUG(kRoomClientServicesTarget,
                   "[datachannel] producer: send transport connected (DTLS)");
      });
  if (!connected) co_return err(std::move(connected).error());

  auto reliable_producer =
      co_await produce_data(sig, transport->id, reliable_label, reliable_id, true, {});
  if (!reliable_producer) co_return err(std::move(reliable_producer).error());
  auto unreliable_producer =
      co_await produce_data(sig, transport->id, unreliable_label, unreliable_id, false, 0);
  if (!unreliable_producer) co_return err(std::move(unreliable_producer).error());

  auto params = transports_.send_transport_params;
  if (!params) co_return err(SdkError::rtc("No send transport params"));
  auto answer = build_send_answer_sdp(offer_sdp, *params);
  if (!answer) co_return err(std::move(answer).error());
  auto remote = co_await transport->pc->set_remote_description(
      engine::SessionDescription::answer(std::move(answer).value()));
  if (!remote) {
    co_return err(
        SdkError::rtc("produceData setRemoteDescription failed: " + remote.error().detail));
  }

  const auto reliable_id_text = reliable_producer.value();
  const auto unreliable_id_text = unreliable_producer.value();
  data_.reliable_data_producer =
      DataProducer::make(reliable_id_text, reliable_label, reliable.value());
  data_.unreliable_data_producer =
      DataProducer::make(unreliable_id_text, unreliable_label, unreliable.value());
  // Index 0 is the reliable lane and index 1 the unreliable one. Both queues get their channel
  // before the senders start.
  data_.data_queues[0]->set_channel(reliable.value());
  data_.data_queues[1]->set_channel(unreliable.value());
  TLOG_DEBUG(kRoomClientServicesTarget,
             "[datachannel] data producers ready: reliableId={} unreliableId={}", reliable_id_text,
             unreliable_id_text);
  // shared_from_this requires that the client is already owned by a shared_ptr.
  co_await start_data_senders(shared_from_this());
  co_return ok_unit;
}

}  // namespace teleop::room
