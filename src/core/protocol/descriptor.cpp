/*
 * Converts a RobotDescriptor to and from JSON, moves joint values between a name-keyed map and a
 * flat array, and derives two fingerprints from the joint layout. Packing, unpacking and the
 * schema id walk groups and then names in the same nested order, so they agree on positions.
 * Reading goes from descriptor_from_value through group_from_value to read_group and the small
 * typed readers, and the first failure is passed back up as the result. No state is kept between
 * calls. Reading does not check joint names: validate_joint_names is a separate step for the
 * caller.
 */
#include "core/protocol/descriptor.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "core/numeric.hpp"
#include "core/utf8.hpp"

namespace teleop {

// ---- enumerations ------------------------------------------------------------

std::string_view space_text(Space space) noexcept {
  switch (space) {
    case Space::Position:
      return "position";
    case Space::Velocity:
      return "velocity";
    case Space::Effort:
      return "effort";
  }
  // Reached by a value outside the enumeration, such as one made by a cast; it gets the text of
  // the default in Group.
  return "position";
}

std::string_view units_text(Units units) noexcept {
  switch (units) {
    case Units::Deg:
      return "deg";
    case Units::Rad:
      return "rad";
    case Units::Meters:
      return "m";
    case Units::Normalized:
      return "norm";
  }
  return "deg";
}

// The inverse of space_text. The two must change together, or a descriptor written by
// descriptor_to_json would not read back.
std::optional<Space> space_from_text(std::string_view text) noexcept {
  if (text == "position") return Space::Position;
  if (text == "velocity") return Space::Velocity;
  if (text == "effort") return Space::Effort;
  return std::nullopt;
}

std::optional<Units> units_from_text(std::string_view text) noexcept {
  if (text == "deg") return Units::Deg;
  if (text == "rad") return Units::Rad;
  if (text == "m") return Units::Meters;
  if (text == "norm") return Units::Normalized;
  return std::nullopt;
}

// ---- errors ------------------------------------------------------------------

std::string DescriptorError::message() const {
  switch (kind) {
    case Kind::LengthMismatch:
      return "expected " + std::to_string(expected) + " values for this descriptor, got " +
             std::to_string(got);
    case Kind::UnknownJoint:
      return joint + " is not a joint in this descriptor";
    case Kind::DuplicateJoint:
      return "duplicate joint name " + joint;
    case Kind::NoJoints:
      return "descriptor declares no joints";
  }
  return "descriptor declares no joints";
}

// ---- joint order -------------------------------------------------------------

std::size_t joint_count(const RobotDescriptor& descriptor) noexcept {
  // Counts names as listed, so a repeated name counts each time. pack_joints produces exactly this
  // many values and unpack_joints demands as many.
  std::size_t n = 0;
  for (const auto& g : descriptor.groups) n += g.names.size();
  return n;
}

std::vector<std::string_view> joint_names(const RobotDescriptor& descriptor) {
  std::vector<std::string_view> out;
  out.reserve(joint_count(descriptor));
  for (const auto& g : descriptor.groups) {
    for (const auto& n : g.names) out.emplace_back(n);
  }
  return out;
}

std::vector<std::string> missing_joints(const RobotDescriptor& descriptor, const JointMap& joints) {
  std::vector<std::string> out;
  for (const auto& g : descriptor.groups) {
    for (const auto& n : g.names) {
      if (joints.find(n) == joints.end()) out.push_back(n);
    }
  }
  return out;
}

float nearest_f32(double value) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Halfway between the largest f32 and 2^128: from here on rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double mag = std::fabs(value);
  // Converting a double beyond the f32 range is undefined in C++, so the cast is limited to
  // magnitudes up to kMax and the rest is chosen by hand. For example 3.4028235e38 lies just above
  // kMax but below kOverflow and gives the largest f32, while -3.5e38 gives minus infinity.
  if (mag <= kMax) return static_cast<float>(value);
  const float out =
      mag < kOverflow ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return value < 0 ? -out : out;
}

std::vector<float> pack_joints(const RobotDescriptor& descriptor, const JointMap& joints) {
  std::vector<float> out;
  out.reserve(joint_count(descriptor));
  for (const auto& g : descriptor.groups) {
    for (const auto& n : g.names) {
      auto it = joints.find(n);
      // In the output a missing joint looks the same as one that stands at 0.0; a caller that must
      // tell them apart asks missing_joints first.
      out.push_back(it == joints.end() ? 0.0f : nearest_f32(it->second));
    }
  }
  return out;
}

Result<JointMap, DescriptorError> unpack_joints(const RobotDescriptor& descriptor,
                                                std::span<const float> values) {
  const std::size_t expected = joint_count(descriptor);
  // The loop below indexes `values` without a bounds check, so this test must stay ahead of it.
  // With 6 joints and 5 values the result is an error with expected 6 and got 5, and no partial
  // map.
  if (values.size() != expected)
    return err(DescriptorError::length_mismatch(expected, values.size()));
  JointMap out;
  std::size_t i = 0;
  for (const auto& g : descriptor.groups) {
    for (const auto& n : g.names) {
      // A name repeated in an unvalidated descriptor: the later value wins.
      out.insert_or_assign(n, static_cast<double>(values[i++]));
    }
  }
  return out;
}

Status<DescriptorError> validate_joint_names(const RobotDescriptor& descriptor) {
  if (descriptor.groups.empty()) return err(DescriptorError::no_joints());
  // One set spans all groups, so the same name in two different groups is also a duplicate. Its
  // views borrow the descriptor's strings, which outlive it here.
  std::set<std::string_view> seen;
  for (const auto& g : descriptor.groups) {
    for (const auto& n : g.names) {
      if (!seen.insert(n).second) return err(DescriptorError::duplicate_joint(n));
    }
  }
  // Catches groups that exist but list no names, which the test at the top lets through.
  if (seen.empty()) return err(DescriptorError::no_joints());
  return ok_unit;
}

// ---- fingerprints ------------------------------------------------------------

namespace {

struct Fnv32 {
  std::uint32_t h = kEmptySchemaId;
  void feed(std::string_view bytes) noexcept {
    for (char c : bytes) {
      // The cast matters where char is signed: byte 0xE9 would otherwise widen to 0xFFFFFFE9 and
      // flip the upper 24 bits of h as well, giving a different id on such platforms.
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x01000193u;
    }
  }
  void feed_zero() noexcept { h *= 0x01000193u; }  // XOR with 0 leaves h unchanged
};

void append_u16_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// A JSON string with the standard escapes and everything at or above U+0080 as
// \uXXXX UTF-16 units. The solidus and U+007F pass unescaped. Every byte that is not
// part of a well-formed UTF-8 sequence is written as U+FFFD.
void append_ascii_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = utf8_next(s, i);
    const std::uint32_t cp = step.code_point;
    // An invalid step moves on by one byte, which keeps the loop advancing and lets the following
    // byte start a new sequence.
    i += step.valid ? step.length : 1;
    switch (cp) {
      case '"':
        out += "\\\"";
        // Here `continue` belongs to the while loop: it goes to the next character and skips the
        // general branches after the switch, which would write this one a second time.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      append_u16_escape(out, cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u16_escape(out, cp);
    } else {
      // Code points above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600; its upper bits
      // 0x3D give D83D and its lower ten bits 0x200 give DE00.
      const std::uint32_t v = cp - 0x10000;
      append_u16_escape(out, 0xD800 + (v >> 10));
      append_u16_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

}  // namespace

// robot_id, profile, control_hz and caps do not enter the id, so changing them keeps it. A group
// without names adds nothing either, though it does change schema_hash_text.
std::uint32_t compute_schema_id(const RobotDescriptor& descriptor) noexcept {
  Fnv32 f;
  for (const auto& g : descriptor.groups) {
    const std::string_view space = space_text(g.space);
    const std::string_view units = units_text(g.units);
    for (const auto& n : g.names) {
      f.feed(n);
      // The zero byte marks where a field ends. Without it a name "j1" before "f32" and a name
      // "j1f" before "32" would feed the same bytes.
      f.feed_zero();
      f.feed("f32");
      f.feed_zero();
      f.feed(g.name);
      f.feed_zero();
      f.feed(space);
      f.feed_zero();
      f.feed(units);
      f.feed_zero();
    }
  }
  return f.h;
}

// The exact bytes are the input of the hash, so an added space or another key order would change
// compute_schema_hash. One group "arm" with joint "j1" and default space and units gives
// [{"name":"arm","names":["j1"],"space":"position","units":"deg"}]; no groups give [].
std::string schema_hash_text(const RobotDescriptor& descriptor) {
  std::string out = "[";
  bool first_group = true;
  for (const auto& g : descriptor.groups) {
    if (!first_group) out += ',';
    first_group = false;
    out += "{\"name\":";
    append_ascii_json_string(out, g.name);
    out += ",\"names\":[";
    bool first_name = true;
    for (const auto& n : g.names) {
      if (!first_name) out += ',';
      first_name = false;
      append_ascii_json_string(out, n);
    }
    out += "],\"space\":";
    append_ascii_json_string(out, space_text(g.space));
    out += ",\"units\":";
    append_ascii_json_string(out, units_text(g.units));
    out += '}';
  }
  out += ']';
  return out;
}

std::string compute_schema_hash(const RobotDescriptor& descriptor) {
  const auto digest = sha256(schema_hash_text(descriptor));
  return to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

WireSchema schema_id_and_joint_count(const RobotDescriptor& descriptor) noexcept {
  return WireSchema{compute_schema_id(descriptor), joint_count(descriptor)};
}

// ---- JSON form ---------------------------------------------------------------

Json group_to_json(const Group& group) {
  Json j = Json::object();
  j["name"] = group.name;
  j["names"] = group.names;
  j["space"] = space_text(group.space);
  j["units"] = units_text(group.units);
  return j;
}

Json groups_to_json(const std::vector<Group>& groups) {
  // Made an array at once: a default Json is null and would stay so without groups, and
  // group_from_value refuses null.
  Json arr = Json::array();
  for (const auto& g : groups) arr.push_back(group_to_json(g));
  return arr;
}

Json descriptor_to_json(const RobotDescriptor& descriptor) {
  // All five keys are written, defaults included, so a reader does not depend on its own default
  // for control_hz.
  Json j = Json::object();
  j["robot_id"] = descriptor.robot_id;
  j["profile"] = descriptor.profile;
  j["groups"] = groups_to_json(descriptor.groups);
  j["control_hz"] = descriptor.control_hz;
  j["caps"] = descriptor.caps;
  return j;
}

namespace {

using ReadFail = DescriptorReadError;

template <class T>
using Read = Result<T, DescriptorReadError>;

// The error keeps `what` as a view, so the callers pass string literals; a temporary string would
// leave it dangling.
Read<std::string> read_string(const Json& v, std::string_view what) {
  if (!v.is_string()) return err(ReadFail{what});
  return v.get_ref<const std::string&>();
}

Read<std::vector<std::string>> read_string_list(const Json& v, std::string_view what) {
  if (!v.is_array()) return err(ReadFail{what});
  std::vector<std::string> out;
  out.reserve(v.size());
  // One element that is not text refuses the whole list; an empty array reads as an empty list.
  for (const auto& e : v) {
    if (!e.is_string()) return err(ReadFail{what});
    out.push_back(e.get_ref<const std::string&>());
  }
  return out;
}

Read<std::uint32_t> read_u32(const Json& v, std::string_view what) {
  // Integers only: a number with a fraction or an exponent is parsed as a float.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Checked before narrowing, which would wrap: 4294967295 passes, but 4294967296 would turn
    // into 0.
    if (u > std::numeric_limits<std::uint32_t>::max()) return err(ReadFail{what});
    return static_cast<std::uint32_t>(u);
  }
  // This test is also true for unsigned numbers, but those have returned above. What remains is
  // stored signed, such as -5 from parsed text or a 200 that code put in as an int, so the sign
  // has to be checked too.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return err(ReadFail{what});
    }
    return static_cast<std::uint32_t>(i);
  }
  return err(ReadFail{what});
}

// An enumeration value: its text, or {"text": null}.
const std::string* enum_text(const Json& v) {
  // The pointer borrows from `v`, so it must be used while `v` lives. Text "rad" and the object
  // {"rad": null} both yield "rad"; {"rad": 1} yields null.
  if (v.is_string()) return &v.get_ref<const std::string&>();
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return &v.begin().key();
  return nullptr;
}

Read<Space> read_space(const Json& v) {
  const std::string* t = enum_text(v);
  if (t == nullptr) return err(ReadFail{"space"});
  auto s = space_from_text(*t);
  if (!s) return err(ReadFail{"space"});
  return *s;
}

Read<Units> read_units(const Json& v) {
  const std::string* t = enum_text(v);
  if (t == nullptr) return err(ReadFail{"units"});
  auto u = units_from_text(*t);
  if (!u) return err(ReadFail{"units"});
  return *u;
}

Read<Group> read_group(const Json& v) {
  Group g;
  if (v.is_object()) {
    const Json* name = nullptr;
    const Json* names = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "name") {
        name = &it.value();
      } else if (k == "names") {
        names = &it.value();
      } else if (k == "space") {
        auto s = read_space(it.value());
        if (!s) return err(s.error());
        g.space = *s;
      } else if (k == "units") {
        auto u = read_units(it.value());
        if (!u) return err(u.error());
        g.units = *u;
      }
    }
    // The loop only notes where these two values are, so a missing one can be told from one of the
    // wrong type. Since space and units are read inside the loop, a bad unit is reported ahead of
    // a missing name.
    if (name == nullptr) return err(ReadFail{"group name missing"});
    if (names == nullptr) return err(ReadFail{"group names missing"});
    auto n = read_string(*name, "group name");
    if (!n) return err(n.error());
    g.name = std::move(*n);
    auto ns = read_string_list(*names, "group names");
    if (!ns) return err(ns.error());
    g.names = std::move(*ns);
    return g;
  }
  if (v.is_array()) {
    // Positions stand for name, names, space and units, and the last two may be left off. ["arm",
    // ["j1", "j2"], "velocity"] therefore reads as a velocity group in the default degrees.
    if (v.size() < 2 || v.size() > 4) return err(ReadFail{"group array length"});
    auto n = read_string(v[0], "group name");
    if (!n) return err(n.error());
    g.name = std::move(*n);
    auto ns = read_string_list(v[1], "group names");
    if (!ns) return err(ns.error());
    g.names = std::move(*ns);
    if (v.size() > 2) {
      auto s = read_space(v[2]);
      if (!s) return err(s.error());
      g.space = *s;
    }
    if (v.size() > 3) {
      auto u = read_units(v[3]);
      if (!u) return err(u.error());
      g.units = *u;
    }
    return g;
  }
  return err(ReadFail{"group type"});
}

}  // namespace

// The first unreadable group refuses the whole list. An empty array is accepted and gives no
// groups, which validate_joint_names would then report as NoJoints.
Result<std::vector<Group>, DescriptorReadError> group_from_value(const Json& value) {
  if (!value.is_array()) return err(ReadFail{"groups type"});
  std::vector<Group> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto g = read_group(e);
    if (!g) return err(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

Result<RobotDescriptor, DescriptorReadError> descriptor_from_value(const Json& value) {
  RobotDescriptor d;
  // Both forms just fill these pointers into `value`, and the shared code below does the reading.
  // Null means the field was absent and the default in `d` stays.
  const Json* robot_id = nullptr;
  const Json* profile = nullptr;
  const Json* groups = nullptr;
  const Json* control_hz = nullptr;
  const Json* caps = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& k = it.key();
      if (k == "robot_id")
        robot_id = &it.value();
      else if (k == "profile")
        profile = &it.value();
      else if (k == "groups")
        groups = &it.value();
      else if (k == "control_hz")
        control_hz = &it.value();
      else if (k == "caps")
        caps = &it.value();
    }
    if (robot_id == nullptr) return err(ReadFail{"robot_id missing"});
    if (groups == nullptr) return err(ReadFail{"groups missing"});
  } else if (value.is_array()) {
    // Groups come third, so the array form cannot leave out the profile as the object form can. An
    // array of four sets control_hz and leaves caps empty.
    if (value.size() < 3 || value.size() > 5) return err(ReadFail{"descriptor array length"});
    robot_id = &value[0];
    profile = &value[1];
    groups = &value[2];
    if (value.size() > 3) control_hz = &value[3];
    if (value.size() > 4) caps = &value[4];
  } else {
    return err(ReadFail{"descriptor type"});
  }

  // Dereferenced without a test, as are the groups below: each branch above has either set both
  // pointers or returned an error.
  auto id = read_string(*robot_id, "robot_id");
  if (!id) return err(id.error());
  d.robot_id = std::move(*id);
  if (profile != nullptr) {
    auto p = read_string(*profile, "profile");
    if (!p) return err(p.error());
    d.profile = std::move(*p);
  }
  auto gs = group_from_value(*groups);
  if (!gs) return err(gs.error());
  d.groups = std::move(*gs);
  // Tests for presence, not for a JSON null: "control_hz": null gives a valid pointer, and
  // read_u32 then refuses it instead of falling back to the default.
  if (control_hz != nullptr) {
    auto hz = read_u32(*control_hz, "control_hz");
    if (!hz) return err(hz.error());
    d.control_hz = *hz;
  }
  if (caps != nullptr) {
    auto c = read_string_list(*caps, "caps");
    if (!c) return err(c.error());
    d.caps = std::move(*c);
  }
  return d;
}

}  // namespace teleop
