/*
 * Maps leave reasons to and from their numeric codes and reads loosely typed JSON members without
 * throwing on an unexpected kind. The functions hold no state, and a null pointer stands for an
 * absent member. leave_reason_from_json builds on leave_reason_from_code and turns whatever that
 * does not recognise into Unknown.
 */
#include "room/records/enums.hpp"

#include <limits>

namespace teleop::room {

std::string_view leave_reason_name(LeaveReason reason) noexcept {
  switch (reason) {
    case LeaveReason::WebsocketDisconnected:
      return "WebsocketDisconnected";
    case LeaveReason::RemovePeer:
      return "RemovePeer";
    case LeaveReason::RemovePeerViewerModeChanged:
      return "RemovePeerViewerModeChanged";
    case LeaveReason::RemovePeerMediaRelayStop:
      return "RemovePeerMediaRelayStop";
    case LeaveReason::SwitchRoom:
      return "SwitchRoom";
    case LeaveReason::RoomClose:
      return "RoomClose";
    case LeaveReason::Unknown:
      return "Unknown";
    case LeaveReason::RemoveAll:
      return "RemoveAll";
    case LeaveReason::MeetingEndApi:
      return "MeetingEndApi";
    case LeaveReason::RemovePeerApi:
      return "RemovePeerApi";
    case LeaveReason::DuplicateParticipant:
      return "DuplicateParticipant";
    case LeaveReason::ManualLeaveCalled:
      return "ManualLeaveCalled";
    case LeaveReason::JoinRoomFailed:
      return "JoinRoomFailed";
    case LeaveReason::SwitchRoomFailed:
      return "SwitchRoomFailed";
  }
  // Reached only by a value outside the enumerators, which a cast from an integer can produce.
  // Having no default case lets compilers warn when a new reason lacks a name.
  return "Unknown";
}

std::optional<LeaveReason> leave_reason_from_code(std::uint64_t code) noexcept {
  // Must list exactly the enumerators; 1102 is not one. The test is done on 64 bits before the
  // narrowing cast, otherwise 66537 would wrap to 1001.
  if ((code >= 1001 && code <= 1011) || code == 1101 || code == 1103 || code == 1104) {
    return static_cast<LeaveReason>(code);
  }
  return std::nullopt;
}

LeaveReason leave_reason_from_json(const Json* value) noexcept {
  // Parsed non-negative integers are held as unsigned; a Json built in code from a signed int is
  // not and gives Unknown.
  if (value == nullptr || !value->is_number_unsigned()) return LeaveReason::Unknown;
  return leave_reason_from_code(value->get<std::uint64_t>()).value_or(LeaveReason::Unknown);
}

std::string_view data_channel_state_name(DataChannelState state) noexcept {
  return engine::debug_name(state);
}

std::string_view transceiver_direction_name(TransceiverDirection direction) noexcept {
  return engine::debug_name(direction);
}

std::optional<bool> json_truthy(const Json* value) noexcept {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_unsigned: {
      const auto v = value->get<std::uint64_t>();
      // Values above the signed 64-bit maximum, from 9223372036854775808 up, count as false.
      return v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case Json::value_t::string: {
      const auto& s = value->get_ref<const std::string&>();
      if (s == "1") return true;
      // The length check keeps the indexing below in range and rejects padded text such as "
      // true".
      if (s.size() != 4) return false;
      static constexpr char kTrue[] = "true";
      for (std::size_t i = 0; i < 4; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
      }
      return true;
    }
    // Null, floats, arrays and objects are present but false, unlike an absent member, which gives
    // none.
    default:
      return false;
  }
}

std::string text_or_empty_object(std::optional<std::string> text) {
  if (text) return std::move(*text);
  return "{}";
}

const Json* get_header_extensions(const Json* object) noexcept {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find("headerExtensions");
  // The pointer refers into the caller's object and lasts only as long as that member does. A
  // member holding null gives a pointer to a null value, not nullptr.
  return it == object->end() ? nullptr : &*it;
}

}  // namespace teleop::room
