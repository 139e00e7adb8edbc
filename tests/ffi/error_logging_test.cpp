/*
 * Checks what a host gets to see when something goes wrong: typed errors and log output. The error
 * tests turn failures of the runtimes, the transport, the recorder and the operating system into
 * one TeleopError with a kind and a text. The log tests follow a setting from choose_log_setup,
 * which picks a filter and perhaps a warning, through log::parse_filter to apply_log_setup, which
 * installs it. The installed filter and the sink belong to the whole process, so tests that touch
 * them reset them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/control/follower_core.hpp"
#include "core/control/leader_core.hpp"
#include "core/log.hpp"
#include "core/record/recorder_shared.hpp"
#include "ffi/logging.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/follower/follower_runtime.hpp"
#include "teleop/leader/leader_runtime.hpp"

namespace teleop::error_logging_test {
namespace {

TEST(TeleopErrorTest, DisplayPrefixesByVariant) {
  struct Case {
    TeleopError error;
    std::string display;
  };
  // Transport, config, driver and io errors get their kind as a prefix, while state, not_aligned
  // and api show their detail alone. A colon inside the detail is left as it is: "bus: timeout"
  // becomes "driver: bus: timeout".
  const std::vector<Case> cases = {
      {TeleopError::transport(""), "transport: "},
      {TeleopError::config(""), "config: "},
      {TeleopError::driver(""), "driver: "},
      {TeleopError::io(""), "io: "},
      {TeleopError::state(""), ""},
      {TeleopError::not_aligned(""), ""},
      {TeleopError::api(""), ""},
      {TeleopError::driver("bus: timeout"), "driver: bus: timeout"},
      {TeleopError::state("rpc go failed: no"), "rpc go failed: no"},
      {TeleopError::api("HTTP 400: code 4001"), "HTTP 400: code 4001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display) << teleop_error_kind_name(c.error.kind);
  }
}

TEST(TeleopErrorTest, VariantOrderIsTheHostsOrder) {
  // These numbers are what a host compares against, so a new kind has to go after the existing
  // ones. Putting one in front of Api would shift its 6 and fail here.
  EXPECT_EQ(static_cast<int>(TeleopErrorKind::Transport), 0);
  EXPECT_EQ(static_cast<int>(TeleopErrorKind::State), 4);
  EXPECT_EQ(static_cast<int>(TeleopErrorKind::Api), 6);
}

TEST(TeleopErrorTest, RuntimeErrorsMapToOneVariantWithTheirMessage) {
  struct Case {
    const char* source;
    TeleopError error;
    TeleopErrorKind kind;
    std::string msg;
  };
  // These two errors are used both directly and wrapped in a follower or leader error, to show
  // that wrapping keeps the kind and the reason.
  const TransportError join_failed = TransportError::join("signalling refused");
  const RpcError rpc_timeout = RpcError::timeout("robot-1", "home", 2.0);
  // The kind follows the operation that failed, not always the part that caused it: a driver fault
  // while the follower connects is a Transport error, and only its text names the arm. A leader's
  // invalid argument counts as Config. The texts for ENOENT are built from generic_category,
  // because their wording belongs to the C library; the recorder adds its own context in front and
  // the error number behind.
  const std::vector<Case> cases = {
      {"follower config", to_teleop_error(FollowerCfgError::torque_off_without_torque_control()),
       TeleopErrorKind::Config, std::string(kTorqueOffWithoutTorqueControlText)},
      {"follower config descriptor",
       to_teleop_error(FollowerCfgError::from_descriptor(DescriptorError::no_joints())),
       TeleopErrorKind::Config, "descriptor declares no joints"},
      {"descriptor", to_teleop_error(DescriptorError::duplicate_joint("j1")),
       TeleopErrorKind::Config, "duplicate joint name j1"},
      {"follower connect", to_teleop_error(FollowerError{FollowerError::Kind::Driver, "bus", {}}),
       TeleopErrorKind::Transport, "arm driver: bus"},
      {"follower connect transport",
       to_teleop_error(FollowerError{FollowerError::Kind::Transport, "", join_failed}),
       TeleopErrorKind::Transport, "transport: join failed: signalling refused"},
      {"transport", to_teleop_error(join_failed), TeleopErrorKind::Transport,
       "join failed: signalling refused"},
      {"rpc timeout", to_teleop_error(rpc_timeout), TeleopErrorKind::State,
       "rpc home to robot-1 timed out after 2s"},
      {"rpc failed", to_teleop_error(RpcError::failed("home", "busy")), TeleopErrorKind::State,
       "rpc home failed: busy"},
      {"leader command", to_teleop_error(LeaderCommandError{LeaderCommandError::Kind::NoLease, {}}),
       TeleopErrorKind::State, "no lease: claim control first"},
      {"runtime fault", to_teleop_error(RuntimeFault{std::string(kFollowerCorePoisoned)}),
       TeleopErrorKind::State, "follower core poisoned"},
      {"alignment", to_teleop_error(AlignmentError{}), TeleopErrorKind::NotAligned,
       "cannot arm: no follower state received yet, so the pose difference is unknown"},
      {"recorder", to_teleop_error(recorder_os_error("cannot create /x", ENOENT)),
       TeleopErrorKind::Io,
       "cannot create /x: " + std::generic_category().message(ENOENT) + " (os error " +
           std::to_string(ENOENT) + ")"},
      {"operating system", to_teleop_error(std::error_code(ENOENT, std::generic_category())),
       TeleopErrorKind::Io, std::generic_category().message(ENOENT)},
      {"leader not aligned",
       to_teleop_error(LeaderError{LeaderError::Kind::NotAligned, "too far", {}}),
       TeleopErrorKind::NotAligned, "too far"},
      {"leader command refused",
       to_teleop_error(LeaderError{LeaderError::Kind::Command, "no lease", {}}),
       TeleopErrorKind::State, "no lease"},
      {"leader recorder", to_teleop_error(LeaderError{LeaderError::Kind::Recorder, "disk", {}}),
       TeleopErrorKind::Io, "disk"},
      {"leader rpc", to_teleop_error(LeaderError{LeaderError::Kind::Rpc, "", rpc_timeout}),
       TeleopErrorKind::State, "rpc home to robot-1 timed out after 2s"},
      {"leader invalid argument",
       to_teleop_error(LeaderError{LeaderError::Kind::InvalidArgument, "timeout is NaN", {}}),
       TeleopErrorKind::Config, "timeout is NaN"},
      {"leader poisoned",
       to_teleop_error(LeaderError::poisoned(RuntimeFault{std::string(kLeaderCorePoisoned)})),
       TeleopErrorKind::State, "leader core poisoned"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.source << ": " << teleop_error_kind_name(c.error.kind);
    // Compares the bare detail, without the prefix that message() would add for some kinds.
    EXPECT_EQ(c.error.detail, c.msg) << c.source;
  }
}

// The filter expected for the debug words: the three teleop targets at debug, and warn for
// everything else.
constexpr const char* kTeleopDebug =
    "warn,zentrova_teleop=debug,zentrova_teleop_core=debug,zentrova_teleop_ffi=debug";

TEST(LogSetupTest, ChoosesTheFilterForEveryForm) {
  struct Case {
    std::optional<std::string> zentrova;
    std::optional<std::string> teleop;
    bool install;
    std::string filter;
    bool warns;
  };
  const std::string def(kDefaultLogFilter);
  // The first column is the main setting, trimmed and read without regard to case, so "  OFF \t"
  // turns logging off. The second column counts only when it is exactly "off", and then it beats
  // the first: "debug" with "off" installs nothing, but "debug" with "OFF" or " off" still gives
  // the debug filter. The words info, debug and trace are spread over the teleop targets, warn and
  // error stand alone, and "all" becomes a plain trace. A target=level text passes through trimmed
  // with its case kept. An unknown word falls back to the default filter and warns.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, def, false},
      {"", std::nullopt, true, def, false},
      {"   ", std::nullopt, true, def, false},
      {"off", std::nullopt, false, "", false},
      {"  OFF \t", std::nullopt, false, "", false},
      {std::nullopt, "off", false, "", false},
      {"debug", "off", false, "", false},
      {"debug", "OFF", true,
       "warn,zentrova_teleop=debug,zentrova_teleop_core=debug,zentrova_teleop_ffi=debug", false},
      {"debug", " off", true,
       "warn,zentrova_teleop=debug,zentrova_teleop_core=debug,zentrova_teleop_ffi=debug", false},
      {"1", std::nullopt, true, kTeleopDebug, false},
      {"on", std::nullopt, true, kTeleopDebug, false},
      {"YES", std::nullopt, true, kTeleopDebug, false},
      {"true", std::nullopt, true, kTeleopDebug, false},
      {"info", std::nullopt, true,
       "warn,zentrova_teleop=info,zentrova_teleop_core=info,zentrova_teleop_ffi=info", false},
      {"Debug", std::nullopt, true,
       "warn,zentrova_teleop=debug,zentrova_teleop_core=debug,zentrova_teleop_ffi=debug", false},
      {"trace", std::nullopt, true,
       "warn,zentrova_teleop=trace,zentrova_teleop_core=trace,zentrova_teleop_ffi=trace", false},
      {"all", std::nullopt, true, "trace", false},
      {"warn", std::nullopt, true, "warn", false},
      {"Warning", std::nullopt, true, "warn", false},
      {"error", std::nullopt, true, "error", false},
      {"zentrova_teleop::loopback=trace", std::nullopt, true, "zentrova_teleop::loopback=trace",
       false},
      {" Foo=Debug ", std::nullopt, true, "Foo=Debug", false},
      {"verbose", std::nullopt, true, def, true},
  };
  for (const auto& c : cases) {
    const auto s = choose_log_setup(c.zentrova, c.teleop);
    SCOPED_TRACE(c.zentrova.value_or("<unset>") + " / " + c.teleop.value_or("<unset>"));
    EXPECT_EQ(s.install, c.install);
    // Without an install there is no filter in use, so the remaining fields are not compared.
    if (!c.install) continue;
    EXPECT_EQ(s.filter, c.filter);
    EXPECT_EQ(s.warning.has_value(), c.warns);
  }
  const auto verbose = choose_log_setup(std::string("verbose"), std::nullopt);
  // The whole text is fixed because it is the only help a user gets: it quotes the value and lists
  // the accepted words.
  EXPECT_EQ(*verbose.warning,
            "ZENTROVA_LOG=\"verbose\" is not a level (error, warn, info, debug, trace, all, off) "
            "or a log filter; "
            "logging stays quiet");
}

TEST(LogSetupTest, FiltersLetThroughWhatTheyName) {
  struct Case {
    std::string value;
    std::string target;
    log::Level level;
    bool passes;
  };
  // Shows how the chosen filters act once parsed. "Debug" carries a base level of warn, so
  // room_sdk passes at Warn but not at Info, and the directive for zentrova_teleop_core also
  // covers its submodule follower. A single directive such as "zentrova_teleop::loopback=trace"
  // has no base level, so even an Error from the sibling module follower is held back.
  const std::vector<Case> cases = {
      {"", "zentrova_teleop::loopback", log::Level::Warn, true},
      {"", "zentrova_teleop::loopback", log::Level::Info, false},
      {"", "room_sdk", log::Level::Error, false},
      {"Debug", "zentrova_teleop_core::follower", log::Level::Debug, true},
      {"Debug", "room_sdk", log::Level::Warn, true},
      {"Debug", "room_sdk", log::Level::Info, false},
      {"zentrova_teleop::loopback=trace", "zentrova_teleop::loopback", log::Level::Trace, true},
      {"zentrova_teleop::loopback=trace", "zentrova_teleop::follower", log::Level::Error, false},
      {"all", "anything", log::Level::Trace, true},
      {"error", "zentrova_teleop", log::Level::Warn, false},
  };
  for (const auto& c : cases) {
    const auto s = choose_log_setup(c.value, std::nullopt);
    // Goes through the real parser, so a filter string that looks right but does not parse as
    // meant would fail here.
    const auto f = log::parse_filter(s.filter);
    EXPECT_EQ(f.allows(c.target, c.level), c.passes) << c.value << " " << c.target;
  }
}

// The only test in this program that installs a filter on purpose: it resets the
// facade before and after.
TEST(LogSetupTest, InstallsOnceAndWarnsAboutAnUnknownWord) {
  log::reset_for_tests();
  std::vector<std::string> lines;
  // The sink holds a reference to the local lines, so it has to be taken out again before this
  // test returns.
  log::set_sink([&](log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + ": " + std::string(msg));
  });
  // An unknown word still installs a filter, so this returns true, and its warning is the one line
  // expected in the sink.
  EXPECT_TRUE(apply_log_setup(choose_log_setup(std::string("verbose"), std::nullopt)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ZENTROVA_LOG=\"verbose\""), std::string::npos);
  // Position 0 means that the target comes first, so the warning is logged under the FFI layer's
  // own name.
  EXPECT_EQ(lines[0].rfind("zentrova_teleop_ffi", 0), 0u);
  // A filter already in place stays: the second set-up is dropped silently.
  EXPECT_FALSE(apply_log_setup(choose_log_setup(std::string("all"), std::nullopt)));
  // Had "all" replaced the first filter, this target would be enabled at every level. The refusal
  // proves that the default filter is still in force.
  EXPECT_FALSE(log::enabled("other", log::Level::Error));
  // Nothing at all for "off".
  EXPECT_FALSE(apply_log_setup(choose_log_setup(std::string("off"), std::nullopt)));
  // Must come before lines goes out of scope, or a later log call would write into a destroyed
  // vector.
  log::set_sink(nullptr);
  log::reset_for_tests();
}

TEST(LogSetupTest, InitLoggingRunsOnce) {
  init_logging();
  // Whether a filter is present now depends on the environment and on what ran earlier in this
  // process, so the value is read but not asserted.
  const bool first = log::installed();
  // Removes any filter, so that one found after the next call could only have come from that call.
  log::reset_for_tests();
  init_logging();  // the environment is not read again
  EXPECT_FALSE(log::installed());
  (void)first;
}

}  // namespace
}  // namespace teleop::error_logging_test
