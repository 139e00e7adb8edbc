/*
 * Converts between the records a host fills in and the core protocol types, and describes a
 * session configuration for logs. Descriptors are copied field by field in both directions, with
 * small switch helpers translating the space and units of each joint group. Nothing here keeps
 * state, and unknown enum values get a fallback instead of an error.
 */
#include "ffi/records.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace teleop {

std::string SessionConfig::debug_string() const {
  // The token is shown nowhere, not even inside another field that happens to hold it.
  return redact(fmt::format("SessionConfig {{ meeting_id: \"{}\", token: {}, name: \"{}\", "
                            "signaling_base_url: \"{}\", robot_id: \"{}\", "
                            "loopback: {} }}",
                            meeting_id, token.empty() ? "<none>" : "<set>", name,
                            signaling_base_url, robot_id, loopback),
                token);
}

namespace {

// Maps by name, so the two enums need not share numbers. A value outside the enum, such as 9 cast
// from a host's integer, matches no case and becomes Position.
Space space_from_ffi(SpaceFfi s) {
  switch (s) {
    case SpaceFfi::Velocity:
      return Space::Velocity;
    case SpaceFfi::Effort:
      return Space::Effort;
    case SpaceFfi::Position:
      break;
  }
  return Space::Position;
}

// Rad is the fallback here, for the named case and for values outside the enum alike.
Units units_from_ffi(UnitsFfi u) {
  switch (u) {
    case UnitsFfi::Deg:
      return Units::Deg;
    case UnitsFfi::Meters:
      return Units::Meters;
    case UnitsFfi::Normalized:
      return Units::Normalized;
    case UnitsFfi::Rad:
      break;
  }
  return Units::Rad;
}

SpaceFfi space_to_ffi(Space s) {
  switch (s) {
    case Space::Velocity:
      return SpaceFfi::Velocity;
    case Space::Effort:
      return SpaceFfi::Effort;
    case Space::Position:
      break;
  }
  return SpaceFfi::Position;
}

UnitsFfi units_to_ffi(Units u) {
  switch (u) {
    case Units::Deg:
      return UnitsFfi::Deg;
    case Units::Meters:
      return UnitsFfi::Meters;
    case Units::Normalized:
      return UnitsFfi::Normalized;
    case Units::Rad:
      break;
  }
  return UnitsFfi::Rad;
}

}  // namespace

// Groups and the joint names within them keep their order, which is the wire order; sorting either
// would change which joint a value belongs to.
RobotDescriptor descriptor_from_ffi(const DescriptorFfi& d) {
  RobotDescriptor out;
  out.robot_id = d.robot_id;
  out.profile = d.profile;
  out.control_hz = d.control_hz;
  out.caps = d.capabilities;
  out.groups.reserve(d.groups.size());
  for (const auto& g : d.groups) {
    out.groups.push_back(Group{g.name, g.names, space_from_ffi(g.space), units_from_ffi(g.units)});
  }
  return out;
}

DescriptorFfi descriptor_to_ffi(const RobotDescriptor& d) {
  DescriptorFfi out;
  out.robot_id = d.robot_id;
  out.profile = d.profile;
  out.control_hz = d.control_hz;
  out.capabilities = d.caps;
  for (const auto& g : d.groups)
    out.groups.push_back(GroupFfi{g.name, g.names, space_to_ffi(g.space), units_to_ffi(g.units)});
  return out;
}

std::optional<SafeStateReasonFfi> reason_to_ffi(SafeStateReason reason) noexcept {
  const auto v = static_cast<std::uint8_t>(reason);
  // Relies on the core enum numbering its reasons like SafeStateReasonFfi and keeping its other
  // markers above Stalled. With Stalled at 6, a 6 is cast and a 7 gives nullopt; a new reason must
  // be added to both enums and to this bound.
  if (v <= static_cast<std::uint8_t>(SafeStateReason::Stalled))
    return static_cast<SafeStateReasonFfi>(v);
  return std::nullopt;
}

}  // namespace teleop
