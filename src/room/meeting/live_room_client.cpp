// The live room client link: the meeting's view of a RoomClient.
#include <utility>

#include <fmt/format.h>

#include "room/meeting/meeting.hpp"

namespace teleop::room {

namespace {

// Each call goes straight to the shared RoomClient except check_switch, which decides something
// itself. The coroutine members reach client_ through this and hold no share of the link, so the
// link has to outlive any task it has handed out.
class LiveRoomLink : public RoomClientLink {
 public:
  explicit LiveRoomLink(std::shared_ptr<RoomClient> client) : client_(std::move(client)) {}

  std::shared_ptr<RoomClient> room_client() const override { return client_; }

  void emit(RoomEvent event) override { client_->emit(std::move(event)); }

  Task<Result<Json, SdkError>> request(RequestMethod method, Json data) override {
    co_return co_await client_->request(method, std::move(data));
  }
  Task<Status<SdkError>> send_request(RequestMethod method, Json data) override {
    co_return co_await client_->send_request(method, std::move(data));
  }
  Task<Status<SdkError>> join() override { co_return co_await client_->run_join(); }
  Task<void> leave() override { co_await client_->leave(); }
  Task<void> abort() override { co_await client_->abort(); }

  Task<std::size_t> drop_consumers() override { co_return co_await client_->drop_consumers(); }

  // Changes nothing on the client and only compares the pending switch with the wanted room, so a
  // caller can ask before tearing anything down. With credentials pending for room "a" and a
  // target of "b", the last test fails and the error names both rooms.
  Task<Status<SdkError>> check_switch(std::string target_room_id) override {
    const auto pending = co_await client_->pending_switch();
    if (!pending)
      co_return err(SdkError::make(SdkError::Kind::Other, "no pending switch credentials"));
    if (pending->room_id.empty() || pending->token.empty())
      co_return err(SdkError::make(SdkError::Kind::Other,
                                   "pending switch credentials name no room or token"));
    if (pending->room_id != target_room_id)
      co_return err(SdkError::make(SdkError::Kind::Other,
                                   fmt::format("pending switch is for room {}, not for room {}",
                                               pending->room_id, target_room_id)));
    co_return ok_unit;
  }

  Task<Status<SdkError>> switching_room() override { co_return co_await client_->switching_room(); }

  Task<std::vector<TrackStatsEntry>> transport_track_stats() override {
    co_return co_await client_->transport_track_stats();
  }

 private:
  std::shared_ptr<RoomClient> client_;
};

}  // namespace

Result<RoomClientParts, SdkError> make_live_room_client(RoomClientSetup setup) {
  auto events = make_room_events();
  RoomClientParts parts;
  // Subscribed before the client that emits into the same events is created, so no event of the
  // client can come ahead of the subscription.
  parts.events.emplace(events->subscribe(setup.executor));
  auto client = RoomClient::create(std::move(setup.client), events);
  // The application's own tracks wait in their slots for the first publication; stored
  // on the runtime before anything else can run there.
  if (setup.custom_audio_track || setup.custom_video_track) {
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would be gone once this statement ends, while the detached task
    // may still be running. With just one custom track set, the other is passed as null.
    net::co_spawn(
        setup.executor,
        [](std::shared_ptr<RoomClient> c, std::shared_ptr<engine::LocalTrack> audio,
           std::shared_ptr<engine::LocalTrack> video) -> Task<void> {
          co_await c->set_custom_tracks(std::move(audio), std::move(video));
        }(client, setup.custom_audio_track, setup.custom_video_track),
        net::detached);
  }
  parts.link = std::make_shared<LiveRoomLink>(std::move(client));
  return parts;
}

}  // namespace teleop::room
