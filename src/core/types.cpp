/*
 * Copies joint values between maps, and translates the safe state and its reason between their
 * bytes and texts. Both directions read the same two tables, whose order must follow the enum
 * values in types.hpp because the position is the value.
 */
#include "core/types.hpp"

#include <array>

namespace teleop {

void assign_joint_values(JointMap& to, const JointMap& from) {
  if (to.size() == from.size()) {
    // Both maps iterate in name order, so equal sets of joints line up pair by pair. Values copied
    // before a mismatch do no harm, as the full assignment replaces them.
    auto t = to.begin();
    for (const auto& [name, v] : from) {
      if (t->first != name) break;  // another set of joints: copied whole below
      (t++)->second = v;
    }
    // The end is reached only when every name matched; two empty maps also return here.
    if (t == to.end()) return;
  }
  to = from;
}

namespace {
constexpr std::array<std::string_view, 5> kStates = {"disconnected", "holding", "active",
                                                     "estopped", "torque_off"};
constexpr std::array<std::string_view, 7> kReasons = {
    "starvation", "estop", "lease_lost", "transport_lost", "robot_fault", "manual", "stalled"};
}  // namespace

std::optional<std::string_view> safe_state_text(std::uint8_t state) {
  if (state < kStates.size()) return kStates[state];
  return std::nullopt;
}

std::optional<std::string_view> safe_state_reason_text(std::uint8_t reason) {
  if (reason < kReasons.size()) return kReasons[reason];
  return std::nullopt;
}

std::optional<SafeState> safe_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == text) return static_cast<SafeState>(i);
  return std::nullopt;
}

std::optional<SafeStateReason> safe_state_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == text) return static_cast<SafeStateReason>(i);
  return std::nullopt;
}

}  // namespace teleop
