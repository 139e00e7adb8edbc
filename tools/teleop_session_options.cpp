// teleop-session: reading the command line.

#include "teleop_session_shared.hpp"

namespace teleop::tools::session {

// ---------------------------------------------------------------------------
// Options

std::optional<long long> parse_integer(std::string_view text) {
  // Starts at 0 but is returned only after a clean parse, so a caller that gets nullopt never
  // mistakes the 0 for input.
  long long v = 0;
  const char* end = text.data() + text.size();
  // std::from_chars ignores the locale, skips no leading blanks, takes no '+', and reports a
  // number too large for long long through `ec` instead of wrapping.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // `p != end` refuses trailing characters: for "30x" parsing stops at the 'x' with 30 read and no
  // error, so without this test --hz 30x would pass as 30.
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The floating-point twin of parse_integer: the whole text has to be one number. Fractions and
// exponents such as "0.5" or "1e3" are accepted, so --seconds 1e3 means 1000.
std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // std::from_chars reads "inf" and "nan" as valid doubles; the isfinite test turns them away
  // before parse_args compares the value with a row's range.
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

using Set = std::optional<std::string>;
// What a row's `set` returns when it accepts the value. A string instead means refused: parse_args
// prints the row's rule, and adds the string after a colon when it is not empty.
constexpr Set kTaken = std::nullopt;

// The options, in the order --help lists them. Integer and Number rows are checked against
// their range before `set` sees them.
constexpr OptionRow kOptions[] = {
    {.name = "--role",
     .meta = "follower|leader|recorder",
     .value = OptionValue::Text,
     .place = OptionPlace::RoomNeeds,
     .rule = "follower, leader or recorder",
     .set = [](Options& o, const std::string& v, double) -> Set {
       // The match is exact and case-sensitive: "Leader" falls through to the empty string below,
       // so the user sees just the rule with the three accepted words.
       if (v == "follower")
         o.role = Role::Follower;
       else if (v == "leader")
         o.role = Role::Leader;
       else if (v == "recorder")
         o.role = Role::Recorder;
       else
         return std::string();
       return kTaken;
     }},
    {.name = "--room",
     .meta = "ID",
     .value = OptionValue::Text,
     .place = OptionPlace::RoomNeeds,
     .rule = "a room id",
     .help = "the room (meeting id); required with --role",
     .set = [](Options& o, const std::string& v, double) -> Set {
       // Stored without looking at the role, because --role may still follow on the command line;
       // parse_args checks that the two come together after its loop.
       o.room = v;
       return kTaken;
     }},
    {.name = "--room-url",
     .meta = "URL",
     .value = OptionValue::AnyText,
     .place = OptionPlace::Room,
     .rule = "an https:// signalling base URL (http:// only on this host)",
     .help = "the signalling base: https://, or http:// on this host (default:\n"
             "SIGNALING_BASE_URL, else the platform's)",
     .set = [](Options& o, const std::string& v, double) -> Set {
       // The value may be empty here, since parse_args passes AnyText through unchecked. A problem
       // text returned from here ends up after the rule in the error message, and `o.room_url` is
       // left untouched.
       if (auto problem = teleop::tools::room_url_problem(v); !problem.empty()) return problem;
       o.room_url = v;
       return kTaken;
     }},
    {.name = "--robot",
     .meta = "ID",
     .value = OptionValue::Text,
     .place = OptionPlace::Room,
     .rule = "a robot id",
     .help = "the robot's id (default: sim-arm-1; a recorder without it takes\n"
             "whichever robot announces itself first)",
     .set = [](Options& o, const std::string& v, double) -> Set {
       o.robot = v;
       // Tells an id the user typed from the default one: run_recorder_role restricts its adoption
       // to `o.robot` when this is set, and otherwise takes the first robot that announces itself.
       o.robot_given = true;
       return kTaken;
     }},
    {.name = "--name",
     .meta = "NAME",
     .value = OptionValue::Text,
     .place = OptionPlace::Room,
     .rule = "a display name",
     .help = "display name in the room (default: the role)",
     .set = [](Options& o, const std::string& v, double) -> Set {
       o.name = v;
       return kTaken;
     }},
    {.name = "--out",
     .meta = "DIR",
     .value = OptionValue::Text,
     .place = OptionPlace::Both,
     .rule = "a folder name",
     .help = "folder for the recordings: DIR/follower/<session> and\n"
             "DIR/leader/<session> (default: sessions)",
     .readme_default = "`sessions`",
     .readme = "where the recordings go: `DIR/follower/<session>`, `DIR/leader/<session>`",
     .set = [](Options& o, const std::string& v, double) -> Set {
       // A relative name is fine: the role functions turn it into an absolute path before they
       // build the recording folders under it.
       o.out = v;
       return kTaken;
     }},
    {.name = "--seconds",
     .meta = "S",
     .value = OptionValue::Number,
     .place = OptionPlace::Both,
     .low = 0.0,
     .high = kMaxSeconds,
     .help = "length of the run, set-up included: a number above 0 and at\n"
             "most 3600 (default: 6)",
     .readme_default = "6",
     .readme = "length of the run, set-up included (above 0, at most 3600)",
     .set = [](Options& o, const std::string&, double n) -> Set {
       // parse_args has already refused 0 and anything above kMaxSeconds. The help and readme
       // texts spell the limit out by hand, so a changed constant needs both edited too; the error
       // message follows by itself.
       o.seconds = n;
       return kTaken;
     }},
    {.name = "--episodes",
     .meta = "N",
     .value = OptionValue::Integer,
     .place = OptionPlace::Both,
     .low = 1,
     .high = kMaxEpisodes,
     .help = "episodes to record, sharing the run's time: 1..1000 (default: 2);\n"
             "each needs a control period and the time it takes to start and end\n"
             "one; when not all fit, those that do are recorded, the run says how\n"
             "many fit and exits 1",
     .readme_default = "2",
     .readme = "episodes sharing the run's time (1..1000); each needs a control period and the "
               "time to start and end one (tens of ms: its files are written and flushed); when "
               "not all fit, those that do are recorded and the run exits 1 saying how many fit",
     .set = [](Options& o, const std::string&, double n) -> Set {
       // The cast loses nothing: the value came from parse_integer and lies in the row's range,
       // which a double and an int both hold exactly.
       o.episodes = static_cast<int>(n);
       return kTaken;
     }},
    {.name = "--hz",
     .meta = "HZ",
     .value = OptionValue::Integer,
     .place = OptionPlace::Both,
     .low = 1,
     .high = kMaxHz,
     .help = "the arm's control rate: an integer in 1..2000 (default: 200);\n"
             "the operator commands at the same rate; observations are taken\n"
             "at 30 Hz, or at HZ when it is lower",
     .readme_default = "200",
     .readme = "the arm's control rate (1..2000); observations at 30 Hz, or at HZ when lower",
     .set = [](Options& o, const std::string&, double n) -> Set {
       // The row's lower bound of 1 matters beyond the cast: parse_args later divides by this rate
       // to get the control period.
       o.follower_hz = static_cast<std::uint32_t>(n);
       return kTaken;
     }},
    {.name = "--realtime",
     .meta = "PRIO",
     .value = OptionValue::Integer,
     .place = OptionPlace::Both,
     .low = 1,
     .high = kMaxRealtimePriority,
     .help = "run the ticking threads (the arm's and the operator's) under\n"
             "SCHED_FIFO at PRIO (1..99) and lock the process's memory; where\n"
             "the host does not permit it a warning says so and the run goes on\n"
             "at normal priority (cameras, recorders and transports always run\n"
             "at normal priority)",
     .readme_default = "off",
     .readme = "the arm's and the operator's tick threads under SCHED_FIFO at PRIO (1..99), "
               "memory locked; where the host does not permit it a warning says so and the run "
               "goes on at normal priority; cameras, recorders and transports stay at normal "
               "priority",
     .set = [](Options& o, const std::string&, double n) -> Set {
       o.realtime = static_cast<int>(n);
       return kTaken;
     }},
    {.name = "--image-encoders",
     .meta = "N",
     .value = OptionValue::Integer,
     .place = OptionPlace::Both,
     .low = 1,
     .high = kMaxImageEncoders,
     .help = "threads each recording (the follower's, the leader's)\n"
             "encodes its camera pictures on, its writing thread included:\n"
             "an integer in 1..8 (default: the library's, 3); 1 suits a\n"
             "machine of two cores, more spreads a burst of pictures over\n"
             "spare ones (not with --role recorder)",
     .readme_default = "3",
     .readme = "threads each recording (the follower's, the leader's) encodes its camera "
               "pictures on, its writing thread included (1..8): 1 for a machine of two cores, "
               "more spreads a burst of pictures over spare cores; not with `--role recorder`",
     .set = [](Options& o, const std::string&, double n) -> Set {
       // The range starts at 1, which leaves 0 free to mean "not given"; parse_args relies on that
       // when it refuses this option for the recorder role.
       o.image_encoders = static_cast<std::uint32_t>(n);
       return kTaken;
     }},
    {.name = "--no-cameras",
     .value = OptionValue::None,
     .place = OptionPlace::Both,
     .help = "the follower publishes no cameras",
     .readme_default = "off",
     .readme = "the follower publishes no cameras (and records no pictures)",
     .set = [](Options& o, const std::string&, double) -> Set {
       // This also affects a leader started with the option: run_leader_role then skips its wait
       // for the video of two cameras.
       o.cameras = false;
       return kTaken;
     }},
    {.name = "--core-dumps",
     .value = OptionValue::None,
     .place = OptionPlace::Room,
     .help = "with --role: let a crash leave a core file, for debugging. By default\n"
             "a room role, which holds the room's token, makes itself non-dumpable\n"
             "(PR_SET_DUMPABLE 0, RLIMIT_CORE 0): no core file, and no other process\n"
             "of the user may attach to it or read its memory",
     .set = [](Options& o, const std::string&, double) -> Set {
       o.core_dumps = true;
       return kTaken;
     }},
    {.name = "--malloc-defaults",
     .value = OptionValue::None,
     .place = OptionPlace::Both,
     .help = "leave the C library's allocator at glibc's defaults. Without it the\n"
             "program starts itself again, once, with glibc's per-thread caches\n"
             "off (glibc.malloc.tcache_count=0 added to GLIBC_TUNABLES) and fixes\n"
             "glibc's mmap threshold at 64 KiB, so that the threads' heaps stop\n"
             "growing around cached blocks and large buffers such as camera\n"
             "pictures; a tcache count, or a threshold, trim threshold, top pad\n"
             "or mmap max set in GLIBC_TUNABLES or MALLOC_*_ is kept as set",
     .readme_default = "off",
     .readme = "leave glibc's allocator at its defaults; without it the program starts itself "
               "again once with glibc's per-thread caches off and fixes the mmap threshold at "
               "64 KiB (see \"Memory over hours\"); what the user set in `GLIBC_TUNABLES` or "
               "`MALLOC_*_` for either is kept as set",
     .set = [](Options& o, const std::string&, double) -> Set {
       o.malloc_defaults = true;
       return kTaken;
     }},
    {.name = "--quiet",
     .value = OptionValue::None,
     .place = OptionPlace::Both,
     .help = "print no progress, only the summary",
     .readme_default = "off",
     .readme = "no progress, only the summary",
     .set = [](Options& o, const std::string&, double) -> Set {
       o.quiet = true;
       return kTaken;
     }},
    {.name = "--help",
     .alias = "-h",
     .value = OptionValue::Help,
     .place = OptionPlace::Both,
     .help = "print this and exit",
     .readme = "usage on stdout",
     .set = [](Options&, const std::string&, double) -> Set { return kTaken; }},
};

// Finds a row by its full name or alias; abbreviations such as "--ep" are not recognised. The
// pointer refers to the constant table, so it stays valid for the life of the program. The test
// for an empty alias is needed because an empty argument would otherwise equal the missing alias
// of the first row and be read as --role.
const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& row : kOptions)
    if (row.name == name || (!row.alias.empty() && row.alias == name)) return &row;
  // parse_args reports this as an unknown option; a plain word without dashes ends here as well,
  // since there are no positional arguments.
  return nullptr;
}

// Formats a range limit for messages. %g drops trailing zeros, so 3600.0 prints as "3600", but it
// keeps six significant digits: a limit of 1000000 would appear as "1e+06".
std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// "[--out DIR]" for an optional row, "--room ID" for one a room role needs.
std::string synopsis_item(const OptionRow& row) {
  std::string item(row.name);
  if (!row.meta.empty()) item += " " + std::string(row.meta);
  return row.place == OptionPlace::RoomNeeds ? item : "[" + item + "]";
}

// One synopsis form: `lead` then the items, wrapped below 90 columns under the first item.
std::string synopsis_form(std::string_view lead, const std::vector<std::string>& items) {
  // Counts the column at which a line may end; an item that ends exactly at 90 still fits.
  constexpr std::size_t kWidth = 90;
  // One past the lead, where the first item starts: "usage: teleop-session" is 21 characters long,
  // so items begin at column 22, counted from 0, on the first line and on wrapped ones.
  const std::size_t indent = lead.size() + 1;
  std::string out(lead), line;
  std::size_t column = lead.size();
  for (const std::string& item : items) {
    // In the room form, --role ends at column 53, --room at 63 and [--room-url URL] at 80;
    // [--robot ID] would end at 80 + 1 + 12 = 93, so it starts a new line. The second condition
    // keeps an item that is too wide by itself from leaving an empty line before it.
    if (column + 1 + item.size() > kWidth && column > indent) {
      // One space short of the indent, because the append below puts a space before each item.
      out += "\n" + std::string(indent - 1, ' ');
      column = indent - 1;
    }
    out += " " + item;
    column += 1 + item.size();
  }
  return out + "\n";
}

// "  --room ID      the room ..." with further lines under the text's first.
std::string help_lines(const OptionRow& row) {
  // Continuation lines are indented by this width, and so are first lines whose label is shorter
  // than it.
  constexpr std::size_t kTextColumn = 17;
  std::string label = "  ";
  if (!row.alias.empty()) label += std::string(row.alias) + ", ";
  label += std::string(row.name);
  if (!row.meta.empty()) label += " " + std::string(row.meta);
  // "  --room ID" is 11 characters and gets 6 blanks. "  --image-encoders N" is 20, already past
  // the column, so two blanks separate it from its text, which then starts further right than the
  // lines below it.
  label += label.size() < kTextColumn ? std::string(kTextColumn - label.size(), ' ') : "  ";
  std::string out;
  std::string_view text = row.help;
  bool first = true;
  // The body runs at least once, so a one-line help is printed too: `end` is npos then, substr
  // takes the whole text and the loop stops.
  while (true) {
    const auto end = text.find('\n');
    out +=
        (first ? label : std::string(kTextColumn, ' ')) + std::string(text.substr(0, end)) + "\n";
    first = false;
    if (end == std::string_view::npos) break;
    // Skips the newline as well; without the + 1 the next search would find the same one again and
    // the loop would not end.
    text.remove_prefix(end + 1);
  }
  return out;
}

// Ends with "Room settings:" because usage_text puts the help of the room rows directly after it;
// text added at the end would separate that heading from its list.
constexpr std::string_view kAbout =
    R"(Runs a simulated arm (the follower) and a simulated operator (the leader) on the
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
reached during its run. The last episode carries one verdict in all three recordings:
the leader's when its run ends first; the robot's own (whether control held through it)
when the follower's run ends with the episode still open, which closes it at once; a
recorder waits up to 1 s past its own end for the robot to close it. Room settings:
)";

// Follows the room rows and continues their list. The blank line at its end sets off the options
// common to both modes, which usage_text prints next.
constexpr std::string_view kEnvironment =
    R"(  ZENTROVA_TOKEN            the room token (required; never printed)
  ZENTROVA_ICE_SERVERS_KEY, ZENTROVA_ICE_SERVERS_IV
                            key and IV of the room configuration's ICE server list
  TELEOP_ROOM_CA_FILE       a PEM file of further certificate authorities to trust
  TELEOP_ICE_ADDRESSES      local addresses to gather ICE candidates on (default: every
                            interface; 127.0.0.1 for a room on this host (--room-url on
                            loopback) or on a host with only loopback up)
  TELEOP_JOIN_TIMEOUT_S     the join deadline in seconds (default 20)

)";

// Printed verbatim after the last option row. The '=' form it describes is implemented in
// parse_args, and the waits and exit statuses it names are plain text, to be kept in step with the
// code by hand.
constexpr std::string_view kClosing =
    R"(An option's value follows it (--hz 100) or is joined to it by '=' (--hz=100).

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

// A view of the constant table itself, not a copy, so callers may keep it.
std::span<const OptionRow> option_table() { return kOptions; }

// Words the accepted values for parse_args' messages. For numeric rows it is built from the same
// `low` and `high` that parse_args checks, so the message cannot drift from the check: a row with
// limits 1 and 8 gives "an integer in 1..8", both ends included. A Number row excludes its lower
// limit, hence "above".
std::string option_rule(const OptionRow& row) {
  if (row.value == OptionValue::Integer)
    return "an integer in " + number_text(row.low) + ".." + number_text(row.high);
  if (row.value == OptionValue::Number)
    return "a number above " + number_text(row.low) + " and at most " + number_text(row.high);
  return std::string(row.rule);
}

// Builds the --help text from the table in two passes: first the rows that need a room, then the
// environment variables, then the rows valid in both modes. A new row shows up by itself in the
// synopsis, and in the lists below once it has a `help` text.
std::string usage_text() {
  std::vector<std::string> loopback, room;
  for (const OptionRow& row : kOptions) {
    // --help is marked as valid in both modes and would otherwise appear in both synopsis forms.
    if (row.value == OptionValue::Help) continue;
    if (row.place == OptionPlace::Both) loopback.push_back(synopsis_item(row));
    room.push_back(synopsis_item(row));
  }
  std::string out = synopsis_form("usage: teleop-session", loopback) +
                    synopsis_form("       teleop-session", room) + "\n" + std::string(kAbout);
  // --role has no help text and is skipped here; kAbout explains the roles at length instead.
  for (const OptionRow& row : kOptions)
    if (row.place != OptionPlace::Both && !row.help.empty()) out += help_lines(row);
  out += kEnvironment;
  for (const OptionRow& row : kOptions)
    if (row.place == OptionPlace::Both && !row.help.empty()) out += help_lines(row);
  return out + std::string(kClosing);
}

// Builds the rows of a Markdown table with the columns option, default and meaning. Nothing is
// escaped, so a '|' in a row's name, meta or readme would open a further column; --role has some
// in its meta, but no readme text, and is left out.
std::string readme_option_rows() {
  std::string out;
  for (const OptionRow& row : kOptions) {
    if (row.readme.empty()) continue;
    std::string name(row.name);
    if (!row.meta.empty()) name += " " + std::string(row.meta);
    // With a default: "| `--quiet` | off | no progress, only the summary |". Without one the
    // middle cell stays empty: "| `--help` | | usage on stdout |".
    out += "| `" + name + "` | " +
           (row.readme_default.empty() ? std::string() : std::string(row.readme_default) + " ") +
           "| " + std::string(row.readme) + " |\n";
  }
  return out;
}

// Reads the options into `o`; on a bad option prints why on stderr.
Parsed parse_args(int argc, char** argv, Options& o) {
  // Returns the result as well as printing, so that each check below can leave with `return
  // bad(...)`. Options read before the bad one have already been written to `o`.
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "teleop-session: %s\n(teleop-session --help lists the options)\n",
                 text.c_str());
    return Parsed::Bad;
  };
  // Starts past the program's name. Options are applied as they are met, so a repeated one
  // overwrites the earlier: --hz 100 --hz 200 runs at 200.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--key=value" is read as "--key value".
    std::optional<std::string> attached;
    // True just for arguments that begin with "--"; "-h=1" is therefore not split and ends as an
    // unknown option.
    if (a.rfind("--", 0) == 0) {
      // Splits at the first '=', so --name=a=b gives the value "a=b".
      if (const auto eq = a.find('='); eq != std::string_view::npos) {
        // An empty value still counts as given: --out= does not take the next argument, and is
        // refused further down because a Text row needs something in it.
        attached = std::string(a.substr(eq + 1));
        a = a.substr(0, eq);
      }
    }
    const OptionRow* row = find_option(a);
    if (row == nullptr) return bad("unknown option '" + std::string(a) + "'");
    // Leaves at once, so help needs neither a room nor a token and later arguments are not looked
    // at. A bad option placed before --help is still reported first.
    if (row->value == OptionValue::Help) return Parsed::Help;
    if (row->value == OptionValue::None) {
      // Without this check --quiet=no would switch quiet on.
      if (attached) return bad(std::string(a) + " takes no value, got '" + *attached + "'");
      (void)row->set(o, std::string(), 0.0);
      continue;
    }
    const std::string rule = option_rule(*row);
    // Has to come before the next line, which steps `i` forward and reads argv there.
    if (!attached && i + 1 >= argc) return bad(std::string(a) + " needs a value: " + rule);
    // Takes the next argument whatever it looks like, even with leading dashes. That way --hz -5
    // reaches the range check and gets a message about the range. The step of `i` keeps the loop
    // from reading the value as an option.
    const std::string v = attached ? *attached : std::string(argv[++i]);
    const std::string wrong = std::string(a) + " must be " + rule + ", got '" + v + "'";
    // Stays 0 for text rows, whose `set` ignores it.
    double number = 0.0;
    switch (row->value) {
      case OptionValue::Text:
        if (v.empty()) return bad(wrong);
        break;
      case OptionValue::Integer: {
        const auto n = parse_integer(v);
        // Both limits are included. Integers above 2^53 may round in the conversion to double, but
        // they stay far beyond the limits and are refused all the same.
        if (!n || static_cast<double>(*n) < row->low || static_cast<double>(*n) > row->high)
          return bad(wrong);
        number = static_cast<double>(*n);
        break;
      }
      case OptionValue::Number: {
        const auto n = parse_number(v);
        // The lower limit is excluded and the upper included: --seconds 0 is refused, a tiny
        // positive value passes here and meets the control-period check after the loop.
        if (!n || !(*n > row->low && *n <= row->high)) return bad(wrong);
        number = *n;
        break;
      }
      // AnyText leaves every judgement, on an empty value too, to the row's `set`. None and Help
      // rows have left the loop body before this switch.
      case OptionValue::AnyText:
      case OptionValue::None:
      case OptionValue::Help:
        break;
    }
    // A refusal without text prints the rule alone, as for an unknown role; one with text, as from
    // --room-url, adds the particular reason after it.
    if (auto refused = row->set(o, v, number))
      return bad(refused->empty() ? wrong : wrong + ": " + *refused);
  }
  // Checks that involve several options wait until the whole line is read, so the order in which
  // the user gives them does not matter.
  if (o.role != Role::Both && o.room.empty()) return bad("--role needs --room");
  if (o.role == Role::Both && !o.room.empty())
    return bad("--room needs --role (without it both peers run on the loopback net)");
  if (o.role == Role::Recorder && o.image_encoders != 0)
    return bad(
        "--image-encoders applies to the follower's and the leader's recordings, not to "
        "--role recorder");
  // Every episode needs at least one control period.
  const double fit = std::floor(o.seconds * o.follower_hz);
  // Compares whole control periods with episodes: --seconds 0.5 at --hz 10 gives 5 periods, so
  // --episodes 8 is refused with "at most 5 fit". The time spent starting and ending episodes is
  // not counted here; the leader's budget deals with that during the run.
  if (fit < o.episodes) {
    char text[256];
    const double period_ms = 1000.0 / o.follower_hz;
    // Not even one period fits, so lowering --episodes would not help: --seconds 0.25 at --hz 2 is
    // half a period, and the message names the 500 ms period instead.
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
    // Checks for presence alone: the value is neither printed nor copied into `o`. A variable set
    // to nothing counts as missing. Coming last, it lets mistakes in the options be reported
    // first.
    const auto token = teleop::read_env(teleop::EnvVar::ApiToken);
    if (!token || token->empty())
      return bad("--role needs the room's token in the environment variable ZENTROVA_TOKEN");
  }
  return Parsed::Run;
}

}  // namespace teleop::tools::session
