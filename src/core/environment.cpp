/*
 * Copies the text out of getenv's storage, so later environment changes cannot alter the result.
 */
#include "core/environment.hpp"

#include <cstdlib>

namespace teleop {

std::optional<std::string> read_env(EnvVar var) {
  const std::string name(env_name(var));
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

}  // namespace teleop
