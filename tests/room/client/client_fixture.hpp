// A room client wired to the fake engine and, where a test needs one, to the scripted
// signalling peer: transports, their parameters and the signalling slot filled as the
// join would leave them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "room/client/client_areas.hpp"
#include "room/client/room_client.hpp"
#include "room/runtime/runtime.hpp"
#include "scripted_sfu.hpp"

namespace teleop::room::test {

// Ends each line, the last one included, with CR LF, the line ending SDP prescribes. An empty list
// gives an empty string.
inline std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

// An engine offer with one audio and one video section (one encoding each).
inline const std::string kMediaOffer = crlf_lines({
    "v=0",
    "o=- 46117 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=fingerprint:sha-256 11:22:33",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111",
    "c=IN IP4 0.0.0.0",
    "a=setup:actpass",
    "a=mid:0",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=sendonly",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=ssrc:5 cname:x",
    "m=video 9 UDP/TLS/RTP/SAVPF 96",
    "c=IN IP4 0.0.0.0",
    "a=setup:actpass",
    "a=mid:1",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=sendonly",
    "a=rtcp-mux",
    "a=rtpmap:96 VP8/90000",
    "a=ssrc:7 cname:x",
});

// A server's description of one transport, with a single loopback UDP candidate. Without
// `with_sctp` the sctpParameters key is absent altogether, not null, so a test can present a
// transport that offers no data channels.
inline Json transport_params(bool with_sctp = true) {
  Json params = read_json(R"({
    "id":"transport-id",
    "iceParameters":{"usernameFragment":"sfuufrag","password":"sfupwd","iceLite":true},
    "iceCandidates":[{"foundation":"udpcandidate","protocol":"udp","priority":1076302079,
                      "ip":"127.0.0.1","port":44444,"type":"host"}],
    "dtlsParameters":{"role":"auto","fingerprints":[{"algorithm":"sha-256","value":"AB:CD"}]}})")
                    .value();
  if (with_sctp) {
    params["sctpParameters"] =
        Json{{"port", 5001}, {"OS", 1024}, {"MIS", 1024}, {"maxMessageSize", 65536}};
  }
  return params;
}

// Keeps hold of the fake engine and the event channel it gives the client, so a test can reach
// both. The runtime is not a member: the setup methods take it as an argument and make their
// changes in a task on it, because the client's areas belong to its main strand.
struct ClientRig {
  explicit ClientRig(RoomClientConfig config = {}) {
    engine = std::make_shared<fake::Factory>();
    // Replaces an engine the caller may have put in the config; the other settings are kept.
    config.engine = engine;
    events = make_room_events();
    client = RoomClient::create(std::move(config), events);
  }

  // A send transport "send-t" on a fresh fake peer connection, with its parameters.
  std::shared_ptr<fake::PeerConnection> add_send_transport(RoomRuntime& rt,
                                                           bool with_params = true) {
    auto pc = std::make_shared<fake::PeerConnection>(engine::PeerConnectionConfig{}, "send-pc");
    // The lambda captures nothing and gets the client and connection as parameters. A coroutine
    // copies its parameters into its own frame, whereas captures would stay in the lambda object,
    // a temporary that ends with this statement.
    run(rt,
        [](std::shared_ptr<RoomClient> c, std::shared_ptr<fake::PeerConnection> p,
           bool params) -> Task<bool> {
          transports_of(c).send_transport =
              SfuTransport::make("send-t", TransportDirection::Send, p);
          // When false, the transport is there but the stored parameters are left as they were.
          if (params) transports_of(c).send_transport_params = transport_params();
          co_return true;
        }(client, pc, with_params));
    return pc;
  }

  // A receive transport "recv-t" on a fresh fake peer connection, which is returned so the test
  // can drive it. Pass a null Json to leave the stored parameters untouched; otherwise a JSON null
  // would be stored as if it were a set of parameters.
  std::shared_ptr<fake::PeerConnection> add_recv_transport(RoomRuntime& rt, Json params) {
    auto pc = std::make_shared<fake::PeerConnection>(engine::PeerConnectionConfig{}, "recv-pc");
    run(rt,
        [](std::shared_ptr<RoomClient> c, std::shared_ptr<fake::PeerConnection> p,
           Json params) -> Task<bool> {
          transports_of(c).recv_transport =
              SfuTransport::make("recv-t", TransportDirection::Recieve, p);
          if (!params.is_null()) transports_of(c).recv_transport_params = std::move(params);
          co_return true;
        }(client, pc, std::move(params)));
    return pc;
  }

  // Replaces whatever the signalling slot held. The client shares ownership with any pointer the
  // test keeps.
  void set_signaling(RoomRuntime& rt, std::shared_ptr<ProtooClient> sig) {
    run(rt, [](std::shared_ptr<RoomClient> c, std::shared_ptr<ProtooClient> s) -> Task<bool> {
      connection_of(c).signaling = std::move(s);
      co_return true;
    }(client, std::move(sig)));
  }

  // The same object the client was configured with, kept under its fake type so a test can use
  // what only the fake offers.
  std::shared_ptr<fake::Factory> engine;
  std::shared_ptr<RoomEvents> events;
  std::shared_ptr<RoomClient> client;
};

}  // namespace teleop::room::test
