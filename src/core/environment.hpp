// The environment variables the library reads: one table of them, and the one function that
// reads them. A new variable is a row here, a member of `EnvVar` and a row in the README's
// Environment table; nothing else in the library reads the environment (scripts/check.sh holds it).
//
// Each variable is read where its setting is made: the room session's settings once per
// join (ffi/session.cpp), logging and the room SDK's tracing once per process, the JPEG
// decoder once per process, the REST client and the ICE servers' key where a setting left
// empty falls back to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teleop {

enum class EnvVar : std::uint8_t {
  SignalingBaseUrl,
  JoinTimeoutS,
  RoomCaFile,
  IceAddresses,
  IceServersKey,
  IceServersIv,
  ApiToken,
  ApiBase,
  ZentrovaLog,
  TeleopLog,
  TeleopJpeg,
};

struct EnvVarRow {
  EnvVar var;
  std::string_view name;
  std::string_view sets;  // what it sets, for the reader of this table
};

inline constexpr std::array<EnvVarRow, 11> kEnvVars{{
    {EnvVar::SignalingBaseUrl, "SIGNALING_BASE_URL",
     "the room's signalling base when the session's settings name none"},
    {EnvVar::JoinTimeoutS, "TELEOP_JOIN_TIMEOUT_S", "the deadline of a room join, in seconds"},
    {EnvVar::RoomCaFile, "TELEOP_ROOM_CA_FILE",
     "a CA file the room's TLS certificates are checked against as well"},
    {EnvVar::IceAddresses, "TELEOP_ICE_ADDRESSES", "the local addresses ICE gathers on"},
    {EnvVar::IceServersKey, "ZENTROVA_ICE_SERVERS_KEY",
     "the key of the room's ICE server list when the settings have none"},
    {EnvVar::IceServersIv, "ZENTROVA_ICE_SERVERS_IV",
     "the IV of the room's ICE server list when the settings have none"},
    {EnvVar::ApiToken, "ZENTROVA_TOKEN",
     "the room's token (the run program's only source of it) and the REST client's when it is "
     "given none"},
    {EnvVar::ApiBase, "ZENTROVA_API_BASE", "the REST client's base URL when it is given none"},
    {EnvVar::ZentrovaLog, "ZENTROVA_LOG", "the room SDK's log level and the library's log filter"},
    {EnvVar::TeleopLog, "TELEOP_LOG", "the library's log filter"},
    {EnvVar::TeleopJpeg, "TELEOP_JPEG", "the JPEG decoder"},
}};

namespace detail {
consteval bool env_rows_in_order() {
  for (std::size_t i = 0; i < kEnvVars.size(); ++i)
    if (static_cast<std::size_t>(kEnvVars[i].var) != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::env_rows_in_order(), "kEnvVars lists the variables in EnvVar's order");

constexpr std::string_view env_name(EnvVar var) {
  return kEnvVars[static_cast<std::size_t>(var)].name;
}

// The variable's text as it is set (empty when set to nothing); none when unset.
std::optional<std::string> read_env(EnvVar var);

}  // namespace teleop
