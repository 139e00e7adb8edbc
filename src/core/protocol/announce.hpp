// Reading a robot's descriptor announce: the JSON body of a kind-4 frame, which the
// follower writes (FollowerCore::announce). The leader and the room recorder read it here.
//
// Reading never fails: each part that is absent or of another type is none, and the
// rest of the body is still read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/safety.hpp"

namespace teleop {

// One element of "vtracks": a camera the robot publishes.
struct AnnouncedTrack {
  std::optional<std::string> label;  // "label" when text
  std::optional<std::string> pid;    // "pid" when text: the producer id its video travels under
  std::optional<std::uint64_t> fps;  // "fps" when a non-negative integer

  friend bool operator==(const AnnouncedTrack&, const AnnouncedTrack&) = default;
};

struct Announce {
  std::optional<std::string> robot_id;  // "robot_id" when text, whether the descriptor reads or not
  // The body read as a descriptor (object or array form); not yet checked with
  // validate_joint_names.
  std::optional<RobotDescriptor> descriptor;
  // Present when "vtracks" is an array; one entry per element, in order (an element that
  // is not an object gives an entry with nothing in it).
  std::optional<std::vector<AnnouncedTrack>> vtracks;
  std::optional<double> vepoch_wall;   // "vepoch_wall" when a number: wall ms of the clock origin
  std::optional<double> obs_hz;        // "obs_hz" when a number
  std::optional<SafetyConfig> safety;  // "safety" when it reads as a safety block
  std::optional<std::string> lease_holder;     // "lh" when text
  std::optional<std::string> active_operator;  // "ao" when text
  std::optional<std::string> sid;              // "sid" when text: the recording's session id
  std::optional<std::string> eid;              // "eid" when text: the open episode's id

  // The labels of the announced tracks that have one, in announce order; empty without
  // "vtracks".
  std::vector<std::string> camera_labels() const;

  friend bool operator==(const Announce&, const Announce&) = default;
};

Announce read_announce(const Json& body);

// A kind-4 payload read as an announce; none when the payload is of another kind or its
// body is not JSON, or repeats a key within one object.
std::optional<Announce> read_announce_frame(std::string_view payload);

}  // namespace teleop
