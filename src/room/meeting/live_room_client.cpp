// The live room client link: the meeting's view of a RoomClient.
#include <utility>

#include <fmt/format.h>

#include "room/meeting/meeting.hpp"

namespace teleop::room {

namespace {

class LiveRoomLink : public RoomClientLink {
 public:
  explicit LiveRoomLink(std::shared_ptr<RoomClient> client) : client_(std::move(client)) {}

  std::shared_ptr<RoomClient> room_client() const override { return client_; }

  void emit(RoomEvent event) override { emit_room_event(*client_->events, std::move(event)); }

  Task<Result<Json, SdkError>> request(RequestMethod method, Json data) override {
    co_return co_await client_->request(method, std::move(data));
  }
  Task<Status<SdkError>> send_request(RequestMethod method, Json data) override {
    co_return co_await client_->send_request(method, std::move(data));
  }
  Task<Status<SdkError>> join() override { co_return co_await client_->run_join(); }
  Task<void> leave() override { co_await client_->leave(); }
  Task<void> abort() override { co_await client_->abort(); }

  Task<std::size_t> drop_consumers() override {
    std::map<std::string, std::shared_ptr<Consumer>> dropped;
    {
      auto consumers = co_await client_->consumers.lock();
      dropped.swap(*consumers);
    }
    co_return dropped.size();
  }

  Task<Status<SdkError>> check_switch(std::string target_room_id) override {
    const auto pending = co_await client_->pending_switch.get();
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
    std::vector<TrackStatsEntry> out;
    for (auto* slot : {&client_->send_transport, &client_->recv_transport}) {
      const auto transport = co_await slot->get();
      if (!transport || !transport->pc) continue;
      auto entries = co_await transport->pc->get_track_stats();
      if (!entries) continue;  // that transport contributes nothing
      for (auto& entry : *entries) out.push_back(std::move(entry));
    }
    co_return out;
  }

 private:
  std::shared_ptr<RoomClient> client_;
};

}  // namespace

Result<RoomClientParts, SdkError> make_live_room_client(RoomClientSetup setup) {
  auto events = make_room_events();
  RoomClientParts parts;
  parts.events.emplace(events->subscribe(setup.executor));
  auto client = RoomClient::create(std::move(setup.client), events);
  // The application's own tracks wait in their slots for the first publication; stored
  // on the runtime before anything else can run there.
  if (setup.custom_audio_track || setup.custom_video_track) {
    net::co_spawn(
        setup.executor,
        [](std::shared_ptr<RoomClient> c, std::shared_ptr<engine::LocalTrack> audio,
           std::shared_ptr<engine::LocalTrack> video) -> Task<void> {
          if (audio) co_await c->custom_audio_track.set(std::move(audio));
          if (video) co_await c->custom_video_track.set(std::move(video));
        }(client, setup.custom_audio_track, setup.custom_video_track),
        net::detached);
  }
  parts.link = std::make_shared<LiveRoomLink>(std::move(client));
  return parts;
}

}  // namespace teleop::room
