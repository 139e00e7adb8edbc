// WebRtcError: the error of every fallible engine operation. Seven kinds, each carrying one
// text; where a failure comes from the WebRTC stack the text is the stack's own message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace teleop::engine {

struct WebRtcError {
  enum class Kind : std::uint8_t {
    Rtc = 0,
    Sdp = 1,
    Ice = 2,
    DataChannel = 3,
    TypeMismatch = 4,
    NotSupported = 5,
    Other = 6,
  };
  Kind kind = Kind::Other;
  std::string detail;

  static WebRtcError rtc(std::string t) { return {Kind::Rtc, std::move(t)}; }
  static WebRtcError sdp(std::string t) { return {Kind::Sdp, std::move(t)}; }
  static WebRtcError ice(std::string t) { return {Kind::Ice, std::move(t)}; }
  static WebRtcError data_channel(std::string t) { return {Kind::DataChannel, std::move(t)}; }
  static WebRtcError type_mismatch(std::string t) { return {Kind::TypeMismatch, std::move(t)}; }
  static WebRtcError not_supported(std::string t) { return {Kind::NotSupported, std::move(t)}; }
  static WebRtcError other(std::string t) { return {Kind::Other, std::move(t)}; }

  // The fixed prefix of each kind: "RTC error: ", "SDP error: ", "ICE error: ",
  // "Data channel error: ", "Type mismatch: ", "Not supported: ", and nothing for Other.
  static std::string_view prefix(Kind kind) noexcept {
    switch (kind) {
      case Kind::Rtc:
        return "RTC error: ";
      case Kind::Sdp:
        return "SDP error: ";
      case Kind::Ice:
        return "ICE error: ";
      case Kind::DataChannel:
        return "Data channel error: ";
      case Kind::TypeMismatch:
        return "Type mismatch: ";
      case Kind::NotSupported:
        return "Not supported: ";
      case Kind::Other:
        return "";
    }
    return "";
  }

  // The prefix followed by the detail ("RTC error: closed"; Other: the detail alone).
  std::string message() const {
    std::string out(prefix(kind));
    out += detail;
    return out;
  }
  // The same text under its former name, kept while the room client still calls it.
  std::string display() const { return message(); }
  friend bool operator==(const WebRtcError&, const WebRtcError&) = default;
};

}  // namespace teleop::engine
