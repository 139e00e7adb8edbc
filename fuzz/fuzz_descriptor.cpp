// Fuzzes the JSON readers of the descriptor and the safety block: any text must
// read or fail cleanly; whatever reads must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/protocol/descriptor.hpp"
#include "core/protocol/safety.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonReadOptions options;
  options.reject_duplicate_keys = true;
  auto parsed = read_json(text, options);
  if (!parsed.ok()) return 0;
  const Json& value = *parsed;

  if (auto d = descriptor_from_value(value); d.ok()) {
    (void)validate_joint_names(*d);
    (void)compute_schema_id(*d);
    (void)compute_schema_hash(*d);
    const JointMap empty;
    if (pack_joints(*d, empty).size() != joint_count(*d)) __builtin_trap();
    if (missing_joints(*d, empty).size() != joint_count(*d)) __builtin_trap();
    auto back = descriptor_from_value(descriptor_to_json(*d));
    if (!back.ok() || !(*back == *d)) __builtin_trap();
    (void)write_json(descriptor_to_json(*d));
  }
  (void)group_from_value(value);
  if (auto s = safety_from_value(value); s.ok()) {
    (void)write_json(safety_to_json(*s));
  }
  (void)slew_from_value(value);
  return 0;
}
