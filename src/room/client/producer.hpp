// A producer: the room client's record of one local track published to the forwarding
// unit through the send transport. Shared and not changed after it is made.
#pragma once

#include <memory>
#include <string>

#include "core/json.hpp"
#include "engine/api/local_track.hpp"
#include "engine/api/rtp_sender.hpp"

namespace teleop::room {

struct Producer {
  std::string id;    // the forwarding unit's producer id (empty when its answer had none)
  std::string kind;  // "audio" or "video", as given to produce_track
  Json app_data;     // sent with "produce"; its boolean "share" marks a screen share
  std::shared_ptr<engine::LocalTrack> track;  // the published track itself, not a wrapper
  std::shared_ptr<engine::RtpSender> rtp_sender;

  static std::shared_ptr<Producer> make(std::string id, std::string kind,
                                        std::shared_ptr<engine::LocalTrack> track,
                                        std::shared_ptr<engine::RtpSender> rtp_sender,
                                        Json app_data) {
    return std::make_shared<Producer>(Producer{std::move(id), std::move(kind), std::move(app_data),
                                               std::move(track), std::move(rtp_sender)});
  }
};

}  // namespace teleop::room
