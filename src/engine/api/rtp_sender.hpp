// RtpSender: the sending side of one added track.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "engine/api/any_ref.hpp"
#include "engine/api/async.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/states.hpp"
#include "engine/api/webrtc_error.hpp"

namespace teleop::engine {

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // The sender's transport object, where an adapter exposes one; this adapter does not.
  virtual std::optional<AnyRef> transport() const = 0;
  virtual MediaKind kind() const = 0;
  // Adds a further simulcast layer; only before the sender starts sending.
  virtual Async<Result<Unit, WebRtcError>> add_encoding(std::shared_ptr<LocalTrack> track) = 0;
  // One for the added track plus one per added layer.
  virtual Async<std::size_t> encoding_count() = 0;
};

}  // namespace teleop::engine
