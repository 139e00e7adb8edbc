// CodecError: the error of the video codec layer.
#pragma once

#include <string>

namespace teleop::engine {

// Carries a codec failure as a kind to branch on and a free-text detail. The factories fix the
// kind and move the text in; Unsupported has no factory, so its kind is set directly. The message
// puts a prefix chosen by kind before the detail, and equality compares both fields.
struct CodecError {
  enum class Kind { CodecInit, Encode, Decode, Unsupported };
  Kind kind = Kind::CodecInit;
  std::string detail;

  static CodecError init(std::string t) { return {Kind::CodecInit, std::move(t)}; }
  static CodecError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
  static CodecError decode(std::string t) { return {Kind::Decode, std::move(t)}; }

  // "codec init: ...", "encode: ...", "decode: ...", "unsupported: ...".
  std::string message() const {
    switch (kind) {
      case Kind::CodecInit:
        return "codec init: " + detail;
      case Kind::Encode:
        return "encode: " + detail;
      case Kind::Decode:
        return "decode: " + detail;
      case Kind::Unsupported:
        return "unsupported: " + detail;
    }
    // Reached only by a kind outside the enumerators.
    return detail;
  }
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace teleop::engine
