// The run program's settings for the room stand-in, set in this process's environment so
// that the roles it starts inherit them: the room's token, the ICE servers' key and IV, the
// stand-in's certificate authority, the default join deadline, and the sanitizers' options
// (the leak checker's suppressions in `dir`, ThreadSanitizer's for the engine's libraries).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "room/standin/standin_process.hpp"
#include "support/engine_leak_suppressions.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop::testing {

inline void run_program_environment(const teleop::test::StandInProcess& standin,
                                    const std::filesystem::path& dir) {
  ::setenv("ZENTROVA_TOKEN", teleop::test::kStandInToken, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
  ::setenv(std::string(kRoomCaFileVariable).c_str(), standin.ca_path().c_str(), 1);
  ::unsetenv("TELEOP_JOIN_TIMEOUT_S");
  // What the engine's own test programs do not count as leaks, the program does not either.
  const std::filesystem::path suppressions = dir / "lsan.supp";
  std::ofstream(suppressions) << kEngineLeakSuppressions;
  ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  const char* tsan_options = std::getenv("TSAN_OPTIONS");
  ::setenv("TSAN_OPTIONS",
           ((tsan_options ? std::string(tsan_options) + " " : std::string()) +
            "suppressions=" TELEOP_TSAN_SUPPRESSIONS)
               .c_str(),
           1);
}

// The run program's own wind-down, from its summary ("wind-down  0.42 s ..."): the time from
// its run's end to its role's handle gone (out of the room, the library's threads joined),
// without what the process's exit adds after it (a sanitizer's checks). None when the summary
// has no such line.
inline std::optional<double> wind_down_s(const std::string& output) {
  const auto at = output.rfind("\n  wind-down ");
  if (at == std::string::npos) return std::nullopt;
  double s = 0.0;
  if (std::sscanf(output.c_str() + at, "\n  wind-down %lf s", &s) != 1) return std::nullopt;
  return s;
}

}  // namespace teleop::testing
