// The parts of consuming a remote producer that tests and the data side reach directly:
// the track wait, the rule that ties a remote track to its consumer, and SDP as it may
// appear in a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "room/records/payloads.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::engine {
class PeerConnection;
class RemoteTrack;
}  // namespace teleop::engine

namespace teleop::room {

class RoomClient;

// How long a consume waits for its track once the track channel is its own.
inline constexpr std::chrono::seconds kTrackWait{5};
// Tracks of other consumers that a consume puts back for later; beyond this many the
// oldest are dropped.
inline constexpr std::size_t kMaxUnclaimedTracks = 16;
// Consumers given up on whose late track is still taken for them; beyond this many the
// oldest are forgotten.
inline constexpr std::size_t kMaxGivenUpConsumers = 16;

// Our offer names each media section's track after its consumer (a=msid:<cname>
// <consumer id>): a track belongs to a consumer whose id (or producer id) it carries.
bool track_matches_consumer(const engine::RemoteTrack& track, const ConsumerData& consumer);

// The track of `consumer` from the client's track channel within `wait`: its id names
// the consumer, or the engine reports it as the track of media section `mid`. Tracks of
// other consumers are left in the channel, except the late track of a consumer given up
// on earlier, which is set aside for announcing. On timeout `consumer` is remembered as
// given up. RtcError "Timed out waiting for track" or "Track channel closed".
Task<Result<std::shared_ptr<engine::RemoteTrack>, SdkError>> wait_for_consumer_track(
    RoomClient& client, const ConsumerData& consumer, std::string mid,
    std::shared_ptr<engine::PeerConnection> pc,
    std::chrono::steady_clock::duration wait = kTrackWait);

// The SDP text with every ICE password masked, for log lines.
std::string sdp_for_log(std::string_view sdp);

}  // namespace teleop::room
