// RTCP packets of a compound batch (RFC 3550, 4585, 5104; REMB; transport-wide congestion
// control feedback) read from untrusted bytes, and the one-line text of each packet that
// the RTCP diagnostic log shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace teleop::engine {

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::uint32_t total_lost = 0;  // 24 bits
  std::uint32_t last_sequence_number = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;
  std::uint32_t delay = 0;  // 1/65536 s
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
};

struct Remb {
  std::uint32_t sender_ssrc = 0;
  double bitrate = 0;  // bits per second
  std::vector<std::uint32_t> ssrcs;
};

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;  // packet id, lost bitmask
};

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;  // ssrc, command sequence
};

// Feedback symbols of transport-wide congestion control.
enum class TwccSymbol : std::uint8_t {
  NotReceived = 0,
  SmallDelta = 1,
  LargeDelta = 2,
  NoDelta = 3
};

struct TwccChunk {
  bool run_length = false;
  TwccSymbol symbol = TwccSymbol::NotReceived;  // run-length chunks
  std::uint16_t run = 0;                        // run-length chunks
  std::vector<TwccSymbol> symbols;              // status-vector chunks
};

struct TransportCcFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::uint16_t status_count = 0;
  std::uint32_t reference_time = 0;  // 24 bits, 64 ms units
  std::uint8_t feedback_count = 0;
  std::vector<TwccChunk> chunks;
  std::vector<std::int64_t> recv_deltas_us;
};

struct RtcpOther {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the 5-bit count or format field
};

using RtcpPacket = std::variant<ReceiverReport, SenderReport, Remb, TransportCcFeedback, Nack, Pli,
                                Fir, RtcpOther>;

enum class RtcpParseError { TooShort, BadVersion, BadLength };
std::string_view rtcp_parse_error_text(RtcpParseError e);

// Reads a compound packet; a packet that cannot be read refuses the whole batch.
Result<std::vector<RtcpPacket>, RtcpParseError> parse_rtcp(std::span<const std::uint8_t> bytes);

// "RR{...}", "SR{...}", "REMB(...)", "TWCC(...)", "NACK", "PLI", "FIR", or the header-type
// name of any other packet.
std::string rtcp_type_text(const RtcpPacket& packet);

struct TwccPacketRecord {
  bool received = false;
  double arrival_ms = 0;
  std::uint16_t sequence = 0;
  std::uint8_t status = 3;  // 0 small delta, 1 large delta, 2 no delta, 3 not received
};

std::vector<TwccPacketRecord> twcc_feedback_records(const TransportCcFeedback& feedback);

struct TwccJitter {
  double jitter_ms = 0;
  std::uint32_t received = 0;
  std::uint32_t lost = 0;
};
TwccJitter twcc_arrival_jitter(const std::vector<TwccPacketRecord>& records);

}  // namespace teleop::engine
