// The records a host exchanges with the binding handles: where to join
// (SessionConfig), how to behave (FollowerSettings, LeaderSettings and their parts),
// the joint schema a host's devices report (DescriptorFfi) and what the handles
// return (TickPlan, Observation, SyncedObservation, StatsReport, TeleopEvent).
//
// Every settings field has a usable default, so a host fills in only what it
// cares about:
//
//   teleop::FollowerSettings s;
//   s.cameras.push_back({.label = "front", .width = 640, .height = 480, .fps = 30});
//   s.safety.slew = 0.2;
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/control/follower_defaults.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/types.hpp"

namespace teleop {

// ---------------------------------------------------------------------------
// Where to join, and as what.

struct SessionConfig {
  std::string meeting_id;          // the room; for loopback the key of the net
  std::string token;               // the room token: never logged, never printed
  std::string name;                // display name; for loopback also the stem of the peer id
  std::string signaling_base_url;  // empty: SIGNALING_BASE_URL, else the platform default
  std::string robot_id;            // the robot this peer belongs to
  bool loopback = false;           // join the in-process loopback net instead of a room

  // A one-line description for logs and diagnostics; the token is never shown.
  std::string debug_string() const;
};

// ---------------------------------------------------------------------------
// Settings

enum class FailsafeActionFfi : std::uint8_t {
  Hold = 1,       // freeze the last commanded position
  TorqueOff = 2,  // release the servos (only where a limp arm is safer)
};

struct SafetyFfi {
  double watchdog_timeout_s = 0.5;  // no command or heartbeat for this long trips the failsafe
  double max_staleness_ms = 100.0;  // older commands are dropped
  double slew = 0.75;               // largest travel per control tick, every joint
  JointMap slew_per_joint;          // a limit of their own for the joints it names; the
                                    // others keep `slew`
  bool require_deadman = true;
  FailsafeActionFfi on_starvation = FailsafeActionFfi::Hold;
  bool resume_requires_reclaim = false;
};

struct CameraSpecFfi {
  std::string label;  // "front", "wrist", ...
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  std::uint32_t fps = 30;
  bool pushed = false;  // the host supplies the frames (push_frame or read_images)
  std::string device;   // V4L2 path; blank: a synthetic test source
  std::string fourcc;   // empty: "MJPG"
};

struct FollowerSettings {
  std::uint32_t control_hz = follower_defaults::kControlHz;  // 0 runs at 1
  double observation_hz = follower_defaults::kObservationHz;
  double telemetry_hz = follower_defaults::kTelemetryHz;
  double announce_hz = follower_defaults::kAnnounceHz;
  double stats_hz = follower_defaults::kStatsHz;  // 0 disables publishing
  bool torque_control = false;
  bool cloud_recording = false;
  double cloud_recording_timeout_s = follower_defaults::kCloudRecordingTimeoutS;
  bool auto_episode = true;
  bool host_clock = false;  // monotonic time from tick(now_us) instead of the machine
  std::vector<CameraSpecFfi> cameras;
  std::optional<std::uint32_t> video_bitrate;  // bits per second over all cameras; 0 = none
  // 0, negative or NaN: the default
  double keyframe_interval_s = follower_defaults::kKeyframeIntervalS;
  SafetyFfi safety;
  // A SCHED_FIFO priority (1..99) for the thread running ticks(hz, n) and for the stall
  // watchdog; 0 leaves scheduling alone. Refused by the host: a warning, normal priority.
  int realtime_priority = 0;
  // Locks the process's memory into RAM at connect (refused: a warning).
  bool lock_memory = false;
};

struct LeaderSettings {
  std::uint32_t publish_hz = 50;           // 0 runs at 1
  std::uint32_t heartbeat_hz = 10;         // 0 runs at 1
  double stats_hz = 1.0;                   // 0 disables publishing
  std::optional<double> max_misalignment;  // none: the deadman arms without an alignment check
  double tol_ms = 20.0;
  double max_wait_ms = 100.0;
  double hold_ms = 50.0;
  bool sync_video = true;
  bool host_clock = false;
  std::optional<std::string>
      robot_id;  // adopt only this robot; none or empty: the first that announces
  // A SCHED_FIFO priority (1..99) for the thread running ticks(hz, n); 0 leaves
  // scheduling alone. Refused by the host: a warning, normal priority.
  int realtime_priority = 0;
  // Locks the process's memory into RAM at connect (refused: a warning).
  bool lock_memory = false;
};

// ---------------------------------------------------------------------------
// Joint schema as host devices report it

enum class SpaceFfi : std::uint8_t { Position = 1, Velocity = 2, Effort = 3 };
enum class UnitsFfi : std::uint8_t { Deg = 1, Rad = 2, Meters = 3, Normalized = 4 };

struct GroupFfi {
  std::string name;
  std::vector<std::string> names;  // joint names in wire order
  SpaceFfi space = SpaceFfi::Position;
  UnitsFfi units = UnitsFfi::Rad;
};

struct DescriptorFfi {
  std::string robot_id;
  std::string profile;
  std::vector<GroupFfi> groups;
  std::uint32_t control_hz = 200;
  std::vector<std::string> capabilities;
};

RobotDescriptor descriptor_from_ffi(const DescriptorFfi& d);
DescriptorFfi descriptor_to_ffi(const RobotDescriptor& d);

struct JointLimit {
  std::string joint;
  double min = 0.0;
  double max = 0.0;
};

struct Telemetry {
  JointMap load;
  JointMap temp_c;
};

enum class PixelFormat : std::uint8_t { Jpeg = 0, I420 = 1, Rgb = 2, Bgr = 3 };

// A frame the host captured itself.
struct PushedFrame {
  std::string label;
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Jpeg;
  std::uint64_t captured_us_ago = 0;  // how long before the push the frame was captured
};

// ---------------------------------------------------------------------------
// Safe states

using SafeStateFfi = SafeState;

enum class SafeStateReasonFfi : std::uint8_t {
  Starvation = 0,
  Estop = 1,
  LeaseLost = 2,
  TransportLost = 3,
  RobotFault = 4,
  Manual = 5,
  Stalled = 6,
};

// The seven reasons; nullopt for "no reason" and the internal markers.
std::optional<SafeStateReasonFfi> reason_to_ffi(SafeStateReason reason) noexcept;

// ---------------------------------------------------------------------------
// Results

// An event's payload: a compact JSON object with sorted keys. A handle hands its
// runtime's events over as they are and the text is written only when something reads
// it (str(), or the conversion to std::string the binding makes), so a tick whose
// events the host never looks at costs no JSON. Reading it again writes it again; a
// payload is never changed after it is made, so any thread may read it. The events of
// one tick share one source, each payload naming its event by index.
class EventPayload {
 public:
  // What writes the text of deferred payloads: event `index` of the source.
  struct Source {
    virtual ~Source() = default;
    virtual std::string text(std::size_t index) const = 0;
  };

  EventPayload() = default;
  EventPayload(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  EventPayload(const char* text) : text_(text) {}             // NOLINT: implicit on purpose
  explicit EventPayload(std::shared_ptr<const Source> source, std::size_t index = 0)
      : source_(std::move(source)), index_(index) {}

  std::string str() const { return source_ ? source_->text(index_) : text_; }
  operator std::string() const { return str(); }  // NOLINT: the binding reads it as a string

  friend bool operator==(const EventPayload& a, const EventPayload& b) {
    return a.str() == b.str();
  }
  friend std::ostream& operator<<(std::ostream& os, const EventPayload& p) { return os << p.str(); }

 private:
  std::string text_;
  std::shared_ptr<const Source> source_;
  std::size_t index_ = 0;
};

// One event: a kind word and its payload.
struct TeleopEvent {
  std::string kind;
  EventPayload payload;
  friend bool operator==(const TeleopEvent&, const TeleopEvent&) = default;
};

// One follower control period.
struct TickPlan {
  std::optional<JointMap>
      target;             // the clamped target written this period; none when nothing was written
  bool write_ok = true;   // that write's result (true when nothing was written)
  bool observed = false;  // an observation was minted
  std::vector<TeleopEvent> events;
};

// The follower's newest observation, without pixels.
struct Observation {
  std::uint64_t observation_id = 0;
  std::uint64_t t_capture_us = 0;
  double capture_ts_ms = 0.0;
  JointMap joints;
  std::map<std::string, std::uint32_t> frames;  // camera label -> frame id
};

// The leader's newest synced row; the pixels of `images` are in the handle's frame slot.
struct SyncedObservation {
  JointMap joints;
  std::vector<std::string> images;  // ascending label order
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> t_capture_us;
  std::optional<double> capture_ts_ms;
  double interpolated_ms = 0.0;
  bool bracketed = false;
  bool exact = false;
  double skew_ms = 0.0;
  std::vector<std::string> missing;
};

// A getStats-shaped report list as one compact JSON array.
struct StatsReport {
  std::string json = "[]";
};

// What an e-stop request did.
enum class EstopOutcome : std::uint8_t {
  Applied = 0,  // the runtime latched it now
  Latched =
      1,  // asked from inside a host callback: held and applied as soon as the callback returns
  Ignored = 2,  // no session is connected
};

}  // namespace teleop
