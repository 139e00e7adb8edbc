/*
 * Turns a compound RTCP datagram into typed packets, and those into log text and arrival
 * statistics. parse_rtcp walks the batch header by header and hands each body, stripped of its
 * padding, to parse_one, which checks lengths before it reads with the unchecked big-endian
 * helpers. Transport-wide feedback has two further stages: twcc_feedback_records expands chunks
 * and deltas into one record per packet, and twcc_arrival_jitter reduces the records to counts and
 * a spread. rtcp_type_text runs both for its TWCC text. No state is kept between calls.
 */
#include "engine/rtp/rtcp.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace teleop::engine {
namespace {

// The three readers check no bounds: the caller must already know that 2, 3 or 4 bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{be16(p)} << 16) | be16(p + 2); }

// Reads one 24-byte report block, whose full length the caller has checked. Bytes 4 to 7 are one
// word on the wire: the fraction in the first byte, the cumulative count in the other three.
ReceptionReport report_at(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = be32(p);
  r.fraction_lost = p[4];
  r.total_lost = be24(p + 5);
  r.last_sequence_number = be32(p + 8);
  r.jitter = be32(p + 12);
  r.last_sender_report = be32(p + 16);
  r.delay = be32(p + 20);
  return r;
}

// The mask keeps the value within 0..3, so the cast lands on a named enumerator.
TwccSymbol symbol_of(unsigned bits) { return static_cast<TwccSymbol>(bits & 3); }

// Body of one packet (after the 4-byte header); false when it cannot be read.
bool parse_one(std::uint8_t pt, std::uint8_t count, std::span<const std::uint8_t> b,
               std::vector<RtcpPacket>& out) {
  const std::uint8_t* p = b.data();
  const std::size_t n = b.size();
  switch (pt) {
    case 200: {
      // The sender's own part takes 24 bytes and each report another 24, so a count of 2 needs a
      // body of 72. Bytes beyond that are left unread, not refused.
      if (n < 24 + std::size_t{count} * 24) return false;
      SenderReport sr;
      sr.ssrc = be32(p);
      sr.ntp_time = (std::uint64_t{be32(p + 4)} << 32) | be32(p + 8);
      sr.rtp_time = be32(p + 12);
      sr.packet_count = be32(p + 16);
      sr.octet_count = be32(p + 20);
      for (std::size_t i = 0; i < count; ++i) sr.reports.push_back(report_at(p + 24 + 24 * i));
      out.emplace_back(std::move(sr));
      return true;
    }
    case 201: {
      // Only the sender's SSRC comes before the reports here, hence 4 where the sender report has
      // 24.
      if (n < 4 + std::size_t{count} * 24) return false;
      ReceiverReport rr;
      rr.ssrc = be32(p);
      for (std::size_t i = 0; i < count; ++i) rr.reports.push_back(report_at(p + 4 + 24 * i));
      out.emplace_back(std::move(rr));
      return true;
    }
    case 205: {
      // Both feedback types start with two SSRCs, read before the format (carried in the count
      // field) selects the rest.
      if (n < 8) return false;
      const std::uint32_t sender = be32(p);
      const std::uint32_t media = be32(p + 4);
      if (count == 1) {
        Nack nack{sender, media, {}};
        // Stops at the last whole pair: one to three leftover bytes are ignored, and a body of
        // just 8 bytes gives a Nack without pairs.
        for (std::size_t i = 8; i + 4 <= n; i += 4)
          nack.pairs.emplace_back(be16(p + i), be16(p + i + 2));
        out.emplace_back(std::move(nack));
        return true;
      }
      if (count == 15) {
        // The fixed part ends at byte 16, where the chunks start; the receive deltas follow them
        // with no length of their own.
        if (n < 16) return false;
        TransportCcFeedback fb;
        fb.sender_ssrc = sender;
        fb.media_ssrc = media;
        fb.base_sequence = be16(p + 8);
        fb.status_count = be16(p + 10);
        fb.reference_time = be24(p + 12);
        fb.feedback_count = p[15];
        std::size_t i = 16;
        std::size_t described = 0;
        // Chunks are read until they cover status_count packets. The last one may describe more: a
        // count of 10 is met by one 14-symbol chunk with 4 symbols to spare. A run of 0 adds
        // nothing to the total, but two bytes are still consumed, so the loop ends at the end of
        // the body at the latest.
        while (described < fb.status_count) {
          if (i + 2 > n) return false;
          const std::uint16_t c = be16(p + i);
          i += 2;
          TwccChunk chunk;
          // Top bit clear means a run: two bits of symbol, then 13 bits of length. For example
          // 0x2005 is five packets in a row with SmallDelta.
          if ((c & 0x8000) == 0) {
            chunk.run_length = true;
            chunk.symbol = symbol_of(c >> 13);
            chunk.run = c & 0x1FFF;
            described += chunk.run;
          } else if ((c & 0x4000) == 0) {
            // A one-bit symbol can only be 0 or 1, that is NotReceived or SmallDelta. The highest
            // bit is the earliest packet, so the shift counts down.
            for (int k = 13; k >= 0; --k) chunk.symbols.push_back(symbol_of((c >> k) & 1));
            described += 14;
          } else {
            // The same order with two bits each: seven symbols, which can take all four values.
            for (int k = 12; k >= 0; k -= 2) chunk.symbols.push_back(symbol_of((c >> k) & 3));
            described += 7;
          }
          fb.chunks.push_back(std::move(chunk));
        }
        // Receive deltas, one per received symbol in order, as far as the packet holds them.
        std::size_t left = fb.status_count;
        // A second pass is needed because the deltas start only after the last chunk; i now stands
        // on the first of them.
        for (const TwccChunk& chunk : fb.chunks) {
          auto take = [&](TwccSymbol s) {
            // Spare symbols of the last chunk stand for no packet, so they must not consume delta
            // bytes.
            if (left == 0) return;
            --left;
            if (s == TwccSymbol::SmallDelta && i + 1 <= n) {
              // Deltas are in steps of 250 us: a byte of 40 is 10,000 us.
              fb.recv_deltas_us.push_back(std::int64_t{p[i]} * 250);
              i += 1;
            } else if (s == TwccSymbol::LargeDelta && i + 2 <= n) {
              // Two-byte deltas are signed, since a packet may arrive before the one ahead of it
              // in sequence. Without the int16 cast, 0xFFFC would read as 65532 steps and not as
              // -4 (-1,000 us).
              fb.recv_deltas_us.push_back(std::int64_t{static_cast<std::int16_t>(be16(p + i))} *
                                          250);
              i += 2;
            }
          };
          if (chunk.run_length) {
            for (std::uint16_t k = 0; k < chunk.run && left > 0; ++k) take(chunk.symbol);
          } else {
            for (TwccSymbol s : chunk.symbols) take(s);
          }
        }
        out.emplace_back(std::move(fb));
        return true;
      }
      // Formats not read here are kept by their type and format, so they still show in the log and
      // do not refuse the batch.
      out.emplace_back(RtcpOther{pt, count});
      return true;
    }
    case 206: {
      if (n < 8) return false;
      const std::uint32_t sender = be32(p);
      const std::uint32_t media = be32(p + 4);
      if (count == 1) {
        out.emplace_back(Pli{sender, media});
        return true;
      }
      if (count == 4) {
        Fir fir{sender, {}};
        // Each entry takes 8 bytes: the SSRC, the command sequence, and three bytes that are
        // skipped.
        for (std::size_t i = 8; i + 8 <= n; i += 8) fir.entries.emplace_back(be32(p + i), p[i + 4]);
        out.emplace_back(std::move(fir));
        return true;
      }
      // Format 15 is shared by other application messages, so the tag decides. The size test must
      // come first, as it keeps the comparison inside the body.
      if (count == 15 && n >= 16 && std::memcmp(p + 8, "REMB", 4) == 0) {
        const std::size_t num = p[12];
        // Six bits of exponent and 18 of mantissa share three bytes. For 0B D0 90 the exponent is
        // 2 and the mantissa 250,000, which gives 1,000,000 bits per second.
        const unsigned exp = p[13] >> 2;
        const std::uint32_t mantissa = be24(p + 13) & 0x3FFFF;
        if (n < 16 + 4 * num) return false;
        Remb remb;
        remb.sender_ssrc = sender;
        // The largest value is close to 2^81, too big for a 64-bit integer, hence the double.
        remb.bitrate = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp));
        for (std::size_t k = 0; k < num; ++k) remb.ssrcs.push_back(be32(p + 16 + 4 * k));
        out.emplace_back(std::move(remb));
        return true;
      }
      out.emplace_back(RtcpOther{pt, count});
      return true;
    }
    default:
      out.emplace_back(RtcpOther{pt, count});
      return true;
  }
}

// The delay is in 1/65536 s, so 32768 prints as 500 ms. It is widened first because the product
// with 1000 can exceed 32 bits. Sender reports are printed without the loss figures, receiver
// reports with them.
std::string report_text(const ReceptionReport& r, bool with_loss) {
  std::string s =
      fmt::format("ssrc={} lsr={} dlsr={} ({} ms) jitter={}", r.ssrc, r.last_sender_report, r.delay,
                  std::uint64_t{r.delay} * 1000 / 65536, r.jitter);
  if (with_loss) s += fmt::format(" loss={}/{}", r.fraction_lost, r.total_lost);
  return s;
}

std::string reports_text(const std::vector<ReceptionReport>& reports, bool with_loss) {
  std::string s;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) s += "; ";
    s += report_text(reports[i], with_loss);
  }
  return s;
}

}  // namespace

std::string_view rtcp_parse_error_text(RtcpParseError e) {
  switch (e) {
    case RtcpParseError::TooShort:
      return "packet too short";
    case RtcpParseError::BadVersion:
      return "not RTCP version 2";
    case RtcpParseError::BadLength:
      return "bad packet length";
  }
  return "bad packet";
}

// Walks the batch until its bytes are used up exactly. An error drops the packets already read,
// and an empty input is TooShort, not an empty list.
Result<std::vector<RtcpPacket>, RtcpParseError> parse_rtcp(std::span<const std::uint8_t> b) {
  std::vector<RtcpPacket> out;
  if (b.size() < 4) return err(RtcpParseError::TooShort);
  std::size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return err(RtcpParseError::TooShort);
    const std::uint8_t* h = b.data() + pos;
    if ((h[0] >> 6) != 2) return err(RtcpParseError::BadVersion);
    const bool padding = (h[0] & 0x20) != 0;
    // The length field counts 32-bit words less one, so 7 means 32 bytes. The result is at least
    // 4, which keeps the loop moving and len - 4 from wrapping.
    const std::size_t len = (std::size_t{be16(h + 2)} + 1) * 4;
    if (len > b.size() - pos) return err(RtcpParseError::BadLength);
    std::size_t body = len - 4;
    if (padding) {
      // The last byte of the packet tells how many bytes to drop, itself included. Zero would
      // contradict the padding bit, and more than the body would wrap the subtraction below.
      const std::size_t pad = h[len - 1];
      if (pad == 0 || pad > body) return err(RtcpParseError::BadLength);
      body -= pad;
    }
    // Whatever parse_one refuses is reported as TooShort.
    if (!parse_one(h[1], h[0] & 0x1F, std::span(h + 4, body), out)) {
      return err(RtcpParseError::TooShort);
    }
    // Steps by the full length with padding, not by the trimmed body.
    pos += len;
  }
  return out;
}

std::string rtcp_type_text(const RtcpPacket& packet) {
  // One overload per alternative of RtcpPacket: a type added to the variant does not compile until
  // it has one here.
  struct Visitor {
    std::string operator()(const ReceiverReport& rr) const {
      return fmt::format("RR{{sender_ssrc={} reports=[{}]}}", rr.ssrc,
                         reports_text(rr.reports, true));
    }
    std::string operator()(const SenderReport& sr) const {
      return fmt::format("SR{{ssrc={} ntp={} rtp={} pkts_sent={} bytes_sent={} reports=[{}]}}",
                         sr.ssrc, sr.ntp_time, sr.rtp_time, sr.packet_count, sr.octet_count,
                         reports_text(sr.reports, false));
    }
    std::string operator()(const Remb& r) const {
      const double kbps = r.bitrate / 1000.0;
      // Converting a double outside the integer's range is undefined, and a REMB can exceed it, so
      // the value is bounded first. 1.8e19 lies just below 2^64.
      const std::uint64_t whole = (std::isnan(kbps) || kbps <= 0) ? 0
                                  : kbps >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(kbps);
      return fmt::format("REMB(ssrc={} bitrate={} kbps targets=[{}])", r.sender_ssrc, whole,
                         fmt::join(r.ssrcs, ", "));
    }
    std::string operator()(const TransportCcFeedback& fb) const {
      const TwccJitter j = twcc_arrival_jitter(twcc_feedback_records(fb));
      return fmt::format("TWCC(seq={} count={} ref_time={} rcv={} lost={} jitter={:.1f}ms)",
                         fb.base_sequence, fb.status_count, fb.reference_time, j.received, j.lost,
                         j.jitter_ms);
    }
    std::string operator()(const Nack&) const { return "NACK"; }
    std::string operator()(const Pli&) const { return "PLI"; }
    std::string operator()(const Fir&) const { return "FIR"; }
    std::string operator()(const RtcpOther& o) const {
      // From parse_rtcp, 205 and 206 come here only with formats it does not read; 200 and 201 do
      // not come here at all, as they are either read in full or refused.
      switch (o.packet_type) {
        case 200:
          return "SR";
        case 201:
          return "RR";
        case 202:
          return "SDES";
        case 203:
          return "BYE";
        case 204:
          return "APP";
        case 205:
          return "TSFB";
        case 206:
          return "PSFB";
        case 207:
          return "XR";
        default:
          return "Unsupported";
      }
    }
  };
  return std::visit(Visitor{}, packet);
}

// Gives exactly status_count records, in sequence order, by walking the symbols and the deltas
// side by side.
std::vector<TwccPacketRecord> twcc_feedback_records(const TransportCcFeedback& fb) {
  const std::size_t n = fb.status_count;
  std::vector<std::uint8_t> codes;
  codes.reserve(n);
  // The record's status numbers differ from the wire symbols: NotReceived is 0 on the wire but 3
  // here, and the other three move down by one.
  auto code_of = [](TwccSymbol s) -> std::uint8_t {
    switch (s) {
      case TwccSymbol::NotReceived:
        return 3;
      case TwccSymbol::SmallDelta:
        return 0;
      case TwccSymbol::LargeDelta:
        return 1;
      case TwccSymbol::NoDelta:
        return 2;
    }
    return 3;
  };
  for (const TwccChunk& c : fb.chunks) {
    if (codes.size() >= n) break;
    if (c.run_length) {
      // Cuts a run at the packets still to be described, so codes never grows past n.
      const std::size_t k = std::min<std::size_t>(c.run, n - codes.size());
      codes.insert(codes.end(), k, code_of(c.symbol));
    } else {
      for (TwccSymbol s : c.symbols) {
        if (codes.size() >= n) break;
        codes.push_back(code_of(s));
      }
    }
  }
  std::vector<TwccPacketRecord> out;
  out.reserve(n);
  // The reference time is in units of 64 ms; t is a running clock in microseconds to which each
  // delta is added.
  std::int64_t t = static_cast<std::int64_t>(fb.reference_time) * 64'000;
  std::size_t delta = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    TwccPacketRecord r;
    // The cast wraps as sequence numbers do: base 65534 with i = 3 gives 1.
    r.sequence = static_cast<std::uint16_t>(fb.base_sequence + i);
    r.status = codes[i];
    if (codes[i] == 0 || codes[i] == 1) {
      // A truncated packet can hold fewer deltas than symbols. Such a record keeps its status of 0
      // or 1 but stays not received, with no arrival time.
      if (delta < fb.recv_deltas_us.size()) {
        const std::int64_t d = fb.recv_deltas_us[delta++];
        // Saturates, since signed overflow is undefined. Parsed packets stay far from the limits,
        // but a caller may fill the struct with any values.
        if (d > 0 && t > std::numeric_limits<std::int64_t>::max() - d) {
          t = std::numeric_limits<std::int64_t>::max();
        } else if (d < 0 && t < std::numeric_limits<std::int64_t>::min() - d) {
          t = std::numeric_limits<std::int64_t>::min();
        } else {
          t += d;
        }
        r.received = true;
        r.arrival_ms = static_cast<double>(t) / 1000.0;
      }
    } else if (codes[i] == 2) {
      // Arrived, but without a time of its own: it repeats the clock's present value and takes no
      // delta.
      r.received = true;
      r.arrival_ms = static_cast<double>(t) / 1000.0;
    }
    out.push_back(r);
  }
  // Fills up with not-received records when the chunks describe fewer than n packets, which a
  // caller's own struct may do.
  while (out.size() < n) {
    TwccPacketRecord r;
    r.sequence = static_cast<std::uint16_t>(fb.base_sequence + out.size());
    out.push_back(r);
  }
  return out;
}

// The jitter is the standard deviation of the gaps between successive arrivals. Arrivals at 0, 10
// and 30 ms have gaps of 10 and 20, a mean of 15 and so a jitter of 5 ms.
TwccJitter twcc_arrival_jitter(const std::vector<TwccPacketRecord>& records) {
  TwccJitter j;
  std::vector<double> arrivals;
  for (const auto& r : records) {
    if (r.status != 3) {
      ++j.received;
    } else {
      ++j.lost;
    }
    // Packets counted as received but lacking a time are left out, so a gap may span several
    // sequence numbers.
    if (r.status != 3 && r.received) arrivals.push_back(r.arrival_ms);
  }
  // Two arrivals give a single gap, which has no spread: jitter stays 0, with the counts already
  // set.
  if (arrivals.size() < 3) return j;
  std::vector<double> deltas;
  for (std::size_t i = 1; i < arrivals.size(); ++i) deltas.push_back(arrivals[i] - arrivals[i - 1]);
  double mean = 0;
  for (double d : deltas) mean += d;
  mean /= static_cast<double>(deltas.size());
  double var = 0;
  for (double d : deltas) var += (d - mean) * (d - mean);
  j.jitter_ms = std::sqrt(var / static_cast<double>(deltas.size()));
  return j;
}

}  // namespace teleop::engine
