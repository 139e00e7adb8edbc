// A room client's areas as a test sets them up and reads them back: on the runtime's main
// strand, which owns them (atomics and the thread-safe lanes may be read anywhere).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "room/client/room_client.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

inline ClientConnection& connection_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::connection(*client);
}
inline ClientTransports& transports_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::transports(*client);
}
inline ClientProducers& producers_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::producers(*client);
}
inline ClientConsumers& consumers_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::consumers(*client);
}
inline ClientData& data_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::data(*client);
}
inline RoomEvents& events_of(const std::shared_ptr<RoomClient>& client) {
  return RoomClientAreas::events(*client);
}

namespace detail {
template <class F>
Task<std::invoke_result_t<F&>> call_on_strand(F f) {
  co_return f();
}
}  // namespace detail

// Runs `f` on the main strand of `rt` and hands back what it returns (a copy).
template <class F>
auto on_strand(RoomRuntime& rt, F f) {
  return rt.run_sync(detail::call_on_strand(std::move(f)));
}

}  // namespace teleop::room
