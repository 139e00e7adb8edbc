// Lets this test program link while the data consumers are built elsewhere: a weak
// consume_data that the library's own definition replaces wherever it exists.
#include "room/client/room_client.hpp"

namespace teleop::room {
namespace {

Task<Result<std::shared_ptr<DataConsumer>, SdkError>> data_consumers_not_built() {
  co_return err(SdkError::make(SdkError::Kind::Other, "data consumers are not built here"));
}

}  // namespace

[[gnu::weak]] Task<Result<std::shared_ptr<DataConsumer>, SdkError>> RoomClient::consume_data(
    DataConsumerData) {
  return data_consumers_not_built();
}

}  // namespace teleop::room
