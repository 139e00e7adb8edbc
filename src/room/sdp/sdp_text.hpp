// Reading SDP text by lines, plain decimal numbers, the checks that keep values from
// the forwarding unit from changing the structure of the SDP we write, and the ICE and
// setup lines shared by the receive offer and the send answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/signaling/vocabulary.hpp"

// Returns the error of a failed Status from the enclosing function.
#define TELEOP_SDP_TRY(expr)                       \
  do {                                             \
    if (auto _s = (expr); !_s) {                   \
      return ::teleop::err(std::move(_s).error()); \
    }                                              \
  } while (0)

namespace teleop::room {

inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kAbsCaptureTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

inline constexpr std::string_view kSdpLogTarget = "zentrova::room_client::sdp";
inline constexpr std::string_view kRemoteSdpLogTarget = "zentrova::sfu::remote_sdp";
inline constexpr std::string_view kMediaLogTarget = "zentrova::room_client::media";

// The lines of an SDP text: split at LF, one CR before the LF dropped, each line
// trimmed; no final empty line after a last LF. Empty lines are kept (callers skip
// them where they must).
std::vector<std::string_view> sdp_lines(std::string_view text);

// Runs of white space as separators; no empty tokens.
std::vector<std::string_view> split_ws(std::string_view text);

// Splits at the first space: {text, none} when there is no space.
std::pair<std::string_view, std::optional<std::string_view>> split_first_space(
    std::string_view text);

// Plain decimal numbers: an optional "+", then digits only; none when unreadable or
// out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::int64_t> parse_signed(std::string_view text);
inline std::optional<std::uint8_t> parse_u8(std::string_view text) {
  auto v = parse_unsigned(text, 0xFF);
  return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
}

// How a value from the forwarding unit may look before it is written into SDP.
enum class SdpValue : std::uint8_t {
  Token,     // an SDP token: visible ASCII except  " ( ) , / : ; < = > ? @ [ \ ]
  IceChars,  // letters, digits, "+" and "/" (ICE user fragment, password, foundation)
  Address,   // letters, digits, ".", ":", "-" (an IP address or host name)
  Hex,       // hex digit pairs separated by ":" (a certificate fingerprint)
  Word,      // visible ASCII, no white space (a URI, a parameter value)
  Text,      // visible ASCII, UTF-8 and single spaces; no control characters
};

// Ok when `value` fits `kind` and is not empty; else a ValidationError naming `what`
// ("unsafe SDP value for ice-ufrag: ...").
Status<SdkError> check_sdp_value(std::string_view what, std::string_view value, SdpValue kind);

// The fingerprint that goes into a session part: the first "sha-256" entry of
// dtlsParameters.fingerprints, else its last entry; none when the list is missing or
// empty. Writes "a=fingerprint:{} {}\r\n".
Status<SdkError> write_fingerprint(const Json& dtls_parameters, std::string& out);

// The session part of a description the room client writes for its peer connection:
// "v=0", "o={origin_user} 10000 {version} IN IP4 0.0.0.0", "s=-", "t=0 0", one BUNDLE group
// of the mids in order, "a=msid-semantic: WMS *", "a=ice-lite" when the ICE parameters say
// so, and the fingerprint (write_fingerprint).
Status<SdkError> write_session_part(std::string_view origin_user, std::uint64_t version,
                                    const std::vector<std::string_view>& mids,
                                    const Json& ice_parameters, const Json& dtls_parameters,
                                    std::string& out);

// write_session_part with the mids of `sections` (anything with a `mid`).
template <class Sections>
Status<SdkError> write_session_part(std::string_view origin_user, std::uint64_t version,
                                    const Sections& sections, const Json& ice_parameters,
                                    const Json& dtls_parameters, std::string& out) {
  std::vector<std::string_view> mids;
  mids.reserve(sections.size());
  for (const auto& section : sections) mids.emplace_back(section.mid);
  return write_session_part(origin_user, version, mids, ice_parameters, dtls_parameters, out);
}

// "a=ice-ufrag", "a=ice-pwd", the candidate lines and "a=end-of-candidates".
Status<SdkError> write_ice_lines(const Json& ice_parameters, const Json& ice_candidates,
                                 std::string& out);

// Appends `line` and CR LF.
inline void put_line(std::string& out, std::string_view line) {
  out.append(line);
  out.append("\r\n");
}

}  // namespace teleop::room
