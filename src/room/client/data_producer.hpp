// A data producer: the room client's record of one outgoing SCTP data channel that the
// forwarding unit knows as a data producer. Shared and not changed after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/api/data_channel.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

inline constexpr std::string_view kReliableDataProducerLabel = "reliable_data_producer";
inline constexpr std::string_view kUnreliableDataProducerLabel = "unreliable_data_producer";

struct DataProducer {
  std::string id;  // from the produceData response; may be empty
  std::string label;
  std::shared_ptr<engine::DataChannel> channel;

  static std::shared_ptr<DataProducer> make(std::string id, std::string label,
                                            std::shared_ptr<engine::DataChannel> channel) {
    return std::make_shared<DataProducer>(
        DataProducer{std::move(id), std::move(label), std::move(channel)});
  }

  // One binary or text message on the channel; engine errors converted to SdkError.
  Task<Status<SdkError>> send(std::vector<std::uint8_t> data) const;
  Task<Status<SdkError>> send_text(std::string text) const;
};

}  // namespace teleop::room
