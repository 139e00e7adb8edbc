// The room session of a real room: the meeting of the room SDK and its room client, with
// the transport's listeners registered on the meeting and on each remote participant.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/peer_connection_factory.hpp"
#include "engine/api/remote_track.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop {

// What the meeting-backed session needs of the WebRTC engine: its peer-connection factory,
// the local track that carries a codec track's samples, and the RTP packets of a received
// track (none for a track that is not the engine's).
struct EngineHooks {
  std::shared_ptr<engine::PeerConnectionFactory> factory;
  std::function<std::shared_ptr<engine::LocalTrack>(std::shared_ptr<engine::CodecTrack>)>
      local_track;
  std::function<std::shared_ptr<RtpSource>(const std::shared_ptr<engine::RemoteTrack>&,
                                           boost::asio::any_io_executor)>
      rtp_source;
};

// A PEM file of further certificate authorities to trust for the room's configuration
// endpoint and its signalling (beside the system's store); unset or empty: none.
inline constexpr std::string_view kRoomCaFileVariable = env_name(EnvVar::RoomCaFile);
// The local addresses ICE gathers candidates on, separated by commas or blanks.
inline constexpr std::string_view kIceAddressesVariable = env_name(EnvVar::IceAddresses);

// The local addresses ICE gathers on: those of `env_value` (TELEOP_ICE_ADDRESSES) when it
// names any, each checked as an IPv4 or IPv6 address (others are left out with a warning);
// else "127.0.0.1" when the host has no interface up but loopback ones (ICE leaves
// loopback addresses out when it gathers on its own, so such a host could reach nothing,
// not even a room on itself); else none, which means every interface.
std::vector<std::string> ice_local_addresses(const char* env_value, bool only_loopback_up);
// True when every interface that is up with an address is a loopback one.
bool host_has_only_loopback();
// True when the URL's host is a loopback one ("localhost", 127.0.0.0/8, ::1): a room on
// this host, whose media is reachable on loopback only.
bool url_names_loopback(std::string_view url);

// The engine this build carries, gathering on ice_local_addresses(`ice_addresses`) of this
// host; for a room whose signalling base `room_url` is on loopback, on 127.0.0.1 unless
// `ice_addresses` says otherwise. `ice_addresses` is the TELEOP_ICE_ADDRESSES setting as
// session set-up read it (empty: none); this function reads no environment.
EngineHooks default_engine_hooks(std::string_view room_url = {},
                                 std::string_view ice_addresses = {});

// Makes meeting-backed sessions on the transport's room strand, trusting the certificate
// authorities of `extra_ca_file` (the TELEOP_ROOM_CA_FILE setting; empty: none) beside the
// system's store.
RoomSessionFactory meeting_session_factory(EngineHooks hooks = default_engine_hooks(),
                                           std::string extra_ca_file = {});

}  // namespace teleop
