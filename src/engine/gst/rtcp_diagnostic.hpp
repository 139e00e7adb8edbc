// The RTCP diagnostic hook: every compound RTCP packet a peer connection receives is
// logged as one warning line naming each packet ("[rtcp-diagnostic] {label} batch n={}:
// types=[...]"). It changes nothing: the engine handles the packets as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace teleop::engine::gst {

inline constexpr const char* kRtcpDiagnosticTarget = "zentrova_engine::rtcp_diagnostic";

// The line for one batch; none for an empty batch or bytes that are no RTCP.
std::optional<std::string> rtcp_batch_line(std::string_view label,
                                           std::span<const std::uint8_t> compound);
// Writes the line at warning level on the diagnostic target.
void log_rtcp_batch(std::string_view label, std::span<const std::uint8_t> compound);

}  // namespace teleop::engine::gst
