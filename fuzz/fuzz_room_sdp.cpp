// SDP readers and writers of the room client on arbitrary input: no crash, and values
// from the forwarding unit never reach the SDP we write with a line break or another
// control character in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "room/sdp/producer_params.hpp"
#include "room/sdp/remote_sdp.hpp"
#include "room/sdp/send_answer.hpp"

using namespace teleop;
using namespace teleop::room;

namespace {

// Every line ends in CR LF and holds no other control character.
void check_lines(const std::string& sdp) {
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    const auto c = static_cast<unsigned char>(sdp[i]);
    if (c == '\r') {
      if (i + 1 >= sdp.size() || sdp[i + 1] != '\n') std::abort();
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::abort();
    }
  }
  if (!sdp.empty() && sdp.back() != '\n') std::abort();
}

constexpr std::string_view kOffer =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a local description.
  for (const char* kind : {"audio", "video"}) {
    const auto mid = sdp_find_mid(text, kind);
    auto params = extract_rtp_params_from_offer(text, kind, mid);
    if (params) {
      if (!params->at("mid").is_string() || params->at("mid").get<std::string>().empty()) {
        std::abort();
      }
      repair_header_extensions(*params, text, kind, false, Json::object());
      (void)encodings_rid_bitrates(params->at("encodings"));
    }
    (void)extract_rtp_params_from_offer(text, kind, std::string("0"));
  }
  (void)extract_dtls_parameters(text);
  (void)build_send_answer_sdp(text, Json());

  // The input as the forwarding unit's JSON: a transport and a consumer.
  auto parsed = read_json(text);
  if (!parsed) return 0;
  const Json& value = *parsed;
  RemoteSdp remote;
  auto member = [&](const char* key) {
    const Json* m = json_member(value, key);
    return m == nullptr ? Json() : *m;
  };
  remote.ice_parameters = member("iceParameters");
  remote.ice_candidates = member("iceCandidates");
  remote.dtls_parameters = member("dtlsParameters");
  for (const char* kind : {"audio", "video"}) {
    (void)remote.add_consumer_section(kind, value, "consumer");
    (void)remote.add_consumer_section(kind, member("rtpParameters"), "consumer");
  }
  remote.add_datachannel_section(0, 0);
  if (auto offer = remote.build_offer()) check_lines(*offer);
  if (auto answer = build_send_answer_sdp(kOffer, value)) check_lines(*answer);
  return 0;
}
