// The send transport's remote answer, written from the local offer in the forwarding
// unit's name, and the DTLS parameters read from a local description.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

// `transport` is the send transport's description (its "iceParameters",
// "iceCandidates" and "dtlsParameters" are read). Every offer section is answered:
// media with the mirrored direction, codecs (RED and FEC left out), header extensions
// and simulcast; application with its SCTP lines. A section the engine offers as
// bundle-only on port 0 is accepted on port 9. Fails when the offer uses one mid for
// two sections or a transport value cannot be written into SDP safely.
Result<std::string, SdkError> build_send_answer_sdp(std::string_view offer, const Json& transport);

// {"fingerprints":[{"algorithm":..,"value":..},..],"role":"client"|"server"|"auto"}
Json extract_dtls_parameters(std::string_view sdp);

}  // namespace teleop::room
