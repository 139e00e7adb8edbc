/*
 * Parses a compound RTCP packet anew on each call, keeping no state, either to word one warning
 * line about it or to tell whether it holds transport feedback.
 */
#include "engine/gst/rtcp_diagnostic.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/gst/twcc_gate.hpp"
#include "engine/rtp/rtcp.hpp"

namespace teleop::engine::gst {

std::optional<std::string> rtcp_batch_line(std::string_view label,
                                           std::span<const std::uint8_t> compound) {
  auto packets = parse_rtcp(compound);
  if (!packets.ok() || packets->empty()) return std::nullopt;
  std::string types;
  for (const auto& p : *packets) {
    // The separator goes before each entry but the first, so three packets give n=3 and two
    // commas.
    if (!types.empty()) types += ", ";
    types += rtcp_type_text(p);
  }
  return fmt::format("[rtcp-diagnostic] {} batch n={}: types=[{}]", label, packets->size(), types);
}

void log_rtcp_batch(std::string_view label, std::span<const std::uint8_t> compound) {
  // The texts are built whether or not the line is written.
  auto line = rtcp_batch_line(label, compound);
  if (line) TLOG_WARN(kRtcpDiagnosticTarget, "{}", *line);
}

bool carries_transport_feedback(std::span<const std::uint8_t> compound) {
  auto packets = parse_rtcp(compound);
  // Unparsable bytes give the same answer as a compound without feedback, so false does not prove
  // valid RTCP.
  if (!packets.ok()) return false;
  for (const auto& p : *packets) {
    if (std::holds_alternative<TransportCcFeedback>(p)) return true;
  }
  return false;
}

}  // namespace teleop::engine::gst
