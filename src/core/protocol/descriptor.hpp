// Robot descriptor: the machine's joint schema, its JSON form and the two
// fingerprints derived from it (the wire schema id and the schema hash).
//
// Wire order: joints are ordered group by group in the order of `groups`, and
// within a group in the order of its `names`. Every joint array on the wire and
// every wire-order vector in the library follows this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace teleop {

// What a group's numbers mean.
enum class Space : std::uint8_t {
  Position = 0,  // "position"
  Velocity = 1,  // "velocity"
  Effort = 2,    // "effort"
};

// What a group's numbers are measured in.
enum class Units : std::uint8_t {
  Deg = 0,         // "deg"
  Rad = 1,         // "rad"
  Meters = 2,      // "m"
  Normalized = 3,  // "norm"
};

std::string_view space_text(Space space) noexcept;
std::string_view units_text(Units units) noexcept;
// Exact, case-sensitive texts only.
std::optional<Space> space_from_text(std::string_view text) noexcept;
std::optional<Units> units_from_text(std::string_view text) noexcept;

struct Group {
  std::string name;
  std::vector<std::string> names;  // joint names, in wire order
  Space space = Space::Position;
  Units units = Units::Deg;

  friend bool operator==(const Group&, const Group&) = default;
};

// The rate a descriptor without "control_hz" reads as, the same as the follower's default
// tick rate.
inline constexpr std::uint32_t kDefaultControlHz = 200;

struct RobotDescriptor {
  std::string robot_id;
  std::string profile;
  std::vector<Group> groups;  // in wire order
  std::uint32_t control_hz = kDefaultControlHz;
  std::vector<std::string> caps;

  // A deep copy of every field.
  RobotDescriptor clone() const { return *this; }

  friend bool operator==(const RobotDescriptor&, const RobotDescriptor&) = default;
};

// Errors of the joint-order operations and of joint-name validation.
struct DescriptorError {
  enum class Kind : std::uint8_t {
    LengthMismatch = 0,  // expected, got
    UnknownJoint = 1,    // joint
    DuplicateJoint = 2,  // joint
    NoJoints = 3,
  };

  Kind kind = Kind::NoJoints;
  std::size_t expected = 0;
  std::size_t got = 0;
  std::string joint;

  static DescriptorError length_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::LengthMismatch, expected, got, {}};
  }
  static DescriptorError unknown_joint(std::string joint) {
    return {Kind::UnknownJoint, 0, 0, std::move(joint)};
  }
  static DescriptorError duplicate_joint(std::string joint) {
    return {Kind::DuplicateJoint, 0, 0, std::move(joint)};
  }
  static DescriptorError no_joints() { return {Kind::NoJoints, 0, 0, {}}; }

  // "expected {} values for this descriptor, got {}", "{} is not a joint in this
  // descriptor", "duplicate joint name {}", "descriptor declares no joints".
  std::string message() const;

  friend bool operator==(const DescriptorError&, const DescriptorError&) = default;
};

// A descriptor read from JSON failed; `what` is a short internal note, never shown.
struct DescriptorReadError {
  std::string_view detail;
  std::string message() const { return std::string(detail); }
  friend bool operator==(const DescriptorReadError&, const DescriptorReadError&) = default;
};

// What a receiver decodes frames against: its schema id and joint count.
struct WireSchema {
  std::uint32_t schema_id = 0;
  std::size_t joint_count = 0;
  friend bool operator==(const WireSchema&, const WireSchema&) = default;
};

// The schema id of a descriptor without joints (the FNV-1a offset basis).
inline constexpr std::uint32_t kEmptySchemaId = 0x811C9DC5u;

// ---- joint order -------------------------------------------------------------

// Joint names in wire order; the views borrow the descriptor's texts.
std::vector<std::string_view> joint_names(const RobotDescriptor& descriptor);
std::size_t joint_count(const RobotDescriptor& descriptor) noexcept;
// Names (wire order) the map lacks.
std::vector<std::string> missing_joints(const RobotDescriptor& descriptor, const JointMap& joints);
// One f32 per joint in wire order; 0.0 for a joint the map lacks; names the
// descriptor does not declare are ignored.
std::vector<float> pack_joints(const RobotDescriptor& descriptor, const JointMap& joints);
// The nearest f32 to a double (round to nearest, ties to even), with the
// saturation IEEE arithmetic gives: beyond the f32 range the result is an
// infinity, NaN stays NaN. Never an out-of-range floating conversion.
float nearest_f32(double value) noexcept;
// Joint map from a wire-order array; LengthMismatch when the lengths differ.
Result<JointMap, DescriptorError> unpack_joints(const RobotDescriptor& descriptor,
                                                std::span<const float> values);
// NoJoints for no groups or no names at all; DuplicateJoint for the first repeated name.
Status<DescriptorError> validate_joint_names(const RobotDescriptor& descriptor);

// ---- fingerprints ------------------------------------------------------------

// 32-bit FNV-1a over name, "f32", group name, space text, units text (each
// followed by a zero byte) for every joint in wire order.
std::uint32_t compute_schema_id(const RobotDescriptor& descriptor) noexcept;
// The canonical groups text the schema hash is taken over: compact JSON with
// ASCII-only escaping, keys "name", "names", "space", "units" in that order.
std::string schema_hash_text(const RobotDescriptor& descriptor);
// First four bytes of SHA-256 of schema_hash_text, as 8 lower-case hex characters.
std::string compute_schema_hash(const RobotDescriptor& descriptor);
WireSchema schema_id_and_joint_count(const RobotDescriptor& descriptor) noexcept;

// ---- JSON form ---------------------------------------------------------------

// {"name","names","space","units"} (already ascending byte order).
Json group_to_json(const Group& group);
Json groups_to_json(const std::vector<Group>& groups);
// {"caps","control_hz","groups","profile","robot_id"}.
Json descriptor_to_json(const RobotDescriptor& descriptor);

// Readers over already parsed values: an object (unknown keys skipped) or an array
// of the fields in declaration order. A parsed object holds each key once; text
// that must refuse a repeated key is read with JsonReadOptions::reject_duplicate_keys.
Result<RobotDescriptor, DescriptorReadError> descriptor_from_value(const Json& value);
// The "groups" value: an array of groups, each an object or an array.
Result<std::vector<Group>, DescriptorReadError> group_from_value(const Json& value);

}  // namespace teleop
