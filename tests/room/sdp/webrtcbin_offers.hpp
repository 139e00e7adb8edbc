// Offers as GStreamer's webrtcbin writes them for a send transport (bundle policy
// max-bundle): VP8 cameras with the mid and capture-time extensions, and a data channel.
// Sections after the first come as bundle-only on port 0.
#pragma once

#include <string>

#include "sdp_lines.hpp"

namespace teleop::room::test {

// `first` sets the port and the a=bundle-only line together, so pass true for one section per
// offer. The ICE credentials and the fingerprint are fixed because bundled sections share one
// transport; the data channel section below repeats them, so change both places together.
inline std::string webrtcbin_camera_section(int index, const char* ssrc, bool first) {
  // Index 1 gives video1, which must match the name in the caller's BUNDLE group.
  const std::string mid = "video" + std::to_string(index);
  std::string out =
      crlf({first ? "m=video 9 UDP/TLS/RTP/SAVPF 96" : "m=video 0 UDP/TLS/RTP/SAVPF 96",
            "c=IN IP4 0.0.0.0", "a=setup:actpass", "a=ice-ufrag:kutUSx1XT0npFPWPe/2p2KNUS3x0B17b",
            "a=ice-pwd:zGOS6e0rdYug2etp788hqBsu/ooEBvrJ"});
  // Port 0 alone would mark the section as rejected; this line says it is offered on the bundle's
  // transport instead.
  if (!first) out += crlf({"a=bundle-only"});
  out += crlf({"a=rtcp-mux", "a=rtcp-rsize", "a=sendrecv", "a=rtpmap:96 VP8/90000",
               "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 ccm fir",
               "a=rtcp-fb:96 transport-cc", "a=framerate:15",
               "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
               "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"});
  const std::string ssrc_line = std::string("a=ssrc:") + ssrc;
  out += crlf(
      {ssrc_line + " msid:user73588707@host-5e2e3a78 webrtctransceiver" + std::to_string(index),
       ssrc_line + " cname:user73588707@host-5e2e3a78", "a=mid:" + mid,
       "a=fingerprint:sha-256 "
       "DC:0E:F7:40:5A:F2:86:4F:DC:E7:DB:BB:2B:1B:00:13:06:70:B0:CA:14:66:07:DE:C3:15:"
       "89:D5:AB:60:30:5F",
       "a=rtcp-mux-only"});
  return out;
}

// The group line is left out here because it names each offer's own mids.
inline const std::string kWebrtcbinSessionHead = crlf(
    {"v=0", "o=- 5538917186124185993 0 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=ice-options:trickle"});

// One camera.
inline std::string webrtcbin_one_camera_offer() {
  return kWebrtcbinSessionHead + crlf({"a=group:BUNDLE video0"}) +
         webrtcbin_camera_section(0, "701582641", true);
}

// Three cameras and a data channel.
inline std::string webrtcbin_three_cameras_offer() {
  // The group lists the mids in section order, video0 first since only its section has a nonzero
  // port. The SSRCs differ so that the cameras stay distinct.
  return kWebrtcbinSessionHead + crlf({"a=group:BUNDLE video0 video1 video2 application3"}) +
         webrtcbin_camera_section(0, "701582641", true) +
         webrtcbin_camera_section(1, "3448048332", false) +
         webrtcbin_camera_section(2, "1037478812", false) +
         crlf({"m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
               "a=setup:actpass", "a=ice-ufrag:kutUSx1XT0npFPWPe/2p2KNUS3x0B17b",
               "a=ice-pwd:zGOS6e0rdYug2etp788hqBsu/ooEBvrJ", "a=bundle-only", "a=mid:application3",
               "a=sctp-port:5000",
               "a=fingerprint:sha-256 "
               "DC:0E:F7:40:5A:F2:86:4F:DC:E7:DB:BB:2B:1B:00:13:06:70:B0:CA:14:66:07:DE:C3:15:"
               "89:D5:AB:60:30:5F"});
}

}  // namespace teleop::room::test
