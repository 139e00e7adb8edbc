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
#include <filesystem>
#include <system_error>

#include "teleop_session_shared.hpp"

namespace {

constexpr const char* kUsage =
    R"(usage: teleop-session [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet]
                      [--no-cameras] [--realtime PRIO] [--image-encoders N]
       teleop-session --role follower|leader|recorder --room ID [--room-url URL]
                      [--robot ID] [--name NAME] [--out DIR] [--seconds S] [--episodes N]
                      [--hz HZ] [--quiet] [--no-cameras] [--realtime PRIO]
                      [--image-encoders N] [--core-dumps]

Runs a simulated arm (the follower) and a simulated operator (the leader) on the
in-process loopback net; the operator drives the arm and both sides record episodes.

With --role, runs one peer in a room instead; start each role as its own process:
  follower       the simulated arm with two synthetic cameras ("front", "wrist");
                 it records to DIR/follower/<session> the episodes the leader asks for
  leader         the simulated operator: adopts the robot, takes control, holds the
                 deadman, asks for --episodes episodes and records them to
                 DIR/leader/<session>
  recorder       records the robot's episodes to DIR/recorder/<session>: the first
                 robot that announces itself, or with --robot only that one
A follower or recorder runs until --seconds or a signal; a leader until its episodes
are done. The join keeps to --seconds (TELEOP_JOIN_TIMEOUT_S is capped by what is left)
and a signal calls it off. When the data lanes to the room are lost while the signalling
lives, the roles wait for them until the run's end: the follower holds the arm, the
leader closes the open episode as not successful, claims control again once they are
back and runs that episode again, the recorder goes on recording. A transport to the
room that fails for good (the room offers no ICE restart) is said at once, and the role
leaves and joins the room again by itself while enough of the run is left: the follower
holds the arm meanwhile, the leader closes the open episode as not successful, claims
control again and runs it again, and each role records on into a new session (the summary
lists the earlier ones). A role whose link to the room is lost for good otherwise (kicked,
or the signalling connection gone: nothing rejoins) stops at once: a leader stops
commanding and closes its open episode as not successful, the recording is flushed, the
reason printed and the exit status is 1; so is a follower that no leader's commands
reached during its run. At the run's end a follower waits up to 3 s for the leader to end
the open episode, and a recorder up to 5 s for the robot to, so that the three recordings
of the last episode carry the leader's verdict. Room settings:
  --room ID      the room (meeting id); required with --role
  --room-url URL the signalling base: https://, or http:// on this host (default:
                 SIGNALING_BASE_URL, else the platform's)
  --robot ID     the robot's id (default: sim-arm-1; a recorder without it takes
                 whichever robot announces itself first)
  --name NAME    display name in the room (default: the role)
  ZENTROVA_TOKEN            the room token (required; never printed)
  ZENTROVA_ICE_SERVERS_KEY, ZENTROVA_ICE_SERVERS_IV
                            key and IV of the room configuration's ICE server list
  TELEOP_ROOM_CA_FILE       a PEM file of further certificate authorities to trust
  TELEOP_ICE_ADDRESSES      local addresses to gather ICE candidates on (default: every
                            interface; 127.0.0.1 for a room on this host (--room-url on
                            loopback) or on a host with only loopback up)
  TELEOP_JOIN_TIMEOUT_S     the join deadline in seconds (default 20)

  --out DIR      folder for the recordings: DIR/follower/<session> and
                 DIR/leader/<session> (default: sessions)
  --seconds S    length of the run, set-up included: a number above 0 and at
                 most 3600 (default: 6)
  --episodes N   episodes to record, sharing the run's time: 1..1000 (default: 2);
                 each needs a control period and the time it takes to start and end
                 one; when not all fit, those that do are recorded, the run says how
                 many fit and exits 1
  --hz HZ        the arm's control rate: an integer in 1..2000 (default: 200);
                 the operator commands at the same rate; observations are taken
                 at 30 Hz, or at HZ when it is lower
  --realtime PRIO  run the ticking threads (the arm's and the operator's) under
                 SCHED_FIFO at PRIO (1..99) and lock the process's memory; where
                 the host does not permit it a warning says so and the run goes on
                 at normal priority (cameras, recorders and transports always run
                 at normal priority)
  --image-encoders N  threads each recording (the follower's, the leader's)
                 encodes its camera pictures on, its writing thread included:
                 an integer in 1..8 (default: the library's, 3); 1 suits a
                 machine of two cores, more spreads a burst of pictures over
                 spare ones (not with --role recorder)
  --core-dumps   with --role: let a crash leave a core file, for debugging. By default
                 a room role, which holds the room's token, makes itself non-dumpable
                 (PR_SET_DUMPABLE 0, RLIMIT_CORE 0): no core file, and no other process
                 of the user may attach to it or read its memory
  --quiet        print no progress, only the summary
  --no-cameras   the follower publishes no cameras
  -h, --help     print this and exit
An option's value follows it (--hz 100) or is joined to it by '=' (--hz=100).

In a room, set-up steps (adoption, control, the first video) wait up to 60 s each
instead of 5 s, and never past --seconds.

After the run the episodes are closed, the recordings flushed and a summary printed;
this wind-down normally takes well under a second and is cut off after 15 s.
Ctrl-C (SIGINT) or SIGTERM ends the run early the same way; a second one exits at once.
Exit status: 0 done (also when ended by a signal), 1 the session failed (the link to the
room lost, fewer episodes than asked for, or a recording that lost data to a full disk or a
folder removed or made read-only, included: stderr names the episode, the file and the
system's reason; a failed run keeps no session folder without an episode), 2 bad options.
)";

}  // namespace

using namespace teleop::tools::session;

int main(int argc, char** argv) {
  const auto started = Clock::now();
  install_signal_handlers();
  Options opt;
  switch (parse_args(argc, argv, opt)) {
    case Parsed::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case Parsed::Bad:
      return 2;
    case Parsed::Run:
      break;
  }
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
  switch (opt.role) {
    case Role::Follower:
      return run_follower_role(opt, guard, run_end);
    case Role::Leader:
      return run_leader_role(opt, guard, run_end);
    case Role::Recorder:
      return run_recorder_role(opt, guard, run_end);
    case Role::Both:
      break;
  }
  return run_loopback(opt, guard, started, run_end);
}
