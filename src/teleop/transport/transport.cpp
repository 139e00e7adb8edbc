/*
 * Gives lanes and transport errors their log text and carries a core's outgoing frame to the
 * transport call that its lane needs. Data-lane bytes go out unparsed, while Control and Rec
 * frames must first yield a JSON value. Nothing is kept between calls, and a failed send, parse or
 * publish ends in a debug line, so the caller cannot tell that a frame was lost.
 */
#include "teleop/transport/transport.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"

namespace teleop {

namespace {

constexpr const char* kTransportLogTarget = "zentrova_teleop::transport";

}  // namespace

std::string_view lane_name(Lane lane) noexcept {
  switch (lane) {
    case Lane::Unreliable:
      return "Unreliable";
    case Lane::Reliable:
      return "Reliable";
    case Lane::Control:
      return "Control";
    case Lane::Rec:
      return "Rec";
  }
  // Reached only by a value that matches no case; with no default label, compilers can warn when a
  // new lane is not handled.
  return "Unknown";
}

std::string TransportError::message() const {
  switch (kind) {
    case Kind::NotConnected:
      return "not connected: " + detail;
    case Kind::Room:
      return detail;
    case Kind::Decode:
      return "decode: " + detail;
    case Kind::NoProducer:
      return "publishing camera " + detail + " produced no producer";
    case Kind::Join:
      return "join failed: " + detail;
  }
  return detail;
}

void dispatch_outgoing(Transport& transport, const OutgoingFrame& frame) {
  const std::string_view lane = lane_name(frame.lane);
  if (is_data_lane(frame.lane)) {
    auto sent = transport.send(frame.lane, frame.bytes);
    if (!sent)
      TLOG_DEBUG(kTransportLogTarget, "send on {} failed: {}", lane, sent.error().message());
    return;
  }
  // Without this check the final else would publish any other lane as a recording message.
  if (frame.lane != Lane::Control && frame.lane != Lane::Rec) {
    TLOG_DEBUG(kTransportLogTarget, "send on {} failed: {}", lane,
               TransportError::not_connected(std::string(kNotADataLane)).message());
    return;
  }
  // The cores hand their messages over as values; text is read only when that is all there is.
  std::optional<Json> parsed;
  // A ready value wins: the bytes are not read when both are set.
  if (!frame.message) {
    auto read = read_json(frame.bytes);
    if (!read) {
      TLOG_DEBUG(kTransportLogTarget, "undecodable {} payload from the core", lane);
      return;
    }
    parsed = std::move(read).value();
  }
  // A failed read has already returned, so parsed is filled whenever frame.message is empty.
  const Json& msg = frame.message ? *frame.message : *parsed;
  TransportStatus published = ok_unit;
  if (frame.lane == Lane::Control) {
    std::optional<std::vector<std::string>> recipients;
    // A message with "participant":"ana-3" goes to ana-3 alone; without that string the list stays
    // unset, which means every other peer, whereas an empty list would reach nobody.
    if (auto participant = json_string(msg, "participant"))
      recipients = std::vector<std::string>{std::move(*participant)};
    published = transport.publish_ctl(msg, recipients);
  } else {
    published = transport.publish_rec(msg);
  }
  if (!published)
    TLOG_DEBUG(kTransportLogTarget, "publish on {} failed: {}", lane, published.error().message());
}

}  // namespace teleop
