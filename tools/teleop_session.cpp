// teleop-session: a complete teleoperation session in one process.
//
// A simulated six-joint arm (the follower) and a simulated operator (the leader) meet
// on the in-process loopback net. The leader adopts the robot, claims control, holds
// the deadman and streams joint commands; the follower applies them inside its safety
// envelope and publishes state and two synthetic cameras; both sides record episodes.
// At the end it prints what was applied, how long commands took from the operator's
// read to the arm's write, and where this run's episodes were written.
//
// With --role it runs one peer instead (the follower with its simulated arm and two
// synthetic cameras, the operator as leader, or a recorder) in a room on a signalling
// service, so that each role can run as its own process, on its own machine or beside the
// others. The room's token comes from ZENTROVA_TOKEN and is never printed.
//
// The run takes its --seconds, set-up included; the episodes share what set-up leaves.
// Then comes the wind-down (episodes closed, recordings flushed, both sides
// disconnected), which is cut off after kWindDownLimit. SIGINT or SIGTERM ends the run
// early the same way; a second one exits at once. In a room, a role whose link to the room
// is lost for good ends early the same way too, and fails.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "allocator_setup.hpp"
#include "teleop_session_shared.hpp"

using namespace teleop::tools::session;

int main(int argc, char** argv) {
  // First of all (see allocator_setup.hpp): the program may start itself again, once, with
  // glibc's per-thread caches off. Read from the arguments as given: the options are read below.
  bool malloc_defaults = false;
  for (int i = 1; i < argc; ++i)
    malloc_defaults = malloc_defaults || std::string_view(argv[i]) == "--malloc-defaults";
  const teleop::tools::Restart restart =
      teleop::tools::restart_for_allocator(malloc_defaults, argv);
  const auto started = Clock::now();
  install_signal_handlers();
  Options opt;
  switch (parse_args(argc, argv, opt)) {
    case Parsed::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case Parsed::Bad:
      return 2;
    case Parsed::Run:
      break;
  }
  // Before any thread starts (see allocator_setup.hpp): what the user set comes first.
  const auto allocator = teleop::tools::apply_allocator_choice(
      opt.malloc_defaults, [](const char* name) { return std::getenv(name); }, restart);
  if (!opt.quiet) std::printf("allocator: %s\n", allocator.note.c_str());
  // A room role holds the room's token from here on: a crash must not write it to disk.
  if (opt.role != Role::Both) {
    if (opt.core_dumps) {
      if (!opt.quiet)
        std::printf("core dumps are allowed (--core-dumps): a core file holds the room's token\n");
    } else if (const std::string failed = keep_token_out_of_core_files(); !failed.empty()) {
      std::fprintf(stderr, "teleop-session: warning: core dumps could not be switched off (%s)\n",
                   failed.c_str());
    } else if (!opt.quiet) {
      std::printf("core dumps are off while this process holds the room's token\n");
    }
    std::fflush(stdout);
  }
  const auto run_end = started + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(opt.seconds));

  std::error_code ec;
  // A run that recorded nothing leaves no folder of its own behind.
  struct OutFolder {
    ~OutFolder() { forget_out_folder(); }
  } out_folder;
  if (!fs::exists(opt.out, ec)) g_out_made = opt.out;
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "teleop-session: cannot create %s: %s\n", opt.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  WindDownGuard guard(run_end);
  if (opt.role != Role::Both) {
    // The role's handle is gone when its function returns: the wind-down counted is all of it.
    const int status = opt.role == Role::Follower ? run_follower_role(opt, guard, run_end)
                       : opt.role == Role::Leader ? run_leader_role(opt, guard, run_end)
                                                  : run_recorder_role(opt, guard, run_end);
    print_wind_down(guard);
    std::fflush(stdout);
    return status;
  }
  return run_loopback(opt, guard, started, run_end);
}
