// LocalTrack: media this side sends, as add_track and add_encoding take it. The adapter
// accepts only its own implementation and checks it through as_any.
#pragma once

#include <string>

#include "engine/api/any_ref.hpp"
#include "engine/api/states.hpp"

namespace teleop::engine {

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual std::string id() const = 0;
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual AnyRef as_any() = 0;
};

}  // namespace teleop::engine
