// The run program's settings for the room stand-in, set in this process's environment so
// that the roles it starts inherit them: the room's token, the ICE servers' key and IV, the
// stand-in's certificate authority, the default join deadline, and the sanitizers' options
// (the leak checker's suppressions in `dir`, ThreadSanitizer's for the engine's libraries).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "room/standin/standin_process.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop::testing {

inline void run_program_environment(const teleop::test::StandInProcess& standin,
                                    const std::filesystem::path& dir) {
  ::setenv("ZENTROVA_TOKEN", teleop::test::kStandInToken, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_KEY", teleop::test::kStandInAesKey, 1);
  ::setenv("ZENTROVA_ICE_SERVERS_IV", teleop::test::kStandInAesIv, 1);
  ::setenv(std::string(kRoomCaFileVariable).c_str(), standin.ca_path().c_str(), 1);
  ::unsetenv("TELEOP_JOIN_TIMEOUT_S");
  // GLib's and GStreamer's process-wide caches, never freed, are no leak of the program.
  const std::filesystem::path suppressions = dir / "lsan.supp";
  std::ofstream(suppressions) << "leak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
                                 "leak:libgstreamer-1.0.so\nleak:libnice.so\n"
                                 // OpenSSL objects of engine threads, reported now and then
                                 // at exit (as in the engine's own test programs).
                                 "leak:libcrypto.so\n";
  ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  const char* tsan_options = std::getenv("TSAN_OPTIONS");
  ::setenv("TSAN_OPTIONS",
           ((tsan_options ? std::string(tsan_options) + " " : std::string()) +
            "suppressions=" TELEOP_TSAN_SUPPRESSIONS)
               .c_str(),
           1);
}

}  // namespace teleop::testing
