// The receive transport's SCTP negotiation, done once per client before the first data
// consumer opens its channel, with data channels reserved ahead for stream ids 0 to 15.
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

namespace {

constexpr std::uint16_t kReservedStreamIds = 16;
constexpr std::uint64_t kDefaultSctpPort = 5000;
constexpr std::uint64_t kDefaultMaxMessageSize = 262144;

}  // namespace

// Takes the lock, reserves the channels, then runs one offer and answer round against a remote
// description built locally. An error on the way returns before recv_sctp_negotiated is set, so a
// later call goes through the sequence again.
Task<Status<SdkError>> RoomClient::ensure_recv_data_transport() {
  if (transports_.recv_sctp_negotiated) co_return ok_unit;
  // The flag is tested once without the lock, which spares later calls the wait, and again under
  // it: of two callers that both saw false, the second wakes after the first has finished and must
  // not negotiate again.
  auto negotiation = co_await transports_.recv_sctp_negotiation.lock();
  if (transports_.recv_sctp_negotiated) co_return ok_unit;

  auto transport = transports_.recv_transport;
  if (!transport) co_return err(SdkError::rtc("No recv transport for SCTP"));

  // An id that cannot be reserved is logged and passed over: if id 3 is refused, the map simply
  // has no entry for 3 and the negotiation goes on.
  for (std::uint16_t id = 0; id < kReservedStreamIds; ++id) {
    auto channel = co_await transport->create_data_channel("", id, true, std::nullopt);
    if (!channel) {
      TLOG_WARN(kRoomClientTarget, "[datachannel] stream id {} not reserved: {}", id,
                channel.error().message());
      continue;
    }
    data_.reserved_recv_channels[id] = std::move(channel).value();
  }
  TLOG_DEBUG(kRoomClientTarget,
             "[datachannel] reserved {} recv SCTP stream id(s) ahead of newDataConsumer",
             data_.reserved_recv_channels.size());

  // Each default stands in on its own: sctpParameters with a port but no maxMessageSize keeps that
  // port and uses 262144.
  std::uint64_t port = kDefaultSctpPort;
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
  {
    const auto& params = transports_.recv_transport_params;
    if (params.has_value()) {
      if (const Json* sctp = json_member(*params, "sctpParameters")) {
        port = json_u64(*sctp, "port").value_or(kDefaultSctpPort);
        max_message_size = json_u64(*sctp, "maxMessageSize").value_or(kDefaultMaxMessageSize);
      }
    }
  }

  std::string offer;
  {
    auto& remote = transports_.recv_remote_sdp;
    // A remote description already held is extended, not replaced; only the first use builds one
    // from the transport parameters. A parameter that is absent is stored as null.
    if (!remote.has_value()) {
      const auto& params = transports_.recv_transport_params;
      if (!params.has_value()) co_return err(SdkError::rtc("No recv transport params"));
      auto member = [&](std::string_view key) {
        const Json* v = json_member(*params, key);
        return v ? *v : Json(nullptr);
      };
      RemoteSdp fresh;
      fresh.ice_parameters = member("iceParameters");
      fresh.ice_candidates = member("iceCandidates");
      fresh.dtls_parameters = member("dtlsParameters");
      remote = std::move(fresh);
    }
    remote->add_datachannel_section(port, max_message_size);
    auto built = remote->build_offer();
    if (!built) co_return err(std::move(built).error());
    offer = std::move(built).value();
  }
  TLOG_DEBUG(kRoomClientTarget,
             "[datachannel] recv SCTP negotiation: applying offer with m=application "
             "(sctp-port={} maxMsg={})",
             port, max_message_size);

  const auto& pc = transport->pc;
  // WebRTC fixes this order: the offer must be in place before an answer can be created, and that
  // answer is then applied as the local side. The answer is not sent as SDP; the request below
  // carries the DTLS parameters taken from it.
  auto applied = co_await pc->set_remote_description(engine::SessionDescription::offer(offer));
  if (!applied) {
    co_return err(SdkError::rtc("SCTP setRemoteDescription failed: " + applied.error().detail));
  }
  auto answer = co_await pc->create_answer();
  if (!answer) co_return err(SdkError::rtc("SCTP createAnswer failed: " + answer.error().detail));
  const std::string answer_sdp = std::move(answer).value();
  auto local = co_await pc->set_local_description(engine::SessionDescription::answer(answer_sdp));
  if (!local) {
    co_return err(SdkError::rtc("SCTP setLocalDescription failed: " + local.error().detail));
  }

  // The exchange sets the flag before the request is awaited, so another path that tests it in the
  // meantime does not send a second connect. Where it was already true, the DTLS step is skipped.
  if (!transports_.recv_transport_connected.exchange(true)) {
    auto dtls = extract_dtls_parameters(answer_sdp);
    if (auto sig = connection_.signaling) {
      auto connected =
          co_await sig->request(as_str(RequestMethod::ConnectWebRtcTransport),
                                connect_transport_body(transport->id, std::move(dtls)));
      if (!connected) {
        // Not connected after all: the next negotiation tries the connect again.
        transports_.recv_transport_connected = false;
        co_return err(std::move(connected).error());
      }
    } else {
      // Nothing was sent: the transport is not connected yet.
      transports_.recv_transport_connected = false;
    }
  }
  transports_.recv_sctp_negotiated = true;
  TLOG_DEBUG(kRoomClientTarget, "[datachannel] recv SCTP negotiation complete");
  co_return ok_unit;
}

}  // namespace teleop::room
