// RemoteTrack: a track a peer sends us.
#pragma once

#include <string>

#include "engine/api/any_ref.hpp"
#include "engine/api/states.hpp"

namespace teleop::engine {

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // The structured debug text of the object, for log lines.
  virtual std::string debug_format() const = 0;
  virtual std::string id() const = 0;
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual AnyRef as_any() = 0;
};

}  // namespace teleop::engine
