// RemoteTrack: a track a peer sends us.
#pragma once

#include <string>

namespace teleop::engine {

enum class MediaKind { Audio, Video };

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual std::string id() const = 0;
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
};

}  // namespace teleop::engine
