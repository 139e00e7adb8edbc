// teleop-session: reading the command line.

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

// ---------------------------------------------------------------------------
// Options

std::optional<long long> parse_integer(std::string_view text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads the options into `o`; on a bad option prints why on stderr.
Parsed parse_args(int argc, char** argv, Options& o) {
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n(teleop-session --help lists the options)\n",
                 text.c_str());
    return Parsed::Bad;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--key=value" is read as "--key value".
    std::optional<std::string> attached;
    if (a.rfind("--", 0) == 0) {
      if (const auto eq = a.find('='); eq != std::string_view::npos) {
        attached = std::string(a.substr(eq + 1));
        a = a.substr(0, eq);
      }
    }
    if (a == "--help" || a == "-h") return Parsed::Help;
    if (a == "--quiet" || a == "--no-cameras" || a == "--core-dumps") {
      if (attached) return bad(std::string(a) + " takes no value, got '" + *attached + "'");
      if (a == "--quiet")
        o.quiet = true;
      else if (a == "--no-cameras")
        o.cameras = false;
      else
        o.core_dumps = true;
      continue;
    }
    const char* rule = nullptr;
    if (a == "--role")
      rule = "follower, leader or recorder";
    else if (a == "--room")
      rule = "a room id";
    else if (a == "--room-url")
      rule = "an https:// signalling base URL (http:// only on this host)";
    else if (a == "--robot")
      rule = "a robot id";
    else if (a == "--name")
      rule = "a display name";
    else if (a == "--out")
      rule = "a folder name";
    else if (a == "--seconds")
      rule = "a number above 0 and at most 3600";
    else if (a == "--episodes")
      rule = "an integer in 1..1000";
    else if (a == "--hz")
      rule = "an integer in 1..2000";
    else if (a == "--realtime")
      rule = "an integer in 1..99";
    else if (a == "--image-encoders")
      rule = "an integer in 1..8";
    else
      return bad("unknown option '" + std::string(a) + "'");
    if (!attached && i + 1 >= argc) return bad(std::string(a) + " needs a value: " + rule);
    const std::string v = attached ? *attached : std::string(argv[++i]);
    const std::string wrong = std::string(a) + " must be " + rule + ", got '" + v + "'";
    if (a == "--role") {
      if (v == "follower")
        o.role = Role::Follower;
      else if (v == "leader")
        o.role = Role::Leader;
      else if (v == "recorder")
        o.role = Role::Recorder;
      else
        return bad(wrong);
    } else if (a == "--room" || a == "--robot" || a == "--name") {
      if (v.empty()) return bad(wrong);
      (a == "--room" ? o.room : a == "--robot" ? o.robot : o.name) = v;
      if (a == "--robot") o.robot_given = true;
    } else if (a == "--room-url") {
      if (const auto problem = teleop::tools::room_url_problem(v); !problem.empty())
        return bad(wrong + ": " + problem);
      o.room_url = v;
    } else if (a == "--out") {
      if (v.empty()) return bad(wrong);
      o.out = v;
    } else if (a == "--seconds") {
      const auto n = parse_number(v);
      if (!n || !(*n > 0.0 && *n <= kMaxSeconds)) return bad(wrong);
      o.seconds = *n;
    } else if (a == "--episodes") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxEpisodes) return bad(wrong);
      o.episodes = static_cast<int>(*n);
    } else if (a == "--realtime") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxRealtimePriority) return bad(wrong);
      o.realtime = static_cast<int>(*n);
    } else if (a == "--image-encoders") {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxImageEncoders) return bad(wrong);
      o.image_encoders = static_cast<std::uint32_t>(*n);
    } else {
      const auto n = parse_integer(v);
      if (!n || *n < 1 || *n > kMaxHz) return bad(wrong);
      o.follower_hz = static_cast<std::uint32_t>(*n);
    }
  }
  if (o.role != Role::Both && o.room.empty()) return bad("--role needs --room");
  if (o.role == Role::Both && !o.room.empty())
    return bad("--room needs --role (without it both peers run on the loopback net)");
  if (o.role == Role::Recorder && o.image_encoders != 0)
    return bad(
        "--image-encoders applies to the follower's and the leader's recordings, not to "
        "--role recorder");
  // Every episode needs at least one control period.
  const double fit = std::floor(o.seconds * o.follower_hz);
  if (fit < o.episodes) {
    char text[256];
    const double period_ms = 1000.0 / o.follower_hz;
    if (fit < 1)
      std::snprintf(text, sizeof text,
                    "--seconds %g is shorter than one control period at --hz %u (%g ms)", o.seconds,
                    o.follower_hz, period_ms);
    else
      std::snprintf(text, sizeof text,
                    "--episodes %d do not fit into --seconds %g at --hz %u: an episode needs at "
                    "least one control period (%g ms), so at most %.0f fit",
                    o.episodes, o.seconds, o.follower_hz, period_ms, fit);
    return bad(text);
  }
  // The program takes the room's token from the environment only, never from its options
  // (where other users of the machine could read it).
  if (o.role != Role::Both) {
    const char* token = std::getenv("ZENTROVA_TOKEN");
    if (token == nullptr || *token == '\0')
      return bad("--role needs the room's token in the environment variable ZENTROVA_TOKEN");
  }
  return Parsed::Run;
}

}  // namespace teleop::tools::session
