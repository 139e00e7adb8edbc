#include "ffi/session.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop {
namespace {
constexpr std::string_view kTarget = "zentrova_teleop_ffi::session";
constexpr std::string_view kRedacted = "[redacted]";
}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kRedacted);
    pos += kRedacted.size();
  }
  return text;
}

std::string choose_signaling_base_url(const SessionConfig& config,
                                      const std::optional<std::string>& env_value) {
  if (!config.signaling_base_url.empty()) return config.signaling_base_url;
  if (env_value) return *env_value;
  return std::string(kDefaultSignalingHost);
}

TeleopResult<std::shared_ptr<Transport>> open_transport(const SessionConfig& config,
                                                        std::string_view role) {
  if (config.loopback) {
    std::shared_ptr<Transport> t = join_loopback(config.meeting_id, config.name);
    TLOG_DEBUG(kTarget, "{} joined loopback meeting {} as {}", role,
               redact_secret(config.meeting_id, config.token),
               redact_secret(t->local_id(), config.token));
    return t;
  }
  if (config.token.empty())
    return err(TeleopError::config("no token: pass token= or set ZENTROVA_TOKEN"));
  std::optional<std::string> env;
  if (const char* v = std::getenv("SIGNALING_BASE_URL")) env = std::string(v);
  ZentrovaSettings settings;
  settings.token = config.token;
  settings.meeting_id = config.meeting_id;
  settings.name = config.name;
  settings.signaling_base_url = choose_signaling_base_url(config, env);
  settings.role = std::string(role);
  settings.robot_id = config.robot_id;
  auto t = ZentrovaTransport::connect(std::move(settings));
  if (!t.ok()) {
    // Whatever the room layer wrote, the token does not leave this function.
    TeleopError e = to_teleop_error(t.error());
    e.msg = redact_secret(e.msg, config.token);
    TLOG_DEBUG(kTarget, "{} could not join meeting {}: {}", role,
               redact_secret(config.meeting_id, config.token), e.msg);
    return err(std::move(e));
  }
  return std::shared_ptr<Transport>(std::move(t).value());
}

}  // namespace teleop
