/*
 * Turns a session configuration plus environment settings into a joined transport. The
 * two-argument open_transport reads the environment and forwards to the three-argument form, which
 * joins either the in-process loopback or the room. A caller that wants a shorter join deadline
 * passes its settings through cap_join_timeout before opening. When a room join fails, the error
 * is mapped to a TeleopError and the token is redacted from its text before it is logged or
 * returned.
 */
#include "ffi/session.hpp"

#include <cstdlib>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "teleop/room/meeting_session.hpp"
#include "teleop/room/timed_step.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop {
namespace {
constexpr std::string_view kTarget = "zentrova_teleop_ffi::session";
}  // namespace

std::string choose_signaling_base_url(const SessionConfig& config,
                                      const std::optional<std::string>& env_value) {
  if (!config.signaling_base_url.empty()) return config.signaling_base_url;
  if (env_value) return *env_value;
  return std::string(kDefaultSignalingHost);
}

SessionEnvironment read_session_environment() {
  SessionEnvironment env;
  env.signaling_base_url = read_env(EnvVar::SignalingBaseUrl);
  const auto timeout = read_env(EnvVar::JoinTimeoutS);
  // An unset variable is passed as a null pointer, which keeps it distinct from one set to an
  // empty text.
  env.join_timeout = join_timeout_from_text(timeout ? timeout->c_str() : nullptr);
  if (auto v = read_env(EnvVar::RoomCaFile)) env.room_ca_file = std::move(*v);
  if (auto v = read_env(EnvVar::IceAddresses)) env.ice_addresses = std::move(*v);
  return env;
}

SessionEnvironment cap_join_timeout(SessionEnvironment env, std::chrono::duration<double> most) {
  // With a 20 s deadline, a cap of 5 gives 5 s, while caps of 30 and 0 both leave 20 s.
  if (most.count() > 0.0 && most < env.join_timeout) env.join_timeout = most;
  return env;
}

TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role) {
  return open_transport(config, role, read_session_environment());
}

TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role,
                                                        const SessionEnvironment& env) {
  // This branch precedes the token check, so a loopback session opens with an empty token.
  if (config.loopback) {
    std::shared_ptr<Transport> t = join_loopback(config.meeting_id, config.name);
    TLOG_DEBUG(kTarget, "{} joined loopback meeting {} as {}", role,
               redact(config.meeting_id, config.token), redact(t->local_id(), config.token));
    return t;
  }
  if (config.token.empty())
    return err(TeleopError::config("no token: pass token= or set ZENTROVA_TOKEN"));
  TransportJoin join;
  join.room.token = config.token;
  join.room.meeting_id = config.meeting_id;
  join.room.participant_name = config.name;
  join.room.signaling_base_url = choose_signaling_base_url(config, env.signaling_base_url);
  join.join_timeout = env.join_timeout;
  join.room_ca_file = env.room_ca_file;
  join.ice_addresses = env.ice_addresses;
  join.role = std::string(role);
  join.robot_id = config.robot_id;
  auto t = ZentrovaTransport::connect(std::move(join));
  if (!t.ok()) {
    // Whatever the room layer wrote, the token does not leave this function.
    TeleopError e = to_teleop_error(t.error());
    // Redaction has to come before both the log line and the return, since both use this text.
    e.detail = redact(e.detail, config.token);
    TLOG_DEBUG(kTarget, "{} could not join meeting {}: {}", role,
               redact(config.meeting_id, config.token), e.detail);
    return err(std::move(e));
  }
  return std::shared_ptr<Transport>(std::move(t).value());
}

}  // namespace teleop
