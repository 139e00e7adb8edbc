// The adapter's own checks on SDP text before it reaches the engine. The engine's parser
// accepts almost anything; these refuse what it would misread or cannot use, each with a
// reason for the SDP error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace teleop::engine::gst {

// None when the text may be handed to the engine; otherwise why not:
//   - it does not start with "v=";
//   - a NUL byte, or a CR that does not end a line (a line break injected into a value);
//   - a line that is not "<letter>=<value>";
//   - an "a=fingerprint:" line whose value is not "<hash> <hex pairs>" (an empty one too);
//   - media sections without any fingerprint (DTLS could not be checked).
std::optional<std::string> check_sdp_text(std::string_view sdp);

// The SSRC-free part of an "a=candidate" value: checks the form "[candidate:]<foundation>
// <component> <transport> <priority> <address> <port> typ <type> ..." so that a line the
// engine would half-read is refused. An empty value (end of candidates) passes.
std::optional<std::string> check_candidate_text(std::string_view candidate);

}  // namespace teleop::engine::gst
