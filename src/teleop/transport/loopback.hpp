// The in-process loopback net: a room without a network.
//
// Every peer of one meeting id joins the same `LoopbackNet` and gets a `LoopbackTransport`
// that hands frames, messages and camera frames straight to the other members' handlers,
// on the sender's own thread. The data lanes can be damaged deterministically: drop,
// duplicate or hold back every n-th payload of each directed pair of peers, counted from 1
// over both data lanes together, so loss, duplication and reordering reproduce exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop {

class LoopbackTransport;

// Damage settings of a net; 0 turns a kind of damage off.
struct LoopbackDamage {
  std::uint32_t drop_every = 0;
  std::uint32_t dup_every = 0;
  std::uint32_t reorder_every = 0;
  friend bool operator==(const LoopbackDamage&, const LoopbackDamage&) = default;
};

// What damage did to a net's payloads so far (all links together).
struct LoopbackCounters {
  std::uint64_t offered = 0;     // payloads offered to a receiver (one per receiver)
  std::uint64_t dropped = 0;     // payloads lost by drop damage
  std::uint64_t duplicated = 0;  // extra copies handed over by dup damage
  std::uint64_t held = 0;        // payloads held back by reorder damage
  std::uint64_t released = 0;    // held payloads handed over later
  // Released payloads that reached their receiver behind a payload sent after them on the
  // same directed pair: the reorders the receiver sees. A hold that a drop releases before
  // anything later got through arrives in order and is not counted; one never released is
  // not either (it is still in `held_count`).
  std::uint64_t reordered = 0;
  std::uint64_t handler_failures = 0;  // handler calls that threw (caught and logged)
  friend bool operator==(const LoopbackCounters&, const LoopbackCounters&) = default;
};

// Damage state of one directed pair of peers.
struct LoopbackLink {
  // A payload held back, with its number on the pair.
  struct Held {
    std::uint64_t number = 0;
    std::string bytes;
  };
  std::uint64_t count = 0;  // payloads offered on this pair so far, both data lanes together
  std::map<Lane, std::vector<Held>> held;  // held-back payloads per lane, in the order held
  std::uint64_t newest_passed = 0;         // the highest number handed over so far (0: none)
};

class LoopbackNet : public std::enable_shared_from_this<LoopbackNet> {
 public:
  // A member that can receive: its id, its handler and its leave flag (checked before every
  // hand-over, so a member that leaves in the middle of a delivery gets nothing more).
  struct Peer {
    std::string id;
    std::shared_ptr<TransportEvents> handler;
    std::shared_ptr<const std::atomic<bool>> left;
  };

  // A new net: no members, no cameras, no damage.
  static std::shared_ptr<LoopbackNet> create();

  // Adds a member named "{display name}-{join number}"; the join number counts across the
  // whole process and is never reset, so ids are never reused.
  static std::shared_ptr<LoopbackTransport> join(const std::shared_ptr<LoopbackNet>& net,
                                                 std::string_view display_name);

  // Every member other than `caller_id` that has not left and has a handler, in ascending id order.
  std::vector<Peer> others(std::string_view caller_id) const;

  // Damage for every later payload; link counts carry on.
  void set_damage(std::uint32_t drop_every, std::uint32_t dup_every, std::uint32_t reorder_every);
  LoopbackDamage damage() const;
  LoopbackCounters counters() const;
  // Payloads offered so far on the directed pair (from, to); 0 when it carried none.
  std::uint64_t link_count(std::string_view from, std::string_view to) const;
  // Payloads currently held back on the directed pair, all lanes.
  std::size_t held_count(std::string_view from, std::string_view to) const;
  // Ids of every member that ever joined, in ascending order.
  std::vector<std::string> member_ids() const;
  // Cameras published and not withdrawn, in publish order.
  std::vector<RemoteVideoTrack> cameras() const;
  // Hands one link notice to a member's handler on the calling thread, as a room reports
  // that the member was put out ("meeting_left") or lost its signalling connection. The
  // net itself goes on carrying the member's frames. False when no member of that id has
  // a handler.
  bool report_link(std::string_view peer_id, bool up, const std::string& detail);

 private:
  friend class LoopbackTransport;
  friend class LoopbackCameraWriter;

  struct Member {
    std::shared_ptr<TransportEvents> handler;
    std::shared_ptr<std::atomic<bool>> left;  // shared with the member's transport
  };

  LoopbackNet() = default;

  // What one payload from `from` to `to` turns into: `fresh` copies of the payload itself
  // (0 when dropped or held back, 2 when duplicated), then the held-back payloads it releases.
  struct Routed {
    int fresh = 0;
    std::vector<std::string> released;
  };
  Routed route(const std::string& from, const std::string& to, Lane lane, std::string_view payload);
  // Calls `fn` on a handler; an exception is caught, counted and logged, never passed on.
  template <class Fn>
  bool guarded(const std::string& peer, std::string_view what, Fn&& fn) noexcept;
  void note_handler_failure(const std::string& peer, std::string_view what,
                            std::string_view why) noexcept;

  // Everything the members' threads share; no handler is called with it held.
  struct State {
    std::map<std::string, Member, std::less<>> members;
    std::vector<RemoteVideoTrack> cameras;
    std::map<std::pair<std::string, std::string>, LoopbackLink, std::less<>> links;
    LoopbackDamage damage;
    LoopbackCounters counters;
  };
  mutable Guarded<State> state_{"loopback net poisoned"};
};

class LoopbackTransport final : public Transport {
 public:
  LoopbackTransport(std::shared_ptr<LoopbackNet> net, std::string id,
                    std::shared_ptr<std::atomic<bool>> left);
  ~LoopbackTransport() override = default;

  std::string local_id() const override { return id_; }
  void set_event_handler(std::shared_ptr<TransportEvents> handler) override;
  TransportStatus send(Lane lane, std::string_view payload) override;
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>& recipients) override;
  TransportStatus publish_rec(const Json& msg) override;
  TransportStatus publish_stats(const Json& msg) override;
  TransportResult<std::shared_ptr<CameraWriter>> publish_camera(std::string_view label,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps) override;
  TransportStatus set_camera_bitrate(std::string_view label, std::uint32_t kbps) override;
  std::optional<std::string> producer_id(std::string_view label) const override;
  void request_keyframe(std::string_view track_id) override;
  LinkStats link_stats() const override;
  std::optional<double> rtt_ms() const override { return std::nullopt; }
  std::vector<Json> request_stats() override { return {}; }
  void leave() override;

  bool has_left() const noexcept { return left_->load(std::memory_order_acquire); }
  const std::shared_ptr<LoopbackNet>& net() const noexcept { return net_; }

 private:
  // Calls `deliver(peer)` for every other member that has not left, each under the net's
  // handler guard (`what` names the call in a failure).
  template <class Deliver>
  void to_others(std::string_view what, Deliver&& deliver);

  std::shared_ptr<LoopbackNet> net_;
  std::string id_;
  mutable Guarded<LinkStats> stats_{"loopback link statistics poisoned"};
  std::atomic<std::uint32_t> camera_seq_{0};
  std::shared_ptr<std::atomic<bool>> left_;
};

class LoopbackCameraWriter final : public CameraWriter {
 public:
  LoopbackCameraWriter(std::shared_ptr<LoopbackNet> net, std::string publisher_id,
                       std::shared_ptr<const std::atomic<bool>> publisher_left,
                       RemoteVideoTrack track);

  std::string name() const override;
  // Hands the frame to every other member that wants the track. Fails only once the
  // publisher has left ("left the room").
  TransportStatus write_frame(const LocalVideoFrame& frame) override;
  double encode_ms() const override { return 0.0; }

  const RemoteVideoTrack& track() const noexcept { return track_; }

 private:
  std::shared_ptr<LoopbackNet> net_;
  std::string publisher_id_;
  std::shared_ptr<const std::atomic<bool>> publisher_left_;
  RemoteVideoTrack track_;
};

// The process-wide registry of loopback nets keyed by meeting id.
// The net of a meeting id, made (empty, undamaged) when there is none yet.
std::shared_ptr<LoopbackNet> loopback_net(std::string_view meeting_id);
// Forgets the net of a meeting id; members that still hold it keep talking among themselves,
// and the next join under that id makes a fresh net.
void reset_loopback(std::string_view meeting_id);
// Damages every link of the meeting's net from now on (making the net when needed).
void damage_loopback(std::string_view meeting_id, std::uint32_t drop_every, std::uint32_t dup_every,
                     std::uint32_t reorder_every);
// LoopbackNet::report_link on the meeting's net; false without one.
bool report_loopback_link(std::string_view meeting_id, std::string_view peer_id, bool up,
                          const std::string& detail);
// Joins the meeting's net as `display_name`.
std::shared_ptr<LoopbackTransport> join_loopback(std::string_view meeting_id,
                                                 std::string_view display_name);

}  // namespace teleop
