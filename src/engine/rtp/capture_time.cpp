/*
 * Turns Unix microseconds into 64-bit NTP values, and those into the extension's eight big-endian
 * bytes and back.
 */
#include "engine/rtp/capture_time.hpp"

namespace teleop::engine {

Result<std::size_t, BufferTooSmall> AbsCaptureTime::marshal_to(
    std::span<std::uint8_t> buffer) const {
  if (buffer.size() < 8) return err(BufferTooSmall{8, buffer.size()});
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return std::size_t{8};
}

std::vector<std::uint8_t> AbsCaptureTime::marshal() const {
  // Sized to eight up front, so the size check in marshal_to passes and its result can be dropped.
  std::vector<std::uint8_t> out(8);
  (void)marshal_to(out);
  return out;
}

HeaderExtensionEntry abs_capture_time_extension(std::uint64_t value) {
  return {kAbsCaptureTimeUri, AbsCaptureTime{value}.marshal()};
}

std::optional<std::uint64_t> read_abs_capture_time(const RtpPacket& packet, std::uint8_t id) {
  const std::vector<std::uint8_t>* data = packet.header.extension(id);
  if (data == nullptr || data->size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (*data)[i];
  return v;
}

std::uint64_t ntp_from_unix_us(std::uint64_t unix_us) {
  const std::uint64_t secs = unix_us / 1'000'000 + 2'208'988'800ULL;
  // Adding half the divisor rounds to nearest; even 999,999 µs stays below 2^32, so nothing
  // carries into the seconds. For example, 500,000 µs gives 2^31.
  const std::uint64_t frac = ((unix_us % 1'000'000) * (1ULL << 32) + 500'000) / 1'000'000;
  return (secs << 32) | frac;
}

}  // namespace teleop::engine
